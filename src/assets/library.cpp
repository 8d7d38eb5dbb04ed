/*
 * Turns a path into a row of the assets table and reads live rows back. A write checks the path
 * text and the file's metadata, derives extension, kind and id from the path, and binds them to
 * one upsert keyed by path, so recording a file again refreshes its row. Writes run on a
 * connection the caller has already locked, while listing takes the lock itself. The helpers for
 * names, kinds and content types work on text alone and never touch the disk.
 */
#include "assets/library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/utf8.hpp"

namespace varnel::assets {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trailing slashes are dropped first: "/a/b/" gives "b", and "/" alone gives an empty name.
std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return final_component(path.substr(0, slash));
}

// The list in exts only refers to its elements, so a row copied out of a shorter-lived table would
// be left dangling.
struct KindRow {
  const char* kind;
  std::initializer_list<std::string_view> exts;
};

// The id and created_at of an existing row survive a conflict, since the update does not name
// them. COALESCE keeps the stored value where the new one is NULL, while origin, kind, size and
// mtime are always overwritten. Parameter 17 appears only in the update: unless it is 1, a
// forgotten row keeps its deleted_at.
constexpr std::string_view kUpsert =
    "INSERT INTO assets (id, origin, path, name, ext, kind, size, mtime, task_id, task_goal, tool_name, created_at, "
    "mossel_post_id, mossel_author, mossel_price, mossel_currency) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
    "ON CONFLICT(path) DO UPDATE SET origin = excluded.origin, name = excluded.name, ext = excluded.ext, "
    "kind = excluded.kind, size = excluded.size, mtime = excluded.mtime, "
    "task_id = COALESCE(excluded.task_id, task_id), task_goal = COALESCE(excluded.task_goal, task_goal), "
    "tool_name = COALESCE(excluded.tool_name, tool_name), "
    "mossel_post_id = COALESCE(excluded.mossel_post_id, mossel_post_id), "
    "mossel_author = COALESCE(excluded.mossel_author, mossel_author), "
    "mossel_price = COALESCE(excluded.mossel_price, mossel_price), "
    "mossel_currency = COALESCE(excluded.mossel_currency, mossel_currency), "
    "deleted_at = CASE WHEN ?17 = 1 THEN NULL ELSE deleted_at END";

// NULL is what makes the upsert keep a stored value. An empty string is a value like any other and
// replaces it.
store::Value opt_value(const std::optional<std::string>& v) {
  return v ? store::Value(*v) : store::Value(store::Null{});
}

}  // namespace

bool is_flow_file_path(std::string_view path) {
  std::string s = ascii_lower(path);
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s.size() >= 12 && std::string_view(s).ends_with(".vrflow.json");
}

// Judges the text only: "/w/.git/config" is hidden and "./a.txt" is not, because a lone "." is too
// short to count.
bool is_hidden_asset_path(std::string_view path) {
  for (const auto& c : fs::path(std::string(path))) {
    const std::string& t = c.native();
    if (t == "node_modules" || (t.size() >= 2 && t.starts_with('.') && t != "..")) return true;
  }
  return false;
}

// "a.tar.GZ" gives "gz", while ".bashrc" and "a." both give an empty extension.
std::string asset_extension(std::string_view path) {
  std::string_view name = final_component(path);
  if (name == "." || name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

std::string asset_kind(std::string_view path, std::string_view ext) {
  const std::string name = ascii_lower(final_component(path));
  // This test and the flow test must come before the table, where the extension "json" would make
  // both files "code". So ".varnel/run.json" is "runnable", but "src/run.json" is "code".
  if ((name == "run.json" || name.ends_with(".vrrun.json")) && parent_name(path) == ".varnel") return "runnable";
  if (is_flow_file_path(path)) return "sop";
  static const std::array<KindRow, 9> kinds = {{
      {"image", {"png", "jpg", "jpeg", "gif", "svg", "bmp", "ico", "webp", "avif"}},
      {"video", {"mp4", "mov", "avi", "mkv", "webm"}},
      {"audio", {"mp3", "wav", "ogg", "aac", "m4a", "flac"}},
      {"deck", {"ppt", "pptx", "key"}},
      {"sheet", {"xls", "xlsx", "csv", "numbers"}},
      {"page", {"htm", "html"}},
      {"doc", {"pdf", "doc", "docx", "rtf", "txt", "md", "pages"}},
      {"archive", {"zip", "tar", "tgz", "rar", "gz", "7z"}},
      {"code", {"c",   "h",   "rs",  "ts",  "js",  "py",   "go",   "kt",   "rb",   "sh",   "tsx",  "jsx",
                "cpp", "css", "php", "yml", "sql", "java", "scss", "json", "toml", "yaml", "swift"}},
  }};
  // The comparison is exact, so ext must come lowercased and without its dot, as asset_extension
  // returns it.
  for (const auto& row : kinds)
    if (std::find(row.exts.begin(), row.exts.end(), ext) != row.exts.end()) return row.kind;
  return "other";
}

// Expects a file name or path, not a bare extension: "Photo.JPG" gives image/jpeg, but "jpg" falls
// through to application/octet-stream. Each ending starts with its dot, so ".mjs" cannot be taken
// for ".js" and the order of rows does not matter.
std::string mime_for_extension(std::string_view name) {
  const std::string n = ascii_lower(name);
  static const std::array<std::pair<std::string_view, std::string_view>, 17> types = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".pdf", "application/pdf"},
  }};
  for (const auto& [ending, type] : types)
    if (std::string_view(n).ends_with(ending)) return std::string(type);
  if (std::string_view(n).ends_with(".zip")) return "application/zip";
  return "application/octet-stream";
}

// The fields run from year to second at fixed width, so text order is time order; list_assets
// relies on this when it sorts by created_at.
std::string utc_now_string() { return clock::format_utc(clock::unix_secs(), "%Y-%m-%d %H:%M:%S"); }

std::string canonical_path_text(const std::string& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  return ec ? path : utf8::lossy(c.native());
}

Result<bool> upsert_asset(store::Connection& conn, std::string_view origin, const std::string& path,
                          const UpsertFields& f) {
  if (!f.force && is_hidden_asset_path(path)) return false;
  struct stat st {};
  // Only a regular file is an asset: a FIFO or a device is never recorded or read.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
  const std::string ext = asset_extension(path);
  // Room for the 16 hex digits of a 64-bit hash and the terminating null. The hash depends on the
  // path alone, so a path gets the same id each time.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hash::siphash13_tail(path, '\xff')));
  // The order must follow the numbered parameters of kUpsert, ?1 to ?17.
  store::Params params = {std::string("a_") + hex,
                          std::string(origin),
                          path,
                          utf8::lossy(final_component(path)),
                          ext,
                          asset_kind(path, ext),
                          static_cast<std::int64_t>(st.st_size),
                          mtime,
                          opt_value(f.task_id),
                          opt_value(f.task_goal),
                          opt_value(f.tool_name),
                          utc_now_string(),
                          opt_value(f.mossel_post_id),
                          opt_value(f.mossel_author),
                          f.mossel_price ? store::Value(*f.mossel_price) : store::Value(store::Null{}),
                          opt_value(f.mossel_currency),
                          std::int64_t{f.undelete ? 1 : 0}};
  VR_CHECK(conn.execute(kUpsert, params));
  return true;
}

// A path that was upserted without undelete may still be forgotten, and then its row does not
// match here.
Result<AssetRecord> read_asset_by_path(store::Connection& conn, const std::string& path) {
  VR_TRY(s, conn.prepare("SELECT " + kAssetColumns + " FROM assets WHERE deleted_at IS NULL AND path = ?1"));
  return query_asset_row(s, {path});
}

Result<std::vector<AssetRecord>> list_assets(const AssetState& assets, const AssetFilter& filter) {
  VR_TRY(g, assets.lock(kPoisonedLock));
  std::string sql = "SELECT " + kAssetColumns + " FROM assets WHERE deleted_at IS NULL";
  store::Params params;
  // Adds the condition and its value together, which keeps the plain "?" marks and the bound
  // values in step. An absent or empty value, or "all", adds no condition.
  auto add = [&](const std::optional<std::string>& v, const char* cond) {
    if (!v || v->empty() || *v == "all") return;
    sql += std::string(" AND ") + cond;
    params.emplace_back(*v);
  };
  add(filter.origin, "origin = ?");
  add(filter.kind, "kind = ?");
  sql += " ORDER BY created_at DESC, mtime DESC LIMIT 800";
  std::string needle = filter.query ? utf8::to_lower(utf8::trim(*filter.query)) : std::string();
  VR_TRY(s, g->prepare(sql));
  VR_CHECK(s.bind(params));
  std::vector<AssetRecord> out;
  auto rows = s.rows();
  for (;;) {
    VR_TRY(row, rows.next());
    if (!row) break;
    VR_TRY(rec, store::read_row<AssetRecord>(*row));
    // This test runs after the LIMIT, so a search looks through at most the 800 newest rows that
    // pass the origin and kind filters. The spaces between the joined fields keep the end of one
    // from running into the start of the next.
    if (!needle.empty()) {
      std::string hay =
          utf8::to_lower(rec.name + " " + rec.task_goal.value_or("") + " " + rec.mossel_author.value_or(""));
      if (hay.find(needle) == std::string::npos) continue;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace varnel::assets
