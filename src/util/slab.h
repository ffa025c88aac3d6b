#pragma once
// Large blocks for long-lived records, mapped from the operating system directly.
// Tables that keep every order or fill for the engine's life take their memory
// here in big pieces, apart from the general heap: a large request to the heap
// would first make it consolidate every small free chunk it holds, work that
// grows with the number of records the process keeps.
#include <cstddef>

namespace vt::slab {

// A zero-filled block of at least `bytes` bytes, page aligned. Throws
// std::bad_alloc when the system refuses.
void* map(std::size_t bytes);
// Returns a block from `map` with the size it was asked for.
void unmap(void* block, std::size_t bytes) noexcept;

}  // namespace vt::slab
