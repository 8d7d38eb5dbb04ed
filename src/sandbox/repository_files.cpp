/*
 * Finds a file that would leave git waiting or reading without end, by checking four fixed names
 * and then the branch file that HEAD names. git_may_run_in turns a hit into a refusal and passes
 * otherwise.
 */
#include "sandbox/repository_files.hpp"

#include <sys/stat.h>

#include <string>

#include "core/utf8.hpp"
#include "platform/regular_file.hpp"
#include "sandbox/git_tag.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a FIFO counts. A missing file or a failed stat gives false.
bool no_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 &&
         (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

std::optional<fs::path> repository_file_git_waits_on(std::string_view workspace) {
  const fs::path git_dir = fs::path(std::string(workspace)) / ".git";
  struct stat st {};
  // lstat does not follow a link, so a .git that is a link or a plain file ends the check with
  // nothing found.
  if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  for (const char* name : {"HEAD", "config", "index", "packed-refs"})
    if (no_file(git_dir / name)) return git_dir / name;
  // HEAD as git writes it: "ref: <name>", a few bytes.
  auto head = platform::read_regular_file(git_dir / "HEAD", 4096);
  if (!head || !*head) return std::nullopt;
  const std::string_view h = utf8::trim(**head);
  if (!h.starts_with("ref: ")) return std::nullopt;
  const std::string ref(utf8::trim(h.substr(5)));
  // The name is joined to the path only once it passes as a ref name: "ref: refs/heads/main" leads
  // to .git/refs/heads/main.
  if (git_accepts_ref_name(ref) && no_file(git_dir / ref)) return git_dir / ref;
  return std::nullopt;
}

Status git_may_run_in(std::string_view workspace) {
  if (auto at = repository_file_git_waits_on(workspace))
    return fail("git not run: " + at->string() + " is not a regular file");
  return {};
}

}  // namespace varnel::sandbox
