/*
 * Applies one character allow-list in two forms, a yes-or-no test and a check that throws, so both
 * accept exactly the same ids.
 */
#include "exchanges/live/path_id.h"

#include <string>

#include "trading/engine_error.h"

namespace vt::live {

namespace {
// Explicit ranges keep the result independent of the locale and shut out '/', '.', '%' and bytes
// above 127.
bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

bool is_path_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!allowed(c)) return false;
  return true;
}

void check_path_id(std::string_view venue, std::string_view field, std::string_view id) {
  if (id.empty()) throw EngineError::exchange(std::string(venue) + ": " + std::string(field) + " is empty");
  for (char c : id)
    if (!allowed(c))
      throw EngineError::exchange(std::string(venue) + ": invalid characters in " + std::string(field));
}

}  // namespace vt::live
