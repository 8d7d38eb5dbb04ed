// Faults of the disk under a test's files, while an object lives: SQLite's writes
// answered as a full disk answers them (ENOSPC), and fdatasync and fsync of the files
// whose name ends a given way failing as a disk that lost the pages does (EIO), from the
// n-th such sync on. The second replaces both calls for the whole test program, so the
// store's own syncs and SQLite's meet it; preloaded into another program, it takes its
// suffix and n from VARNEL_TEST_FAILING_SYNCS ("<suffix>:<n>"), and counts the syncs
// only once the file VARNEL_TEST_SYNCS_COUNTED_ONCE names exists, when that is set.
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
  // `from`: the first sync of those files that fails (1: every one).
  explicit FailingSyncs(std::string suffix = "-wal", int from = 1);
  ~FailingSyncs();
  FailingSyncs(const FailingSyncs&) = delete;
  FailingSyncs& operator=(const FailingSyncs&) = delete;
  // The syncs refused so far, and the syncs of those files so far, refused or not.
  int refused() const;
  int seen() const;
};

}  // namespace varnel::testing
