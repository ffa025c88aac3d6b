#include "util/error.h"

#include <limits>

namespace vt {

void check_alloc(std::size_t count, std::size_t elem_size, const char* what) {
  // Refuse anything beyond 1/4 of the address space or 64 GiB: such a request
  // cannot be met on any machine we run on and would otherwise abort.
  constexpr std::size_t kMax = std::size_t(64) << 30;
  if (elem_size != 0 && count > kMax / elem_size) {
    throw MemoryError(std::string("cannot allocate ") + what);
  }
}

}  // namespace vt
