// The example flows a fresh SOP home is seeded with (src/flow/examples), compiled into
// the binary by the build: static texts, read from any thread.
#pragma once
#include <span>

#include "tooldefs/schema_files.hpp"

namespace varnel::flow::generated {
using tooldefs::EmbeddedText;
std::span<const EmbeddedText> example_files();  // in file-name order
}  // namespace varnel::flow::generated
