// The one export of a module built to be loaded on first use (see loaded_module.hpp): its
// table of functions. Header-only, so that a module links none of our libraries.
#pragma once
#include <cstddef>

// A table's first member is its size, which the loader compares with its own: a module
// left from another build is refused rather than called through the wrong layout.
#define VARNEL_MODULE_API(table) \
  extern "C" __attribute__((visibility("default"))) const void* varnel_module_api() { return &(table); }
