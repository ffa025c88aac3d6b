#pragma once
// The core's error types. Core code throws these; the binding layer maps each
// kind to the matching built-in Python exception. No Python here.
#include <stdexcept>
#include <string>

namespace vt {

enum class ErrorKind { Value, Runtime, Key, Type, Overflow, Memory, Index, Attribute, NotImplemented };

struct Error : std::runtime_error {
  ErrorKind kind;
  Error(ErrorKind k, const std::string& msg) : std::runtime_error(msg), kind(k) {}
};

struct ValueError : Error { explicit ValueError(const std::string& m) : Error(ErrorKind::Value, m) {} };
struct RuntimeError : Error { explicit RuntimeError(const std::string& m) : Error(ErrorKind::Runtime, m) {} };
struct KeyError : Error { explicit KeyError(const std::string& m) : Error(ErrorKind::Key, m) {} };
struct TypeError : Error { explicit TypeError(const std::string& m) : Error(ErrorKind::Type, m) {} };
struct OverflowError : Error { explicit OverflowError(const std::string& m) : Error(ErrorKind::Overflow, m) {} };
struct MemoryError : Error { explicit MemoryError(const std::string& m) : Error(ErrorKind::Memory, m) {} };
struct IndexError : Error { explicit IndexError(const std::string& m) : Error(ErrorKind::Index, m) {} };

// A broken invariant: surfaces in Python as the module's panic exception.
struct Panic : std::runtime_error {
  explicit Panic(const std::string& m) : std::runtime_error(m) {}
};

// The built-in Python exception an error kind becomes ("ValueError", "KeyError", ...).
const char* python_exception_name(ErrorKind kind);
// An exception as Python will show it, "TypeName: message", for log fields that
// report an error the caller is about to receive.
std::string python_exception_text(const std::exception& e);

// Checks that a caller-sized allocation of `count` elements of `elem_size` bytes
// can be met; throws MemoryError (never aborts) when it cannot.
void check_alloc(std::size_t count, std::size_t elem_size, const char* what);

}  // namespace vt
