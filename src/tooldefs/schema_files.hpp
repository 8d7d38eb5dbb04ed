// Definition files compiled into the binary by the build, each folder's own in that
// folder, which declares its own accessor with this text type. Static texts, read from
// any thread.
#pragma once
#include <string_view>

namespace varnel::tooldefs {

struct EmbeddedText {
  std::string_view name;  // the file's name without extension: the tool's name
  std::string_view text;
};

}  // namespace varnel::tooldefs
