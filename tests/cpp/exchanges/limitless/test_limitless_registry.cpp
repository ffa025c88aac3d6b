/*
 * Checks how contract address text becomes a 20-byte value, and how a registry links slugs to such
 * addresses while keeping one domain separator per distinct address. A slug and its text go in
 * through register_address; address_for then gives the parsed address, which is the key that
 * separator_for looks up. The separator count shows when two slugs share an entry and when a
 * failed call left the registry as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "exchanges/limitless/registry.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"

using namespace vt;
using namespace vt::limitless;
using vt::test_support::exchange_error_text;
using vt::test_support::kNoError;

namespace {

// Forty digits, so exactly 20 bytes, with no prefix: the cases add "0x", cut digits off or append
// some to reach each length.
const std::string k40 = "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9";

}  // namespace

TEST(LimitlessRegistry, AddressForms) {
  Address a = parse_exchange_address("0x" + k40);
  EXPECT_EQ(address_text(a), "0x" + k40);
  EXPECT_EQ(parse_exchange_address(k40), a);
  EXPECT_EQ(parse_exchange_address("0xA0B1C2D3E4F5A6B7C8D9E0F1A2B3C4D5E6F7A8B9"), a);
}

TEST(LimitlessRegistry, AddressRefusals) {
  struct Case { std::string text; std::string error; };
  const std::string p = "exchange error: limitless: ";
  for (const auto& c : {
           // A capital "0X" is not removed as a prefix, so its X is a bad digit at position 1.
           // After a removed "0x" the count starts at the digits, which puts the final g at
           // position 39.
           Case{"0X" + k40, p + "invalid exchange address hex '0X" + k40 + "': Invalid character 'X' at position 1"},
           Case{"0x" + k40 + "a", p + "invalid exchange address hex '0x" + k40 + "a': Odd number of digits"},
           Case{"0x" + k40.substr(0, 39), p + "invalid exchange address hex '0x" + k40.substr(0, 39) + "': Odd number of digits"},
           Case{"0x" + k40 + "ab", p + "exchange address must be 20 bytes, got 21"},
           Case{"0x" + k40.substr(0, 38), p + "exchange address must be 20 bytes, got 19"},
           Case{"0x", p + "exchange address must be 20 bytes, got 0"},
           Case{"", p + "exchange address must be 20 bytes, got 0"},
           Case{"0x" + k40.substr(0, 39) + "g", p + "invalid exchange address hex '0x" + k40.substr(0, 39) + "g': Invalid character 'g' at position 39"},
       }) {
    EXPECT_EQ(exchange_error_text([&] { parse_exchange_address(c.text); }), c.error) << c.text;
  }
}

TEST(LimitlessRegistry, SeparatorsAreCachedPerAddress) {
  ExchangeRegistry r;
  r.register_address("slug-a", "0x" + k40);
  r.register_address("slug-b", k40);
  // One separator for two slugs: the prefixed and the bare text parse to the same address.
  EXPECT_EQ(r.separator_count(), 1u);
  Address a = *r.address_for("slug-a");
  EXPECT_EQ(*r.address_for("slug-b"), a);
  EXPECT_EQ(*r.separator_for(a), TypedDataSigner::domain_separator("Limitless CTF Exchange", 8453, a));

  // Re-registering a slug replaces its address; the old separator stays cached.
  std::string other = "00000000000000000000000000000000000000ff";
  r.register_address("slug-a", other);
  EXPECT_EQ(address_text(*r.address_for("slug-a")), "0x" + other);
  EXPECT_EQ(r.separator_count(), 2u);
  EXPECT_TRUE(r.separator_for(a));

  // A failed registration stores nothing.
  EXPECT_NE(exchange_error_text([&] { r.register_address("slug-c", "0x12"); }), kNoError);
  EXPECT_FALSE(r.address_for("slug-c"));
  EXPECT_EQ(r.separator_count(), 2u);
  // Slugs are stored as given.
  r.register_address("", k40);
  // Differs from slug-a in case alone, so it gets its own entry and leaves slug-a on the address
  // set above.
  r.register_address("Slug-A", k40);
  EXPECT_TRUE(r.address_for(""));
  EXPECT_EQ(*r.address_for("Slug-A"), a);
  EXPECT_NE(*r.address_for("slug-a"), a);
}
