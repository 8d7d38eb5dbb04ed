// The folder a mission works in, as its task stores it: always a full path, so that it
// names the same folder whichever folder the app runs in. Plain functions; any thread.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varnel::mission {

// The folder a caller names (a command's argument, a flag) as a full path: a relative one
// is taken from the caller's folder (the process's working folder), then "." and ".." are
// resolved in the text alone. Empty stays empty: no folder named.
std::string full_workspace_path(std::string_view given);

// A stored workspace that is not a full path (an older build stored what it was given)
// is refused with a text naming it: it is never resolved against the folder the app
// happens to run in. Empty passes: no folder.
Status stored_workspace_usable(std::string_view workspace);

}  // namespace varnel::mission
