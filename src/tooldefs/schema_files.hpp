// The definition files of the built-in tools (src/tools/schemas, src/tools/control and
// the web, lsp and browser folders' schemas), compiled into the binary by the build: static texts, read from any thread.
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
