// The web tools' definition files (src/web/schemas), compiled into the binary.
#pragma once
#include <span>

#include "tooldefs/schema_files.hpp"

namespace varnel::web::generated {
using tooldefs::EmbeddedText;
std::span<const EmbeddedText> definition_files();  // in file-name order
}  // namespace varnel::web::generated
