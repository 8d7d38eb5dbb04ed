// The media tools' definition files (src/media/schemas) and the generation tools'
// (src/media/generation), compiled into the binary.
#pragma once
#include <span>

#include "tooldefs/schema_files.hpp"

namespace varnel::media::generated {
using tooldefs::EmbeddedText;
std::span<const EmbeddedText> definition_files();  // in file-name order
std::span<const EmbeddedText> generation_files();  // in file-name order
}  // namespace varnel::media::generated
