// Keys and the golden token: tests/oracles/coinbase_jwt.py (cryptography's deterministic
// ECDSA; PyJWT decodes the same token).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/coinbase_auth.h"
#include "net/secret.h"
#include "trading/engine_error.h"

using namespace vt;
using namespace vt::coinbase;

namespace {

const char* kPkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbDo7LR4PSltsfY6f\n"
    "oLHC0+T1BhcoOUpbbH2On6CxwtOhRANCAAQ1iLPchNLfrXL1YRXzQurd1rj2kms4\n"
    "6yu3mg52B1d7E2vonu99ZAgrgCl2rBai3KMrwjJja0JmqHFk6HmFv8R6\n"
    "-----END PRIVATE KEY-----\n";

const char* kSec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIGw6Oy0eD0pbbH2On6CxwtPk9QYXKDlKW2x9jp+gscLToAoGCCqGSM49\n"
    "AwEHoUQDQgAENYiz3ITS361y9WEV80Lq3da49pJrOOsrt5oOdgdXexNr6J7vfWQI\n"
    "K4ApdqwWotyjK8IyY2tCZqhxZOh5hb/Eeg==\n"
    "-----END EC PRIVATE KEY-----\n";

const char* kP384 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDAAAAAAAAAAAAAAAAAA\n"
    "AAAAbDo7LR4PSltsfY6foLHC0+T1BhcoOUpbbH2On6CxwtOhZANiAARx4oT3cFtT\n"
    "Rniu7o4M8bvZ7IDtw7STcJtf8JCylxiFabprHBli8FR2WjcOPK1528Zy2rvhi13O\n"
    "rDR0e7Yo30SG4Xz8hrtA49oRKMl22GArCGzqPv1f4vVnC9ID2yJW2sI=\n"
    "-----END PRIVATE KEY-----\n";

const char* kP384Sec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MIGkAgEBBDAAAAAAAAAAAAAAAAAAAAAAbDo7LR4PSltsfY6foLHC0+T1BhcoOUpb\n"
    "bH2On6CxwtOgBwYFK4EEACKhZANiAARx4oT3cFtTRniu7o4M8bvZ7IDtw7STcJtf\n"
    "8JCylxiFabprHBli8FR2WjcOPK1528Zy2rvhi13OrDR0e7Yo30SG4Xz8hrtA49oR\n"
    "KMl22GArCGzqPv1f4vVnC9ID2yJW2sI=\n"
    "-----END EC PRIVATE KEY-----\n";

const char* kEd25519 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n"
    "-----END PRIVATE KEY-----\n";

const char* kEncrypted =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIH0MF8GCSqGSIb3DQEFDTBSMDEGCSqGSIb3DQEFDDAkBBAYkB/zaTg+8ab9cUYM\n"
    "/VC9AgIIADAMBggqhkiG9w0CCQUAMB0GCWCGSAFlAwQBKgQQZcj2ZIh79NDa0r1z\n"
    "3kmq/ASBkBdSHX1ZcyRQbaIVNzbBoKxaebHoSJeqWg1cm2zzn78iyq7SIWRMX/78\n"
    "vpLIKuzZoO0WQ9+/9CuP39T4u1yefj92Fyid5NxNxrl06b59KdNxGD2SnNsIohC5\n"
    "4KlIZ5rATtLqYDSXg2yvkYXqnyMa8ig/CNbIJYMOggvyesWxC6jKvMBPPlFHrlNJ\n"
    "D5fbSpf0oA==\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";

const char* kToken =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJFUzI1NiIsImtpZCI6Im9yZ2FuaXphdGlvbnMvb3JnLTEvYXBpS2V5cy9rZXktMSIsIm5vbmNlIjoiMDAx"
    "MTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmYifQ."
    "eyJzdWIiOiJvcmdhbml6YXRpb25zL29yZy0xL2FwaUtleXMva2V5LTEiLCJpc3MiOiJjZHAiLCJuYmYiOjE3MDAwMDAwMDAsImV4cCI6MTcw"
    "MDAwMDEyMCwidXJpIjoiR0VUIGFwaS5jb2luYmFzZS5jb20vYXBpL3YzL2Jyb2tlcmFnZS9hY2NvdW50cyJ9."
    "S4FUMLd6NmOpghnjvaGiCNylQoRYMslQUfOgDRI43j0xQCKsFkXJp9gf5sZvbuHONMAKAPfWEGVYHgFJ4GL01g";

const TokenParts kParts{1700000000, "00112233445566778899aabbccddeeff"};

Es256Key key(const char* pem) { return Es256Key::from_pem(net::Secret(pem)); }

std::string key_failure(const std::string& pem) {
  try {
    Es256Key::from_pem(net::Secret(pem));
  } catch (const EngineError& e) {
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Exchange);
    return e.payload();
  }
  return "";
}

}  // namespace

TEST(CoinbaseJwt, BothKeyFormsSignTheOracleToken) {
  // The venue issues SEC1 keys; PKCS#8 is the same key in another wrapping.
  for (const char* pem : {kPkcs8, kSec1})
    EXPECT_EQ(build_jwt("organizations/org-1/apiKeys/key-1", key(pem),
                        *jwt_uri("GET", "https://api.coinbase.com/api/v3/brokerage/accounts"), kParts),
              kToken)
        << pem;
}

TEST(CoinbaseJwt, FreshPartsAndDeterminism) {
  const Es256Key k = key(kPkcs8);
  const std::string a = build_jwt("k", k, "POST api.coinbase.com/api/v3/brokerage/orders");
  EXPECT_EQ(std::count(a.begin(), a.end(), '.'), 2);
  EXPECT_EQ(a.find_first_of("=+/"), std::string::npos);
  // The same input signs alike; a fresh nonce changes the header and the signature.
  EXPECT_EQ(build_jwt("k", k, "POST h/p", kParts), build_jwt("k", k, "POST h/p", kParts));
  const TokenParts p1 = fresh_token_parts(), p2 = fresh_token_parts();
  EXPECT_EQ(p1.nonce_hex.size(), 32u);
  EXPECT_EQ(p1.nonce_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(p1.nonce_hex, p2.nonce_hex);
}

TEST(CoinbaseJwt, RefusedKeys) {
  const std::string prefix =
      "coinbase: failed to parse EC P-256 PEM private key \u2014 Coinbase Advanced Trade requires an ES256 P-256 key "
      "from https://portal.cdp.coinbase.com/access/api, NOT a legacy HMAC secret: ";
  std::string escaped = kPkcs8;
  for (size_t at; (at = escaped.find('\n')) != std::string::npos;) escaped.replace(at, 1, "\\n");
  std::string bad_base64 = kPkcs8;
  bad_base64[40] = '!';
  std::string rsa_label = kPkcs8;
  for (size_t at = 0; (at = rsa_label.find("PRIVATE KEY", at)) != std::string::npos; at += 15)
    rsa_label.replace(at, 11, "RSA PRIVATE KEY");
  std::string no_dashes = kPkcs8;
  no_dashes.erase(std::strlen("-----BEGIN PRIVATE KEY"), 5);
  std::string unterminated = kSec1;
  unterminated.resize(unterminated.find("-----END"));
  // What follows the fixed text: the reader's own description of the fault.
  struct Case { std::string pem; const char* why; };
  for (const auto& c : {Case{kP384, "curve secp384r1 is not P-256 (prime256v1)"},
                        Case{kP384Sec1, "curve secp384r1 is not P-256 (prime256v1)"},
                        Case{kEd25519, "not a PKCS#8 elliptic-curve private key: "},
                        Case{kEncrypted, "encrypted private keys are not supported: give the key unencrypted"},
                        Case{rsa_label, "expected a PKCS#8 \"PRIVATE KEY\" or a SEC1 \"EC PRIVATE KEY\" block, found "
                                        "\"RSA PRIVATE KEY\""},
                        Case{escaped, "the PEM body is not base64"},
                        Case{no_dashes, "the BEGIN line has no closing dashes"},
                        Case{unterminated, "the PEM block has no matching END line"},
                        Case{bad_base64, "the PEM body is not base64"},
                        Case{"", "not a PEM private key (no BEGIN line)"},
                        Case{"not a key", "not a PEM private key (no BEGIN line)"}}) {
    const std::string why = key_failure(c.pem);
    ASSERT_EQ(why.substr(0, prefix.size()), prefix) << c.pem;
    EXPECT_EQ(why.substr(prefix.size(), std::strlen(c.why)), c.why) << c.pem;
    // No line of the key's body is ever quoted.
    for (size_t at = c.pem.find('\n'); at != std::string::npos && at + 17 < c.pem.size(); at = c.pem.find('\n', at + 1))
      EXPECT_EQ(why.find(c.pem.substr(at + 1, 16)), std::string::npos) << why;
  }
}

TEST(CoinbaseJwt, TheUriNamesTheHostAndPathOfTheRequest) {
  // As the venue's client writes it: method, blank, host (and port), path; no query.
  struct C { const char* method; const char* url; const char* uri; };
  for (C c : {C{"GET", "https://api.coinbase.com/api/v3/brokerage/accounts", "GET api.coinbase.com/api/v3/brokerage/accounts"},
              C{"GET", "https://api.coinbase.com/api/v3/brokerage/orders/historical/fills?limit=100&cursor=a%2Fb",
                "GET api.coinbase.com/api/v3/brokerage/orders/historical/fills"},
              C{"POST", "https://gw.example.com:8443/cb/api/v3/brokerage/orders",
                "POST gw.example.com:8443/cb/api/v3/brokerage/orders"},
              C{"POST", "http://127.0.0.1:5000/api/v3/brokerage/orders/batch_cancel",
                "POST 127.0.0.1:5000/api/v3/brokerage/orders/batch_cancel"}})
    EXPECT_EQ(jwt_uri(c.method, c.url).value_or("none"), c.uri) << c.url;
  EXPECT_FALSE(jwt_uri("GET", "not a url").has_value());
}

TEST(CoinbaseJwt, AuthorizeAddsTwoHeaders) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = "https://api.coinbase.com/api/v3/brokerage/accounts";
  authorize(request, "k", key(kPkcs8));
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0].name, "authorization");
  EXPECT_EQ(request.headers[0].value.substr(0, 7), "Bearer ");
  EXPECT_EQ(request.headers[1].name, "Content-Type");
  EXPECT_EQ(request.headers[1].value, "application/json");
  EXPECT_TRUE(request.credentials);
}
