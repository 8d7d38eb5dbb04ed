// The front-end files found at build time, brotli-compressed into constant data by the
// build's embedding step (generated source); empty when the build had no front end.
#pragma once
#include <span>

#include "appctx/asset_table.hpp"

namespace varnel::appctx::generated {

std::span<const EmbeddedFile> embedded_files();

}  // namespace varnel::appctx::generated
