// The check of the external programs some tools hand their work to (FFmpeg, qpdf,
// LibreOffice, Whisper): found or not, where, and the Linux install command. Each call
// looks afresh on PATH (platform/program_path.hpp).
#pragma once
#include "core/json.hpp"

namespace varnel::tools {

// {"deps": [{id, label, used_for, installed, path, install_command}, ...]}
json check_external_deps();

}  // namespace varnel::tools
