#pragma once
// A lightweight tag of HEAD written the way git writes a ref (a `.lock` file renamed into
// place), so tagging a finished task costs no process. Only a repository whose refs are
// plain files under its own `.git` folder is written this way; anything else is git's.
#include <filesystem>
#include <string_view>

namespace varnel::sandbox {

enum class TagWrite {
  Written,   // refs/tags/<tag> now names HEAD's commit
  Exists,    // the tag is there already and stays as it was (git tag refuses it too)
  AskGit,    // a worktree, a GIT_DIR, another ref store, an unborn or unreadable HEAD
  Declined,  // refs/ or refs/tags/ is a link: a tag there would land wherever it points
};

// A tag git refuses to name (see git_accepts_ref_name) is left to git, which refuses it.
TagWrite tag_head_in_place(const std::filesystem::path& workspace, std::string_view tag);

// Whether git takes `ref` (a full name such as "refs/tags/x") as a ref's name: the rules
// of `git check-ref-format` with no options.
bool git_accepts_ref_name(std::string_view ref);

}  // namespace varnel::sandbox
