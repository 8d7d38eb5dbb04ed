// Files that arrive from the service: a taken post's files into its purchased folder,
// and a download saved where the user chose. Every file is written under a short
// temporary name in its folder and renamed once whole, so a crash never leaves part of a
// file under its final name. A take keeps a note of itself beside the post folders while
// it runs; the next start finds the note of a take a crash ended, clears its temporaries
// and records the whole files it left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "assets/archive.hpp"
#include "assets/library.hpp"
#include "assets/registration.hpp"
#include "companion/mossel.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"

namespace varnel::companion {

namespace {

namespace fs = std::filesystem;
using platform::os_fail;
using platform::UniqueFd;

// Fixed length whatever the target's name, so any name the folder takes can be written.
constexpr std::string_view kTempPrefix = ".vrtmp-";
constexpr std::size_t kTempHexBytes = 6;
// A running take's note in the purchased folder, beside (never inside) the post folders.
constexpr std::string_view kTakeNotePrefix = ".vr-take-";

bool is_hex_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 2 * kTempHexBytes) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A new file in `dir` under a fresh name of `prefix` and random hex, flushed to disk;
// `mode` less the umask, or `exact` as it stands.
Result<std::string> write_new_file(int dir, std::string_view prefix, std::string_view bytes, mode_t mode,
                                   std::optional<mode_t> exact = std::nullopt) {
  for (int attempt = 0;; ++attempt) {
    std::string name = std::string(prefix) + ids::random_hex(kTempHexBytes);
    UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST && attempt < 8) continue;
      return os_fail(errno);
    }
    auto done = platform::write_fully(fd.get(), bytes);
    if (done && exact && ::fchmod(fd.get(), *exact) != 0) done = os_fail(errno);
    if (done && ::fdatasync(fd.get()) != 0) done = os_fail(errno);
    if (done && ::close(fd.release()) != 0) done = os_fail(errno);
    if (!done) {
      ::unlinkat(dir, name.c_str(), 0);
      return fail(done.error());
    }
    return name;
  }
}

struct Replace {
  mode_t new_mode = 0666;    // a new file's, less the umask
  bool refuse_link = false;  // a link under the name is refused rather than replaced
};

// `name` in `dir` replaced by `bytes` in one rename; an existing file keeps its mode.
Status replace_in_folder(int dir, const std::string& name, std::string_view bytes, Replace how) {
  if (name.empty()) return os_fail(EISDIR);
  struct stat st {};
  std::optional<mode_t> kept;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode) && how.refuse_link) return os_fail(ELOOP);
    if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
    if (!S_ISLNK(st.st_mode) || ::fstatat(dir, name.c_str(), &st, 0) == 0) kept = st.st_mode & 07777;
  }
  VR_TRY(tmp, write_new_file(dir, kTempPrefix, bytes, how.new_mode, kept));
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return os_fail(err);
  }
  return {};
}

// ---- the take's note --------------------------------------------------------

std::string note_text(const std::string& folder, const assets::MosselFields& post) {
  json j{{"folder", folder}, {"post_id", post.post_id.value_or("")}};
  if (post.author) j["author"] = *post.author;
  if (post.price) j["price"] = *post.price;
  if (post.currency) j["currency"] = *post.currency;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Removed when the take's rows are recorded; a crash before that leaves it for the start.
class TakeNote {
 public:
  TakeNote(int purchased, std::string name) : purchased_(purchased), name_(std::move(name)) {}
  TakeNote(const TakeNote&) = delete;
  TakeNote& operator=(const TakeNote&) = delete;
  void done() { ::unlinkat(purchased_, name_.c_str(), 0); }

 private:
  int purchased_;
  std::string name_;
};

std::vector<std::string> names_in(int dir) {
  std::vector<std::string> out;
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

bool live_row(const assets::AssetState& assets, const std::string& path) {
  auto g = assets.lock(assets::kPoisonedLock);
  return g && assets::read_asset_by_path(g->conn(), path).has_value();
}

// One interrupted take: its temporaries go, and its folder's whole files without a live
// row get one with the take's fields (a row the user removed stays removed).
Status recover_take(const assets::AssetState& assets, int purchased, const fs::path& real_purchased,
                    const std::string& note) {
  std::string text;
  {
    UniqueFd fd(::openat(purchased, note.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return os_fail(errno);
    char buf[4096];
    ssize_t n;
    while (text.size() < 64 * 1024 && (n = ::read(fd.get(), buf, sizeof buf)) > 0)
      text.append(buf, static_cast<std::size_t>(n));
  }
  json j = json::parse(text, nullptr, false);
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = j.is_object() ? j.find(key) : j.end();
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto folder = str("folder");
  // Only a folder name this code makes: never a path out of the purchased folder.
  if (!folder || folder->empty() || *folder != assets::purchased_folder_name(*folder)) return {};
  struct stat st {};
  if (::fstatat(purchased, folder->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return {};
  VR_TRY(dir, assets::open_confined_dirs(purchased, {*folder}, 1));
  assets::MosselFields post{str("post_id"), str("author"), std::nullopt, str("currency")};
  if (auto it = j.find("price"); it != j.end() && it->is_number()) post.price = it->get<double>();
  std::vector<std::string> rowless;
  for (const auto& name : names_in(dir.get())) {
    if (is_hex_name(name, kTempPrefix)) {
      ::unlinkat(dir.get(), name.c_str(), 0);
      continue;
    }
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string path = (real_purchased / *folder / name).string();
    if (!live_row(assets, path)) rowless.push_back(std::move(path));
  }
  VR_CHECK(assets::import_mossel_assets(assets, rowless, post));
  if (!rowless.empty()) log::info("[VR-Mossel] recorded {} file(s) of an interrupted take", rowless.size());
  return {};
}

}  // namespace

std::string take_file_name(const TakeArgs& take, std::size_t index) {
  // Built from the safe id: a post id is the service's text, not a path.
  std::string fallback = "mossel-" + assets::purchased_folder_name(take.post_id) + "-" + std::to_string(index);
  const auto& names = take.filenames;
  std::string candidate;
  if (names && index < names->size()) candidate = std::string(utf8::trim((*names)[index]));
  if (candidate.empty()) return fallback;
  std::string name = last_name_component(candidate);
  return name.empty() ? fallback : name;
}

Result<std::vector<std::string>> ingest_mossel_take_files(const store::DbState& db, const assets::AssetState& assets,
                                                          const platform::ServiceEndpoints& endpoints,
                                                          const TakeArgs& take) {
  if (utf8::trim(take.post_id).empty()) return fail("post_id is required");
  const std::size_t names = take.filenames ? take.filenames->size() : 0;
  const std::size_t n = take.count ? std::max<std::size_t>(*take.count, names) : names;
  std::vector<std::string> written;
  if (n == 0) return written;
  VR_TRY(made, assets::ensure_purchased_dir(take.post_id));
  // The post's folder is opened from the purchased folder without following a link, so
  // one planted in its place leads nowhere.
  const fs::path dir_path(made);
  const std::string folder_name = dir_path.filename().string();
  std::error_code ec;
  const fs::path real_purchased = fs::canonical(dir_path.parent_path(), ec);
  if (ec) return fail(platform::os_error(ec));
  UniqueFd purchased(::open(real_purchased.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!purchased) return os_fail(errno);
  VR_TRY(folder, assets::open_confined_dirs(purchased.get(), {folder_name}, 1));
  const fs::path real = real_purchased / folder_name;
  VR_TRY(ctx, require_creator_ctx(db, endpoints));
  const assets::MosselFields post{take.post_id, take.author, take.price, take.currency};
  auto note_name = write_new_file(purchased.get(), kTakeNotePrefix, note_text(folder_name, post), 0600);
  if (!note_name) return fail("Write failed: " + note_name.error());
  TakeNote note(purchased.get(), *note_name);
  // The rows are recorded once for the whole take, also when a file fails midway, so the
  // files taken before it stay in the library.
  Status taken;
  for (std::size_t i = 0; i < n && taken; ++i) {
    const std::string name = take_file_name(take, i);
    auto bytes = download_mossel_file(ctx, take.post_id, static_cast<std::uint32_t>(i));
    if (!bytes) {
      taken = fail(bytes.error());
    } else if (auto st = replace_in_folder(folder.get(), name, *bytes, {.new_mode = 0644, .refuse_link = true}); !st) {
      taken = fail("Write failed: " + st.error());
    } else {
      written.push_back((real / name).string());
    }
  }
  VR_CHECK(assets::import_mossel_assets(assets, written, post));
  note.done();
  VR_CHECK(taken);
  return written;
}

void recover_interrupted_takes(const assets::AssetState& assets) {
  auto home = assets::get_home_dir();
  if (!home) return;
  std::error_code ec;
  const fs::path real_purchased = fs::canonical(fs::path(*home) / "Varnel" / "Purchased", ec);
  if (ec) return;
  UniqueFd purchased(::open(real_purchased.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!purchased) return;
  for (const auto& name : names_in(purchased.get())) {
    if (!is_hex_name(name, kTakeNotePrefix)) continue;
    if (auto st = recover_take(assets, purchased.get(), real_purchased, name); !st) {
      // Kept for the next start: the rows could not be recorded now.
      log::error("[VR-Mossel] an interrupted take could not be recovered: {}", st.error());
      continue;
    }
    ::unlinkat(purchased.get(), name.c_str(), 0);
  }
}

Status write_chosen_file(const std::string& path, std::string_view bytes) {
  const fs::path target(path);
  const std::string name = target.filename().string();
  // A name of blanks alone is no file name a save dialog gives.
  if (!name.empty() && utf8::trim(name).empty()) return fail("Write failed: " + platform::os_error(EINVAL));
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail("Write failed: " + platform::os_error(errno));
  if (auto st = replace_in_folder(dir.get(), name, bytes, {}); !st) return fail("Write failed: " + st.error());
  return {};
}

}  // namespace varnel::companion
