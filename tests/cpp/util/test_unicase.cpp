// Full Unicode case mapping.
#include <gtest/gtest.h>

#include "util/unicase.h"

TEST(Unicase, FullMappings) {
  EXPECT_EQ(vt::unicode_lower("STATUS_FINAL"), "status_final");
  EXPECT_EQ(vt::unicode_upper("btc-usd"), "BTC-USD");
  EXPECT_EQ(vt::unicode_upper("straße"), "STRASSE");             // one letter becomes two
  EXPECT_EQ(vt::unicode_upper("ﬁx"), "FIX");                     // a ligature splits
  EXPECT_EQ(vt::unicode_lower("ΟΔΟΣ"), "οδος" /* final ς */);
  EXPECT_EQ(vt::unicode_lower("ΟΔΟΣ"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");
  EXPECT_EQ(vt::unicode_lower("İ"), "i\xcc\x87");                // i and a combining dot
  EXPECT_EQ(vt::unicode_lower("ÉTÉ"), "été");
  EXPECT_EQ(vt::unicode_lower("\xff" "A"), "\xef\xbf\xbd" "a");  // invalid UTF-8 becomes U+FFFD
}
