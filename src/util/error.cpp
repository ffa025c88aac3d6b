#include "util/error.h"

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace vt {

const char* python_exception_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Value: return "ValueError";
    case ErrorKind::Runtime: return "RuntimeError";
    case ErrorKind::Key: return "KeyError";
    case ErrorKind::Type: return "TypeError";
    case ErrorKind::Overflow: return "OverflowError";
    case ErrorKind::Memory: return "MemoryError";
    case ErrorKind::Index: return "IndexError";
    case ErrorKind::Attribute: return "AttributeError";
    case ErrorKind::NotImplemented: return "NotImplementedError";
  }
  return "RuntimeError";
}

std::string python_exception_text(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return std::string(python_exception_name(err->kind)) + ": " + e.what();
  if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const std::length_error*>(&e)) return "MemoryError";
  return std::string("PanicException: ") + e.what();
}

void check_alloc(std::size_t count, std::size_t elem_size, const char* what) {
  // Refuse anything beyond 1/4 of the address space or 64 GiB: such a request
  // cannot be met on any machine we run on and would otherwise abort.
  constexpr std::size_t kMax = std::size_t(64) << 30;
  if (elem_size != 0 && count > kMax / elem_size) {
    throw MemoryError(std::string("cannot allocate ") + what);
  }
}

}  // namespace vt
