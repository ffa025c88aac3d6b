// The Coinbase key leaves nothing behind: reading its PEM text once and signing many
// tokens puts no copy of the private scalar or of the PEM body into memory that is given
// back, and while the connector's requests hold the key, the process holds the scalar
// once and the PEM text not at all, so signing cannot read the PEM again.
//
// Every block given back to the allocator is searched just before it goes, while the
// test arms the search (key_memory.h). The key is one that no other test reads
// (tests/oracles/coinbase_jwt.py, MEMORY_SCALAR); the scalar to look for is kept
// complemented, so that the needle itself is never a copy.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "exchanges/coinbase/api.h"
#include "key_memory.h"
#include "net/http.h"
#include "net/runtime.h"
#include "net/secret.h"

namespace {

const char* kPkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgHy49TFtqeYgBI0Vn\n"
    "iavN7/7cuph2VDIQDx4tPEtaaXihRANCAAReJHYTuo7QHKR//gNgRu36WWUX22fQ\n"
    "TniJ4r07OXh92pCH1iavfwcTU6f7chlojTslmwFpPzIuh9/lgN7oPwAn\n"
    "-----END PRIVATE KEY-----\n";

const char* kSec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIB8uPUxbanmIASNFZ4mrze/+3LqYdlQyEA8eLTxLWml4oAoGCCqGSM49\n"
    "AwEHoUQDQgAEXiR2E7qO0Bykf/4DYEbt+lllF9tn0E54ieK9Ozl4fdqQh9Ymr38H\n"
    "E1On+3IZaI07JZsBaT8yLoff5YDe6D8AJw==\n"
    "-----END EC PRIVATE KEY-----\n";

// Another key in the same two forms (TEST_SCALAR): the pieces of text that every P-256
// key's PEM shares, the structure around the key's own bytes, are not looked for, since
// other tests leave them about.
const char* kOtherPkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbDo7LR4PSltsfY6f\n"
    "oLHC0+T1BhcoOUpbbH2On6CxwtOhRANCAAQ1iLPchNLfrXL1YRXzQurd1rj2kms4\n"
    "6yu3mg52B1d7E2vonu99ZAgrgCl2rBai3KMrwjJja0JmqHFk6HmFv8R6\n"
    "-----END PRIVATE KEY-----\n";

const char* kOtherSec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIGw6Oy0eD0pbbH2On6CxwtPk9QYXKDlKW2x9jp+gscLToAoGCCqGSM49\n"
    "AwEHoUQDQgAENYiz3ITS361y9WEV80Lq3da49pJrOOsrt5oOdgdXexNr6J7vfWQI\n"
    "K4ApdqwWotyjK8IyY2tCZqhxZOh5hb/Eeg==\n"
    "-----END EC PRIVATE KEY-----\n";

// ~MEMORY_SCALAR, byte by byte.
constexpr std::array<uint8_t, 32> kScalarComplement = {
    0xE0, 0xD1, 0xC2, 0xB3, 0xA4, 0x95, 0x86, 0x77, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};

// The PEM's body, between its BEGIN and END lines: the pieces of text looked for.
std::string_view body_of(const char* pem) {
  const char* body = std::strchr(pem, '\n') + 1;
  return std::string_view(body, static_cast<size_t>(std::strstr(body, "-----END") - body));
}

}  // namespace

using namespace vt;
using namespace vt::test_support::key_memory;

// The form is chosen by number, so that the test framework keeps no copy of the text.
class CoinbaseKeyMemory : public ::testing::TestWithParam<int> {
 protected:
  const char* pem() const { return GetParam() == 0 ? kPkcs8 : kSec1; }
  const char* other() const { return GetParam() == 0 ? kOtherPkcs8 : kOtherSec1; }
};

TEST_P(CoinbaseKeyMemory, ReadOnceSignedOftenLeavesNothingBehind) {
  // No request is sent: the test only builds signed requests.
  net::HttpClient client(net::Runtime::create(2));
  std::unique_ptr<coinbase::Api> api;
  std::string previous;
  expect_nothing_left_behind(kScalarComplement, body_of(pem()), other(), KeyLife{
      [&] {
        api = std::make_unique<coinbase::Api>("http://127.0.0.1:9/api/v3/brokerage", client,
                                              net::Secret("organizations/o/apiKeys/k"), net::Secret(pem()));
      },
      [&] {
        const net::HttpRequest request = api->request("GET", "/accounts");
        ASSERT_EQ(request.headers.at(0).name, "authorization");
        EXPECT_NE(request.headers.at(0).value, previous);
        previous = request.headers.at(0).value;
      },
      [&] { api.reset(); }});
}

INSTANTIATE_TEST_SUITE_P(Pkcs8AndSec1, CoinbaseKeyMemory, ::testing::Values(0, 1));
