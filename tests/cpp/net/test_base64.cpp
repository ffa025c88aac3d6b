#include <gtest/gtest.h>

#include <string>

#include "net/http.h"

using vt::net::Base64;
using vt::net::base64_encode;

TEST(Base64, StandardAlphabetWithPaddingMatchesRfc4648Vectors) {
  // RFC 4648 section 10 (what Kalshi's signatures are sent as).
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, UrlSafeAlphabetWithoutPadding) {
  // The parts of a Coinbase token.
  EXPECT_EQ(base64_encode("", Base64::UrlUnpadded), "");
  EXPECT_EQ(base64_encode("f", Base64::UrlUnpadded), "Zg");
  EXPECT_EQ(base64_encode("fo", Base64::UrlUnpadded), "Zm8");
  EXPECT_EQ(base64_encode("foo", Base64::UrlUnpadded), "Zm9v");
  EXPECT_EQ(base64_encode("\xfb\xff\xbf", Base64::UrlUnpadded), "-_-_");  // "+/+/" in the standard alphabet
}

TEST(Base64, UrlSafeAlphabetKeepsItsPadding) {
  // Polymarket's request signatures.
  EXPECT_EQ(base64_encode("f", Base64::Url), "Zg==");
  EXPECT_EQ(base64_encode("\xfb\xff", Base64::Url), "-_8=");
  EXPECT_EQ(base64_encode("\xfb\xff\xbf", Base64::Url), "-_-_");
}
