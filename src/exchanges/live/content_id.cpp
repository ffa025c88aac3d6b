#include "exchanges/live/content_id.h"

#include <fmt/format.h>

#include "util/siphash.h"

namespace vt::live {

std::string ContentIds::next(std::string_view content) {
  std::string id = fmt::format("{}{:016x}", prefix_, siphash13_zero(content));
  for (auto& [key, count] : seen_)
    if (key == id) return fmt::format("{}_{}", id, ++count);
  seen_.emplace_back(id, 0);
  return id;
}

}  // namespace vt::live
