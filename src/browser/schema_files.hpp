// The browser's tools' definition files (src/browser/schemas), compiled into the binary.
#pragma once
#include <span>

#include "tooldefs/schema_files.hpp"

namespace varnel::browser::generated {
using tooldefs::EmbeddedText;
std::span<const EmbeddedText> definition_files();  // in file-name order
}  // namespace varnel::browser::generated
