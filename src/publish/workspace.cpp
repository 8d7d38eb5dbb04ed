/*
 * Lays out a brief's workspace and fills it. prepare_cobuild_workspace opens the folders first,
 * and the download steps then write through those open descriptors and report in `steps`. A failed
 * download is noted there and the run goes on, but a pack or scaffold that can't be unpacked ends
 * it. The scaffold is unpacked before the commerce hooks are bound, and README.md and BRIEF.json
 * come last.
 */
#include "publish/workspace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "assets/archive.hpp"
#include "assets/zip.hpp"
#include "companion/config.hpp"
#include "companion/requests.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/path_policy.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/url_parts.hpp"
#include "publish/commerce.hpp"
#include "publish/deliverables.hpp"
#include "publish/files.hpp"
#include "companion/mossel.hpp"

namespace varnel::publish {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// A file directly in `dir`, never written through a link that stands there.
Status write_in(int dir, const std::string& name, std::string_view bytes) {
  return assets::write_confined_file(dir, {name}, bytes);
}

Status write_in(const fs::path& dir, const std::string& name, std::string_view bytes) {
  VR_TRY(fd, open_folder(dir));
  return write_in(fd.get(), name, bytes);
}

// Parents are made too, and a folder that already exists is no error, so the same brief can be
// prepared again in place.
Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", path_text(dir), platform::os_error(ec)));
  return {};
}

// The Part's name rule with "\" a separator too: the components to write, or none for
// an entry that is passed over.
std::optional<std::vector<std::string>> entry_parts(std::string_view name) {
  // The test is on the text, not on components, so a harmless "a..b.txt" is passed over as well.
  if (name.find("..") != std::string_view::npos || name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  // A drive prefix such as "C:" is passed over. The cast is needed because isalpha is undefined
  // for a negative char.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  auto parts = assets::zip::enclosed_name(name);
  if (!parts || parts->empty()) return std::nullopt;
  return parts;
}

// The pointer looks into `obj` and is good only while `obj` lives unchanged. Anything but an
// object gives null, so callers needn't check the type of a reply first.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of another type counts as absent.
std::optional<std::string> string_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The last component of a file name ("/" and "\" both separate); none when it ends in a
// separator or is "." or "..".
std::optional<std::string> final_component(std::string_view name) {
  // "a/b\c.png" gives "c.png"; a name without a separator is taken whole.
  auto at = name.find_last_of("/\\");
  std::string_view last = at == std::string_view::npos ? name : name.substr(at + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

// An address the brief names is fetched only over http or https and without user
// information, so no brief can make the desktop read a local file or send a credential.
bool is_fetchable_url(const std::string& url) {
  auto parts = platform::split_url(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https");
}

// The workspace's own folders, reached from its descriptor: a link planted in place of
// one is refused by name, so nothing is unpacked or written outside the workspace.
struct OwnFolders {
  fs::path path;
  UniqueFd root, materials, deliver, template_dir;
};

// The root is opened first because the three subfolders are made relative to its descriptor. The
// first failure returns and leaves the folders already made.
Result<OwnFolders> open_own_folders(const fs::path& ws) {
  VR_CHECK(make_dirs(ws));
  OwnFolders f{ws, {}, {}, {}, {}};
  VR_TRY(root, open_folder(ws));
  f.root = std::move(root);
  VR_TRY(materials, make_own_folder(f.root.get(), ws, "materials"));
  VR_TRY(deliver, make_own_folder(f.root.get(), ws, "deliver"));
  VR_TRY(template_dir, make_own_folder(f.root.get(), ws, "template"));
  f.materials = std::move(materials);
  f.deliver = std::move(deliver);
  f.template_dir = std::move(template_dir);
  return f;
}

// A failed download returns success with a "skipped" step, so the brief can still be prepared
// without the pack. Once the bytes are here, a failed write or unpack is returned and ends the
// preparation.
Status merchant_pack_step(companion::TmClientCtx& ctx, const std::string& brief_id, const OwnFolders& ws,
                          const ExtractLimits& limits, std::vector<std::string>& steps) {
  auto bytes = companion::download_merchant_pack(ctx, brief_id);
  if (!bytes) {
    steps.push_back("Merchant pack skipped: " + bytes.error());
    return {};
  }
  // The archive is kept in materials next to the folder it is unpacked into.
  VR_CHECK(write_in(ws.materials.get(), "merchant-pack.zip", *bytes));
  VR_TRY(pack, make_own_folder(ws.root.get(), ws.path, "materials/merchant-pack"));
  VR_CHECK(extract_zip_into(*bytes, pack.get(), limits));
  steps.emplace_back("Downloaded & extracted merchant materials pack");
  return {};
}

Status scaffold_step(companion::TmClientCtx& ctx, const OwnFolders& ws, const ExtractLimits& limits,
                     std::vector<std::string>& steps) {
  auto bytes = companion::download_website_scaffold(ctx);
  if (!bytes) {
    steps.push_back("Website template skipped: " + bytes.error());
    return {};
  }
  (void)write_in(ws.template_dir.get(), "website-scaffold.zip", *bytes);
  // Unpacking reads the bytes in memory, so it doesn't depend on the saved copy of the archive,
  // whose write result is dropped.
  VR_CHECK(extract_zip_into(*bytes, ws.template_dir.get(), limits));
  steps.emplace_back("Downloaded website template scaffold");
  return {};
}

}  // namespace

// ASCII letters and digits are kept in lower case and each run of other characters becomes one
// dash: "Café & Co." becomes "caf-co-" and, once trimmed, "caf-co". Text without an ASCII letter
// or digit gives an empty slug, which callers must expect.
std::string cobuild_slug(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // Each turn adds at most one character, so the slug never passes 48. The cap applies before the
  // trim, so a cut that ends on a dash gives 47.
  while (pos < text.size() && out.size() < 48) {
    // decode moves `pos` on, which is what ends the loop. A character of several bytes is one
    // step, and the test below 0x80 must come first because isalnum takes only the values of an
    // unsigned char or EOF.
    char32_t c = utf8::decode(text, pos);
    if (c < 0x80 && std::isalnum(static_cast<int>(c))) {
      out += ascii_lower(static_cast<char>(c));
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

Status extract_zip_bytes(std::string_view bytes, const fs::path& dest, const ExtractLimits& limits) {
  VR_CHECK(make_dirs(dest));
  VR_TRY(root, open_folder(dest));
  return extract_zip_into(bytes, root.get(), limits);
}

// Works in two passes: the entry count and declared sizes are checked for the whole archive, then
// entries are written in order. A failure in the second pass leaves the earlier entries on disk.
Status extract_zip_into(std::string_view bytes, int dest, const ExtractLimits& limits) {
  auto reader = assets::zip::Reader::open_bytes(bytes);
  if (!reader) return fail("Invalid zip: " + reader.error());
  const auto& entries = reader->entries();
  if (entries.size() > limits.max_entries)
    return fail(fmt::format("Invalid zip: {} entries, more than {}", entries.size(), limits.max_entries));
  // The declared sizes bound what each entry may give (the reader stops an entry that
  // gives more), so their sum bounds the whole write.
  std::uint64_t declared = 0;
  // With the default cap of 2 GiB, entries of 1.5 GiB and 0.6 GiB are refused at the second one,
  // before any file exists.
  for (const auto& e : entries) {
    declared += e.size;
    if (declared > limits.max_total_bytes)
      return fail(fmt::format("Invalid zip: unpacks to more than {} bytes", limits.max_total_bytes));
  }
  for (const auto& e : entries) {
    // The name's bytes may not be UTF-8; this form goes only into messages, while the path is
    // built from the raw name.
    const std::string shown = utf8::lossy(e.name);
    // An entry that can't be opened fails the whole archive, whereas one whose name is not
    // accepted is just left out below.
    if (auto ok = assets::zip::openable(e); !ok) return fail(fmt::format("{}: {}", ok.error(), shown));
    auto parts = entry_parts(e.name);
    if (!parts) continue;
    if (e.is_dir()) {
      (void)assets::open_confined_dirs(dest, *parts, parts->size());
      continue;
    }
    if (auto w = assets::write_confined_entry(*reader, e, dest, *parts); !w)
      return fail(fmt::format("{}: {}", w.error(), shown));
  }
  return {};
}

// A reply that isn't an object comes back whole, since member finds nothing in it.
json brief_of_reply(const json& reply) {
  if (const json* b = member(reply, "brief")) return *b;
  return reply;
}

// Brand "Blue Fox" with title "Spring Logo" gives "blue-fox-spring-logo". A title whose slug is
// empty is replaced by the brief's ID, and without a brand slug the title isn't used at all.
std::string workspace_folder_name(const PrepareArgs& a) {
  const std::string brand = cobuild_slug(a.brand_name);
  if (brand.empty()) return "brief-" + cobuild_slug(a.brief_id);
  const std::string title = cobuild_slug(a.brief_title);
  return brand + "-" + (title.empty() ? cobuild_slug(a.brief_id) : title);
}

namespace {

// XDG_DOCUMENTS_DIR of user-dirs.dirs: a quoted "$HOME/..." or absolute path.
std::optional<fs::path> documents_dir(const fs::path& home) {
  fs::path config = platform::roaming_dir() / "user-dirs.dirs";
  auto text = read_bytes(config);
  if (!text) return std::nullopt;
  // The loop doesn't stop at a match, so the last usable line wins.
  std::optional<fs::path> found;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    // A last line without a newline runs to the end of the text; `start` then lies past the size
    // and the loop ends.
    if (end == std::string::npos) end = text->size();
    std::string_view line = utf8::trim(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view v = line.substr(kKey.size());
    // The length test keeps a lone quote, which is both first and last character, from passing as
    // a quoted value.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    if (v.starts_with("$HOME")) {
      // "$HOME/Docs" leaves "/Docs", while "$HOMEX/a" leaves "X/a" and is passed over. The leading
      // slashes must go, because joining an absolute path to `home` would replace `home`
      // altogether.
      std::string_view rest = v.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (rest.starts_with('/')) rest.remove_prefix(1);
      found = rest.empty() ? home : home / fs::path(rest);
    } else if (v.starts_with('/')) {
      found = fs::path(v);
    }
  }
  return found;
}

}  // namespace

fs::path cobuild_default_root() {
  const fs::path home = platform::home_dir();
  // A missing user-dirs.dirs or one without a usable line leaves the home folder as the base.
  fs::path base = home;
  if (auto docs = documents_dir(home)) base = *docs;
  return base / "Varnel" / "cobuild";
}

Status write_cobuild_readme(const fs::path& path, std::string_view brand, std::string_view title, std::string_view goal,
                            std::string_view key) {
  // Only the literal is parsed for braces, so braces in the brand, title or goal appear in the
  // README as they are.
  std::string text = fmt::format(
      "# Co-build: {} — {}\n\n## Brief goal\n{}\n\n## Deliverable\n`{}`\n\n## Folder layout\n"
      "- `materials/` — merchant pack & reference assets (read-only context)\n"
      "- `template/` — starter scaffold when applicable\n"
      "- `deliver/` — **put your final output here** before submitting\n\n## Agent tips\n"
      "1. Read files under `materials/` for brand context.\n"
      "2. Produce the deliverable matching `{}`.\n"
      "3. Save the final artifact(s) into `deliver/`.\n"
      "4. Return to **Projects → Co-build workflow → Scan deliverables** to submit.\n",
      brand, title, goal, key, key);
  if (auto w = write_in(path.parent_path(), path_text(path.filename()), text); !w)
    return fail("Write README: " + w.error());
  return {};
}

std::string brief_json_text(const PrepareArgs& a) {
  json doc = {{"brand_name", a.brand_name},           {"brief_id", a.brief_id}, {"brief_title", a.brief_title},
              {"deliverable_key", a.deliverable_key}, {"goal", a.goal},         {"project_id", a.project_id}};
  // With the replace handler, bytes that aren't valid UTF-8 become U+FFFD; the default handler
  // would throw.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

// The case is kept: "img/photo.PNG/" loses its last slash and gives "PNG".
std::string image_extension(std::string_view url) {
  std::string_view s = url;
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  auto sep = s.find_last_of("/\\");
  std::string_view segment = sep == std::string_view::npos ? s : s.substr(sep + 1);
  auto dot = segment.rfind('.');
  // A dot at the very start, as in ".png", marks a name without an extension.
  if (dot == std::string_view::npos || dot == 0) return "jpg";
  return std::string(segment.substr(dot + 1));
}

// An item that can't be fetched, named or written is left out and the rest go on, so the count may
// be lower than the list's length. Label "Main Logo" with an address ending in "a.png" is saved as
// "main-logo.png".
std::size_t save_merchant_downloads(companion::TmClientCtx& ctx, const json& brief, int materials) {
  const json* list = member(brief, "merchant_downloads");
  if (!list || !list->is_array()) return 0;
  std::size_t count = 0;
  for (const json& item : *list) {
    const std::string id = string_member(item, "id").value_or("item");
    // An item without a kind is treated as text and needs a string `content`.
    const std::string kind = string_member(item, "kind").value_or("text");
    // A label that is present but not a string leads to the ID, not to the filename.
    std::optional<std::string> preferred =
        member(item, "label") ? string_member(item, "label") : string_member(item, "filename");
    const std::string base = cobuild_slug(preferred ? *preferred : id);
    std::string name, bytes;
    if (kind == "image") {
      auto url = string_member(item, "url");
      if (!url || !is_fetchable_url(*url)) continue;
      auto body = companion::download_url_bytes(ctx, *url);
      if (!body) continue;
      name = base + "." + image_extension(*url);
      bytes = std::move(*body);
    } else {
      auto content = string_member(item, "content");
      if (!content) continue;
      // The merchant's filename is used without slugging but cut to its last component, since
      // write_in takes a single name: "docs/notes.md" is saved as "notes.md".
      if (auto filename = string_member(item, "filename")) {
        auto last = final_component(*filename);
        if (!last) continue;
        name = *last;
      } else {
        name = base + ".txt";
      }
      bytes = std::move(*content);
    }
    if (write_in(materials, name, bytes)) ++count;
  }
  return count;
}

Result<CobuildWorkspace> prepare_cobuild_workspace(companion::TmClientCtx& ctx, const PrepareArgs& a,
                                                   const ExtractLimits& limits) {
  fs::path root;
  // A parent of only spaces counts as not given, and spaces around a real one are dropped.
  if (a.parent_dir && !utf8::trim(*a.parent_dir).empty())
    root = fs::path(std::string(utf8::trim(*a.parent_dir)));
  else
    root = cobuild_default_root();
  const fs::path ws = root / workspace_folder_name(a);
  // These paths are only reported in the result; the downloads go through the descriptors in
  // `own`.
  const fs::path materials = ws / "materials", deliver = ws / "deliver", template_dir = ws / "template";
  VR_TRY(own, open_own_folders(ws));
  std::vector<std::string> steps;
  steps.push_back("Created workspace at " + path_text(ws));
  // If the brief can't be fetched it stays an empty object: no individual files are saved, and the
  // commerce bind still runs with it.
  json brief = json::object();
  if (auto reply = companion::fetch_market_brief(ctx, a.brief_id)) brief = brief_of_reply(*reply);
  if (a.download_pack) VR_CHECK(merchant_pack_step(ctx, a.brief_id, own, limits, steps));
  if (a.download_individual)
    if (std::size_t n = save_merchant_downloads(ctx, brief, own.materials.get()); n > 0)
      steps.push_back(fmt::format("Saved {} individual merchant file(s)", n));
  const bool website = is_website_deliverable(a.deliverable_key);
  if (a.download_scaffold && website) VR_CHECK(scaffold_step(ctx, own, limits, steps));
  // Binding doesn't depend on the scaffold having been asked for or fetched, and its failure is
  // only noted in `steps`.
  if (website) {
    auto bound = bind_cobuild_commerce(ws, brief, ctx.endpoints.tm_api_base);
    steps.push_back(bound ? *bound : "Commerce bind skipped: " + bound.error());
  }
  VR_CHECK(write_cobuild_readme(ws / "README.md", a.brand_name, a.brief_title, a.goal, a.deliverable_key));
  VR_CHECK(write_in(own.root.get(), "BRIEF.json", brief_json_text(a)));
  steps.emplace_back("Wrote README.md and BRIEF.json");
  return CobuildWorkspace{path_text(ws), path_text(materials), path_text(deliver), path_text(template_dir),
                          std::move(steps)};
}

}  // namespace varnel::publish
