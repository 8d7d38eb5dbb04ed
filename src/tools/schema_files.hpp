// The tools folder's own definition files (src/tools/schemas, src/tools/control),
// compiled into the binary. Static texts, read from any thread.
#pragma once
#include <span>

#include "tooldefs/schema_files.hpp"

namespace varnel::tools::generated {
using tooldefs::EmbeddedText;
std::span<const EmbeddedText> control_files();     // src/tools/control, in file-name order
std::span<const EmbeddedText> definition_files();  // src/tools/schemas, in file-name order
}  // namespace varnel::tools::generated
