/*
 * Lists the files in a workspace that could be handed in for a brief, each with a reason, a target
 * field and a score, and packs a website into a zip. scan_deliverables first settles one key
 * string, and that key steers which extensions are allowed, how files are labelled and how they
 * score. It looks in deliver/ and falls back to the whole workspace only if nothing was found
 * there. For a website it then builds the bundle, a step that also edits the entry pages, so a
 * scan can write to the workspace. rank_candidates comes last and removes the duplicates the
 * earlier steps may leave.
 */
#include "publish/deliverables.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "assets/zip.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "platform/os_error.hpp"
#include "platform/path_policy.hpp"
#include "platform/process.hpp"
#include "platform/workspace_files.hpp"
#include "publish/commerce.hpp"
#include "publish/files.hpp"

namespace varnel::publish {

namespace fs = std::filesystem;

namespace {

// The field named after the arrow must agree with the field reason_for returns beside it. kHtml
// and kSiteFolder differ: they recommend a zip for source_ref, while the page itself is offered as
// "file".
constexpr std::string_view kPackage = "Package → source_ref (escrow / deploy zip)";
constexpr std::string_view kImage = "Image → preview_url (merchant + storefront thumbnail)";
constexpr std::string_view kVideo = "Video → live_url (direct .mp4/.webm)";
constexpr std::string_view kOther = "Matching deliverable file";
constexpr std::string_view kHtml = "HTML page — prefer website-submission.zip → source_ref";
constexpr std::string_view kSiteFolder = "Website folder with index.html — prefer zip → source_ref";
constexpr std::string_view kBundle = "Full website bundle → source_ref (index.html at zip root)";
constexpr std::string_view kTopPage = "Main page only — prefer website-submission.zip if the site uses CSS/JS/images";

// Exact, case-sensitive comparison, so a caller lowers the value first where case must not matter.
bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// After the last dot, lower-cased; none for a name whose only dot leads it.
std::string extension_of(std::string_view name) {
  // "a.tar.GZ" gives "gz", ".zip" gives nothing, and a name ending in a dot gives an empty
  // extension.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

enum class Group { Website, BrandMark, VisualSystem, Video, Writeup, Contribution, Image };

// The order of the tests decides when a key fits several groups: "landing video" is Website, not
// Video, because that test comes first. "business card" falls through to Contribution, and a key
// that fits nothing is treated as Image.
Group group_of(std::string_view key) {
  std::string k = ascii_lower(key);
  if (k == "web" || k.starts_with("asset:web") || contains_any(k, {"website", "landing"})) return Group::Website;
  if (k == "brand_mark" || contains_any(k, {"logo", "wordmark", "mark"})) return Group::BrandMark;
  if (k == "visual_system" || contains_any(k, {"color", "typography", "guideline", "theme"}))
    return Group::VisualSystem;
  if (contains_text(k, "video")) return Group::Video;
  if (k == "writeup" || contains_any(k, {"writeup", "copy"})) return Group::Writeup;
  if (k == "contribution" ||
      contains_any(k, {"card", "letterhead", "presentation", "contract", "booth", "interior", "envelope"}))
    return Group::Contribution;
  return Group::Image;
}

// The first matching rule wins, so a website key admits only zip and html even if it also mentions
// video. A file without an extension matches no list and is not offered. An "ai" file passes for
// "core_identity:logo" but not for "general:deliverable".
bool allowed(std::string_view key, std::string_view ext) {
  if (is_website_deliverable(key)) return in(ext, {"zip", "html"});
  if (contains_text(key, "video")) return in(ext, {"mp4", "webm", "mov"});
  if (contains_text(key, "logo") || contains_text(key, "identity"))
    return in(ext, {"png", "svg", "pdf", "jpg", "jpeg", "webp", "ai"});
  return in(ext, {"zip", "png", "svg", "pdf", "jpg", "jpeg", "webp", "html", "mp4", "webm", "mov"});
}

// Starts from the generic label, and a later assignment replaces an earlier one. The html line is
// last so that a page gets the same label in every group. An svg counts as a preview image only in
// the default branch; under Contribution it keeps the generic label.
std::pair<std::string_view, std::string_view> reason_for(std::string_view key, std::string_view ext) {
  std::pair<std::string_view, std::string_view> r{kOther, "file"};
  const std::pair<std::string_view, std::string_view> package{kPackage, "source_ref"}, image{kImage, "preview_url"},
      video{kVideo, "live_url"};
  switch (group_of(key)) {
    case Group::Website:
      if (ext == "zip") r = package;
      break;
    case Group::Video:
      if (in(ext, {"png", "jpg", "jpeg", "webp"})) r = image;
      if (in(ext, {"mp4", "mov", "webm"})) r = video;
      break;
    case Group::Contribution:
      if (in(ext, {"zip", "pdf", "ai"})) r = package;
      if (in(ext, {"png", "jpg", "jpeg", "webp"})) r = image;
      break;
    default:
      if (in(ext, {"zip", "pdf", "ai"})) r = package;
      if (in(ext, {"png", "jpg", "jpeg", "webp", "svg"})) r = image;
  }
  if (ext == "html") r = {kHtml, "file"};
  return r;
}

// Compares the path text without touching the disk. "/w/deliver/a.zip" under "/w" gives
// "deliver/a.zip"; a path outside the workspace would begin with ".." and is returned in full
// instead.
std::string relative_text(const fs::path& path, const fs::path& workspace) {
  fs::path rel = path.lexically_relative(workspace);
  if (rel.empty() || *rel.begin() == "..") return path_text(path);
  return path_text(rel);
}

// The error code has to be checked, because file_size reports failure through it and returns a
// huge number. Callers drop a candidate that has no size.
std::optional<std::uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// ---- the website bundle ----

struct Bundle {
  // Borrowed from write_bundle, which also finishes the archive.
  assets::zip::Writer& writer;
  // Archive names are relative to this folder, so deliver/css/a.css is stored as css/a.css when
  // the site is deliver/.
  fs::path site;
  // Already resolved, because it is compared with resolved paths; an unresolved workspace path
  // could make inside files look outside.
  fs::path real_workspace;
};

// A link whose real path leaves the workspace is never followed into the archive.
bool stays_inside(const Bundle& b, const fs::directory_entry& e) {
  std::error_code ec;
  if (!e.is_symlink(ec)) return true;
  return platform::real_path_within(platform::real_path(e.path()), b.real_workspace);
}

Status add_bundle_file(Bundle& b, const fs::path& file) {
  std::string name = path_text(file.lexically_relative(b.site));
  // Zip entry names use forward slashes.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (auto s = b.writer.start_file(name); !s) return fail("zip start_file: " + s.error());
  return stream_file(file, [&](std::string_view chunk) { return b.writer.write(chunk); });
}

Status add_bundle_dir(Bundle& b, const fs::path& folder, std::uint8_t depth) {
  // A folder named in pack_site starts at 0, so it and six levels below it are packed, and
  // anything deeper is left out without an error.
  if (depth == 7) return {};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::string name = path_text(e.path().filename());
    // Tested before is_directory, which follows links and would let a linked folder be walked.
    if (!stays_inside(b, e)) continue;
    std::error_code dec;
    if (e.is_directory(dec)) {
      if (is_skipped_scan_folder(name)) continue;
      VR_CHECK(add_bundle_dir(b, e.path(), static_cast<std::uint8_t>(depth + 1)));
      continue;
    }
    if (is_excluded_bundle_file(name)) continue;
    VR_CHECK(add_bundle_file(b, e.path()));
  }
  return {};
}

Status pack_site(Bundle& b) {
  // The page is added ahead of the loop and so does not pass its link check; it gets the same test
  // here.
  if (!platform::real_path_within(platform::real_path(b.site / "index.html"), b.real_workspace))
    return fail("index.html lies outside the workspace");
  VR_CHECK(add_bundle_file(b, b.site / "index.html"));
  std::error_code ec;
  fs::directory_iterator it(b.site, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::string name = path_text(e.path().filename());
    if (!stays_inside(b, e)) continue;
    std::error_code dec;
    if (e.is_regular_file(dec)) {
      // index.html is already in the archive, and adding it again would create a second entry of
      // the same name.
      if (name == "index.html" || is_excluded_bundle_file(name)) continue;
      // Next to the page only these types are packed, so a loose photo.png stays out while
      // images/photo.png goes in through the folder list below. This matters when the site is the
      // workspace itself, where other material lies beside the page.
      if (in(extension_of(name), {"js", "css", "svg", "ttf", "json", "woff", "woff2"}))
        VR_CHECK(add_bundle_file(b, e.path()));
    } else if (e.is_directory(dec)) {
      if (in(name, {"js", "css", "out", "dist", "image", "build", "images", "assets", "public", "static"}))
        VR_CHECK(add_bundle_dir(b, e.path(), 0));
    }
  }
  return {};
}

// Written under a name of its own and renamed into place, so a scan running beside this
// one never offers a half-written archive; both beneath the workspace, through no link.
Status write_bundle(const fs::path& workspace, const fs::path& site, std::string_view target) {
  static std::atomic<std::uint64_t> counter{0};
  // Process id, time and counter together keep two runs apart, even two threads in the same
  // millisecond. The leading dot keeps the file out of the bundle when the site is the workspace,
  // and its "tmp" extension is in no allowed list.
  const std::string tmp = fmt::format(".website-submission.zip.{}-{}-{}.tmp", ::getpid(), clock::unix_ms(), counter++);
  // O_EXCL makes creation fail if the name exists, so another run's archive is not overwritten.
  auto fd = platform::open_workspace_file(workspace, tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return fail("create zip: " + fd.error());
  assets::zip::Writer writer(std::move(*fd), assets::zip::DosTime::now_utc());
  Bundle b{writer, site, platform::real_path(workspace)};
  Status packed = pack_site(b);
  // The writer is finished on both branches. After a failed pack the result of finish is ignored,
  // so the first error is the one returned.
  if (packed) {
    if (auto f = writer.finish(); !f) packed = fail("zip finish: " + f.error());
  } else {
    (void)writer.finish();
  }
  if (packed) packed = platform::rename_workspace_file(workspace, tmp, target);
  // Also covers a failed rename, so the temporary file does not remain as litter.
  if (!packed) (void)platform::remove_workspace_file(workspace, tmp);
  return packed;
}

}  // namespace

// True for "digital:website", "web", "asset:web2" and "digital:web", but not for "webinar", since
// a bare "web" must be the whole key or follow a colon.
bool is_website_deliverable(std::string_view key) {
  std::string k = ascii_lower(key);
  return contains_any(k, {"website", "landing"}) || k == "web" || k.starts_with("asset:web") ||
         contains_text(k, ":web");
}

// Applies to scanning and to folders inside the bundle. The name is compared in its own case. A
// site in template/ is therefore not listed by the scan and is reached only through
// build_website_bundle.
bool is_skipped_scan_folder(std::string_view name) {
  if (name.empty()) return false;
  return name.starts_with('.') ||
         in(name, {"target", "vendor", "template", "materials", "__pycache__", "node_modules"});
}

bool is_excluded_bundle_file(std::string_view raw) {
  if (raw.empty()) return false;
  std::string n = ascii_lower(raw);
  return n.starts_with('.') || in(n, {"readme.md", "brief.json", "website-submission.zip"}) ||
         (n.size() >= 3 && n.ends_with(".md")) ||
         contains_any(n, {"brief_goal", "deliverable_spec", "brand_profile"}) ||
         (n.size() >= 12 && n.starts_with("product_prod"));
}

// An explicit, non-empty key wins, then the category fields, then words in the title. Website
// words are tested before logo words, so "Logo for our landing page" becomes a website.
std::string effective_deliverable_key(const ScanArgs& a) {
  if (a.deliverable_key && !a.deliverable_key->empty()) return *a.deliverable_key;
  if (a.deliverable_category == "digital" || a.asset_type == "web" || a.asset_type == "website" ||
      a.category == "channel_service")
    return "digital:website";
  std::string title = ascii_lower(a.brief_title.value_or(""));
  if (contains_any(title, {"website", "landing"})) return "digital:website";
  if (contains_any(title, {"logo", "wordmark"})) return "core_identity:logo";
  return "general:deliverable";
}

std::uint32_t deliverable_score(const fs::path& path, const fs::path& workspace, std::string_view key,
                                bool in_deliver) {
  std::string rel = ascii_lower(relative_text(path, workspace));
  const bool web = is_website_deliverable(key);
  std::uint32_t score = 0;
  if (in_deliver || rel.starts_with("deliver/") || rel.starts_with("deliver\\")) score += 120;
  if (web && rel == "index.html") score += 200;
  if (web && rel.ends_with("index.html")) score += 90;
  if (web && contains_any(rel, {"/dist/", "/build/", "/out/", "/public/"})) score += 50;
  if (rel.ends_with(".zip")) score += 40;
  auto seps =
      static_cast<std::uint32_t>(std::count_if(rel.begin(), rel.end(), [](char c) { return c == '/' || c == '\\'; }));
  // Shallower paths score higher. The test keeps the unsigned subtraction from wrapping when a
  // path has more than 25 separators.
  score += seps < 25 ? 25 - seps : 0;
  return score;
}

void scan_deliverable_dir(const fs::path& folder, const fs::path& workspace, std::string_view key, std::uint8_t depth,
                          bool in_deliver, std::vector<DeliverableCandidate>& out) {
  // The starting folder is level 0, so levels 0 to 8 are read; this bounds the recursion.
  if (depth > 8 || !is_folder_at(folder)) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const bool web = is_website_deliverable(key);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const fs::path& p = e.path();
    std::string name = path_text(p.filename());
    std::error_code dec;
    if (e.is_directory(dec)) {
      if (is_skipped_scan_folder(name)) continue;
      if (web && in(name, {"refs", "image", "images", "assets", "reference", "merchant-pack"})) continue;
      // The page is offered here as a site folder and again as a plain file when the recursion
      // enters the folder. Both entries have the same path, score and size, and this one comes
      // first, so the stable sort and the duplicate check keep the site folder label.
      if (web && is_file_at(p / "index.html")) {
        if (auto size = size_of(p / "index.html"))
          out.push_back({path_text(p / "index.html"), relative_text(p / "index.html", workspace),
                         std::string(kSiteFolder), "file", *size, std::nullopt,
                         deliverable_score(p / "index.html", workspace, key, in_deliver)});
      }
      scan_deliverable_dir(p, workspace, key, static_cast<std::uint8_t>(depth + 1), in_deliver, out);
      continue;
    }
    std::string ext = extension_of(name);
    if (!allowed(key, ext)) continue;
    auto [reason, field] = reason_for(key, ext);
    auto size = size_of(p);
    if (!size) continue;
    out.push_back({path_text(p), relative_text(p, workspace), std::string(reason), std::string(field), *size,
                   std::nullopt, deliverable_score(p, workspace, key, in_deliver)});
  }
}

// The higher score comes first, and the larger file wins a tie. Duplicates are removed after
// sorting, so the best-scored entry for a path survives, and the limit of 20 counts distinct
// paths.
std::vector<DeliverableCandidate> rank_candidates(std::vector<DeliverableCandidate> all) {
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.size_bytes > b.size_bytes;
  });
  std::vector<DeliverableCandidate> out;
  for (auto& c : all) {
    if (out.size() == 20) break;
    if (std::any_of(out.begin(), out.end(), [&](const auto& t) { return t.path == c.path; })) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// Returns nothing: if a step fails, the candidates found so far stand and the bundle is simply not
// added.
void build_website_bundle(const fs::path& workspace, std::string_view api_base,
                          std::vector<DeliverableCandidate>& out) {
  std::optional<fs::path> site;
  // Only the first folder holding a page is packed, though the hooks step handles the pages of all
  // three.
  for (const fs::path& f : {workspace / "deliver", workspace / "template", workspace})
    if (is_file_at(f / "index.html")) {
      site = f;
      break;
    }
  if (site) {
    (void)ensure_commerce_hooks(workspace, api_base);
    const fs::path zip = workspace / "website-submission.zip";
    // Runs after the hooks step so that the archive holds the edited page. The fixed score of 300
    // puts the bundle above deliver/index.html, which scores 120 + 90 + 24 = 234.
    if (write_bundle(workspace, *site, "website-submission.zip"))
      if (auto size = size_of(zip))
        out.push_back(
            {path_text(zip), "website-submission.zip", std::string(kBundle), "source_ref", *size, std::nullopt, 300});
  }
  // Offers the root page even when the scan stopped at deliver/ and did not look here. If the scan
  // did list it, that entry and its score are kept.
  const fs::path top = workspace / "index.html";
  if (!is_file_at(top)) return;
  auto size = size_of(top);
  const std::string text = path_text(top);
  if (!size || std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.path == text; })) return;
  out.push_back({text, "index.html", std::string(kTopPage), "file", *size, std::nullopt, 180});
}

Result<std::vector<DeliverableCandidate>> scan_deliverables(const ScanArgs& args, std::string_view api_base) {
  const fs::path ws(args.workspace_path);
  if (args.workspace_path.empty() || !is_folder_at(ws)) return fail("Workspace not found");
  const std::string key = effective_deliverable_key(args);
  // A link standing for deliver/ or template/ (or, for a site, a page) would lead the
  // listing, the hooks and the bundle outside the workspace.
  VR_TRY(root, open_folder(ws));
  // Only a refusal matters here and the opened folder is not kept; a folder that does not exist
  // passes.
  for (std::string_view rel : {"deliver", "template"}) VR_CHECK(find_own_folder(root.get(), rel));
  if (is_website_deliverable(key)) VR_CHECK(website_entry_pages(ws));
  std::vector<DeliverableCandidate> all;
  if (is_folder_at(ws / "deliver")) scan_deliverable_dir(ws / "deliver", ws, key, 0, true, all);
  // The rest of the workspace is searched only when deliver/ gave nothing, so drafts elsewhere do
  // not compete with files placed there.
  if (all.empty()) scan_deliverable_dir(ws, ws, key, 0, false, all);
  // Follows the scan, which may have listed a bundle from an earlier run at 40 + 25 = 65. The new
  // entry has the same path and 300 points, so ranking keeps the new one.
  if (is_website_deliverable(key)) build_website_bundle(ws, api_base, all);
  return rank_candidates(std::move(all));
}

}  // namespace varnel::publish
