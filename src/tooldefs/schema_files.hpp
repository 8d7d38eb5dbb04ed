// Definition files compiled into the binary by the build: the built-in tools' here
// (src/tools/schemas, src/tools/control and the web, lsp and browser folders' schemas),
// a folder's own in that folder. Static texts, read from any thread.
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
