// The check of the external programs some tools hand their work to (FFmpeg, qpdf,
// LibreOffice, Whisper): found or not, where, and the Linux install command. Each call
// probes afresh with the program locator, one bounded process at a time.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"

namespace varnel::tools {

// The first path `which` prints for the name, or nothing.
std::optional<std::string> locate_program(const std::string& name);
// LibreOffice: bare names through the locator, then the usual install paths.
std::optional<std::string> find_soffice();
// {"deps": [{id, label, used_for, installed, path, install_command}, ...]}
json check_external_deps();

}  // namespace varnel::tools
