#include "store/log_watch.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {
namespace {

// ---- the log's index, where SQLite mapped it -------------------------------------

// The index's header (48 bytes, twice over at the start of its first region) in SQLite's
// write-ahead log format: the page size at byte 14 and the frames the log holds at 16,
// in this machine's byte order; byte 12 is set once the header is made.
using IndexHeader = std::array<unsigned char, 48>;

std::int64_t frames_end(const IndexHeader& h) {
  std::uint16_t page = 0;
  std::uint32_t frames = 0;
  std::memcpy(&page, h.data() + 14, sizeof page);
  std::memcpy(&frames, h.data() + 16, sizeof frames);
  if (frames == 0) return 0;
  const std::int64_t page_size = page == 1 ? 65536 : page;
  // The log's own 32-byte header, then each frame: a 24-byte header and its page.
  return 32 + static_cast<std::int64_t>(frames) * (page_size + 24);
}

struct MappedIndex {
  const void* by;  // the database handle that mapped it
  std::string db;
  const volatile unsigned char* at;
};
// SQLite calls the VFS on whatever thread closes a database, up to the process's last
// moment: a worker may close one while exit() destroys the statics. Both lists are made
// once and never destroyed, so such a close finds them whole.
struct IndexList {
  std::mutex mu;
  std::vector<MappedIndex> list;  // under mu
};
IndexList& indexes() {
  static auto* const made = new IndexList;
  return *made;
}

void remember_index(const void* by, const char* db, const volatile void* at) {
  auto& ix = indexes();
  std::lock_guard lk(ix.mu);
  ix.list.push_back({by, db, static_cast<const volatile unsigned char*>(at)});
}

void forget_index(const void* by) {
  auto& ix = indexes();
  std::lock_guard lk(ix.mu);
  std::erase_if(ix.list, [&](const MappedIndex& m) { return m.by == by; });
}

enum class IndexRead { None, Unsettled, Read };

// The header as SQLite last wrote it; Unsettled while a writer is midway (its two
// copies differ) or before it is made.
IndexRead read_index(const std::string& db, IndexHeader& out) {
  auto& ix = indexes();
  std::lock_guard lk(ix.mu);
  for (const auto& m : ix.list) {
    if (m.db != db) continue;
    std::array<unsigned char, 96> copy{};
    for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = m.at[i];
    if (!std::equal(copy.begin(), copy.begin() + 48, copy.begin() + 48) || copy[12] != 1) return IndexRead::Unsettled;
    std::copy(copy.begin(), copy.begin() + 48, out.begin());
    return IndexRead::Read;
  }
  return IndexRead::None;
}

// ---- the logs open in this process --------------------------------------------------

struct WatchList {
  std::mutex mu;
  std::vector<std::weak_ptr<LogWatch>> list;  // under mu
};
WatchList& watches() {  // never destroyed, like the index list
  static auto* const made = new WatchList;
  return *made;
}

// The watch of the log SQLite just opened at `name`: the one its file already has, or one
// made now, with a descriptor of that file from before SQLite writes to it.
std::shared_ptr<LogWatch> watch_opened(const char* name) {
  struct stat st {};
  if (::stat(name, &st) != 0) return nullptr;
  auto& ws = watches();
  std::lock_guard lk(ws.mu);
  std::erase_if(ws.list, [](const std::weak_ptr<LogWatch>& w) { return w.expired(); });
  for (const auto& w : ws.list)
    if (auto s = w.lock(); s && s->dev() == st.st_dev && s->ino() == st.st_ino) return s;
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto made = std::make_shared<LogWatch>(name, fd, st.st_dev, st.st_ino, st.st_size);
  ws.list.push_back(made);
  return made;
}

void retire_logs(const char* name) {
  auto& ws = watches();
  std::lock_guard lk(ws.mu);
  for (const auto& w : ws.list)
    if (auto s = w.lock(); s && s->path() == name) s->retire();
}

// ---- the VFS --------------------------------------------------------------------------

// One file SQLite opened through us; SQLite's own handle of it follows in the same block.
struct WatchedFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::shared_ptr<LogWatch>* log;  // a log's handle
  const char* db_name;             // a main database's handle (SQLite keeps the name)
  bool index_mapped;
};
constexpr std::size_t kRealAt = (sizeof(WatchedFile) + 15) & ~std::size_t{15};

WatchedFile* of(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f)->real; }
const sqlite3_io_methods& io(sqlite3_file* f) { return *real(f)->pMethods; }
sqlite3_vfs* real_vfs(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }
LogWatch* log_of(sqlite3_file* f) { return of(f)->log ? of(f)->log->get() : nullptr; }

// Answered as a failed sync is: what the log holds can no longer be made durable.
int refused_as_failed_sync() {
  errno = EIO;
  return SQLITE_IOERR_FSYNC;
}

int f_close(sqlite3_file* f) {
  auto* w = of(f);
  if (w->index_mapped) forget_index(w);
  delete w->log;
  w->log = nullptr;
  return io(f).xClose(real(f));
}
int f_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  const int rc = io(f).xRead(real(f), buf, n, at);
  // SQLite reads only the frames its index counts: a log too short for one lost them,
  // and its zeros must not be read as pages.
  if (auto* log = log_of(f); log && rc == SQLITE_IOERR_SHORT_READ) {
    log->lost_frames();
    return refused_as_failed_sync();
  }
  return rc;
}
int f_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (auto* log = log_of(f); log && !log->holds_before(at)) return refused_as_failed_sync();
  return io(f).xWrite(real(f), buf, n, at);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 size) { return io(f).xTruncate(real(f), size); }
int f_sync(sqlite3_file* f, int flags) {
  LogWatch* log = log_of(f);
  std::optional<off_t> size;
  if (log) {
    if (log->judge()) return refused_as_failed_sync();
    size = log->size();
  }
  const int rc = io(f).xSync(real(f), flags);
  if (log && rc != SQLITE_OK) log->fail();
  if (log && rc == SQLITE_OK && size) log->synced(*size);
  return rc;
}
int f_file_size(sqlite3_file* f, sqlite3_int64* size) { return io(f).xFileSize(real(f), size); }
int f_lock(sqlite3_file* f, int level) { return io(f).xLock(real(f), level); }
int f_unlock(sqlite3_file* f, int level) { return io(f).xUnlock(real(f), level); }
int f_reserved(sqlite3_file* f, int* out) { return io(f).xCheckReservedLock(real(f), out); }
int f_control(sqlite3_file* f, int op, void* arg) { return io(f).xFileControl(real(f), op, arg); }
int f_sector(sqlite3_file* f) { return io(f).xSectorSize(real(f)); }
int f_device(sqlite3_file* f) { return io(f).xDeviceCharacteristics(real(f)); }
int f_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** at) {
  if (io(f).iVersion < 2) return SQLITE_IOERR_SHMMAP;
  const int rc = io(f).xShmMap(real(f), region, size, extend, at);
  auto* w = of(f);
  if (rc == SQLITE_OK && region == 0 && at && *at && w->db_name && !w->index_mapped) {
    try {
      remember_index(w, w->db_name, *at);
      w->index_mapped = true;
    } catch (const std::bad_alloc&) {
      // Without it the log's index is not read; its name is still watched.
    }
  }
  return rc;
}
int f_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return io(f).iVersion < 2 ? SQLITE_IOERR_SHMLOCK : io(f).xShmLock(real(f), offset, n, flags);
}
void f_shm_barrier(sqlite3_file* f) {
  if (io(f).iVersion >= 2) io(f).xShmBarrier(real(f));
}
int f_shm_unmap(sqlite3_file* f, int remove) {
  auto* w = of(f);
  if (w->index_mapped) {
    forget_index(w);
    w->index_mapped = false;
  }
  return io(f).iVersion < 2 ? SQLITE_OK : io(f).xShmUnmap(real(f), remove);
}
int f_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  if (io(f).iVersion < 3) {
    *out = nullptr;  // read through xRead instead
    return SQLITE_OK;
  }
  return io(f).xFetch(real(f), at, n, out);
}
int f_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return io(f).iVersion < 3 ? SQLITE_OK : io(f).xUnfetch(real(f), at, p);
}

const sqlite3_io_methods kMethods = {
    3,         f_close,  f_read,   f_write,   f_truncate, f_sync,        f_file_size, f_lock,  f_unlock,  f_reserved,
    f_control, f_sector, f_device, f_shm_map, f_shm_lock, f_shm_barrier, f_shm_unmap, f_fetch, f_unfetch,
};

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* w = of(file);
  w->base.pMethods = nullptr;
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealAt);
  w->real->pMethods = nullptr;
  w->log = nullptr;
  w->db_name = nullptr;
  w->index_mapped = false;
  sqlite3_vfs* r = real_vfs(vfs);
  const int rc = r->xOpen(r, name, w->real, flags, out_flags);
  // SQLite closes a file whose methods are set, even one whose open failed.
  if (w->real->pMethods) w->base.pMethods = &kMethods;
  if (rc != SQLITE_OK || !name) return rc;
  try {
    if (flags & SQLITE_OPEN_WAL) w->log = new std::shared_ptr<LogWatch>(watch_opened(name));
  } catch (const std::exception&) {
    (void)f_close(file);
    w->base.pMethods = nullptr;
    return SQLITE_NOMEM;
  }
  if (flags & SQLITE_OPEN_MAIN_DB) w->db_name = name;
  return SQLITE_OK;
}
int v_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  // Only SQLite removes its log, once every frame is in the main file.
  if (name) retire_logs(name);
  return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int v_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int v_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, n, out);
}
void* v_dl_open(sqlite3_vfs* vfs, const char* name) { return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name); }
void v_dl_error(sqlite3_vfs* vfs, int n, char* out) { real_vfs(vfs)->xDlError(real_vfs(vfs), n, out); }
void (*v_dl_sym(sqlite3_vfs* vfs, void* lib, const char* sym))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), lib, sym);
}
void v_dl_close(sqlite3_vfs* vfs, void* lib) { real_vfs(vfs)->xDlClose(real_vfs(vfs), lib); }
int v_randomness(sqlite3_vfs* vfs, int n, char* out) { return real_vfs(vfs)->xRandomness(real_vfs(vfs), n, out); }
int v_sleep(sqlite3_vfs* vfs, int us) { return real_vfs(vfs)->xSleep(real_vfs(vfs), us); }
int v_current_time(sqlite3_vfs* vfs, double* out) { return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out); }
int v_last_error(sqlite3_vfs* vfs, int n, char* out) { return real_vfs(vfs)->xGetLastError(real_vfs(vfs), n, out); }
int v_current_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}
int v_set_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr p) {
  return real_vfs(vfs)->xSetSystemCall(real_vfs(vfs), name, p);
}
sqlite3_syscall_ptr v_get_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xGetSystemCall(real_vfs(vfs), name);
}
const char* v_next_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xNextSystemCall(real_vfs(vfs), name);
}

}  // namespace

const char* watched_vfs() {
  static const char* const name = [] {
    sqlite3_initialize();
    sqlite3_vfs* r = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs v{};
    v.iVersion = std::min(r->iVersion, 3);  // SQLite calls only what the version has
    v.szOsFile = static_cast<int>(kRealAt) + r->szOsFile;
    v.mxPathname = r->mxPathname;
    v.zName = "varnel-watched";
    v.pAppData = r;
    v.xOpen = v_open;
    v.xDelete = v_delete;
    v.xAccess = v_access;
    v.xFullPathname = v_full_pathname;
    v.xDlOpen = v_dl_open;
    v.xDlError = v_dl_error;
    v.xDlSym = v_dl_sym;
    v.xDlClose = v_dl_close;
    v.xRandomness = v_randomness;
    v.xSleep = v_sleep;
    v.xCurrentTime = v_current_time;
    v.xGetLastError = v_last_error;
    v.xCurrentTimeInt64 = v_current_time64;
    v.xSetSystemCall = v_set_call;
    v.xGetSystemCall = v_get_call;
    v.xNextSystemCall = v_next_call;
    if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) return static_cast<const char*>(nullptr);
    return static_cast<const char*>(v.zName);
  }();
  return name;
}

LogWatch::LogWatch(std::string path, int fd, dev_t dev, ino_t ino, off_t size)
    : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino), good_end_(size) {
  db_path_ = path_.ends_with("-wal") ? path_.substr(0, path_.size() - 4) : path_;
}

LogWatch::~LogWatch() { ::close(fd_); }

std::optional<off_t> LogWatch::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return st.st_size;
}

void LogWatch::synced(off_t size) {
  std::lock_guard lk(mu_);
  good_end_ = size;
}

void LogWatch::fail() { failed_ = true; }

bool LogWatch::shrank() const {
  // The index and the size read between two equal reads of the index: a writer that
  // moved the log meanwhile (frames added, or emptied by a checkpoint, which resets the
  // index before it cuts the file) is read again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    IndexHeader before{}, after{};
    const auto read = read_index(db_path_, before);
    if (read == IndexRead::None) return false;  // no index mapped here to tell by
    if (read == IndexRead::Unsettled) {
      std::this_thread::yield();
      continue;
    }
    const auto now = size();
    if (!now) return false;
    if (read_index(db_path_, after) != IndexRead::Read || after != before) continue;
    return *now < frames_end(before);
  }
  return false;
}

std::optional<std::string> LogWatch::lost(Loss how) {
  failed_ = true;
  switch (how) {
    case Loss::Removed:
      log::error("[VR-Store] the database log {} was removed by another program", path_);
      put_back();
      break;
    case Loss::Replaced:
      log::error(
          "[VR-Store] the database log {} was replaced by another program: its name no longer names the "
          "file SQLite writes",
          path_);
      break;
    case Loss::Shrank:
      log::error("[VR-Store] the database log {} lost frames it held: another program truncated it", path_);
      break;
  }
  return sync_failed_text();
}

std::optional<std::string> LogWatch::judge() {
  std::lock_guard lk(mu_);
  if (retired_) return std::nullopt;
  if (failed_) return sync_failed_text();
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) {
    if (errno == ENOENT) return lost(Loss::Removed);
  } else if (named.st_dev != dev_ || named.st_ino != ino_) {
    return lost(Loss::Replaced);
  }
  if (shrank()) return lost(Loss::Shrank);
  return std::nullopt;
}

bool LogWatch::holds_before(std::int64_t offset) {
  if (offset <= 0 || retired_) return true;
  const auto now = size();
  if (!now || *now >= offset) return true;
  lost_frames();
  return false;
}

void LogWatch::lost_frames() {
  std::lock_guard lk(mu_);
  if (!failed_) (void)lost(Loss::Shrank);
}

std::optional<std::string> LogWatch::sync() {
  if (auto bad = judge()) return bad;
  if (retired_) return std::nullopt;
  const auto before = size();
  if (::fdatasync(fd_) != 0) {
    const int err = errno;
    fail();
    log::error("[VR-Store] syncing the database log failed: {}", std::strerror(err));
    return sync_failed_text();
  }
  if (auto bad = judge()) return bad;
  if (before) synced(*before);
  return std::nullopt;
}

// What was synced last, put back under the log's name from the file SQLite still holds
// open, so the next start finds every commit that was announced. Written beside it and
// linked to the name only while nothing else has taken it.
void LogWatch::put_back() const {
  const std::string kept = path_ + ".put-back";
  auto failed = [&](const char* step) {
    log::error("[VR-Store] putting back the database log {} failed: {}: {}", path_, step, std::strerror(errno));
  };
  struct stat was {};
  const mode_t mode = ::fstat(fd_, &was) == 0 ? (was.st_mode & 0777) : 0600;
  const int out = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) return failed("open");
  bool whole = true;
  std::vector<char> buf(1 << 16);
  for (off_t at = 0; whole && at < good_end_;) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), good_end_ - at));
    const ssize_t got = ::pread(fd_, buf.data(), want, at);
    if (got <= 0) {
      whole = false;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buf.data() + done, static_cast<std::size_t>(got - done));
      if (put <= 0) {
        whole = false;
        break;
      }
      done += put;
    }
    at += got;
  }
  if (!whole || ::fdatasync(out) != 0) {
    failed("copy");
    ::close(out);
    ::unlink(kept.c_str());
    return;
  }
  ::close(out);
  const bool linked = ::link(kept.c_str(), path_.c_str()) == 0;
  if (!linked) failed("link");
  ::unlink(kept.c_str());
  const auto slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path_.substr(0, slash + 1);
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  if (linked)
    log::error("[VR-Store] put back the database log {} as it was at its last sync ({} bytes)", path_, good_end_);
}

std::shared_ptr<LogWatch> watched_log(const std::string& path) {
  struct stat st {};
  const bool named = ::stat(path.c_str(), &st) == 0;
  auto& ws = watches();
  std::lock_guard lk(ws.mu);
  std::shared_ptr<LogWatch> latest;
  for (const auto& w : ws.list) {
    auto s = w.lock();
    if (!s || s->path() != path) continue;
    if (named && s->dev() == st.st_dev && s->ino() == st.st_ino) return s;
    latest = std::move(s);
  }
  return latest;
}

}  // namespace varnel::store
