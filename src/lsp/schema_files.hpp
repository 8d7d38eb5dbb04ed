// The language-server tools' definition files (src/lsp/schemas), compiled into the binary.
#pragma once
#include <span>

#include "tooldefs/schema_files.hpp"

namespace varnel::lsp::generated {
using tooldefs::EmbeddedText;
std::span<const EmbeddedText> definition_files();  // in file-name order
}  // namespace varnel::lsp::generated
