#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <string>

#include "exchanges/kalshi/auth.h"
#include "exchanges/kalshi/requests.h"
#include "exchanges/kalshi/rsa_keys.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"

using namespace vt::kalshi;
using vt::EngineError;
using vt::test_support::exchange_error_text;

namespace {

using vt::test_support::RsaTestKeys;
using vt::test_support::unbase64;
const RsaTestKeys& keys() { return RsaTestKeys::shared(); }
bool verifies(EVP_PKEY* key, const std::string& m, const std::string& sig) { return vt::test_support::pss_verifies(key, m, sig); }

PemLoad load_pem(const std::string& text) { return load_rsa_private_key(vt::net::Secret(text)); }

const std::string* header(const vt::net::HttpRequest& r, const std::string& name) {
  for (auto& h : r.headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

}  // namespace

TEST(KalshiKeyLoading, Pkcs8AndPkcs1RsaKeysLoad) {
  for (const std::string& pem : {keys().pkcs8(keys().rsa), keys().pkcs1()}) {
    PemLoad load = load_pem(pem);
    ASSERT_TRUE(load.key) << pem.substr(0, 40) << " " << load.error;
    EXPECT_TRUE(load.attempted);
    EXPECT_EQ(load.key->bits(), 2048);
  }
}

TEST(KalshiKeyLoading, UnreadableKeysAreAttemptedButRefused) {
  // Encrypted keys are refused without asking for a pass phrase; a non-RSA PKCS#8 key
  // is not taken either.
  for (const std::string& pem : {keys().encrypted_pkcs8(), keys().encrypted_pkcs1(), keys().pkcs8(keys().ec),
                                 std::string("-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n")}) {
    PemLoad load = load_pem(pem);
    EXPECT_FALSE(load.key) << pem.substr(0, 40);
    EXPECT_TRUE(load.attempted);
    EXPECT_FALSE(load.error.empty());
  }
}

TEST(KalshiKeyLoading, TextsWithoutBothMarkersAreNotKeys) {
  std::string pkcs8 = keys().pkcs8(keys().rsa);
  std::string body = pkcs8.substr(pkcs8.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  for (const std::string& text : {keys().public_pem(), body, std::string("hunter2"), std::string("")}) {
    PemLoad load = load_pem(text);
    EXPECT_FALSE(load.key);
    EXPECT_FALSE(load.attempted);
  }
}

TEST(KalshiSigning, SignatureCoversTimestampMethodAndPathWithoutQuery) {
  Credentials c{vt::net::Secret("key-id-1"), load_pem(keys().pkcs8(keys().rsa)).key};
  auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1704067200123));
  vt::net::HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:1/x/portfolio/fills?cursor=abc";
  req.headers.push_back({"Accept", "*/*"});
  auto out = signed_request(req, c, "GET", "/trade-api/v2/portfolio/fills?cursor=abc", now);

  ASSERT_EQ(out.headers.size(), 5u);
  EXPECT_EQ(out.headers[0].name, "Accept");
  EXPECT_EQ(out.headers[1].name, "KALSHI-ACCESS-KEY");
  EXPECT_EQ(out.headers[1].value, "key-id-1");
  EXPECT_EQ(out.headers[2].name, "KALSHI-ACCESS-TIMESTAMP");
  EXPECT_EQ(out.headers[2].value, "1704067200123");
  EXPECT_EQ(out.headers[3].name, "KALSHI-ACCESS-SIGNATURE");
  EXPECT_EQ(out.headers[4].name, "Content-Type");
  EXPECT_EQ(out.headers[4].value, "application/json");
  EXPECT_TRUE(out.credentials);

  std::string sig = unbase64(out.headers[3].value);
  EXPECT_EQ(sig.size(), 256u);  // padded to the modulus length
  EXPECT_TRUE(verifies(keys().rsa, "1704067200123GET/trade-api/v2/portfolio/fills", sig));
  EXPECT_FALSE(verifies(keys().rsa, "1704067200123GET/trade-api/v2/portfolio/fills?cursor=abc", sig));
}

TEST(KalshiSigning, SameMillisecondSignaturesDifferByTheirSalt) {
  Credentials c{vt::net::Secret(""), load_pem(keys().pkcs1()).key};
  auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(5));
  auto a = signed_request({}, c, "DELETE", "/trade-api/v2/portfolio/orders/abc-1", now);
  auto b = signed_request({}, c, "DELETE", "/trade-api/v2/portfolio/orders/abc-1", now);
  EXPECT_EQ(*header(a, "KALSHI-ACCESS-KEY"), "");  // an empty key id is still sent
  EXPECT_EQ(*header(a, "KALSHI-ACCESS-TIMESTAMP"), "5");
  EXPECT_NE(*header(a, "KALSHI-ACCESS-SIGNATURE"), *header(b, "KALSHI-ACCESS-SIGNATURE"));
  for (auto* r : {&a, &b})
    EXPECT_TRUE(verifies(keys().rsa, "5DELETE/trade-api/v2/portfolio/orders/abc-1",
                         unbase64(*header(*r, "KALSHI-ACCESS-SIGNATURE"))));
}

TEST(KalshiSigning, MissingCredentialsAreReportedKeyIdFirst) {
  auto key = load_pem(keys().pkcs1()).key;
  const std::string key_msg = "exchange error: kalshi: api_key (key_id) required for authenticated requests";
  const std::string rsa_msg =
      "exchange error: kalshi: RSA private key required. Pass the PEM-encoded private key as the `password` parameter "
      "(Kalshi switched to RSA-PSS API keys in 2024 \xE2\x80\x94 the old email/password login no longer exists).";
  EXPECT_EQ(exchange_error_text([&] { signed_request({}, Credentials{std::nullopt, nullptr}, "GET", "/p"); }), key_msg);
  EXPECT_EQ(exchange_error_text([&] { signed_request({}, Credentials{std::nullopt, key}, "GET", "/p"); }), key_msg);
  EXPECT_EQ(exchange_error_text([&] { signed_request({}, Credentials{vt::net::Secret("k"), nullptr}, "GET", "/p"); }), rsa_msg);
}

TEST(KalshiSigning, EachRequestSignsThePathItIsSentTo) {
  // The path of the URL requested, the base URL's own path included, without the query
  // (as the venue's client signs urlparse(url).path); the default base signs what it
  // always signed.
  Credentials c{vt::net::Secret("k"), load_pem(keys().pkcs1()).key};
  struct Base { std::string url, path; };
  for (const Base& base : {Base{"https://api.elections.kalshi.com/trade-api/v2", "/trade-api/v2"},
                           Base{"http://127.0.0.1:8080/gw/kalshi/trade-api/v2", "/gw/kalshi/trade-api/v2"},
                           Base{"https://proxy.example.com/trade-api/v2/", "/trade-api/v2/"}}) {
    struct Sent { vt::net::HttpRequest request; std::string signed_text; };
    const Sent sent[] = {
        {order_request(base.url, "{}", c), "POST" + base.path + "/portfolio/events/orders"},
        {cancel_request(base.url, "abc-1", "KX B&1", c), "DELETE" + base.path + "/portfolio/events/orders/abc-1"},
        {fills_request(base.url, 1700000000, std::string("p/q=="), c), "GET" + base.path + "/portfolio/fills"},
        {positions_request(base.url, std::string("n x"), c), "GET" + base.path + "/portfolio/positions"},
        {historical_orders_request(base.url, "KX B&1", std::string("h/1"), c, 1700000000),
         "GET" + base.path + "/historical/orders"}};
    for (const Sent& s : sent) {
      const std::string& ts = *header(s.request, "KALSHI-ACCESS-TIMESTAMP");
      EXPECT_TRUE(verifies(keys().rsa, ts + s.signed_text, unbase64(*header(s.request, "KALSHI-ACCESS-SIGNATURE"))))
          << s.request.url << " " << s.signed_text;
    }
    // Each names the primary subaccount.
    EXPECT_EQ(sent[1].request.url, base.url + "/portfolio/events/orders/abc-1?subaccount=0&market_ticker=KX+B%261");
    EXPECT_EQ(sent[2].request.url, base.url + "/portfolio/fills?min_ts=1700000000&limit=1000&cursor=p%2Fq%3D%3D&subaccount=0");
    EXPECT_EQ(sent[3].request.url,
              base.url + "/portfolio/positions?count_filter=position&limit=1000&cursor=n+x&subaccount=0");
    EXPECT_EQ(sent[4].request.url,
              base.url + "/historical/orders?ticker=KX+B%261&min_ts=1700000000&limit=1000&cursor=h%2F1&subaccount=0");
  }
}

TEST(KalshiSigning, TimestampText) {
  using std::chrono::system_clock;
  EXPECT_EQ(timestamp_text(system_clock::time_point(std::chrono::microseconds(1704067200123999))), "1704067200123");
  EXPECT_EQ(timestamp_text(system_clock::time_point(std::chrono::seconds(-86400))), "0");
  EXPECT_EQ(timestamp_text(system_clock::time_point(std::chrono::microseconds(-1))), "0");
  EXPECT_EQ(timestamp_text(system_clock::time_point()), "0");
}

TEST(KalshiSigning, KeyTooSmallForPssIsAnErrorNotACrash) {
  EVP_PKEY* small = EVP_RSA_gen(512);
  std::string pem = RsaTestKeys::pem([&](BIO* b) { PEM_write_bio_PKCS8PrivateKey(b, small, nullptr, nullptr, 0, nullptr, nullptr); });
  EVP_PKEY_free(small);
  auto load = load_pem(pem);
  if (!load.key) GTEST_SKIP() << "this OpenSSL refuses 512-bit keys";
  std::string err = exchange_error_text([&] { sign_pss_sha256(*load.key, "x"); });
  EXPECT_EQ(err.rfind("exchange error: kalshi: RSA-PSS signing failed: ", 0), 0u) << err;
}
