// Rooms, the market, merchant material, Mossel and checkout against the fake service:
// the one request each command sends, the texts it answers without one, the files a
// take or a download leaves, and the flow a post carries into the SOP home.
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "assets/library.hpp"
#include "assets/zip.hpp"
#include "companion/mossel.hpp"
#include "companion_fixture.hpp"
#include "flow/sop_home.hpp"
#include "support/companion/market_cases.hpp"
#include "support/companion/market_routes.hpp"
#include "support/builtin_turns.hpp"
#include "support/files.hpp"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The constructor of MarketTest makes this token known to the fake and with_session() stores the
// same text in tm_config, so both sides agree on it.
constexpr const char* kSession = "sess-9";
const std::string kCreator = "Pellory not configured \u2014 bind your creator account first.";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with "" alone does not show that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An existing file is truncated first. The temporary stream closes at the end of the statement, so
// the bytes are in the file before the next line of a test runs.
void spit(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Lists regular files by their path relative to root; an empty folder does not show, so tests that
// care about folders ask fs::exists as well. A missing root gives an empty list instead of an
// exception.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// A zip made with the asset folder's writer: what the service hands out as a pack.
std::string zip_of(const fs::path& dir, const std::string& entry, const std::string& text) {
  // The writer needs a real file, so the archive passes through made.zip in the caller's folder.
  // The checks are EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a
  // value.
  auto w = assets::zip::create(dir / "made.zip");
  EXPECT_TRUE(w) << w.error();
  EXPECT_TRUE(w->start_file(entry));
  EXPECT_TRUE(w->write(text));
  EXPECT_TRUE(w->finish());
  auto bytes = slurp(dir / "made.zip");
  // Removed so that a test which later lists this folder finds only what the commands saved there.
  fs::remove(dir / "made.zip");
  return bytes;
}

// Adds to the companion fixture an asset library opened in the test's own home and the tools that
// an imported flow is checked against. The device key and the session token stay out of tm_config
// until a test calls configure() or with_session(), so tests choose which of the two exists.
class MarketTest : public CompanionTest {
 public:
  MarketTest() {
    auto conn = assets::open_assets_database(home.data_dir());
    // A constructor cannot use ASSERT, so a database that does not open is thrown and the test
    // body does not run without it.
    if (!conn) throw std::runtime_error(conn.error());
    assets = std::make_shared<assets::AssetState>(std::move(*conn));
    registry->put(assets);
    // An imported flow is checked against the tools a turn knows.
    registry->put(builtin_turns());
    // Only the fake learns the token here; the app's side has none until with_session() writes the
    // row.
    fake.expect_session(kSession);
  }
  // Writes only the session row. The device key is a separate matter of configure(), which lets
  // the checkout test run with a session and no key.
  void with_session() {
    exec(std::string("INSERT OR REPLACE INTO tm_config (key, value) VALUES ('tm_session_token', '") + kSession + "')");
  }
  // Only builds the path and creates nothing, so tests can check whether a command made the
  // folder.
  fs::path purchased() const { return home.path() / "Varnel" / "Purchased"; }
  // Reads back the library rows that takes leave. A listing that fails is recorded as a test
  // failure and then reads as an empty list, so the caller goes on without touching a missing
  // value.
  std::vector<assets::AssetRecord> mossel_assets() {
    assets::AssetFilter f;
    f.origin = "mossel";
    auto r = assets::list_assets(*assets, f);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<assets::AssetRecord>{};
  }
  // Serves file i of post `raw_id` (as it appears in the path) with `bytes`.
  void serve_file(const std::string& raw_id, int i, std::string bytes) {
    // The index is part of the route, so the files of one post have separate replies, and serving
    // the same index again replaces its bytes. raw_id must already be percent-encoded: the post "a
    // b" is served as "a%20b".
    fake.route("GET", "/sync/mossel/posts/" + raw_id + "/download?index=" + std::to_string(i),
               bytes_reply(std::move(bytes)));
  }

  // The same object is in the registry, so the tests look at the library through the state that
  // the registry hands out.
  std::shared_ptr<assets::AssetState> assets;
};

// Walks the shared case table: route a reply for the case, run the command, then compare both what
// the caller got and what the fake received. A new command is covered by adding a row to
// market_cases().
TEST_F(MarketTest, EachCommandSendsItsOneRequestAndRelaysTheReplyInKeyOrder) {
  configure();
  with_session();
  for (const auto& c : companion_fake::market_cases()) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    fake.route(c.method, c.path, json_reply(market_reply()), c.rule);
    // The fake's list keeps growing over the loop, so the count is taken anew for the case;
    // exactly one more afterwards means that the command sent neither a second request nor none.
    const auto before = fake.requests().size();
    auto r = call(c.command, c.args);
    ASSERT_TRUE(r) << r.error();
    // This command answers with the JSON value, so its dump is compared. The others answer with a
    // string that holds the JSON text, whose dump would add quotes and escapes.
    if (c.command == "tm_mossel_take") {
      EXPECT_EQ(r->dump(), kMarketReplyText);  // the reply itself, not its text
    } else {
      ASSERT_TRUE(r->is_string()) << r->dump();
      EXPECT_EQ(r->get<std::string>(), kMarketReplyText);
    }
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& q = seen.back();
    EXPECT_EQ(q.method, c.method);
    // The paths in the table are relative to the API base, and the raw path is compared so that
    // percent-encoding counts. The query is checked apart from it.
    EXPECT_EQ(q.raw_path, "/api/v1" + c.path);
    EXPECT_EQ(q.query, c.query);
    // A null body in the table stands for a request without a body, which is not the same as one
    // that sends the text "null".
    if (c.body.is_null()) {
      EXPECT_EQ(q.body, "");
    } else {
      EXPECT_EQ(q.json_body(), c.body) << q.body;
      EXPECT_EQ(q.header("Content-Type"), "application/json");
    }
  }
  EXPECT_TRUE(fake.header_faults().empty()) << ::testing::PrintToString(fake.header_faults());
}

// Neither configure() nor with_session() is called, so the commands must give their fixed texts
// from the local state alone. The last check counts requests over the whole test.
TEST_F(MarketTest, WithoutAKeyOrASessionNothingLeavesTheMachine) {
  for (const auto& c : companion_fake::unconfigured_cases()) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.text) << c.command << " " << c.args.dump();
  }
  // The front end tells these apart by words in them.
  for (const auto& c : companion_fake::unconfigured_cases()) {
    // Texts that do not speak of configuration are left out. The loop before has already tied the
    // texts in the table to the real replies, so checking the table here is enough.
    if (c.text.find("configured") == std::string::npos) continue;
    EXPECT_THAT(c.text, ::testing::AnyOf(HasSubstr("not configured"), HasSubstr("bind your creator")));
  }
  // The folder comes before the account check; no file is written into it.
  EXPECT_TRUE(files_under(purchased()).empty());
  EXPECT_TRUE(fs::exists(purchased() / "p"));
  // The folder left by the first round is cleared, so that the next call can show that a take of
  // zero files answers 0 and does not create it again.
  fs::remove_all(purchased());
  EXPECT_EQ(call("ingest_mossel_take", {{"postId", "p"}, {"count", 0}})->get<int>(), 0);
  EXPECT_FALSE(fs::exists(purchased()));
  EXPECT_TRUE(fake.requests().empty());
}

// The limit is 500 characters, counted after the blanks around the text are removed. The cases sit
// on both sides of that edge, in one-byte and in three-byte characters.
TEST_F(MarketTest, CommentLimitsCountCharactersOfTheTrimmedText) {
  configure();
  fake.route("POST", "/sync/mossel/posts/p/comments", json_reply({{"ok", true}}));
  // 500 euro signs are 500 characters but 1500 bytes: a limit that counted bytes would turn this
  // text away.
  std::string five_hundred_wide;
  for (int i = 0; i < 500; ++i) five_hundred_wide += "\u20ac";  // three bytes each
  struct Case {
    std::string body;
    bool ok;
  };
  // The last case is 75 + 450 + 75 = 600 characters as given and 450 once trimmed, so it passes
  // only if trimming comes before counting.
  const std::vector<Case> cases = {
      {std::string(500, 'a'), true},
      {std::string(501, 'a'), false},
      {five_hundred_wide, true},
      {five_hundred_wide + "e", false},
      {std::string(75, ' ') + std::string(450, 'b') + std::string(75, ' '), true},
  };
  for (const auto& c : cases) {
    auto r = call("tm_mossel_comment", {{"postId", "p"}, {"body", c.body}});
    EXPECT_EQ(bool(r), c.ok) << c.body.size();
    if (!c.ok) {
      EXPECT_EQ(r.error(), "Comment too long");
    }
  }
  auto sent = fake.requests_to("/sync/mossel/posts/p/comments");
  // Three of the five cases are within the limit; the two long ones must end before a request is
  // made. The third request carries the 450 letters without their blanks, so the trimmed text is
  // what gets sent.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].json_body(), json({{"body", std::string(450, 'b')}}));
}

// The common form is the path, the status with its reason and the reply's body, as in
// "/sync/room/message failed (403 Forbidden): no". The rest of the test covers replies that
// succeed but cannot be parsed, connections that fail, and arguments that are turned down.
TEST_F(MarketTest, ServiceFailuresReachTheUserAsTheirTexts) {
  configure();
  with_session();
  fake.route("POST", "/sync/room/message", text_reply("no", 403));
  EXPECT_EQ(call("tm_room_message", {{"projectId", "p"}, {"content", "c"}}).error(),
            "/sync/room/message failed (403 Forbidden): no");
  // With an empty body the text still ends in the colon and blank.
  fake.route("GET", "/sync/market/brands", empty_reply(404));
  EXPECT_EQ(call("tm_market_brands").error(), "/sync/market/brands failed (404 Not Found): ");
  fake.route("POST", "/sync/market/briefs/b1/claim", text_reply("already claimed", 409));
  // Checked by the two words "409" and "already" instead of the full text.
  auto claim = call("tm_market_claim_brief", {{"briefId", "b1"}});
  EXPECT_THAT(claim.error(), HasSubstr("409"));
  EXPECT_THAT(claim.error(), HasSubstr("already"));
  // 204 is a success status, so the failure comes one step later: there is no body to parse as
  // JSON.
  fake.route("DELETE", "/sync/mossel/authors/a/follow", empty_reply(204));
  EXPECT_THAT(call("tm_mossel_unfollow", {{"authorId", "a"}}).error(), StartsWith("Parse error: "));
  fake.route("GET", "/sync/mossel/posts/p", text_reply("gone", 404));
  EXPECT_EQ(call("tm_mossel_get_post", {{"postId", "p"}}).error(), "/sync/mossel/posts/p failed (404 Not Found): gone");
  fake.route("GET", "/checkout/orders", text_reply("T", 401), HeaderRule::Checkout);
  EXPECT_EQ(call("tm_checkout_orders").error(), "/checkout/orders failed (401 Unauthorized): T");
  // A JSON null is a valid reply and comes back as the text "null", unlike the empty body above.
  fake.route("GET", "/sync/room", json_reply(nullptr));
  EXPECT_EQ(call("tm_room_get", {{"projectId", "p"}})->get<std::string>(), "null");
  // The path in the text is the one sent.
  EXPECT_EQ(call("tm_mossel_like_post", {{"postId", "a/b"}}).error(),
            "/sync/mossel/posts/a%2Fb/like failed (404 Not Found): not found");

  // From here on the registry holds an address on which no service is expected to listen. This has
  // to follow the checks against the fake, since later calls pick up the new endpoints.
  platform::ServiceEndpoints dead;
  dead.tm_api_base = "http://127.0.0.1:1/api/v1";
  registry->put(std::make_shared<platform::ServiceEndpoints>(dead));
  EXPECT_THAT(call("tm_sync_me").error(), StartsWith("Request failed: "));
  // The database serves as a file that exists and can be read. The command thus gets past reading,
  // and the error is about the upload and not "Cannot read file".
  EXPECT_THAT(call("tm_mossel_upload", {{"filePath", (home.path() / ".varnel" / "chats.db").string()}}).error(),
              StartsWith("Upload failed: "));
  // Argument errors come from the IPC layer before anything runs.
  EXPECT_THAT(call("tm_room_add", {{"projectId", "p"}, {"userIds", "u1"}}).error(), HasSubstr("userIds"));
  EXPECT_THAT(call("tm_room_remove", {{"projectId", "p"}}).error(), HasSubstr("missing required key userId"));
  // -1 is a whole number and still turned down by name, so an index below zero does not get as far
  // as a request.
  EXPECT_THAT(call("tm_mossel_download", {{"postId", "p"}, {"savePath", "/x"}, {"index", -1}}).error(),
              HasSubstr("index"));
}

// Checkout is paid for by the session alone: the token goes out as a bearer token and no device
// header is sent. The test then changes the stored rows one at a time and looks at the next
// request.
TEST_F(MarketTest, CheckoutCarriesTheSessionTokenAndNeverTheDeviceKey) {
  with_session();  // no device key configured at all
  fake.route("GET", "/checkout/orders", json_reply(json::array()), HeaderRule::Checkout);
  EXPECT_EQ(call("tm_checkout_orders")->get<std::string>(), "[]");
  const auto sent = fake.requests_to("/checkout/orders").at(0);
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kSession);
  EXPECT_FALSE(sent.header("X-Device-ID"));
  // A stored checkout base changes nothing.
  exec("INSERT OR REPLACE INTO tm_config (key, value) VALUES ('checkout_base', 'http://127.0.0.1:1/x')");
  // The stored row points at port 1, so success shows that the address still comes from the
  // registered endpoints.
  EXPECT_TRUE(call("tm_checkout_orders"));
  // The streamed text is evaluated only when the check fails, so the first element is not read
  // from an empty list.
  EXPECT_TRUE(fake.header_faults().empty()) << fake.header_faults()[0];
  // A token of blanks is a token (the header's trailing blanks are the wire's business).
  exec("UPDATE tm_config SET value = '  ' WHERE key = 'tm_session_token'");
  // The token no longer equals the one the fake expects, so the route is set again with a rule
  // that accepts other headers.
  fake.route("GET", "/checkout/orders", json_reply(json::array()), HeaderRule::Any);
  EXPECT_TRUE(call("tm_checkout_orders"));
  // The first call, the one with the stored base and the one with the blank token all reached the
  // service. The call below, made once the row is gone, has to fail with its own text.
  EXPECT_EQ(fake.requests_to("/checkout/orders").size(), 3u);
  exec("DELETE FROM tm_config WHERE key = 'tm_session_token'");
  EXPECT_EQ(call("tm_checkout_create", {{"items", json::array()}}).error(),
            "No TM session \u2014 call tm_tm_session first.");
}

// The inputs and the golden bodies are matched by position. A new input needs its golden row at
// the same index.
TEST_F(MarketTest, PostFieldsFollowTheTakeModeAndPriceRules) {
  configure();
  fake.route("POST", "/sync/mossel/posts", json_reply({{"id", "new"}}));
  // Bodies as the service expects them; the golden file holds them in order.
  const json golden = json::parse(slurp(fs::path(COMPANION_GOLDEN_DIR) / "mossel_post_bodies.json"));
  // The rows vary one thing at a time: blanks around the mode, its capital letter, a price that is
  // zero, negative, null or fractional, blank captions, and media URLs with and without a file
  // name at the end.
  const std::vector<json> args = {
      {{"takeMode", " paid "}, {"price", 5}},
      {{"takeMode", "paid"}, {"price", 12.5}, {"caption", " "}},
      {{"takeMode", "paid"}, {"price", 0}},
      {{"takeMode", "paid"}, {"price", -3}},
      {{"takeMode", "paid"}, {"price", nullptr}},
      {{"takeMode", "Paid"}, {"price", 5}},
      {{"takeMode", "  "}, {"price", 5}, {"caption", ""}},
      {{"takeMode", "free"}, {"price", 9.99}},
      {{"mediaUrls", {"https://cdn.example/a/pic.png", "https://cdn.example/dir/", "plain"}}, {"filePath", ""}},
      {{"takeMode", "paid"}, {"price", 0.1}},
  };
  // Stops the test before the loop indexes golden with a position that it does not have.
  ASSERT_EQ(golden.size(), args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Both commands must send the same body for the same input, so they share one golden row.
    for (const char* command : {"tm_mossel_share", "tm_mossel_create_post"}) {
      auto r = call(command, args[i]);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->get<std::string>(), R"({"id":"new"})");
      // Compared as text and not as parsed JSON, so the order of the members and the way a price
      // is written count too.
      EXPECT_EQ(fake.requests().back().body, golden[i].dump()) << command << " " << args[i].dump();
    }
  }
  // Whole prices carry no decimal point, and neither very large nor very small ones switch to an
  // exponent: 1e21 is written out as a 1 with 21 zeros.
  EXPECT_EQ(companion::price_text(10), "10");
  EXPECT_EQ(companion::price_text(9.99), "9.99");
  EXPECT_EQ(companion::price_text(1e21), "1000000000000000000000");
  EXPECT_EQ(companion::price_text(0.000001), "0.000001");
}

// With local files the post goes out as multipart instead of JSON. The order of the parts, their
// names and their types are checked, as are files that cannot be read and replies that cannot be
// used.
TEST_F(MarketTest, LocalFilesGoAsFilePartsWithTheFieldsAfterThem) {
  configure();
  fake.route("POST", "/sync/mossel/posts", json_reply({{"id", "new"}}));
  fake.route("POST", "/sync/mossel/uploads", json_reply({{"url", "https://cdn/x"}}));
  TempDir dir;
  spit(dir.path() / "a.png", "PNG");
  spit(dir.path() / "page.html", "<p>");
  const std::string a = (dir.path() / "a.png").string(), page = (dir.path() / "page.html").string();

  auto one = call("tm_mossel_share", {{"filePaths", {a, ""}},
                                      {"filePath", ""},
                                      {"takeMode", "paid"},
                                      {"price", 3},
                                      {"caption", "c"},
                                      {"mediaUrls", {"https://m/1"}}});
  ASSERT_TRUE(one) << one.error();
  auto parts = fake.requests().back().parts;
  // One file and three fields. The empty entry in filePaths and the empty filePath add no part,
  // and neither does mediaUrls when a local file is sent.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "a.png");
  EXPECT_EQ(parts[0].content_type, "image/png");
  EXPECT_EQ(parts[0].content, "PNG");
  std::vector<std::pair<std::string, std::string>> fields;
  // Starts at 1 because part 0 is the file. A vector of pairs is used, not a map, so that the
  // order of the fields is compared as well.
  for (std::size_t i = 1; i < parts.size(); ++i) fields.emplace_back(parts[i].name, parts[i].content);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"caption", "c"}, {"take_mode", "paid"}, {"price", "3"}}));

  // The list and the single path are both sent, the single one last. Two files go under the name
  // "files", where the share above used "file" for its one. A take_mode field follows although the
  // call gave none.
  ASSERT_TRUE(call("tm_mossel_create_post", {{"filePaths", {a}}, {"filePath", page}}));
  parts = fake.requests().back().parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "files");
  EXPECT_EQ(parts[1].name, "files");
  EXPECT_EQ(parts[1].filename, "page.html");
  EXPECT_EQ(parts[1].content_type, "text/html");
  EXPECT_EQ(parts[2].name, "take_mode");

  // One of the two files is missing. The count after the call must be unchanged: nothing is sent
  // when only some of the files can be read.
  const auto before = fake.requests().size();
  EXPECT_THAT(call("tm_mossel_share", {{"filePaths", {a, (dir.path() / "missing.png").string()}}}).error(),
              StartsWith("Cannot read file: No such file or directory"));
  EXPECT_EQ(fake.requests().size(), before);

  EXPECT_EQ(call("tm_mossel_upload", {{"filePath", a}})->get<std::string>(), R"({"url":"https://cdn/x"})");
  auto up = fake.requests_to("/sync/mossel/uploads").at(0).parts;
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].name, "file");
  EXPECT_EQ(up[0].filename, "a.png");
  fake.route("POST", "/sync/mossel/uploads", text_reply("gone", 404));
  EXPECT_EQ(call("tm_mossel_upload", {{"filePath", a}}).error(), "/sync/mossel/uploads failed (404 Not Found): gone");
  // The status is 200, but the body is a web page, so the error comes from parsing.
  fake.route("POST", "/sync/mossel/uploads", text_reply("<html>", 200, "text/html"));
  EXPECT_THAT(call("tm_mossel_upload", {{"filePath", a}}).error(), StartsWith("Parse error: "));
  // The leading blank is kept as part of the path, which then names no file. Paths are not trimmed
  // the way captions and comments are.
  EXPECT_THAT(call("tm_mossel_upload", {{"filePath", " " + a}}).error(), StartsWith("Cannot read file: "));
  EXPECT_TRUE(fake.header_faults().empty());

  // The path resolves to a folder. The error must carry the system's reason and number in this
  // exact form, without a request.
  EXPECT_EQ(companion::read_upload_file_part(dir.path().string() + "/..").error(),
            "Cannot read file: Is a directory (os error 21)");
  // Both kinds of slash separate names, whatever system the name came from. A last part of ".." is
  // no file name and gives an empty string.
  EXPECT_EQ(companion::last_name_component("C:\\x\\y.png"), "y.png");
  EXPECT_EQ(companion::last_name_component("a/.."), "");
}

// Follows one take from the arguments to the files, the library rows and the requests, and then
// repeats it to show that files are replaced and rows are not doubled.
TEST_F(MarketTest, ATakeLandsInThePurchasedFolderUnderTheSafeIdAndInTheLibrary) {
  configure();
  serve_file("p42", 0, "A");
  serve_file("p42", 1, "B");
  serve_file("p42", 2, "C");
  // One name for three files. Index 0 keeps only the last part of "docs/a.pdf", which is "a.pdf";
  // indexes 1 and 2 have no name and become "mossel-p42-1" and "mossel-p42-2".
  auto n = call("ingest_mossel_take", {{"postId", "p42"},
                                       {"author", "ann"},
                                       {"price", 4.5},
                                       {"currency", "EUR"},
                                       {"filenames", {"docs/a.pdf"}},
                                       {"count", 3}});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->get<int>(), 3);
  EXPECT_EQ(files_under(purchased()), (std::vector<std::string>{"p42/a.pdf", "p42/mossel-p42-1", "p42/mossel-p42-2"}));
  EXPECT_EQ(slurp(purchased() / "p42" / "mossel-p42-1"), "B");
  auto rows = mossel_assets();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.origin, "mossel");
    EXPECT_THAT(row.id, StartsWith("a_"));
    EXPECT_EQ(row.mossel_post_id, "p42");
    EXPECT_EQ(row.mossel_author, "ann");
    EXPECT_EQ(row.mossel_price, 4.5);
    EXPECT_EQ(row.mossel_currency, "EUR");
    // The rows hold the resolved path, so the expected prefix is resolved too; the temporary home
    // may itself lie behind a link.
    EXPECT_THAT(row.path, StartsWith(fs::canonical(purchased()).string() + "/p42/"));
  }
  auto queries = fake.requests_to("/sync/mossel/posts/p42/download");
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[2].query, "index=2");
  EXPECT_TRUE(fake.header_faults().empty());

  // Again: each file is replaced, the rows stay one per file; more names than the count win.
  serve_file("p42", 0, "A2");
  // Two names against a count of 1 give two files, since the larger number wins. The blank name
  // falls back to "mossel-p42-1", which already exists, so both files replace old ones and the
  // library stays at three rows.
  ASSERT_EQ(call("ingest_mossel_take", {{"postId", "p42"}, {"filenames", {"a.pdf", " "}}, {"count", 1}})->get<int>(),
            2);
  EXPECT_EQ(slurp(purchased() / "p42" / "a.pdf"), "A2");
  EXPECT_EQ(mossel_assets().size(), 3u);
}

// The post id and the file name both come from outside and both end up in a path. The table gives
// the folder and the file that must result, and the full listing after the loop shows that nothing
// else was written.
TEST_F(MarketTest, HostileNamesAndIdsWriteNothingOutsideThePurchasedFolder) {
  configure();
  struct Case {
    std::string post_id, raw_id, name, folder, file;
  };
  // A name is cut to its last part, and one that has none ("..", "a/.", "dir/" or a blank) becomes
  // "mossel-<folder>-<index>". In ids the dots, slashes and blanks turn into underscores one for
  // one: the six characters "../../" before "evil" give six underscores. The request still carries
  // the real id, percent-encoded.
  const std::vector<Case> cases = {
      {"p1", "p1", "../x", "p1", "x"},
      {"p1", "p1", "../../x.txt", "p1", "x.txt"},
      {"p1", "p1", "C:\\x\\y.png", "p1", "y.png"},
      {"p1", "p1", "..", "p1", "mossel-p1-0"},
      {"p1", "p1", "a/.", "p1", "mossel-p1-0"},
      {"p1", "p1", "dir/", "p1", "mossel-p1-0"},
      {"../../evil", "..%2F..%2Fevil", "", "______evil", "mossel-______evil-0"},
      {"x/../../y", "x%2F..%2F..%2Fy", "", "x_______y", "mossel-x_______y-0"},
      {"a b", "a%20b", " ", "a_b", "mossel-a_b-0"},
      {"p1", "p1", ".env", "p1", ".env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.post_id + " / " + c.name);
    serve_file(c.raw_id, 0, "bytes");
    auto r = call("ingest_mossel_take", {{"postId", c.post_id}, {"filenames", {c.name}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(purchased() / c.folder / c.file), "bytes");
  }
  // Everything written sits in the folders above; nothing outside Purchased.
  EXPECT_EQ(
      files_under(home.path() / "Varnel"),
      (std::vector<std::string>{"Purchased/______evil/mossel-______evil-0", "Purchased/a_b/mossel-a_b-0",
                                "Purchased/p1/.env", "Purchased/p1/mossel-p1-0", "Purchased/p1/x", "Purchased/p1/x.txt",
                                "Purchased/p1/y.png", "Purchased/x_______y/mossel-x_______y-0"}));
  // Used unchanged, "../../evil" would climb from Varnel/Purchased to this place in the home.
  EXPECT_FALSE(fs::exists(home.path() / "evil"));
  // A hidden file is kept but not listed.
  for (const auto& row : mossel_assets()) EXPECT_THAT(row.path, ::testing::Not(HasSubstr(".env")));

  // A link planted under a file's name is not followed.
  TempDir outside;
  // The target does not exist yet, so a write that followed the link would create it, and the last
  // check of the test would see that.
  fs::create_symlink(outside.path() / "target", purchased() / "p1" / "planted");
  serve_file("p1", 0, "over");
  auto r = call("ingest_mossel_take", {{"postId", "p1"}, {"filenames", {"planted"}}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Write failed: "));
  EXPECT_FALSE(fs::exists(outside.path() / "target"));
}

// Files are kept and recorded one by one as they arrive. A failure ends the take without undoing
// the earlier ones.
TEST_F(MarketTest, ATakeThatFailsMidwayKeepsWhatItTookAndNamesTheFile) {
  configure();
  serve_file("p", 0, "zero");
  serve_file("p", 1, "one");
  // Index 2 of 4 fails. Indexes 0 and 1 must stay, with their rows, and index 3 must not be asked
  // for, which makes three requests in all.
  fake.route("GET", "/sync/mossel/posts/p/download?index=2", text_reply("boom", 500));
  auto r = call("ingest_mossel_take", {{"postId", "p"}, {"count", 4}});
  ASSERT_FALSE(r);
  // File downloads name the method and the full URL in their error, where the JSON commands give
  // only the path.
  EXPECT_EQ(r.error(), "GET " + fake.api_base() +
                           "/sync/mossel/posts/p/download?index=2 failed (500 Internal Server Error): boom");
  EXPECT_EQ(files_under(purchased()), (std::vector<std::string>{"p/mossel-p-0", "p/mossel-p-1"}));
  EXPECT_EQ(mossel_assets().size(), 2u);
  EXPECT_EQ(fake.requests_to("/sync/mossel/posts/p/download").size(), 3u);
}

// Covers the three commands that save to a path chosen by the caller. They answer with that path,
// and a file already there changes only when the new one has arrived whole.
TEST_F(MarketTest, DownloadsSaveTheBytesUnchangedAndAFailureLeavesTheFileWhole) {
  configure();
  TempDir dir;
  const std::string pack = zip_of(dir.path(), "brief/readme.txt", "merchant material");
  const std::string scaffold = zip_of(dir.path(), "site/index.html", "<html></html>");
  fake.route("GET", "/sync/market/briefs/b%2F1/merchant-pack", bytes_reply(pack, "application/zip"));
  fake.route("GET", "/sync/scaffold/website", bytes_reply(scaffold, "application/zip"));
  const auto pack_path = (dir.path() / "merchant-pack.zip").string();
  const auto site_path = (dir.path() / "site.zip").string();
  EXPECT_EQ(call("tm_download_merchant_pack", {{"briefId", "b/1"}, {"savePath", pack_path}})->get<std::string>(),
            pack_path);
  EXPECT_EQ(slurp(pack_path), pack);
  EXPECT_EQ(call("tm_download_website_scaffold", {{"savePath", site_path}})->get<std::string>(), site_path);
  EXPECT_EQ(slurp(site_path), scaffold);
  // The bytes were compared above; this also shows that the saved file opens as an archive and
  // holds its entry.
  EXPECT_TRUE(assets::zip::Reader::open(pack_path)->find("brief/readme.txt"));

  // A second download that fails leaves the first file as it was, and no temporary file.
  fake.route("GET", "/sync/market/briefs/b%2F1/merchant-pack", text_reply("nope", 404));
  EXPECT_EQ(call("tm_download_merchant_pack", {{"briefId", "b/1"}, {"savePath", pack_path}}).error(),
            "GET " + fake.api_base() + "/sync/market/briefs/b%2F1/merchant-pack failed (404 Not Found): nope");
  EXPECT_EQ(slurp(pack_path), pack);
  // The listing is exact, so a temporary file left by the failed download would show here.
  EXPECT_EQ(files_under(dir.path()), (std::vector<std::string>{"merchant-pack.zip", "site.zip"}));
  EXPECT_EQ(call("tm_download_merchant_pack", {{"briefId", ""}, {"savePath", pack_path}}).error(),
            "brief_id and save_path are required");
  EXPECT_EQ(call("tm_download_website_scaffold", {{"savePath", ""}}).error(), "save_path is required");
  // The parent folder is missing and is not created on the way.
  EXPECT_THAT(call("tm_download_website_scaffold", {{"savePath", (dir.path() / "no" / "x.zip").string()}}).error(),
              StartsWith("Write failed: No such file or directory"));

  // One file of a post at a chosen path: index 0 unless given, the old file replaced.
  serve_file("p", 0, "first");
  // Only indexes 0 and 3 are served. Index 9, asked for further down, gets the 404 that the fake
  // gives for a path without a route, and the file must still hold "fourth".
  serve_file("p", 3, "fourth");
  const auto chosen = (dir.path() / "chosen.bin").string();
  spit(chosen, "old");
  EXPECT_EQ(call("tm_mossel_download", {{"postId", "p"}, {"savePath", chosen}})->get<std::string>(), chosen);
  EXPECT_EQ(slurp(chosen), "first");
  ASSERT_TRUE(call("tm_mossel_download", {{"postId", "p"}, {"index", 3}, {"savePath", chosen}}));
  EXPECT_EQ(slurp(chosen), "fourth");
  EXPECT_THAT(call("tm_mossel_download", {{"postId", "p"}, {"index", 9}, {"savePath", chosen}}).error(),
              HasSubstr("failed (404 Not Found)"));
  EXPECT_EQ(slurp(chosen), "fourth");
  // A file saved at a chosen path is not entered in the library; that belongs to
  // ingest_mossel_take.
  EXPECT_TRUE(mossel_assets().empty());
  EXPECT_TRUE(fake.header_faults().empty());
}

// The item is saved either from a URL, fetched without the service's headers, or from text given
// in the call. All the cases write to the same path, so they also show that the previous content
// is replaced.
TEST_F(MarketTest, MerchantItemsComeFromPlainUrlsOrTheGivenText) {
  TempDir dir;  // no device key: the item needs none
  // A route that starts with two slashes answers at the fake's origin and not below its API base:
  // "//files/pic.png" serves origin() + "/files/pic.png".
  fake.route("GET", "//files/pic.png", bytes_reply("\x89PNG\r\n", "image/png"), HeaderRule::Plain);
  // A redirect to another host (localhost, not 127.0.0.1) is followed without credentials.
  CompanionReply moved = text_reply("", 302);
  moved.location = "http://localhost:" + std::to_string(fake.http_port()) + "/files/pic.png";
  fake.route("GET", "//files/moved", moved, HeaderRule::Plain);
  const auto p = (dir.path() / "item").string();
  struct Case {
    json args;
    std::string bytes;
  };
  // A URL wins over the content, and an empty URL counts as none. An empty content is still a
  // content and leaves an empty file, while the call below, with an empty URL and no content at
  // all, is an error.
  const std::vector<Case> cases = {
      {{{"url", fake.origin() + "/files/pic.png"}, {"content", "ignored"}}, "\x89PNG\r\n"},
      {{{"url", fake.origin() + "/files/moved"}}, "\x89PNG\r\n"},
      {{{"url", ""}, {"content", "hello"}}, "hello"},
      {{{"content", ""}}, ""},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["savePath"] = p;
    auto r = call("tm_save_merchant_download", args);
    ASSERT_TRUE(r) << r.error() << " " << args.dump();
    EXPECT_EQ(slurp(p), c.bytes) << args.dump();
  }
  EXPECT_EQ(call("tm_save_merchant_download", {{"savePath", p}, {"url", ""}}).error(), "url or content is required");
  EXPECT_EQ(call("tm_save_merchant_download", {{"savePath", p}, {"url", "file:///etc/passwd"}})
                .error()
                .rfind("Request failed: ", 0),
            0u);
  // The last case left the file empty, so it also shows that the two failed calls wrote nothing to
  // it.
  EXPECT_EQ(slurp(p), "");
  EXPECT_TRUE(fake.header_faults().empty()) << fake.header_faults()[0];
}

// A small valid flow: an id, a name and one step whose tool is in the registered set. The capital
// in "Report" matters, because the file in the SOP home is expected under the lower-case "report".
const char* const kFlowDoc =
    R"({"id":"Report","name":"R","version":1,"steps":[{"id":"s","label":"one","tool":"list_directory","args":{"path":"."},"output":{"key":"s_out"}}]})";

// The import first takes the post's files like an ordinary take, then looks through them in order
// for a flow, checks it, saves it in the SOP home and announces it. The steps of this test build
// on each other's files and routes.
TEST_F(MarketTest, AFlowFromAPostBecomesASopOfTheHomeAndIsAnnounced) {
  configure();
  serve_file("post-1", 0, "\x89PNG not text \xff");
  serve_file("post-1", 1, kFlowDoc);
  // The image comes first: a file that is not UTF-8 ends the import.
  auto bad = call("flow_import_from_mossel", {{"postId", "post-1"}, {"filenames", {"a.png", "report.vrflow.json"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(events("flow-draft").empty());

  // Replaces the image with text that can be read; index 1 still serves the flow from above. None
  // of the three names ends in .vrflow.json (the third is "mossel-post-1-2"), so the flow has to
  // be recognised by its content.
  serve_file("post-1", 0, "plain notes");
  serve_file("post-1", 2, kFlowDoc);
  auto saved =
      call("flow_import_from_mossel", {{"postId", "post-1"}, {"filenames", {"notes.txt", "data.json"}}, {"count", 3}});
  ASSERT_TRUE(saved) << saved.error();
  const auto flows = flow::sop_flows_dir().value();
  // The file is named after the id inside the document and not after "data.json".
  EXPECT_EQ(saved->get<std::string>(), (flows / "report.vrflow.json").string());
  // Both events in order, members as the front end reads them.
  std::vector<std::string> names;
  for (const auto& e : all_event_texts()) names.push_back(e);
  const std::string path = saved->get<std::string>();
  // The whole list is compared, so it also shows that the failed import before this one announced
  // nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"flow-draft " + ojson{{"force_reload", true}, {"path", path}}.dump(),
                                             "assets-changed " + ojson{{"origin", "sop"}, {"path", path}}.dump()}));
  assets::AssetFilter sop;
  sop.origin = "sop";
  auto rows = assets::list_assets(*assets, sop).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].id, StartsWith("a_"));
  EXPECT_EQ(rows[0].path, path);
  // Every file of both takes stays a "mossel" asset.
  EXPECT_EQ(mossel_assets().size(), 5u);

  // A different document under the same id goes beside it, under the conflict id.
  std::string other = kFlowDoc;
  // Only the label of the step changes; the id stays "Report", so the new document collides with
  // the saved one.
  other.replace(other.find("one"), 3, "two");
  serve_file("Ab-12.x", 0, other);
  auto second = call("flow_import_from_mossel", {{"postId", "Ab-12.x"}, {"filenames", {"r.vrflow.json"}}});
  ASSERT_TRUE(second) << second.error();
  // The post id "Ab-12.x" is added in lower case with its other characters as underscores, giving
  // "report_ab_12_x". The check after this one shows that the first document was not overwritten.
  EXPECT_EQ(second->get<std::string>(), (flows / "report_ab_12_x.vrflow.json").string());
  EXPECT_EQ(slurp(flows / "report.vrflow.json").find("two"), std::string::npos);

  // No flow among the files; an invalid first flow stops the import.
  serve_file("none", 0, R"({"name":"no steps, no id"})");
  EXPECT_EQ(call("flow_import_from_mossel", {{"postId", "none"}, {"count", 1}}).error(),
            "this Mossel post has no SOP (.vrflow.json)");
  // This one has an id, a name and steps, so it counts as a flow, but its tool is unknown. The
  // valid flow at index 1 is not tried in its place.
  serve_file("bad", 0, R"({"id":"x","name":"X","steps":[{"id":"s","tool":"rm_rf"}]})");
  serve_file("bad", 1, kFlowDoc);
  auto invalid = call("flow_import_from_mossel", {{"postId", "bad"}, {"count", 2}});
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error(), HasSubstr("rm_rf"));
}

// These helpers work on text alone, so the test needs neither the fixture nor the service.
TEST(MosselHelpers, SegmentsAndAuthorPaths) {
  using companion::path_segment;
  EXPECT_EQ(path_segment("a/b?c#d"), "a%2Fb%3Fc%23d");
  // A segment made only of dots is encoded because URL handling would otherwise resolve it as a
  // step up or as the same folder. Dots inside a longer name, as in "a..b", stay as they are.
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("."), "%2E");
  EXPECT_EQ(path_segment("a..b~_-"), "a..b~_-");
  EXPECT_EQ(path_segment("\u00e9"), "%C3%A9");
  // Blanks around the id are dropped before encoding, while the one inside becomes %20.
  EXPECT_EQ(companion::mossel_author_path("  a/b c "), "/sync/mossel/authors/a%2Fb%20c");
  EXPECT_EQ(companion::mossel_author_path(""), "/sync/mossel/authors/");
  // An id and steps make a flow; a name alone does not.
  EXPECT_TRUE(companion::looks_like_flow_json(kFlowDoc));
  EXPECT_FALSE(companion::looks_like_flow_json(R"({"name":"x"})"));
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// A new user's afternoon: browse the market, save a brief's material, claim it, read
// the feed, take a free post and a flow, comment, follow, and pay an order.
TEST_F(MarketTest, ANewUserWalksTheMarketAndMossel) {
  // The returned value holds the bytes that the routes serve, so the saved files can be compared
  // with their source.
  auto world = companion_fake::install_market_routes(fake);
  configure();
  TempDir dir;
  auto briefs = call_json("tm_market_briefs");
  ASSERT_EQ(briefs["briefs"].size(), 1u);
  // The ids and URLs used in these steps come from the earlier replies, as a front end would pass
  // them on.
  auto detail = call_json("tm_market_brief_detail", {{"briefId", briefs["briefs"][0]["id"]}});
  const auto& downloads = detail["brief"]["merchant_downloads"];
  ASSERT_EQ(downloads.size(), 2u);
  const auto logo = (dir.path() / "logo.png").string(), voice = (dir.path() / "voice.txt").string();
  ASSERT_TRUE(call("tm_save_merchant_download", {{"savePath", logo}, {"url", downloads[0]["url"]}}));
  ASSERT_TRUE(call("tm_save_merchant_download", {{"savePath", voice}, {"content", downloads[1]["content"]}}));
  EXPECT_EQ(slurp(logo), world.logo_png);
  EXPECT_EQ(slurp(voice), "Warm, plain words.");
  EXPECT_EQ(call_json("tm_market_claim_brief", {{"briefId", "b1"}})["project_id"], "proj-1");
  const auto pack = (dir.path() / "merchant-pack.zip").string();
  ASSERT_TRUE(call("tm_download_merchant_pack", {{"briefId", "b1"}, {"savePath", pack}}));
  EXPECT_EQ(slurp(pack), world.pack_zip);
  EXPECT_EQ(call_json("tm_market_brand_detail", {{"brandId", "br-1"}})["products"][0]["id"], "prod-1");

  auto feed = call_json("tm_mossel_feed");
  ASSERT_EQ(feed["posts"].size(), 2u);
  const auto& post = feed["posts"][0];
  EXPECT_EQ(call("tm_mossel_take", {{"postId", post["id"]}})->dump(), R"({"taken":true})");
  std::vector<std::string> names;
  for (const auto& a : post["attachments"]) names.push_back(a["filename"]);
  // No count is given, so the two names from the feed decide how many files are fetched.
  EXPECT_EQ(
      call("ingest_mossel_take", {{"postId", post["id"]}, {"author", post["author"]["name"]}, {"filenames", names}})
          ->get<int>(),
      2);
  EXPECT_EQ(files_under(purchased()), (std::vector<std::string>{"post-1/a.png", "post-1/b.txt"}));
  ASSERT_TRUE(call("tm_mossel_comment", {{"postId", "post-1"}, {"body", "Lovely"}}));
  EXPECT_EQ(call_json("tm_mossel_like_post", {{"postId", "post-1"}})["liked"], true);
  EXPECT_EQ(call_json("tm_mossel_follow", {{"authorId", "u-9"}})["following"], true);
  EXPECT_EQ(call_json("tm_mossel_unfollow", {{"authorId", "u-9"}})["following"], false);

  // The paid SOP: the take says what to buy; the session pays; then the flow comes in.
  EXPECT_EQ(call("tm_mossel_take", {{"postId", "sop-1"}})->dump(), R"({"product_id":"prod-sop-1","taken":false})");
  // Has to come before the checkout calls, which fail without a stored session token; this test
  // does not use with_session().
  ASSERT_TRUE(call("tm_tm_session"));
  EXPECT_EQ(call_json("tm_checkout_create", {{"items", {{{"product_id", "prod-sop-1"}, {"qty", 1}}}}})["order_id"],
            "ord-1");
  ASSERT_TRUE(call("tm_checkout_paypal_create", {{"orderId", "ord-1"}}));
  EXPECT_EQ(call_json("tm_checkout_paypal_capture", {{"orderId", "ord-1"}, {"paypalOrderId", "pp-1"}})["status"],
            "paid");
  EXPECT_EQ(call_json("tm_checkout_order_detail", {{"orderId", "ord-1"}})["status"], "paid");
  auto flow = call("flow_import_from_mossel",
                   {{"postId", "sop-1"}, {"filenames", {"weekly.vrflow.json"}}, {"price", 3}, {"currency", "EUR"}});
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->get<std::string>(), (flow::sop_flows_dir().value() / "weekly.vrflow.json").string());
  EXPECT_EQ(events("flow-draft").size(), 1u);
  EXPECT_TRUE(fake.header_faults().empty()) << fake.header_faults()[0];
}

// Names beside the files that only a take or a write in progress leaves.
std::vector<std::string> scratch_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(".vrtmp-") || n.starts_with(".vr-take-")) out.push_back(n);
  }
  return out;
}

// A take killed while it writes (a child process of this test, killed with SIGKILL) never
// leaves part of a file under its final name, and the next start clears its temporaries
// and records the whole files it left with the take's fields.
TEST_F(MarketTest, ATakeKilledMidwayLeavesWholeFilesThatTheNextStartRecords) {
  configure();
  // 48 MiB, so that writing it takes long enough for the polling below to catch the temporary
  // file.
  const std::string big(48u << 20, 'x');
  serve_file("p", 0, "zero");
  serve_file("p", 1, big);
  CompanionReply stall = bytes_reply("two");
  // Holds the third file back for 60 seconds, so the child cannot finish the take before it is
  // killed, even if the write of file 1 went by unseen.
  stall.delay = std::chrono::seconds(60);
  fake.route("GET", "/sync/mossel/posts/p/download?index=2", stall);
  const auto endpoints = *registry->find<platform::ServiceEndpoints>();
  // In order: the post id, the author, the price, the currency, no file names and a count of 3, so
  // the files get names of the form mossel-p-<index>.
  companion::TakeArgs take{"p", "ann", 2.5, "EUR", std::nullopt, 3};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child calls the take directly and leaves through _exit, so it runs neither the destructors
  // nor the test teardown that belong to the parent.
  if (child == 0) {
    (void)companion::ingest_mossel_take_files(*db, *assets, endpoints, take);
    ::_exit(0);
  }
  // Killed as soon as file 1 is being written, or at the latest while file 2 downloads.
  const fs::path folder = purchased() / "p";
  bool killed = eventually(
      [&] {
        // The folder may not exist until the child creates it. With an error code the iterator is
        // then simply at its end instead of throwing.
        std::error_code ec;
        bool writing = false;
        for (const auto& e : fs::directory_iterator(folder, ec))
          if (e.path().filename().string().starts_with(".vrtmp-")) writing = true;
        const auto asked = fake.requests_to("/sync/mossel/posts/p/download").size();
        // A temporary file seen after only one request belongs to file 0, so the poll waits for
        // the second request. A third request means that file 1 is already done, and the kill goes
        // ahead without a temporary file.
        if (!(writing && asked >= 2) && asked < 3) return false;
        return ::kill(child, SIGKILL) == 0;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(killed);
  int status = 0;
  // Waits until the child is really gone, so the folder no longer changes while it is examined.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that had ended by itself would not have been interrupted, and the checks below would
  // prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status));

  // Under its final name a file is whole or absent.
  const std::map<std::string, const std::string*> whole{{"mossel-p-0", nullptr}, {"mossel-p-1", &big}};
  std::vector<std::string> finals;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(".vrtmp-")) continue;
    ASSERT_TRUE(whole.count(n)) << n;
    EXPECT_EQ(slurp(e.path()), whole.at(n) ? *whole.at(n) : std::string("zero")) << n;
    finals.push_back(n);
  }
  // Without a finished file the loop above would pass without having compared anything.
  ASSERT_FALSE(finals.empty());

  // It is given the asset state alone and none of the take's arguments, so the author, price and
  // currency checked below must come from what the killed take left behind.
  companion::recover_interrupted_takes(*assets);
  EXPECT_TRUE(scratch_names(folder).empty());
  EXPECT_TRUE(scratch_names(purchased()).empty());
  auto rows = mossel_assets();
  ASSERT_EQ(rows.size(), finals.size());
  for (const auto& row : rows) {
    EXPECT_EQ(row.mossel_post_id, "p");
    EXPECT_EQ(row.mossel_author, "ann");
    EXPECT_EQ(row.mossel_price, 2.5);
    EXPECT_EQ(row.mossel_currency, "EUR");
  }
  // A second start finds nothing more to do; the next take runs as ever.
  companion::recover_interrupted_takes(*assets);
  EXPECT_EQ(mossel_assets().size(), finals.size());
  // Replaces the delayed reply, so the repeated take can finish.
  serve_file("p", 2, "two");
  ASSERT_EQ(call("ingest_mossel_take", {{"postId", "p"}, {"author", "ann"}, {"count", 3}})->get<int>(), 3);
  EXPECT_EQ(files_under(purchased()), (std::vector<std::string>{"p/mossel-p-0", "p/mossel-p-1", "p/mossel-p-2"}));
  EXPECT_TRUE(scratch_names(folder).empty());
  EXPECT_TRUE(scratch_names(purchased()).empty());
  // The files that the recovery recorded are taken again, and the library still has one row for
  // each of the three files.
  EXPECT_EQ(mossel_assets().size(), 3u);
}

// A link planted in place of the post's folder, like one in place of a file, is refused:
// nothing is written where it points.
TEST_F(MarketTest, APlantedPostFolderLinkIsRefused) {
  configure();
  TempDir outside;
  fs::create_directories(purchased());
  fs::create_symlink(outside.path(), purchased() / "p1");
  serve_file("p1", 0, "over");
  auto r = call("ingest_mossel_take", {{"postId", "p1"}, {"filenames", {"x.txt"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The folder is checked before the download, so the service is not even asked.
  EXPECT_TRUE(fake.requests_to("/sync/mossel/posts/p1/download").empty());
  EXPECT_TRUE(mossel_assets().empty());
}

// The longest names a folder takes are written, by a take and at a chosen path alike;
// a chosen name of blanks alone is refused and nothing lands in the working folder.
TEST_F(MarketTest, LongNamesAreWrittenAndBlankSavePathsRefused) {
  configure();
  TempDir dir;
  // 255 bytes is the usual limit for a file name on Linux, so a temporary name made by adding to
  // the final one would not fit.
  const std::string longest(255, 'n');
  serve_file("p", 0, "long");
  ASSERT_EQ(call("ingest_mossel_take", {{"postId", "p"}, {"filenames", {longest}}})->get<int>(), 1);
  EXPECT_EQ(slurp(purchased() / "p" / longest), "long");
  EXPECT_TRUE(scratch_names(purchased() / "p").empty());
  const auto chosen = (dir.path() / longest).string();
  EXPECT_EQ(call("tm_mossel_download", {{"postId", "p"}, {"savePath", chosen}})->get<std::string>(), chosen);
  EXPECT_EQ(slurp(chosen), "long");
  EXPECT_EQ(files_under(dir.path()), std::vector<std::string>{longest});

  fake.route("GET", "/sync/scaffold/website", bytes_reply("zip"));
  const auto cwd = fs::current_path();
  // The blank path is relative. With the working folder moved here, a file created under that name
  // would appear in the listing at the end.
  fs::current_path(dir.path());
  // The second path has a real folder in front, so what counts is that the last part is blank and
  // not that the whole path is.
  for (const std::string& path : {std::string("   "), (dir.path() / " \t ").string()}) {
    SCOPED_TRACE("[" + path + "]");
    EXPECT_EQ(call("tm_save_merchant_download", {{"savePath", path}, {"content", "c"}}).error(),
              "Write failed: Invalid argument (os error 22)");
    EXPECT_EQ(call("tm_download_website_scaffold", {{"savePath", path}}).error(),
              "Write failed: Invalid argument (os error 22)");
  }
  // The working folder belongs to the whole process, so it is put back for the tests that run
  // later in it.
  fs::current_path(cwd);
  EXPECT_EQ(files_under(dir.path()), std::vector<std::string>{longest});
}

}  // namespace
}  // namespace varnel::testing
