// The web folder's definition files, embedded by this test target (which does not link
// that folder) to hand a registry the tools it cannot run.
#pragma once
#include <span>

#include "tooldefs/schema_files.hpp"

namespace varnel::tools::test::web_schemas {
using tooldefs::EmbeddedText;
std::span<const EmbeddedText> definition_files();  // in file-name order
}  // namespace varnel::tools::test::web_schemas
