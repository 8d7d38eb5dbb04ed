/*
 * Turns an HTML page into something that can be posted. References are pulled from the page text
 * with one pattern, resolved to local files and filtered by extension; style sheets found that way
 * are read in turn for more. If nothing local is left the page's own path is returned, otherwise
 * page and files are checked against the count and size limits and written to a new archive.
 */
#include "publish/static_page.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "assets/static_page.hpp"
#include "assets/zip.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "publish/files.hpp"
#include "publish/pattern.hpp"

namespace varnel::publish {

namespace fs = std::filesystem;

namespace {

// Group 1 is a src, href or poster value, group 2 the inside of url(), group 3 a srcset list. The
// pattern is compiled on the first call and shared afterwards.
const Pattern& ref_pattern() {
  static const Pattern p(
      R"((?i)(?:src|href|poster)\s*=\s*["']([^"']+)["']|url\(\s*["']?([^"')]+)["']?\s*\)|srcset\s*=\s*["']([^"']+)["'])");
  return p;
}

std::string_view cut_query(std::string_view s) {
  auto at = s.find_first_of("?#");
  return at == std::string_view::npos ? s : s.substr(0, at);
}

std::string lower_ext(const fs::path& p) {
  std::string name = path_text(p.filename());
  auto dot = name.rfind('.');
  // A leading dot does not start an extension: ".html" gives an empty result, "Photo.JPG" gives
  // "jpg".
  if (dot == std::string::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// A fresh name: one already taken in the same millisecond gets a counter, so no call
// posts another call's archive.
Result<std::pair<fs::path, platform::UniqueFd>> new_archive() {
  VR_TRY(root, platform::private_temp_root());
  const std::int64_t ms = std::max<std::int64_t>(clock::unix_ms(), 0);
  // O_EXCL makes creation the test for a free name, so two processes cannot both get it. Only
  // EEXIST tries the next counter; other errors end the loop.
  for (int n = 0;; ++n) {
    fs::path p = root / (n == 0 ? fmt::format("mossel-page-{}.zip", ms) : fmt::format("mossel-page-{}-{}.zip", ms, n));
    platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return std::pair{p, std::move(fd)};
    if (errno != EEXIST) return platform::os_fail(errno);
  }
}

Status write_entries(assets::zip::Writer& w, const std::vector<std::pair<std::string, fs::path>>& entries) {
  std::set<std::string> written;
  for (const auto& [name, src] : entries) {
    // The first entry of a name wins, so the page, listed first as "index.html", keeps that name
    // over a gathered file that has it too.
    if (!written.insert(name).second) continue;
    VR_CHECK(w.start_file(name));
    VR_CHECK(stream_file(src, [&](std::string_view chunk) { return w.write(chunk); }));
  }
  return w.finish();
}

}  // namespace

bool is_non_local_ref(std::string_view ref) {
  std::string_view t = utf8::trim(ref);
  // An empty reference or a bare fragment names no other file, so it counts as non-local and is
  // dropped.
  if (t.empty() || t.starts_with('#')) return true;
  std::string l = ascii_lower(t);
  for (std::string_view p : {"http:", "https:", "data:", "mailto:", "javascript:", "blob:", "//"})
    if (l.starts_with(p)) return true;
  return false;
}

// Returns references in page order, duplicates included, without query or fragment: "a.css?v=2"
// gives "a.css". A value that is only a query is cut to nothing and then dropped by `keep`.
std::vector<std::string> extract_page_refs(std::string_view text) {
  std::vector<std::string> out;
  auto keep = [&](std::string_view v) {
    if (!is_non_local_ref(v)) out.emplace_back(v);
  };
  for (const Match& m : ref_pattern().all(text)) {
    if (m.groups[0] || m.groups[1]) {
      std::string_view v = m.groups[0] ? *m.groups[0] : *m.groups[1];
      keep(utf8::trim(cut_query(utf8::trim(v))));
    } else if (m.groups[2]) {
      std::string_view set = *m.groups[2];
      std::size_t start = 0;
      // Each comma-separated candidate counts up to its first white space: "a.png 1x, b.png?v=2
      // 2x" gives "a.png" and "b.png", the size hints left out.
      while (start <= set.size()) {
        std::size_t end = set.find(',', start);
        if (end == std::string_view::npos) end = set.size();
        std::string_view piece = utf8::trim(set.substr(start, end - start));
        std::size_t word_end = 0;
        while (word_end < piece.size()) {
          std::size_t pos = word_end;
          if (utf8::is_whitespace(utf8::decode(piece, pos))) break;
          word_end = pos;
        }
        if (word_end > 0) keep(utf8::trim(cut_query(piece.substr(0, word_end))));
        start = end + 1;
      }
    }
  }
  return out;
}

Status write_page_zip(const fs::path& archive, const std::vector<std::pair<std::string, fs::path>>& entries) {
  VR_TRY(w, assets::zip::create(archive));
  return write_entries(w, entries);
}

Result<StaticPagePackage> publish_static_page(const std::string& html_path) {
  const fs::path page(html_path);
  if (!is_file_at(page)) return fail("HTML file not found");
  const std::string ext = lower_ext(page);
  if (ext != "htm" && ext != "html") return fail("Not an HTML page");
  auto text = read_utf8(page);
  if (!text) return fail("Read html: " + text.error());
  // A bare relative name lies in the current folder.
  const fs::path folder = page.has_parent_path() ? page.parent_path() : fs::path(".");
  if (!page.has_filename()) return fail("HTML has no parent folder");
  const fs::path root = canonical_or_same(folder);
  // Seeding the set with the page keeps a link back to it, resolved to the same canonical path,
  // from adding it a second time.
  std::set<fs::path> seen{canonical_or_same(page)};
  std::vector<fs::path> gathered, sheets;
  auto gather = [&](const fs::path& file, bool note_sheet) {
    std::string e = lower_ext(file);
    if (e.empty() || !assets::is_static_page_ext(e)) return;
    if (!seen.insert(file).second) return;
    if (note_sheet && e == "css") sheets.push_back(file);
    gathered.push_back(file);
  };
  for (const auto& ref : extract_page_refs(*text))
    if (auto file = assets::resolve_page_local_file(folder, ref)) gather(*file, true);
  // Only sheets named by the page are read. One reached from another sheet is packed but not
  // searched, so `sheets` does not grow here and the reference to its element stays valid.
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const fs::path& sheet = sheets[i];
    auto css = read_utf8(sheet);
    // A sheet that cannot be read as UTF-8 stays in the package and only its references are passed
    // over, whereas the page itself must be readable.
    if (!css) continue;
    fs::path sheet_folder = sheet.parent_path().empty() ? folder : sheet.parent_path();
    for (const auto& ref : extract_page_refs(*css)) {
      auto file = assets::resolve_page_local_file(sheet_folder, ref);
      // References in a sheet are relative to the sheet's folder; the page's folder is the second
      // choice.
      if (!file) file = assets::resolve_page_local_file(folder, ref);
      if (file) gather(*file, false);
    }
  }
  if (gathered.empty()) return StaticPagePackage{"html", html_path};
  // The page is not counted here, so 79 gathered files still pass.
  if (gathered.size() > kMaxPageFiles) return fail("Too many files in this static page to post");
  std::uint64_t total = 0;
  for (const fs::path& f : std::vector<fs::path>{page}) {
    std::error_code ec;
    auto n = fs::file_size(f, ec);
    total += ec ? 0 : n;
  }
  for (const fs::path& f : gathered) {
    std::error_code ec;
    auto n = fs::file_size(f, ec);
    total += ec ? 0 : n;
    // Checked after each file so that adding stops early. The page's size is already in the total,
    // and a total of exactly kMaxPageBytes passes.
    if (total > kMaxPageBytes) return fail("Static page is too large to post to Mossel");
  }
  if (total > kMaxPageBytes) return fail("Static page is too large to post to Mossel");
  std::vector<std::pair<std::string, fs::path>> entries{{"index.html", page}};
  for (const fs::path& f : gathered) {
    // lexically_relative compares path text without looking at the disk, which is why the root was
    // made canonical: "/site/img/a.png" under "/site" becomes "img/a.png".
    std::string name = path_text(f.lexically_relative(root));
    std::replace(name.begin(), name.end(), '\\', '/');
    entries.emplace_back(std::move(name), f);
  }
  VR_TRY(made, new_archive());
  assets::zip::Writer w(std::move(made.second), assets::zip::DosTime::now_utc());
  VR_CHECK(write_entries(w, entries));
  return StaticPagePackage{"zip", path_text(made.first)};
}

}  // namespace varnel::publish
