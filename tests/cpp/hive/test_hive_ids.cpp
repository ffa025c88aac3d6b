/*
 * Pins down the format and derivation of hive ids: a prefix followed by leading hex digits of a
 * SipHash-1-3 over the time and the thread number. make_id reads the moment itself, while
 * make_id_at takes both inputs, which lets the tests repeat or vary them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "hive/ids.h"
#include "util/siphash.h"

namespace {

bool all_lower_hex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(HiveIds, PrefixAndDigitCount) {
  std::string a = vt::hive::make_id("", 16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_TRUE(all_lower_hex(a));
  std::string b = vt::hive::make_id("hv-", 8);
  // The digit count leaves out the prefix: 3 characters plus 8 digits make 11.
  ASSERT_EQ(b.size(), 11u);
  EXPECT_EQ(b.substr(0, 3), "hv-");
  EXPECT_TRUE(all_lower_hex(b.substr(3)));
}

TEST(HiveIds, SameMomentSameThreadGivesSameId) {
  double t = 1.7e9 + 0.25;
  uint64_t th = vt::hive::thread_number();
  EXPECT_EQ(vt::hive::make_id_at("", 16, t, th), vt::hive::make_id_at("", 16, t, th));
  // Shorter ids are the leading digits of the full one.
  EXPECT_EQ(vt::hive::make_id_at("ep-", 8, t, th), "ep-" + vt::hive::make_id_at("", 16, t, th).substr(0, 8));
  // With the time held fixed, the thread number alone must change the id.
  EXPECT_NE(vt::hive::make_id_at("", 16, t, th), vt::hive::make_id_at("", 16, t, th + 1));
}

TEST(HiveIds, HashesTimeThenThreadLittleEndian) {
  // Message built by hand: binary64 of t, then the thread number, both little-endian.
  double t = 1234567890.5;  // 0x41D26580B4A00000
  unsigned char msg[16] = {0x00, 0x00, 0xA0, 0xB4, 0x80, 0x65, 0xD2, 0x41, 7, 0, 0, 0, 0, 0, 0, 0};
  char hex[17];
  // Zero padding keeps leading zeros, so the text has 16 digits; the 17th byte holds the
  // terminator.
  std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)vt::siphash13_zero(msg, 16));
  EXPECT_EQ(vt::hive::make_id_at("", 16, t, 7), std::string(hex));
}

TEST(HiveIds, ThreadNumbersDifferAndAreNonzero) {
  uint64_t mine = vt::hive::thread_number();
  uint64_t other = 0;
  // join() finishes the write to other before it is read below.
  std::thread([&] { other = vt::hive::thread_number(); }).join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(other, 0u);
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine, vt::hive::thread_number());
}

}  // namespace
