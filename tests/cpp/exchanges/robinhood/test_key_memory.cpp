// The Robinhood key leaves nothing behind: reading its base64 text once and signing
// many requests puts no copy of the Ed25519 seed or of the text into memory that is given
// back, and while the connector holds the key, the process holds the seed once and the
// text not at all.
//
// Every block given back to the allocator is searched just before it goes, while the
// test arms the search (key_memory.h). The seed is one that no other test reads; the
// texts are its base64 and that of the seed with its public key (from `cryptography`'s
// Ed25519), and the seed to look for is kept complemented, so that the needle itself is
// never a copy.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "exchanges/robinhood/robinhood.h"
#include "key_memory.h"
#include "net/runtime.h"
#include "net/secret.h"

namespace {

const char* kSeed = "PFqeH3stTG6KCx0/XnyaK01vjgocPlt9nypMbosNHzc=";
const char* kSeedAndPublic = "PFqeH3stTG6KCx0/XnyaK01vjgocPlt9nypMbosNHzcZWJ2hVoWTLO1soVcTGU1qBymveT5odhxcCVe/YVJJUQ==";

// The seed 3c5a9e1f...0d1f37, each byte complemented.
constexpr std::array<uint8_t, 32> kSeedComplement = {
    0xC3, 0xA5, 0x61, 0xE0, 0x84, 0xD2, 0xB3, 0x91, 0x75, 0xF4, 0xE2, 0xC0, 0xA1, 0x83, 0x65, 0xD4,
    0xB2, 0x90, 0x71, 0xF5, 0xE3, 0xC1, 0xA4, 0x82, 0x60, 0xD5, 0xB3, 0x91, 0x74, 0xF2, 0xE0, 0xC8};

}  // namespace

using namespace vt;
using namespace vt::test_support::key_memory;

// The form is chosen by number, so that the test framework keeps no copy of the text.
class RobinhoodKeyMemory : public ::testing::TestWithParam<int> {
 protected:
  const char* text() const { return GetParam() == 0 ? kSeed : kSeedAndPublic; }
};

TEST_P(RobinhoodKeyMemory, ReadOnceSignedOftenLeavesNothingBehind) {
  // No request is sent: the test only builds signed requests.
  const std::shared_ptr<net::Runtime> runtime = net::Runtime::create(2);
  std::unique_ptr<robinhood::RobinhoodExchange> rh;
  int n = 0;
  expect_nothing_left_behind(kSeedComplement, text(), {}, KeyLife{
      [&] {
        rh = std::make_unique<robinhood::RobinhoodExchange>(net::Secret("rh-api-memory"), net::Secret(text()),
                                                            std::string("http://127.0.0.1:9/api/v1"), runtime);
        ASSERT_TRUE(rh->can_sign()) << rh->credentials_error();
      },
      [&] {
        const net::HttpRequest request =
            rh->signed_request("POST", "/crypto/trading/orders/", R"({"n":)" + std::to_string(n++) + "}");
        ASSERT_EQ(request.headers.at(2).name, "x-signature");
      },
      [&] { rh.reset(); }});
}

INSTANTIATE_TEST_SUITE_P(SeedAndSeedWithPublicKey, RobinhoodKeyMemory, ::testing::Values(0, 1));
