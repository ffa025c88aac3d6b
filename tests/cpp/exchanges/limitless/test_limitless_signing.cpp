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

const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

OrderRequest request(OrderSide side, double price, double size, std::optional<std::string> token) {
  OrderRequest r = order_request("btc-above-100k", size, price, OrderType::Limit, TimeInForce::GTC, side);
  r.token_id = std::move(token);
  return r;
}

std::string signature_hex(const OrderRequest& r, uint64_t salt, const std::string& contract) {
  SigningKey key = TypedDataSigner::parse_private_key(kKey);
  PolymarketOrder o = build_order(r, key.address(), salt);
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
  sell.market_id = "42";
  EXPECT_EQ(signature_hex(sell, 9223372036854775807ull, "0x05c748e2f4dcde0ec9fa8ddc40de6b867f923fa5"),
            "7730f88ba9e16778ca47061b5b6dcacf677d4901bfaf43182bb66290ca1261ce"
            "17e389f9c7f37c133fdcc15aa798b6c93bf3d33a562e4e29bf3c955d743e09591b");
}

TEST(LimitlessSigning, DifferentContractsSignDifferently) {
  auto r = request(OrderSide::Buy, 0.5, 10, "7");
  EXPECT_NE(signature_hex(r, 1, "0xa4409d988ca2218d956beefd3874100f444f0dc3"),
            signature_hex(r, 1, "0x05c748e2f4dcde0ec9fa8ddc40de6b867f923fa5"));
}

TEST(LimitlessSigning, BodyLayout) {
  SigningKey key = TypedDataSigner::parse_private_key(kKey);
  auto r = request(OrderSide::Buy, 0.5, 10, "007");
  PolymarketOrder o = build_order(r, key.address(), 99);
  Signature65 sig{};
  sig[64] = 27;
  std::string body = order_body(o, sig, token_id_text(r), "owner-1", vt::polymarket_order_type(r.order_type, r.time_in_force));
  const std::string addr = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";
  EXPECT_EQ(body, R"({"order":{"salt":99,"maker":")" + addr + R"(","signer":")" + addr +
                      R"(","taker":"0x0000000000000000000000000000000000000000","tokenId":"007",)"
                      R"("makerAmount":"5000000","takerAmount":"10000000","expiration":"0","nonce":"0",)"
                      R"("feeRateBps":"0","side":"BUY","signatureType":0,"signature":"0x)" +
                      std::string(128, '0') + R"(1b"},"ownerId":"owner-1","orderType":"GTC"})");
}

TEST(LimitlessSigning, AmountsAndTokenIds) {
  Address signer{};
  auto amounts = [&](OrderSide s, double price, double size) {
    PolymarketOrder o = build_order(request(s, price, size, "1"), signer, 0);
    return std::make_pair(u256_decimal(o.maker_amount), u256_decimal(o.taker_amount));
  };
  EXPECT_EQ(amounts(OrderSide::Buy, 0.5, 10), std::make_pair(std::string("5000000"), std::string("10000000")));
  EXPECT_EQ(amounts(OrderSide::Sell, 0.5, 10), std::make_pair(std::string("10000000"), std::string("5000000")));
  EXPECT_EQ(amounts(OrderSide::Buy, 0.333, 3).first, "999000");
  EXPECT_EQ(amounts(OrderSide::Buy, 1, 0.0000025).second, "3");
  EXPECT_EQ(amounts(OrderSide::Buy, 1, 0.0000002).second, "0");
  EXPECT_EQ(build_order(request(OrderSide::Sell, 0.5, 1, "1"), signer, 0).side, 1);

  // A request without a token id signs its slug, which must then be decimal.
  try {
    build_order(request(OrderSide::Buy, 0.5, 1, std::nullopt), signer, 0);
    FAIL() << "a slug is not a token id";
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "validation error: Token ID contains non-digit character: b");
  }
  try {
    build_order(request(OrderSide::Buy, 1e300, 1e300, "1"), signer, 0);
    FAIL() << "overflow";
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "validation error: Order price*size amount overflow");
  }
}
