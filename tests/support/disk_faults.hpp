// Faults of the disk under a test's files, while an object lives: SQLite's writes
// answered as a full disk answers them (ENOSPC), and fdatasync of the files whose name
// ends a given way failing as a disk that lost the pages does (EIO). The second replaces
// fdatasync for the whole test program, so the store's own syncs and SQLite's meet it.
#pragma once
#include <string>

namespace varnel::testing {

class FullDisk {
 public:
  FullDisk();
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
};

class FailingSyncs {
 public:
  explicit FailingSyncs(std::string suffix = "-wal");
  ~FailingSyncs();
  FailingSyncs(const FailingSyncs&) = delete;
  FailingSyncs& operator=(const FailingSyncs&) = delete;
  // The syncs refused so far.
  int refused() const;
};

}  // namespace varnel::testing
