// The parameter schema files of the built-in tools (schemas/ and control/ beside the
// handlers), compiled into the binary by the build: static texts, read from any thread.
#pragma once
#include <span>
#include <string_view>

#include "core/json.hpp"

namespace varnel::tools {

struct EmbeddedText {
  std::string_view name;  // the file's name without extension: the tool's name
  std::string_view text;
};

namespace generated {
std::span<const EmbeddedText> schema_files();  // in the build's file order
}

// The parsed schema of a built-in tool; throws std::logic_error when it has no file.
json schema_file(std::string_view tool);

}  // namespace varnel::tools
