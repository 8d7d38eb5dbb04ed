// Code of ours that needs a heavy library (the PDF libraries, with their fonts, crypto and
// image codecs behind them) is built as a module of its own and loaded on its first use:
// a process that never touches a PDF does not map and relocate those libraries, which
// cost more of its start than everything else it loads.
#pragma once
#include <string_view>

#include "core/result.hpp"

namespace varnel::platform {

// The function table of module `name`, from libvarnel_<name>.so beside the executable or
// else in the build's output folder; loaded once, kept for the process. Any thread.
Result<const void*> module_table(std::string_view name);

// A table begins with `std::size_t size`, set to its sizeof by the module.
template <class Table>
Result<const Table*> loaded_module(std::string_view name) {
  VR_TRY(raw, module_table(name));
  const auto* t = static_cast<const Table*>(raw);
  if (t->size != sizeof(Table)) return fail("libvarnel_" + std::string(name) + ".so is from another build");
  return t;
}

}  // namespace varnel::platform
