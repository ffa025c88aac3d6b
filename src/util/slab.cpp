#include "util/slab.h"

#include <sys/mman.h>

#include <new>

namespace vt::slab {

void* map(std::size_t bytes) {
  // The records fill a block from its start; its pages are made present in one
  // call rather than one fault each.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap(void* block, std::size_t bytes) noexcept {
  if (block) ::munmap(block, bytes);
}

}  // namespace vt::slab
