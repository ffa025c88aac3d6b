/*
 * A set of the cursors asked for, where a failed insertion reveals a repeat.
 */
#include "exchanges/live/cursor_trail.h"

namespace vt::live {

CursorTrail::CursorTrail(const std::optional<std::string>& start) {
  // The start counts as asked, so a loop back to it also ends the walk.
  if (start) asked_.insert(*start);
}

bool CursorTrail::follow(std::string_view next) { return asked_.emplace(next).second; }

}  // namespace vt::live
