#include <malloc.h>

#include "app/run_app.hpp"

int main(int argc, char** argv) {
  // Blocks of a MiB and more (a long model reply, its parse tree, a request body) get
  // pages of their own, returned when freed: otherwise the allocator raises this
  // threshold after the first such block and later ones stay in its heaps for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return varnel::app::run_app(argc, argv);
}
