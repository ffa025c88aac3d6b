/*
 * Follows an order from request to signed JSON body and pins the exact bytes at each stage.
 * build_order turns price, size and token text into integer amounts, order_digest combines that
 * order with the separator of one exchange contract, sign_digest signs the result, and order_body
 * writes order, signature and terms as text. The golden signatures cover the whole chain at once;
 * the later tests take ticks, salts, amounts and token ids one by one, so a changed signature can
 * be traced to its stage.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/limitless/orders.h"
#include "exchanges/limitless/registry.h"
#include "exchanges/limitless/signing.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"

using namespace vt;
using namespace vt::limitless;
using vt::test_support::order_request;

namespace {

// The address in BodyLayout derives from this key, and so do the golden signatures, so changing it
// means replacing all of them.
const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// Takes price before size, whereas order_request takes size before price. Both are doubles, so a
// swap would compile and merely produce other amounts.
OrderRequest request(OrderSide side, double price, double size, std::optional<std::string> token) {
  OrderRequest r = order_request("btc-above-100k", size, price, OrderType::Limit, TimeInForce::GTC, side);
  r.token_id = std::move(token);
  return r;
}

// Runs the full signing chain with a zero fee and the caller's salt, since a random salt would
// change the digest on every run. The result is 65 bytes as 130 hex digits: r, s, then the
// recovery byte, 1b or 1c.
std::string signature_hex(const OrderRequest& r, uint64_t salt, const std::string& contract) {
  SigningKey key = TypedDataSigner::parse_private_key(kKey);
  PolymarketOrder o = build_order(r, key.address(), salt, 0);
  Address a = parse_exchange_address(contract);
  Bytes32 sep = TypedDataSigner::domain_separator(kDomainName, kChainId, a);
  return hex_lower(std::span<const uint8_t>(TypedDataSigner::sign_digest(key, order_digest(o, sep))));
}

}  // namespace

// Golden signatures from eth-account's EIP-712 signing (tests/oracles/limitless_orders.py).
TEST(LimitlessSigning, MatchesEthAccount) {
  EXPECT_EQ(signature_hex(request(OrderSide::Buy, 0.5, 10,
                                  "1234567890123456789012345678901234567890123456789012345678901234567890"),
                          123456789, "0xa4409d988ca2218d956beefd3874100f444f0dc3"),
            "39cb33e80d291beb2744f79e703fd4f955b6e6f5e5064148ad402b9f8a9888c2"
            "0789b523b6be3208c27050f3e9086b7ad428f88f1c613a796682fb70ef12d7201c");
  // No token id: the market slug would be used; here the slug is the token's digits.
  OrderRequest sell = request(OrderSide::Sell, 0.5, 10, std::nullopt);
  // build_order falls back to the slug when token_id is empty, so the slug has to be digits here.
  sell.market_id = "42";
  // This salt is 2^63 - 1, far above what order_salt draws, so it shows that large salts reach the
  // digest without losing bits.
  EXPECT_EQ(signature_hex(sell, 9223372036854775807ull, "0x05c748e2f4dcde0ec9fa8ddc40de6b867f923fa5"),
            "7730f88ba9e16778ca47061b5b6dcacf677d4901bfaf43182bb66290ca1261ce"
            "17e389f9c7f37c133fdcc15aa798b6c93bf3d33a562e4e29bf3c955d743e09591b");
}

TEST(LimitlessSigning, DifferentContractsSignDifferently) {
  auto r = request(OrderSide::Buy, 0.5, 10, "7");
  // Key, request and salt are equal on both sides, so the contract inside the domain separator is
  // what makes the signatures differ.
  EXPECT_NE(signature_hex(r, 1, "0xa4409d988ca2218d956beefd3874100f444f0dc3"),
            signature_hex(r, 1, "0x05c748e2f4dcde0ec9fa8ddc40de6b867f923fa5"));
}

TEST(LimitlessSigning, BodyLayout) {
  SigningKey key = TypedDataSigner::parse_private_key(kKey);
  // The leading zeros must survive: the body carries the token id as the text given, not as the
  // number 7 it stands for.
  auto r = request(OrderSide::Buy, 0.5, 10, "007");
  PolymarketOrder o = build_order(r, key.address(), 99, 300);
  // A made-up signature with easily recognised text: 64 zero bytes print as 128 zeros, and 27
  // prints as 1b.
  Signature65 sig{};
  sig[64] = 27;
  BodyTerms terms;
  terms.token_id = token_id_text(r);
  terms.order_type = "GTC";
  terms.market_slug = "btc-above-100k";
  terms.owner_id = 31337;
  terms.price = 0.5;
  terms.post_only = false;
  const std::string addr = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";
  const std::string order_head = R"({"order":{"salt":99,"maker":")" + addr + R"(","signer":")" + addr +
                                 R"(","taker":"0x0000000000000000000000000000000000000000","tokenId":"007",)"
                                 R"("makerAmount":5000000,"takerAmount":10000000,"expiration":"0","nonce":0,)"
                                 R"("feeRateBps":300,"side":0,"signatureType":0,)";
  const std::string signature = R"("signature":"0x)" + std::string(128, '0') + R"(1b"})";
  // The price sits inside the order object, between signatureType and signature, while the
  // post-only flag comes last in the outer object. The comparison is on text, so field order and
  // number format count too.
  EXPECT_EQ(order_body(o, sig, terms), order_head + R"("price":0.5,)" + signature +
                                           R"(,"ownerId":31337,"orderType":"GTC","marketSlug":"btc-above-100k",)"
                                           R"("postOnly":false})");
  // A fill-or-kill order carries neither price nor post-only flag.
  terms.order_type = "FOK";
  // Empty optionals drop their fields from the body altogether; they are not written as null.
  terms.price.reset();
  terms.post_only.reset();
  EXPECT_EQ(order_body(o, sig, terms),
            order_head + signature + R"(,"ownerId":31337,"orderType":"FOK","marketSlug":"btc-above-100k"})");
}

TEST(LimitlessSigning, PricesOnTheTick) {
  // Prices round to the nearest thousandth: 0.1234 is 123.4 ticks and becomes 123, 0.0016 is 1.6
  // ticks and becomes 2.
  EXPECT_EQ(tick_price(0.61), 0.61);
  EXPECT_EQ(tick_price(0.1234), 0.123);
  EXPECT_EQ(tick_price(0.0016), 0.002);
  EXPECT_EQ(tick_price(0.999), 0.999);
  // The range applies after rounding: 0.0004 rounds to tick 0 and 0.9996 to tick 1000, both
  // outside 1 to 999, so no price comes back.
  for (double off : {0.0004, 0.9996, 1.0, 1.5}) EXPECT_FALSE(tick_price(off)) << off;
}

TEST(LimitlessSigning, SaltsStayWithinExactJsonNumbers) {
  for (int i = 0; i < 64; ++i) {
    const uint64_t salt = vt::limitless::order_salt();
    EXPECT_GE(salt, 1u);
    // A double holds every integer up to 2^53 exactly, so a JSON reader that stores numbers as
    // doubles still sees the salt that was signed.
    EXPECT_LT(salt, uint64_t(1) << 53);
  }
}

TEST(LimitlessSigning, AmountsAndTokenIds) {
  Address signer{};
  // Returns the maker amount, then the taker amount, in millionths. A buyer gives collateral and
  // takes shares, a seller the reverse, so the same trade swaps the pair.
  auto amounts = [&](OrderSide s, double price, double size) {
    PolymarketOrder o = build_order(request(s, price, size, "1"), signer, 0, 0);
    return std::make_pair(u256_decimal(o.maker_amount), u256_decimal(o.taker_amount));
  };
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(amounts(OrderSide::Buy, 0.5, 10), P("5000000", "10000000"));
  EXPECT_EQ(amounts(OrderSide::Sell, 0.5, 10), P("10000000", "5000000"));
  // 3000 thousandths of a share x 333 ticks = 999000 millionths, with no floating-point remainder.
  EXPECT_EQ(amounts(OrderSide::Buy, 0.333, 3).first, "999000");
  // Shares go down to whole thousandths, and the collateral is shares times the price
  // on its tick: 12345 thousandths x 610 ticks = 7530450 millionths.
  EXPECT_EQ(amounts(OrderSide::Sell, 0.61, 12.3456), P("12345000", "7530450"));
  EXPECT_EQ(amounts(OrderSide::Buy, 0.61, 12.3456), P("7530450", "12345000"));
  // 0.1234 is priced at 0.123: 1000 thousandths x 123 ticks.
  EXPECT_EQ(amounts(OrderSide::Buy, 0.1234, 1), P("123000", "1000000"));
  // 0.9 of a thousandth goes down to 0 shares, which makes the collateral 0 as well. build_order
  // returns these zero amounts without throwing.
  EXPECT_EQ(amounts(OrderSide::Buy, 0.5, 0.0009), P("0", "0"));
  EXPECT_EQ(build_order(request(OrderSide::Sell, 0.5, 1, "1"), signer, 0, 0).side, 1);
  EXPECT_EQ(build_order(request(OrderSide::Sell, 0.5, 1, "1"), signer, 0, 250).fee_rate_bps, 250u);

  // A request without a token id signs its slug, which must then be decimal.
  try {
    // The slug is btc-above-100k, so the first character already fails and the message names b.
    build_order(request(OrderSide::Buy, 0.5, 1, std::nullopt), signer, 0, 0);
    FAIL() << "a slug is not a token id";
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "validation error: Token ID contains non-digit character: b");
  }
  try {
    // The token id is valid, so the refusal comes from the amounts. 1e300 fits a double but the
    // product of the two does not, and it must be reported instead of becoming some wrapped
    // integer.
    build_order(request(OrderSide::Buy, 1e300, 1e300, "1"), signer, 0, 0);
    FAIL() << "overflow";
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "validation error: Order price*size amount overflow");
  }
}
