/*
 * Looks up programs without starting a shell, and reads this program's own build id from memory.
 * One test, a regular file this process may execute, serves both names with a slash and the
 * candidates built from PATH; the office search uses that lookup for its bare names. The build id
 * is taken from the ELF notes of the first loaded object and kept for the life of the process.
 */
#include "platform/program_path.hpp"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <cstdlib>
#include <filesystem>

namespace varnel::platform {

namespace {

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The first object the loader lists is the program itself.
int find_build_id(dl_phdr_info* info, std::size_t, void* out) {
  auto& id = *static_cast<std::string*>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = at + ph.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const char* name = at + sizeof note;
      // Name and descriptor are each padded to a multiple of 4: a size of 4 stays 4, a size of 5
      // takes 8.
      const char* desc = name + ((note.n_namesz + 3) & ~3u);
      const char* next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > end) break;
      // The name size of 4 counts the closing NUL of "GNU", which the comparison covers too.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        id.assign(desc, note.n_descsz);
        return 1;
      }
      at = next;
    }
  }
  // A nonzero result stops the iteration, so a library's id is not taken when the program has
  // none.
  return 1;
}

}  // namespace

std::string_view own_build_id() {
  static const std::string id = [] {
    std::string found;
    ::dl_iterate_phdr(find_build_id, &found);
    return found;
  }();
  return id;
}

std::optional<std::string> locate_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return is_executable_file(p) ? std::optional(p) : std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // Reaching path.size() still counts, for the empty entry after a trailing colon: "/a:" tries
  // "/a", then at start 3 the current folder.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    // An empty entry is the current folder, as for the shell.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> find_soffice() {
  constexpr std::array<const char*, 5> kCandidates = {"soffice", "libreoffice", "/usr/bin/soffice",
                                                      "/usr/bin/libreoffice", "/snap/bin/libreoffice"};
  for (const char* c : kCandidates) {
    std::error_code ec;
    // A bare name is tested here against the current folder, before PATH is searched.
    if (std::filesystem::exists(c, ec)) return std::string(c);
    if (std::string_view(c).find('/') == std::string_view::npos && locate_program(c)) return std::string(c);
  }
  return std::nullopt;
}

}  // namespace varnel::platform
