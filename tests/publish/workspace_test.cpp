/*
 * Tests how a workspace folder is named, filled, bound to products and scanned, and what is
 * refused on the way. The first tests call the naming, extraction and root functions directly;
 * those built on PrepareTest send named commands through call() while a fake service answers from
 * routes set beforehand. Results are then read back from disk with tree and slurp. Link tests also
 * keep a second TempDir outside the workspace and check that it is unchanged, since an error alone
 * wouldn't prove that nothing was written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "publish/workspace.hpp"
#include "publish_fixture.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "zip_bytes.hpp"

namespace varnel::testing {
namespace workspace_cases {

namespace fs = std::filesystem;
using namespace publish;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Opening for output follows a link at p and would block on a FIFO that has no reader, so tests
// remove such an entry before writing a plain file in its place.
void put(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every file below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // is_directory looks through a link, so without the is_symlink test a link to a folder would go
  // unlisted. Empty folders don't appear, and a root that doesn't exist throws.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory() || it->is_symlink()) out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CobuildSlug, Table) {
  // Each run of other characters becomes one dash, dashes at the ends go, and the result is cut at
  // 48. Non-ASCII text counts as other characters, so a name made wholly of it gives an empty
  // slug.
  EXPECT_EQ(cobuild_slug("Acme Coffee Co."), "acme-coffee-co");
  EXPECT_EQ(cobuild_slug("  Hello, World!!"), "hello-world");
  EXPECT_EQ(cobuild_slug("咖啡店"), "");
  EXPECT_EQ(cobuild_slug(std::string(60, 'a')), std::string(48, 'a'));
  // The two UTF-8 bytes between the letters give one dash. The literal is split because a hex
  // escape takes as many digits as follow, and the b would be read as part of it.
  EXPECT_EQ(cobuild_slug("A\xc3\xa9"
                         "b"),
            "a-b");
  // The extension is what follows the last dot of the last path part, with jpg as the fallback. A
  // leading dot doesn't count as an extension, and a query string stays attached.
  EXPECT_EQ(image_extension("https://x/logo.png"), "png");
  EXPECT_EQ(image_extension("https://x/a.b/"), "b");
  EXPECT_EQ(image_extension("https://x/noext"), "jpg");
  EXPECT_EQ(image_extension("https://x/.hidden"), "jpg");
  EXPECT_EQ(image_extension("https://x/i.webp?s=1"), "webp?s=1");
}

TEST(CobuildSlug, FolderNames) {
  // The same object is changed step by step, so each expectation rests on the assignments above
  // it. An absent brand and title give brand-brief, without the id. A brand whose slug is empty
  // gives brief- plus the id's slug, and a title whose slug is empty is replaced by the id, as in
  // acme-x1.
  PrepareArgs a;
  a.brief_id = "B 7";
  EXPECT_EQ(workspace_folder_name(a), "brand-brief");
  a.brand_name = "咖啡";
  EXPECT_EQ(workspace_folder_name(a), "brief-b-7");
  a.brief_id = "店";
  EXPECT_EQ(workspace_folder_name(a), "brief-");
  a.brand_name = "Acme";
  a.brief_title = "!!";
  a.brief_id = "x1";
  EXPECT_EQ(workspace_folder_name(a), "acme-x1");
}

// What a hostile pack does to a workspace: nothing is written outside it, and a refused
// entry or pack is named in the error.
TEST(ExtractZip, HostilePackTable) {
  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    std::string error;  // prefix; "" for success
    std::vector<std::string> files;
  };
  // An unusable name is skipped without an error and the rest of the pack is still unpacked. Two
  // dots anywhere are enough for that, even in a..b, which couldn't climb. An encrypted entry does
  // end the run with an error, but files written before it stay.
  const std::vector<Case> cases = {
      {"parent climb", {{"../x", "bad"}, {"ok.txt"}}, "", {"ok.txt"}},
      {"absolute", {{"/abs", "bad"}, {"\\abs2", "bad"}}, "", {}},
      {"drive", {{"C:x", "bad"}}, "", {}},
      {"two dots inside a name", {{"a..b", "bad"}, {"b.txt"}}, "", {"b.txt"}},
      {"backslash path", {{"d\\e\\f.txt", "ok"}}, "", {"d/e/f.txt"}},
      {"folder entries and separator-only names",
       {{"dir/", ""}, {"dir\\sub\\", ""}, {"./", ""}, {"/", ""}, {"", ""}},
       "",
       {}},
      {"encrypted entry after a good one",
       {{"first.txt"}, {"secret.txt", "s", 1}},
       "unsupported Zip archive: Password required to decrypt file: secret.txt",
       {"first.txt"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Two levels down on purpose: ../x would land in ws, where the tree comparison sees it, and a
    // file that climbed further would make the two tree sizes differ.
    const fs::path dest = dir.path() / "ws" / "template";
    auto r = extract_zip_bytes(zip_bytes(c.items), dest);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // Walking ws throws if it is missing, so the destination has to be created even when every
    // entry is skipped, as in the absolute row.
    EXPECT_EQ(tree(dir.path() / "ws"), [&] {
      std::vector<std::string> want;
      for (const auto& f : c.files) want.push_back("template/" + f);
      return want;
    }()) << c.what;
    EXPECT_EQ(tree(dir.path()).size(), tree(dir.path() / "ws").size()) << c.what << ": nothing outside";
  }
  TempDir dir;
  EXPECT_THAT(extract_zip_bytes("<html>error page</html>", dir.path() / "d").error(), StartsWith("Invalid zip: "));
}

TEST(ExtractZip, PlantedLinksAreNeverFollowed) {
  TempDir ws, outside;
  const fs::path dest = ws.path() / "template";
  fs::create_directories(dest);
  fs::create_directory_symlink(outside.path(), dest / "assets");
  // The target doesn't exist yet. Writing through this link would create it in outside, which the
  // final is_empty check would show.
  fs::create_symlink(outside.path() / "target.html", dest / "index.html");
  auto into_dir = extract_zip_bytes(zip_bytes({{"assets/evil.js", "x"}}), dest);
  ASSERT_FALSE(into_dir);
  EXPECT_THAT(into_dir.error(), HasSubstr("assets/evil.js"));
  auto onto_link = extract_zip_bytes(zip_bytes({{"index.html", "x"}}), dest);
  ASSERT_FALSE(onto_link);
  EXPECT_THAT(onto_link.error(), HasSubstr("index.html"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(ExtractZip, CapsRefuseThePackBeforeWriting) {
  TempDir dir;
  ExtractLimits small;
  small.max_entries = 2;
  small.max_total_bytes = 10;
  // Three entries break the cap of two. The next pack has exactly two, so it passes that cap and
  // fails on size alone, 6 + 6 = 12 bytes against 10.
  EXPECT_EQ(extract_zip_bytes(zip_bytes({{"a"}, {"b"}, {"c"}}), dir.path() / "x", small).error(),
            "Invalid zip: 3 entries, more than 2");
  EXPECT_EQ(extract_zip_bytes(zip_bytes({{"a", "123456"}, {"b", "123456"}}), dir.path() / "y", small).error(),
            "Invalid zip: unpacks to more than 10 bytes");
  // The first entry of the second pack would fit by itself, so an empty folder shows that the
  // total is checked before anything is written. is_empty throws on a missing path, so the
  // destination must exist even after a refusal.
  EXPECT_TRUE(fs::is_empty(dir.path() / "x"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "y"));
}

TEST(CobuildRoot, DocumentsFolderThenHome) {
  TempHome home;
  EXPECT_EQ(cobuild_default_root(), home.path() / "Varnel" / "cobuild");
  // The comment and the desktop entry must be passed over and $HOME replaced by the temporary
  // home. The test doesn't create Docs, so the root is worked out from the setting without asking
  // whether the folder exists.
  put(home.path() / ".config" / "user-dirs.dirs",
      "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(cobuild_default_root(), home.path() / "Docs" / "Varnel" / "cobuild");
  put(home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n");
  EXPECT_EQ(cobuild_default_root(), fs::path("/srv/papers/Varnel/cobuild"));
}

// Fixture for the command tests: a configured service, a small website scaffold with one unbound
// button, and a logo to download. Tests add the brief and merchant-pack routes themselves, since
// those replies are what they vary. The folder name acme-coffee-spring-site used throughout comes
// from the brand and title in args().
class PrepareTest : public PublishTest {
 public:
  PrepareTest() {
    configure();
    fake.route("GET", "/sync/scaffold/website",
               text_reply(zip_bytes({{"index.html", "<html><body><button class=\"cta\">Buy now</button></body></html>"},
                                     {"css/site.css", "body{}"}}),
                          200, "application/zip"));
    // The logo sits at the server's origin and not below the API base like the sync routes, hence
    // the doubled slash in its route.
    fake.route("GET", "//files/logo.png", text_reply("PNG", 200, "image/png"), HeaderRule::Plain);
  }
  // Six materials, of which three are saved. The logo becomes logo-dark.png from its label and
  // address, the story becomes brand-story.txt, and ../../deep/notes.md is cut to notes.md. The
  // file address, the address with a user and password, and the file name that ends in a slash
  // give no file.
  json brief() const {
    return {{"brief",
             {{"product_id", "p1"},
              {"merchant_downloads",
               {{{"id", "i1"}, {"kind", "image"}, {"label", "Logo (dark)"}, {"url", fake.origin() + "/files/logo.png"}},
                {{"id", "i2"}, {"kind", "image"}, {"url", "file:///etc/passwd"}},
                {{"id", "i3"}, {"kind", "image"}, {"url", "http://user:pw@127.0.0.1:1/x.png"}},
                {{"id", "t1"}, {"content", "Our story"}, {"label", "Brand story"}},
                {{"id", "t2"}, {"content", "notes"}, {"filename", "../../deep/notes.md"}},
                {{"id", "t3"}, {"content", "x"}, {"filename", "dir/"}}}}}}};
  }
  // The blanks around parentDir have to be trimmed for the workspace to land in parent. These
  // values also feed the golden README.md and BRIEF.json, so changing them can mean updating those
  // files.
  json args(const fs::path& parent) const {
    return {{"briefId", "b1"},
            {"projectId", "咖啡"},
            {"brandName", "Acme Coffee"},
            {"briefTitle", "Spring site"},
            {"goal", "Sell beans\nfast"},
            {"deliverableKey", "digital:website"},
            {"parentDir", "  " + parent.string() + " "}};
  }
};

TEST_F(PrepareTest, WebsiteBriefLaysOutTheWorkspace) {
  fake.route("GET", "/sync/market/briefs/b1", companion_fake::json_reply(brief()));
  // The climbing entry is skipped, not refused, so the pack still counts as extracted and the
  // materials listing below holds brand.pdf from it but no escape.txt.
  fake.route("GET", "/sync/market/briefs/b1/merchant-pack",
             text_reply(zip_bytes({{"guide/brand.pdf", "PDF"}, {"../escape.txt", "no"}}), 200, "application/zip"));
  TempDir parent;
  auto r = call("tm_cobuild_prepare_workspace", args(parent.path()));
  ASSERT_TRUE(r) << r.error();
  const fs::path ws = parent.path() / "acme-coffee-spring-site";
  const json out = json::parse(r->dump());
  // Key order is checked on the raw text, 18 characters up to and including the colon, because
  // parsing into json sorts the keys and would hide it.
  EXPECT_EQ(r->dump().substr(0, 18), "{\"workspace_path\":");
  EXPECT_EQ(out["workspace_path"], ws.string());
  EXPECT_EQ(out["template_dir"], (ws / "template").string());
  EXPECT_EQ(out["steps"],
            json({"Created workspace at " + ws.string(), "Downloaded & extracted merchant materials pack",
                  "Saved 3 individual merchant file(s)", "Downloaded website template scaffold",
                  "Bound 1 product(s) into checkout buttons (1 page(s))", "Wrote README.md and BRIEF.json"}));
  EXPECT_EQ(tree(ws / "materials"), (std::vector<std::string>{"brand-story.txt", "logo-dark.png", "merchant-pack.zip",
                                                              "merchant-pack/guide/brand.pdf", "notes.md"}));
  EXPECT_TRUE(fs::is_directory(ws / "deliver"));
  EXPECT_EQ(slurp(ws / "README.md"), slurp(fs::path(PUBLISH_GOLDEN_DIR) / "README.md"));
  EXPECT_EQ(slurp(ws / "BRIEF.json"), slurp(fs::path(PUBLISH_GOLDEN_DIR) / "BRIEF.json"));
  EXPECT_THAT(slurp(ws / "PRODUCTS.json"), HasSubstr("\"primary_product_id\": \"p1\""));
  const std::string page = slurp(ws / "template" / "index.html");
  EXPECT_THAT(page, HasSubstr("<button class=\"cta\" data-product-id=\"p1\""));
  EXPECT_THAT(page, HasSubstr(fake.api_base() + "/sdk/tm-commerce.js"));
  EXPECT_TRUE(fs::exists(ws / "template" / "website-scaffold.zip"));
  EXPECT_TRUE(fs::exists(ws / "template" / "css" / "site.css"));
  EXPECT_TRUE(fake.header_faults().empty()) << fake.header_faults()[0];
  // Only the one good image address was fetched.
  EXPECT_EQ(fake.requests_to("//files/logo.png").size(), 1u);

  // A second run over the same workspace succeeds and rewrites what it owns.
  put(ws / "README.md", "old");
  put(ws / "deliver" / "mine.txt", "kept");
  auto again = call("tm_cobuild_prepare_workspace", args(parent.path()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(slurp(ws / "README.md"), slurp(fs::path(PUBLISH_GOLDEN_DIR) / "README.md"));
  EXPECT_EQ(slurp(ws / "deliver" / "mine.txt"), "kept");
  // The page was bound in the first run as well, so equality shows that another run doesn't add a
  // second script or attribute to it.
  EXPECT_EQ(slurp(ws / "template" / "index.html"), page);
}

// Re-preparing reuses template/, where the agent may have made links: the scaffold's
// entries never pass through one, and the refused entry is named.
TEST_F(PrepareTest, LinksPlantedInTemplateAreNeverFollowed) {
  // An empty brief and a missing pack don't stop the preparation, so the failures further down
  // come from unpacking the scaffold over the links.
  fake.route("GET", "/sync/market/briefs/b1", companion_fake::json_reply(json::object()));
  fake.route("GET", "/sync/market/briefs/b1/merchant-pack", text_reply("none", 404));
  TempDir parent, outside;
  ASSERT_TRUE(call("tm_cobuild_prepare_workspace", args(parent.path())));
  const fs::path tpl = parent.path() / "acme-coffee-spring-site" / "template";
  ASSERT_TRUE(fs::is_directory(tpl));
  // The scaffold brings css/site.css, so replacing this folder with a link puts the link in the
  // path of an entry that will be written again.
  fs::remove_all(tpl / "css");
  fs::create_directory_symlink(outside.path(), tpl / "css");
  auto r = call("tm_cobuild_prepare_workspace", args(parent.path()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("css/site.css"));
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A link in place of a page: the page is not written through it either.
  fs::remove(tpl / "css");
  // fs::remove on css took away the link itself and left its target alone. Now a single file gets
  // the same treatment, this time with a link to a file that exists and could be overwritten.
  fs::remove(tpl / "index.html");
  put(outside.path() / "target.html", "outside");
  fs::create_symlink(outside.path() / "target.html", tpl / "index.html");
  auto onto = call("tm_cobuild_prepare_workspace", args(parent.path()));
  ASSERT_FALSE(onto);
  EXPECT_THAT(onto.error(), HasSubstr("index.html"));
  EXPECT_EQ(slurp(outside.path() / "target.html"), "outside");
  EXPECT_EQ(tree(outside.path()), std::vector<std::string>{"target.html"});
}

// Each of the workspace's own folders replaced by a link to an outside site: preparing
// again, validating, scanning and binding refuse it by name and write nothing outside.
TEST_F(PrepareTest, AFolderOfTheWorkspaceThatIsALinkIsRefusedByName) {
  fake.route("GET", "/sync/market/briefs/b1", companion_fake::json_reply(brief()));
  fake.route("GET", "/sync/market/briefs/b1/merchant-pack",
             text_reply(zip_bytes({{"guide/brand.pdf", "PDF"}}), 200, "application/zip"));
  struct Case {
    std::string folder;
    bool site;  // validate, scan and bind reach it too
  };
  const std::vector<Case> cases = {
      {"materials", false}, {"materials/merchant-pack", false}, {"template", true}, {"deliver", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir parent, outside;
    // The first run has to succeed with real folders. One of them is then swapped for a link, so
    // the refusal can't be blamed on a workspace that was incomplete.
    ASSERT_TRUE(call("tm_cobuild_prepare_workspace", args(parent.path())));
    const fs::path ws = parent.path() / "acme-coffee-spring-site";
    // Has an unbound button and no script, so binding or repairing it through the link would
    // change its text and fail the comparison at the end of the round.
    const std::string page = "<html><body><button>Buy now</button></body></html>";
    put(outside.path() / "index.html", page);
    fs::remove_all(ws / c.folder);
    fs::create_directory_symlink(outside.path(), ws / c.folder);
    // The folder is named relative to the workspace, and all the commands must give this same
    // text.
    const std::string refusal = c.folder + " is a link: nothing is read or written through it";

    auto again = call("tm_cobuild_prepare_workspace", args(parent.path()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), refusal);
    if (c.site) {
      auto check = call("tm_cobuild_validate_website", {{"workspacePath", ws.string()}});
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error(), refusal);
      auto scan =
          call("tm_cobuild_scan_deliverables", {{"workspacePath", ws.string()}, {"deliverableKey", "digital:website"}});
      ASSERT_FALSE(scan);
      EXPECT_EQ(scan.error(), refusal);
      fake.route("GET", "/sync/market/briefs/b1", companion_fake::json_reply(brief()));
      auto bind = call("tm_cobuild_bind_commerce", {{"workspacePath", ws.string()}, {"briefId", "b1"}});
      ASSERT_FALSE(bind);
      EXPECT_EQ(bind.error(), refusal);
    }
    EXPECT_EQ(tree(outside.path()), std::vector<std::string>{"index.html"});
    EXPECT_EQ(slurp(outside.path() / "index.html"), page);
  }
}

// PRODUCTS.json and BRIEF.json are the agent's to edit: read only as small regular files.
TEST_F(PrepareTest, AgentFilesAreReadOnlyAsSmallRegularFiles) {
  TempDir ws, outside;
  put(ws.path() / "deliver" / "index.html", "<body><button>Buy</button></body>");
  auto validate = [&] { return call("tm_cobuild_validate_website", {{"workspacePath", ws.path().string()}}); };
  // A read from this device never ends, so the link has to be noticed before any content is read;
  // otherwise the test would hang instead of failing.
  fs::create_symlink("/dev/zero", ws.path() / "PRODUCTS.json");
  EXPECT_EQ(validate().error(), "PRODUCTS.json is a link: nothing is read or written through it");
  fs::remove(ws.path() / "PRODUCTS.json");
  // Opening a FIFO for reading waits for a writer, and there is none here, so the file type must
  // be found out without such a wait.
  ASSERT_EQ(::mkfifo((ws.path() / "PRODUCTS.json").c_str(), 0600), 0);
  EXPECT_EQ(validate().error(), "PRODUCTS.json is not a regular file");
  fs::remove(ws.path() / "PRODUCTS.json");
  // The padding alone is 1 << 20 = 1048576 bytes, exactly the limit, and the JSON around it takes
  // the file over.
  put(ws.path() / "PRODUCTS.json", "{\"product_ids\": [\"p1\"], \"pad\": \"" + std::string(1 << 20, 'x') + "\"}");
  EXPECT_EQ(validate().error(), "PRODUCTS.json is larger than 1048576 bytes");
  put(ws.path() / "PRODUCTS.json", R"({"product_ids": ["p1"]})");
  auto fine = validate();
  ASSERT_TRUE(fine) << fine.error();

  // With no briefId in the call, binding turns to BRIEF.json for one, which is how this link gets
  // reached.
  fs::create_symlink("/dev/zero", ws.path() / "BRIEF.json");
  EXPECT_EQ(call("tm_cobuild_bind_commerce", {{"workspacePath", ws.path().string()}}).error(),
            "BRIEF.json is a link: nothing is read or written through it");
  // Binding replaces a PRODUCTS.json link with the workspace's own file.
  fs::remove(ws.path() / "BRIEF.json");
  fs::remove(ws.path() / "PRODUCTS.json");
  put(outside.path() / "products.json", "theirs");
  fs::create_symlink(outside.path() / "products.json", ws.path() / "PRODUCTS.json");
  ASSERT_TRUE(call("tm_cobuild_bind_commerce", {{"workspacePath", ws.path().string()}}));
  EXPECT_FALSE(fs::is_symlink(ws.path() / "PRODUCTS.json"));
  EXPECT_EQ(slurp(outside.path() / "products.json"), "theirs");
}

TEST_F(PrepareTest, FailedBriefAndPackStillPrepare) {
  fake.route("GET", "/sync/market/briefs/b1", text_reply("gone", 404));
  fake.route("GET", "/sync/market/briefs/b1/merchant-pack", text_reply("none", 500));
  TempDir parent;
  json a = args(parent.path());
  // Without the scaffold there is no page, so the hooks step reports 0 pages. The failed brief
  // adds no step of its own, which leaves four: workspace, skipped pack, hooks and written files.
  a["options"] = {{"download_scaffold", false}};
  auto r = call("tm_cobuild_prepare_workspace", a);
  ASSERT_TRUE(r) << r.error();
  const json steps = json::parse(r->dump())["steps"];
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_THAT(steps[1].get<std::string>(), StartsWith("Merchant pack skipped: GET " + fake.api_base() +
                                                      "/sync/market/briefs/b1/merchant-pack failed (500"));
  EXPECT_EQ(steps[2], "Commerce hooks ensured in 0 page(s) — no brief product to bind");
}

TEST_F(PrepareTest, NonZipPackEndsThePreparationAndKeepsWhatWasWritten) {
  fake.route("GET", "/sync/market/briefs/b1", companion_fake::json_reply(json::object()));
  // Status 200 with a body that isn't a zip ends the preparation, unlike the 500 in the test
  // above, which is noted as a step. The download is saved before it is unpacked, so it can still
  // be read afterwards.
  fake.route("GET", "/sync/market/briefs/b1/merchant-pack", text_reply("<html>oops</html>", 200, "text/html"));
  TempDir parent;
  auto r = call("tm_cobuild_prepare_workspace", args(parent.path()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Invalid zip: "));
  EXPECT_EQ(slurp(parent.path() / "acme-coffee-spring-site" / "materials" / "merchant-pack.zip"), "<html>oops</html>");
}

TEST_F(PrepareTest, RefusalsBeforeAnyWork) {
  TempDir parent;
  // With the key blank the command must stop before it creates a folder. configure() then restores
  // the settings so that the next refusal comes from the file standing where the workspace should
  // go.
  exec("UPDATE tm_config SET value = '' WHERE key = 'api_key'");
  EXPECT_EQ(call("tm_cobuild_prepare_workspace", args(parent.path())).error(), "Pellory not configured.");
  EXPECT_TRUE(fs::is_empty(parent.path()));
  configure();
  put(parent.path() / "acme-coffee-spring-site", "a file");
  auto r = call("tm_cobuild_prepare_workspace", args(parent.path()));
  EXPECT_THAT(r.error(), StartsWith("mkdir " + (parent.path() / "acme-coffee-spring-site").string() + ": "));
  // Covers both calls: neither the missing key nor the failed mkdir may come after a request to
  // the service.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(PrepareTest, BindCommerceFromTheServiceAndFromBriefJson) {
  TempDir ws;
  put(ws.path() / "index.html", "<body><button>Buy</button></body>");
  EXPECT_EQ(call("tm_cobuild_bind_commerce", {{"workspacePath", (ws.path() / "nope").string()}}).error(),
            "Workspace not found");
  // The slash in the id must reach the service as %2F, or it would split the path. This reply also
  // has product_id at the top level, without the brief wrapper the other replies use.
  fake.route("GET", "/sync/market/briefs/b/1", companion_fake::json_reply({{"product_id", "top"}}));
  auto fresh = call("tm_cobuild_bind_commerce", {{"workspacePath", ws.path().string()}, {"briefId", "b/1"}});
  ASSERT_TRUE(fresh) << fresh.error();
  // The command returns JSON as a string, so it is compared as text. The j delimiter is needed
  // because the text itself contains a closing bracket followed by a quote, which would end a
  // plain raw string.
  EXPECT_EQ(fresh->get<std::string>(), R"j({"message":"Bound 1 product(s) into checkout buttons (1 page(s))"})j");
  EXPECT_EQ(fake.requests().back().raw_path, "/api/v1/sync/market/briefs/b%2F1");

  // No id given: BRIEF.json's id is fetched; a refused fetch binds the local brief.
  put(ws.path() / "BRIEF.json", R"({"brief_id": "b2", "brand_name": "x"})");
  fake.route("GET", "/sync/market/briefs/b2", text_reply("no", 403));
  auto local = call("tm_cobuild_bind_commerce", {{"workspacePath", ws.path().string()}});
  ASSERT_TRUE(local) << local.error();
  EXPECT_THAT(local->get<std::string>(), HasSubstr("no brief product to bind"));
  fake.route("GET", "/sync/market/briefs/b2",
             companion_fake::json_reply({{"brief", {{"brand_products", {{{"id", "bp1"}}}}}}}));
  auto listed = call("tm_cobuild_bind_commerce", {{"workspacePath", ws.path().string()}, {"briefId", nullptr}});
  EXPECT_EQ(listed->get<std::string>(), R"j({"message":"Bound 1 product(s) into checkout buttons (1 page(s))"})j");
  EXPECT_THAT(slurp(ws.path() / "PRODUCTS.json"), HasSubstr("bp1"));
}

TEST_F(PrepareTest, ScanAndValidateCommands) {
  TempDir ws;
  put(ws.path() / "deliver" / "index.html", "<body><button>Buy</button></body>");
  put(ws.path() / "PRODUCTS.json", R"({"product_ids": ["p1"]})");
  // Must run before the validation below, which reads the website-submission.zip that scanning
  // leaves in the workspace.
  auto scan = call("tm_cobuild_scan_deliverables", {{"workspacePath", ws.path().string()}, {"briefTitle", "Landing"}});
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_TRUE(scan->is_string());
  const json list = json::parse(scan->get<std::string>());
  EXPECT_EQ(list[0]["file_name"], "website-submission.zip");
  EXPECT_FALSE(list[0].contains("value"));
  EXPECT_FALSE(list[0].contains("score"));
  auto check = call("tm_cobuild_validate_website", {{"zipPath", (ws.path() / "website-submission.zip").string()}});
  ASSERT_TRUE(check) << check.error();
  // The button had no id when the test wrote the page. Finding p1 in the archive shows that the
  // page was bound from PRODUCTS.json before it was packed.
  EXPECT_EQ(check->dump(), R"({"ok":true,"errors":[],"product_ids":["p1"],"warnings":[]})");
  EXPECT_THAT(call("tm_cobuild_scan_deliverables", json::object()).error(),
              HasSubstr("missing required key workspacePath"));
}

}  // namespace workspace_cases
}  // namespace varnel::testing
