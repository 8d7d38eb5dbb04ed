// What a read was answered from: the file's device and inode, and its size and
// modification time as they stood when it was read. Two reads with the same identity read
// the same file unchanged; a plain value.
#pragma once
#include <cstdint>

namespace varnel {

struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace varnel
