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

namespace varnel::skills {
namespace {

namespace fs = std::filesystem;

std::mutex g_manifest_mu;

bool plain_component(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/\\:") == std::string::npos && id.find('\0') == std::string::npos;
}

std::string os_error(int err) { return std::strerror(err); }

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

}  // namespace

fs::path custom_skills_dir() { return platform::roaming_dir() / "varnel" / "custom_skills"; }

Status add_custom_skill(const std::string& id, const std::string& name, const std::string& description,
                        const std::vector<std::string>& triggers, const std::string& content) {
  return add_custom_skills({{id, name, description, triggers, content}});
}

Status add_custom_skills(const std::vector<store::SkillFile>& files) {
  for (const auto& f : files)
    if (!plain_component(f.id)) return fail(fmt::format("Invalid skill id: {}", f.id));
  fs::path dir = custom_skills_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  for (const auto& f : files) {
    fs::path path = dir / (f.id + ".md");
    if (auto old = read_file(path); old && *old == f.content) continue;
    VR_CHECK(write_file(path, f.content));
  }

  std::lock_guard lk(g_manifest_mu);
  fs::path manifest = dir / "manifest.json";
  json doc = {{"skills", json::array()}};
  std::optional<std::string> old_text;
  if (fs::exists(manifest, ec)) {
    VR_TRY(text, read_file(manifest));
    // A manifest we cannot understand is left as it is rather than replaced.
    doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return fail(fmt::format("{} is not valid JSON", manifest.string()));
    if (!doc.is_object()) return fail(fmt::format("{} is not a JSON object", manifest.string()));
    old_text = std::move(text);
  }
  json& list = doc["skills"];
  if (list.is_array()) {
    for (const auto& f : files) {
      json kept = json::array();
      for (auto& e : list) {
        bool same = e.is_object() && e.contains("id") && e["id"].is_string() && e["id"].get<std::string>() == f.id;
        if (same) continue;
        kept.push_back(std::move(e));
      }
      kept.push_back({{"id", f.id}, {"name", f.name}, {"description", f.description}, {"triggers", f.triggers},
                      {"source", "custom"}});
      list = std::move(kept);
    }
  }
  std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
  if (old_text == text) return {};
  return platform::write_file_atomic(manifest, text);
}

}  // namespace varnel::skills
