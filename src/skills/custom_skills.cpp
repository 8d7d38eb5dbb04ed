/*
 * Keeps skill files and their manifest in step. Ids are checked before they become part of a path;
 * adding then writes the Markdown files first and takes the manifest mutex only for one load, edit
 * and atomic replacement at the end, so a failed file write returns before the manifest is
 * touched. Removal keeps the same order, file before entry. System errors travel back as Status
 * values carrying the system's own text.
 */
#include "skills/custom_skills.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/json.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"

namespace varnel::skills {
namespace {

namespace fs = std::filesystem;

// Held from loading the manifest until it is written back; two calls that both loaded the old list
// would otherwise lose one another's entries.
std::mutex g_manifest_mu;

// A NUL is refused because write_file hands the path to open as a C string, which would end there
// and lose the ".md". "a.b" passes; "a/b" and ".." do not.
bool plain_component(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/\\:") == std::string::npos && id.find('\0') == std::string::npos;
}

std::string os_error(int err) { return std::strerror(err); }

// write may take fewer bytes than it was given, so the loop goes on from off. An interrupted call
// is repeated from the same place, and empty data succeeds without a call.
Status write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Status write_file(const fs::path& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error(errno));
  auto w = write_all(fd, data);
  // The descriptor is closed whether or not the write worked. An error from close counts only
  // after a good write, so the first failure is the one reported.
  if (::close(fd) != 0 && w) return fail(os_error(errno));
  return w;
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(os_error(errno));
  return ss.str();
}

// text stays unset when the manifest was missing or put aside. The comparison in add_custom_skills
// then cannot match, and the fresh manifest is written.
struct Loaded {
  json doc;
  std::optional<std::string> text;  // as read, when the file was there
};

// A missing manifest starts empty; one that is not a JSON object is kept aside as
// manifest.json.bak rather than replaced, and a fresh one is started.
Result<Loaded> load_manifest(const fs::path& manifest) {
  Loaded out{json{{"skills", json::array()}}, std::nullopt};
  std::error_code ec;
  if (!fs::exists(manifest, ec)) return out;
  VR_TRY(text, read_file(manifest));
  json doc = parse_json(text, false);
  if (doc.is_discarded() || !doc.is_object()) {
    fs::path bak = manifest;
    bak += ".bak";
    // Must succeed before the empty document is returned: the caller writes to this same path next
    // and would replace the unreadable original.
    fs::rename(manifest, bak, ec);
    if (ec) return fail(ec.message());
    log::error("[skills] {} was not a JSON object; kept as {}", manifest.string(), bak.string());
    return out;
  }
  out.doc = std::move(doc);
  out.text = std::move(text);
  return out;
}

// Drops every entry with the id, duplicates included. Entries that are not objects, or have no
// string id, are kept as they are.
void remove_entry_by_id(json& list, const std::string& id) {
  json kept = json::array();
  for (auto& e : list) {
    bool same = e.is_object() && e.contains("id") && e["id"].is_string() && e["id"].get<std::string>() == id;
    if (!same) kept.push_back(std::move(e));
  }
  list = std::move(kept);
}

// Strings with invalid UTF-8 get replacement characters, where the default handler would throw.
// add_custom_skills compares this text with the file, so a change of format here rewrites existing
// manifests.
std::string pretty(const json& doc) { return doc.dump(2, ' ', false, json::error_handler_t::replace); }

}  // namespace

bool plain_file_component(const std::string& name) { return plain_component(name); }

fs::path custom_skills_dir() { return platform::roaming_dir() / "varnel" / "custom_skills"; }

Status add_custom_skill(const std::string& id, const std::string& name, const std::string& description,
                        const std::vector<std::string>& triggers, const std::string& content) {
  return add_custom_skills({{id, name, description, triggers, content}});
}

Status add_custom_skills(const std::vector<store::SkillFile>& files) {
  // All ids are checked before the first write, so one bad id leaves the folder as it was.
  for (const auto& f : files)
    if (!plain_component(f.id)) return fail(fmt::format("Invalid skill id: {}", f.id));
  fs::path dir = custom_skills_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  for (const auto& f : files) {
    fs::path path = dir / (f.id + ".md");
    // A file that cannot be read, such as one not there yet, counts as changed and is written.
    if (auto old = read_file(path); old && *old == f.content) continue;
    VR_CHECK(write_file(path, f.content));
  }

  std::lock_guard lk(g_manifest_mu);
  fs::path manifest = dir / "manifest.json";
  VR_TRY(loaded, load_manifest(manifest));
  auto& [doc, old_text] = loaded;
  json& list = doc["skills"];
  if (list.is_array()) {
    // Adding a and b to the list a, b gives b, a and then a, b again, so repeating a whole batch
    // leaves the text equal. If an id comes twice in files, the later one wins, as it does for the
    // Markdown file.
    for (const auto& f : files) {
      remove_entry_by_id(list, f.id);
      list.push_back({{"id", f.id},
                      {"name", f.name},
                      {"description", f.description},
                      {"triggers", f.triggers},
                      {"source", "custom"}});
    }
  }
  std::string text = pretty(doc);
  if (old_text == text) return {};
  return platform::write_file_atomic(manifest, text);
}

Status remove_custom_skill(const std::string& id) {
  if (!plain_component(id)) return fail(fmt::format("Invalid skill id: {}", id));
  fs::path dir = custom_skills_dir();
  std::error_code ec;
  fs::remove(dir / (id + ".md"), ec);  // a file that will not go still loses its entry
  std::lock_guard lk(g_manifest_mu);
  fs::path manifest = dir / "manifest.json";
  // With no manifest there is no entry to drop, and none is created just to record a removal.
  if (!fs::exists(manifest, ec)) return {};
  VR_TRY(loaded, load_manifest(manifest));
  json& list = loaded.doc["skills"];
  if (list.is_array()) remove_entry_by_id(list, id);
  return platform::write_file_atomic(manifest, pretty(loaded.doc));
}

}  // namespace varnel::skills
