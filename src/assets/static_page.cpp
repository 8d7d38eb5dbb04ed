/*
 * Checks a page's companion files by a fixed extension list, and resolves a page's reference to a
 * regular file by comparing canonical paths.
 */
#include "assets/static_page.hpp"

#include <array>
#include <system_error>

namespace varnel::assets {

namespace fs = std::filesystem;

bool is_static_page_ext(std::string_view ext) {
  static constexpr std::array<std::string_view, 25> kExts = {
      "js",  "htm", "css", "mjs",  "cjs",  "png",  "jpg",  "gif",  "svg",  "ico",  "ttf",  "otf",  "map",
      "mp3", "mp4", "ogg", "html", "jpeg", "webp", "avif", "woff", "wasm", "json", "webm", "woff2"};
  // The comparison is exact, so "JPG" or ".jpg" is not found.
  for (auto e : kExts)
    if (e == ext) return true;
  return false;
}

namespace {

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Component by component, so "/a/bc" never counts as inside "/a/b".
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator's empty component
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> resolve_page_local_file(const fs::path& folder, std::string_view reference) {
  if (reference.empty() || fs::path(reference).is_absolute()) return std::nullopt;
  // Resolving both sides takes links and ".." out before they are compared: in "/a/b", "../c/x"
  // becomes "/a/c/x" and fails at "c".
  fs::path joined = canonical_or_same(folder / fs::path(reference));
  fs::path root = canonical_or_same(folder);
  if (!lies_within(joined, root)) return std::nullopt;
  std::error_code ec;
  // A missing file keeps its unresolved path above and is turned down here.
  if (!fs::is_regular_file(joined, ec)) return std::nullopt;
  return joined;
}

}  // namespace varnel::assets
