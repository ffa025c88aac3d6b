// The cursors of one walk of a paged listing: a cursor met again (the walk's own start
// included) ends the walk; fresh ones go on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exchanges/live/cursor_trail.h"

using vt::live::CursorTrail;

namespace {
// How many pages a walk asks for when the venue names `next` after each, from `start`:
// it stops at the first cursor it asked for already, or when `next` runs out.
int pages_walked(const std::optional<std::string>& start, const std::vector<std::string>& next) {
  CursorTrail trail(start);
  int pages = 1;
  for (const std::string& cursor : next) {
    if (!trail.follow(cursor)) break;
    ++pages;
  }
  return pages;
}
}  // namespace

TEST(CursorTrail, EndsAWalkAtTheFirstRepeatedCursor) {
  EXPECT_EQ(pages_walked(std::nullopt, {"A", "A", "A"}), 2);       // A -> A
  EXPECT_EQ(pages_walked(std::nullopt, {"A", "B", "A", "B"}), 3);  // A -> B -> A
  EXPECT_EQ(pages_walked(std::nullopt, {"A", "B", "C"}), 4);       // no loop: every page
  EXPECT_EQ(pages_walked(std::string("A"), {"A"}), 1);              // a walk resumed at A that names A
  EXPECT_EQ(pages_walked(std::string("A"), {"B", "A"}), 2);
  // Cursors are compared whole, byte for byte.
  EXPECT_EQ(pages_walked(std::nullopt, {"a", "A", "a ", std::string("a\0", 2)}), 5);
}
