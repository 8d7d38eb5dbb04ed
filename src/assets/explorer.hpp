// The file explorer's operations on any path the caller names: listing a folder, reading
// a file whole as base64 or a data URL, and creating, renaming, deleting and copying
// entries. Stateless; the file system arbitrates between overlapping calls.
#pragma once
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::assets {

struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
};
VARNEL_RECORD(FileEntry, field("name", &T::name), field("path", &T::path), field("is_dir", &T::is_dir))

// Folders first, then by name in byte order; the empty path lists the home folder. An
// unreadable folder gives no entries.
std::vector<FileEntry> read_dir(const std::string& path);
std::string data_url_mime_for_path(const std::string& path);
Result<std::string> read_file_base64(const std::string& path);
Result<std::string> read_file_raw_base64(const std::string& path);
// Never replaces an entry that stands at the path: "File exists (os error 17)".
Status create_file(const std::string& path);
Status create_directory(const std::string& path);
// Never replaces an entry at the new path: "File exists (os error 17)".
Status rename_entry(const std::string& old_path, const std::string& new_path);
// A folder with its contents, links inside removed as links; a link itself is removed
// as a link, whatever it points to.
Status delete_entry(const std::string& path);
Status copy_file(const std::string& src, const std::string& dest);

}  // namespace varnel::assets
