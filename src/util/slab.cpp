#include "util/slab.h"

#include <sys/mman.h>

#include <cstdint>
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

namespace {
constexpr std::size_t kPage = 4096;
std::size_t page_rounded(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }
}  // namespace

void* map_table(std::size_t bytes) {
  const std::size_t size = page_rounded(bytes);
  const std::size_t span = size + kTableBytes;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Keep the 2 MiB aligned part; give back what lies before and after it.
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kTableBytes - 1) & ~std::uintptr_t(kTableBytes - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  const std::uintptr_t end = aligned + size;
  if (start + span > end) ::munmap(reinterpret_cast<void*>(end), start + span - end);
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(block, size, MADV_HUGEPAGE);  // advice only: small pages serve as well
#endif
  return block;
}

void unmap_table(void* block, std::size_t bytes) noexcept {
  if (block) ::munmap(block, page_rounded(bytes));
}

}  // namespace vt::slab
