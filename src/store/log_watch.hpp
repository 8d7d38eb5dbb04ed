// The write-ahead logs SQLite writes, watched from the file system's side. Every
// Connection opens through a VFS of ours over SQLite's own: it knows each log by the file
// SQLite opened (device and inode, and a descriptor of its own on it), and before each
// sync of a log it judges whether the log is still what SQLite wrote: its name must
// still name that file, and the file must still hold every frame the log's index counts.
// Another program that replaced, removed or truncated the log fails that sync, so the
// commit is refused as a failed sync is, and no checkpoint moves such a log into the
// main file. The log's index (the "-shm" file) is read where SQLite mapped it, never
// through a descriptor of our own: closing one would drop SQLite's locks on it.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace varnel::store {

// The name of the VFS every Connection opens through; registered on first use.
const char* watched_vfs();

// One log SQLite has open in this process, by the file it opened: every handle SQLite
// holds of that file shares it, and so does the store's syncer.
class LogWatch {
 public:
  LogWatch(std::string path, int fd, dev_t dev, ino_t ino, off_t size);
  ~LogWatch();
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  const std::string& path() const { return path_; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // Syncs the log through the descriptor opened with SQLite's own, before any write of
  // it; nullopt once the log is on disk as SQLite wrote it, else the failed sync's text.
  std::optional<std::string> sync();
  // Before SQLite syncs the log: the failed sync's text when it is no longer whole.
  std::optional<std::string> judge();
  // SQLite writes at `offset`, past a log header it counts on: false when the file is
  // shorter than that, so the frames before it are gone.
  bool holds_before(std::int64_t offset);
  // A frame SQLite's index counts was not in the file.
  void lost_frames();
  // A sync of the log held (SQLite's own, or ours) at `size` bytes.
  void synced(off_t size);
  // A sync of it failed on any road: every later one fails too, so no checkpoint (ours,
  // another connection's, the last close's) moves what it holds into the main file.
  void fail();
  bool failed() const { return failed_.load(); }
  // SQLite removed the log itself (its last connection closed after a checkpoint).
  void retire() { retired_ = true; }
  // The log's size now, through the descriptor kept on it.
  std::optional<off_t> size() const;

 private:
  enum class Loss { Removed, Replaced, Shrank };
  std::optional<std::string> lost(Loss how);  // under mu_
  bool shrank() const;
  void put_back() const;  // under mu_
  std::mutex mu_;
  std::string path_;
  std::string db_path_;  // the database whose log it is: its index is found by it
  int fd_;
  dev_t dev_;
  ino_t ino_;
  off_t good_end_;  // under mu_: the log's size at its last sync that held
  std::atomic<bool> failed_{false};
  std::atomic<bool> retired_{false};
};

// The log SQLite has open at `path` in this process: the one the name still names, else
// the latest opened under it; null when SQLite has none open there.
std::shared_ptr<LogWatch> watched_log(const std::string& path);

}  // namespace varnel::store
