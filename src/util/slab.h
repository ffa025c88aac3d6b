#pragma once
// Large blocks for long-lived records, mapped from the operating system directly.
// Tables that keep every order or fill for the engine's life take their memory
// here in big pieces, apart from the general heap: a large request to the heap
// would first make it consolidate every small free chunk it holds, work that
// grows with the number of records the process keeps.
#include <cstddef>
#include <new>

namespace vt::slab {

// A zero-filled block of at least `bytes` bytes, page aligned. Throws
// std::bad_alloc when the system refuses.
void* map(std::size_t bytes);
// Returns a block from `map` with the size it was asked for.
void unmap(void* block, std::size_t bytes) noexcept;

// A zero-filled block for the slot array of a large hash table, aligned to 2 MiB
// and advised to be backed by huge pages where the system gives them on request:
// lookups land anywhere in such an array, and huge pages spare most of their
// address-translation misses. Throws std::bad_alloc when the system refuses.
void* map_table(std::size_t bytes);
// Returns a block from `map_table` with the size it was asked for.
void unmap_table(void* block, std::size_t bytes) noexcept;

// The allocator of hash-table slot arrays: small arrays from the heap, arrays of
// kTableBytes and more from `map_table`.
inline constexpr std::size_t kTableBytes = std::size_t(2) << 20;
template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kTableBytes) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(map_table(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kTableBytes) ::operator delete(p);
    else unmap_table(p, bytes);
  }
  friend bool operator==(const TableAllocator&, const TableAllocator&) { return true; }
};

}  // namespace vt::slab
