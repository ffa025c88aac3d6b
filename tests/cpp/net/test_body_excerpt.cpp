#include <gtest/gtest.h>

#include <string>

#include "net/http.h"

using vt::net::body_excerpt;
using vt::net::kExcerptBytes;

TEST(BodyExcerpt, ShortTextStaysWhole) {
  EXPECT_EQ(body_excerpt(""), "");
  EXPECT_EQ(body_excerpt(R"({"error":"bad qty"})"), R"({"error":"bad qty"})");
  EXPECT_EQ(body_excerpt(std::string(kExcerptBytes, 'a')), std::string(kExcerptBytes, 'a'));
}

TEST(BodyExcerpt, LongTextIsCutOnACharacterBoundaryAndSaysItsLength) {
  EXPECT_EQ(body_excerpt(std::string(kExcerptBytes + 1, 'a')), std::string(500, 'a') + "...[501 bytes]");
  const std::string mb(1 << 20, 'x');
  EXPECT_EQ(body_excerpt(mb), std::string(500, 'x') + "...[1048576 bytes]");
  // 499 ASCII bytes then a 3-byte character over bytes 499..501: cut before it.
  const std::string wide = std::string(499, 'a') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(body_excerpt(wide), std::string(499, 'a') + "...[506 bytes]");
  // A character ending exactly at byte 500 stays.
  const std::string fits = std::string(497, 'a') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(body_excerpt(fits), std::string(497, 'a') + "\xe2\x82\xac" + "...[504 bytes]");
}

TEST(BodyExcerpt, ControlCharactersAreEscapedAndBadBytesReplaced) {
  // No line of a log and no error can be split or recoloured by what a peer sent.
  EXPECT_EQ(body_excerpt("<html>\r\n<b>502</b>\x1b[31m\n"), "<html>\\r\\n<b>502</b>\\x1b[31m\\n");
  EXPECT_EQ(body_excerpt("a\tb\x01" "c\xc2\x85"), "a\tb\\u{1}c\\u{85}");
  EXPECT_EQ(body_excerpt("ok \xff\xfe end"), "ok \xef\xbf\xbd\xef\xbf\xbd end");
  // An escape counts at its escaped length and is never split.
  EXPECT_EQ(body_excerpt(std::string(499, 'a') + "\n"), std::string(499, 'a') + "...[500 bytes]");
  // Invalid bytes all the way: each becomes a 3-byte U+FFFD, within the bound.
  const std::string bad(5000, '\xff');
  std::string expected;
  for (int i = 0; i < 166; ++i) expected += "\xef\xbf\xbd";
  EXPECT_EQ(body_excerpt(bad), expected + "...[5000 bytes]");
}
