// Per-user folders: the profile folder ($HOME, then the password database, then "."),
// the per-user data folder `.varnel` inside it, and the roaming app-data folder.
#pragma once
#include <filesystem>

namespace varnel::platform {

std::filesystem::path home_dir();
std::filesystem::path data_dir();     // home_dir() / ".varnel"
std::filesystem::path roaming_dir();  // $XDG_CONFIG_HOME, else home_dir() / ".config"
// Creates the data folder (and parents) and leaves it (new or not) open to its owner
// alone; failures are left to later opens.
void ensure_private_dir(const std::filesystem::path& dir);

}  // namespace varnel::platform
