// Secret text wiping.
#include <gtest/gtest.h>

#include "net/secret.h"

using namespace vt::net;

// Checks that wiping a string zeroes its bytes as well as emptying it, and that a moved-from or
// cleared Secret is empty.
TEST(Secret, WipeZeroesTheWholeBuffer) {
  for (size_t len : {5, 40, 1000}) {
    std::string s(len, 'k');
    s.reserve(len + 100);
    const char* p = s.data();
    size_t cap = s.capacity();
    wipe(s);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.data(), p);  // the buffer is still ours to read
    // Runs to the capacity, not the old length: for 5 characters that is at least 105 bytes.
    for (size_t i = 0; i < cap; ++i) ASSERT_EQ(p[i], '\0') << len << " at " << i;
  }
}

TEST(Secret, MovesLeaveNothingBehind) {
  Secret a(std::string(64, 'x'));
  Secret b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.reveal(), std::string(64, 'x'));
  Secret c;
  c = b;
  EXPECT_EQ(c.size(), 64u);
  c.clear();
  EXPECT_TRUE(c.empty());
}
