/*
 * Pins how a secret's text becomes the HMAC key and how that key signs the L2 request headers. One
 * 22-byte key in three base64 spellings runs through the tests: the decoder must return the same
 * bytes for each, and the header builder the same signature. A text the decoder refuses gives an
 * empty optional, which the header builder turns into an exchange error. Expected signatures are
 * fixed texts computed outside this code, so a change to the signed message shows up as a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "exchanges/live/eip712.h"
#include "exchanges/polymarket/auth.h"
#include "trading/engine_error.h"

using vt::EngineError;

namespace {

// 22 key bytes whose standard base64 holds "+" and "/" (and so "-" and "_" URL-safe).
const std::string kKey = std::string("\xfa\xfb\xfc\xfd\xfe\xff", 6) + "vantrel-secret\xfb\xff";
// 22 bytes are seven groups of three and one byte over, so the text is 32 characters ending in
// "==".
const char* kStd = "+vv8/f7/dmFudHJlbC1zZWNyZXT7/w==";
const char* kUrl = "-vv8_f7_dmFudHJlbC1zZWNyZXT7_w==";
const char* kUrlNoPad = "-vv8_f7_dmFudHJlbC1zZWNyZXT7_w";

}  // namespace

TEST(PolymarketSecret, ThreeAlphabetsGiveOneKey) {
  for (const char* s : {kStd, kUrl, kUrlNoPad}) {
    SCOPED_TRACE(s);
    auto k = vt::polymarket_decode_secret(s);
    // Ends the test on a refused text, so the dereference below never meets an empty optional.
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, kKey);
  }
  EXPECT_EQ(vt::polymarket_decode_secret("QUJD"), std::optional<std::string>("ABC"));
  // Two characters carry 12 bits: 8 make the "A" (0x41) and the 4 left over must be zero, which is
  // why "QR" is refused below.
  EXPECT_EQ(vt::polymarket_decode_secret("QQ"), std::optional<std::string>("A"));   // URL-safe, unpadded
  EXPECT_EQ(vt::polymarket_decode_secret(""), std::optional<std::string>(""));
}

TEST(PolymarketSecret, RefusedTexts) {
  const char* bad[] = {
      "+vv8/f7/dmFudHJlbC1zZWNyZXT7/w",  // standard alphabet without its padding
      "QR==",                            // leftover bits not zero
      "QR",                              // same, unpadded
      "Q===", "=QQ=", "QQ=", "Q",        // padding misplaced or impossible length
      "QQ== ", " QQ==", "QU\nJD",        // blanks are not skipped
      "+v_8",                            // both alphabets at once
      "QQ==QQ==",                        // padding inside
      "Q!JD",
  };
  for (const char* s : bad) EXPECT_FALSE(vt::polymarket_decode_secret(s)) << s;
}

TEST(PolymarketL2Headers, SignatureMatchesPythonHmac) {
  // Oracle: base64.urlsafe_b64encode(hmac.new(key, ts + method + path_before_query + body,
  // hashlib.sha256).digest()) in Python, cross-checked with py-clob-client's
  // build_hmac_signature; the query string is never signed.
  struct C {
    const char* ts;
    const char* method;
    const char* path;
    const char* body;
    const char* sig;
  };
  // The two /order bodies differ only in member order yet sign differently: the body is signed
  // byte for byte, so the text sent must be the very text signed.
  const C cases[] = {
      {"1700000000", "GET", "/balance-allowance?asset_type=COLLATERAL&signature_type=0", "",
       "hMSBx81ATYJOzHnNUMY6C5WjXhoSSghNoA3hO4SrMdQ="},
      {"1700000000", "DELETE", "/cancel-all", "", "S-_gNRDvFQMGxSguF2uF4N0BJuCoep9HyxFz_-iygZ0="},
      {"0", "POST", "/order", R"({"a":1,"b":"x"})", "bKi5dXWq7cl4ZM2s5YGHjKATH8p7u6EbnQ42ldYGtag="},
      {"0", "POST", "/order", R"({"b":"x","a":1})", "xhwIhBZhzC_uANf1bg2GNPkqYB_AR3jG2qydB2KF70M="},
      {"42", "GET", "?only=query", "", "sHJ6F-TuPC2mZ1m5eE-smuuL8AXduQTVpH1A1XLgrE4="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const char* secret : {kStd, kUrl, kUrlNoPad}) {
      auto h = vt::polymarket_l2_headers("key-1", secret, "pass-1", std::nullopt, c.method, c.path, c.body,
                                         std::stoll(c.ts));
      // Without an address there are four headers; the address, when given, adds a fifth at the
      // end.
      ASSERT_EQ(h.size(), 4u);
      EXPECT_EQ(h[1].name, "POLY_SIGNATURE");
      EXPECT_EQ(h[1].value, c.sig);
      EXPECT_EQ(h[2].value, c.ts);
    }
  }
  // The parts are joined with no separator, and the path is cut at its "?", which leaves nothing
  // of "?q".
  EXPECT_EQ(vt::polymarket_signed_message("7", "GET", "/balance-allowance?asset_type=X", ""), "7GET/balance-allowance");
  EXPECT_EQ(vt::polymarket_signed_message("7", "GET", "?q", ""), "7GET");
}

TEST(PolymarketL2Headers, NamesOrderAndAddress) {
  auto key = vt::TypedDataSigner::parse_private_key("4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1");
  auto h = vt::polymarket_l2_headers("the-key", kStd, "the-pass", key.address(), "GET", "/data/trades", "", -5);
  ASSERT_EQ(h.size(), 5u);
  // Spelt as the venue's documentation and clients spell them; the address checksummed.
  const char* names[] = {"POLY_API_KEY", "POLY_SIGNATURE", "POLY_TIMESTAMP", "POLY_PASSPHRASE", "POLY_ADDRESS"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(h[i].name, names[i]);
  EXPECT_EQ(h[0].value, "the-key");
  EXPECT_EQ(h[2].value, "0");  // a time before the epoch reads 0
  EXPECT_EQ(h[3].value, "the-pass");
  EXPECT_EQ(h[4].value, "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23");  // eth-account's text
  // A SHA-256 digest is 32 bytes, ten groups of three and two over: 40 + 4 characters, the last a
  // single "=".
  EXPECT_EQ(h[1].value.size(), 44u);
  EXPECT_EQ(h[1].value.back(), '=');
  EXPECT_EQ(h[1].value.find_first_of("+/"), std::string::npos);
}

TEST(PolymarketL2Headers, BadSecretIsAnExchangeErrorWithoutTheSecret) {
  try {
    // Seven characters with "+" and "/" can only be the standard alphabet, which needs its
    // padding, so the decoder refuses them.
    vt::polymarket_l2_headers("k", "s3cr+t/", "p", std::nullopt, "GET", "/x", "", 1);
    FAIL() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Exchange);
    // Comparing the whole message, not a part, also proves that the secret is not quoted in it.
    EXPECT_STREQ(e.what(), "exchange error: polymarket: invalid api_secret (not valid base64 or URL-safe base64)");
  }
}
