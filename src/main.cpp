#include <malloc.h>

#include "app/run_app.hpp"

int main(int argc, char** argv) {
  // Blocks of a MiB and more (a long model reply, its parse tree, a request body) get
  // pages of their own, returned when freed: otherwise the allocator raises this
  // threshold after the first such block and later ones stay in its heaps for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Setting that threshold pins the trim threshold at 128 KiB, so a round's freed request
  // and reply were handed back to the kernel and faulted in again the next round, a cost
  // that grew with the conversation. Up to 8 MiB of free top of a heap is kept for reuse.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  return varnel::app::run_app(argc, argv);
}
