// Definition files compiled into the binary by the build, each folder's own in that
// folder; here only the second copy of the web folder's files, which the built-in table
// still holds. Static texts, read from any thread.
#pragma once
#include <span>
#include <string_view>

namespace varnel::tooldefs {

struct EmbeddedText {
  std::string_view name;  // the file's name without extension: the tool's name
  std::string_view text;
};

namespace generated {
std::span<const EmbeddedText> definition_files();  // in file-name order
}

}  // namespace varnel::tooldefs
