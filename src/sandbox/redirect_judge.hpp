// Whether the files a shell command's redirections write may land outside the call's
// workspace, in the home folder or in a system folder, with the command read as bash
// reads it. Internal to the folder.
#pragma once
#include <string_view>

namespace varnel::sandbox {

// True when a redirection of `command` writes a file that is not harmless (the null
// device, a file of /tmp outside the home folder) and, with a workspace, may lie outside
// it; without one, when the file may lie in the home folder or a system folder. For a
// shell's command (`shell_text`) a quote left open asks too.
bool redirect_asks(std::string_view command, std::string_view workspace, bool shell_text);

}  // namespace varnel::sandbox
