// Ed25519 keys read from base64 text, signatures, and the signed request headers of the
// API-key scheme. The signatures are checked against RFC 8032's test vectors (section
// 7.1, tests 1 and 2), written out here from the RFC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchanges/venue_test_support.h"
#include "net/ed25519.h"

using vt::net::Ed25519Key;
using vt::net::Secret;
using vt::test_support::unhex;

namespace {

std::string bytes_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

template <size_t N>
std::vector<uint8_t> vec(const std::array<uint8_t, N>& a) {
  return std::vector<uint8_t>(a.begin(), a.end());
}

struct Vector {
  const char* seed;
  const char* pub;
  const char* message;
  const char* signature;
};

const Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
};

}  // namespace

TEST(Ed25519, SignsAsRfc8032) {
  for (const Vector& v : kRfc8032) {
    const std::vector<uint8_t> seed = unhex(v.seed), pub = unhex(v.pub);
    for (const std::string& text :
         {vt::net::base64_encode(bytes_text(seed)), vt::net::base64_encode(bytes_text(seed) + bytes_text(pub))}) {
      Ed25519Key::Read read = Ed25519Key::from_base64(Secret(text));
      ASSERT_TRUE(read.key) << read.error;
      EXPECT_EQ(vec(read.key->public_key()), pub);
      EXPECT_EQ(vec(read.key->sign(bytes_text(unhex(v.message)))), unhex(v.signature));
    }
  }
}

TEST(Ed25519, KeyText) {
  const std::string seed = bytes_text(unhex(kRfc8032[0].seed));
  const std::string pub = bytes_text(unhex(kRfc8032[0].pub));
  const std::string b64 = vt::net::base64_encode(seed);  // 44 characters, one "="
  ASSERT_EQ(b64.size(), 44u);
  struct C {
    std::string text;
    const char* error;  // "" when the key reads
  };
  const C cases[] = {
      {b64, ""},
      {"  " + b64 + "\n", ""},                       // blanks around it, as pasted
      {b64.substr(0, 43), ""},                       // without its padding
      {"", "the key is empty"},
      {" \n", "the key is empty"},
      {b64.substr(0, 42) + "-_", "not base64 text"},  // URL-safe letters
      {b64.substr(0, 20) + " " + b64.substr(20), "not base64 text"},
      {b64 + "=", "not base64 text"},
      {b64.substr(0, 41), "not base64 text"},  // a length no base64 text has
      {vt::net::base64_encode(seed.substr(0, 31)),
       "decodes to 31 bytes: an Ed25519 private key is the 32-byte seed, or 64 bytes of seed and public key"},
      {vt::net::base64_encode(seed + seed),
       "its last 32 bytes are not the public key of its seed"},
      {vt::net::base64_encode(seed + pub + "x"),
       "decodes to 65 bytes: an Ed25519 private key is the 32-byte seed, or 64 bytes of seed and public key"},
      {std::string(120, 'A'),
       "too long for an Ed25519 private key (the 32-byte seed, or 64 bytes of seed and public key)"},
  };
  for (const C& c : cases) {
    Ed25519Key::Read read = Ed25519Key::from_base64(Secret(c.text));
    EXPECT_EQ(read.error, c.error) << c.text;
    EXPECT_EQ(read.key.has_value(), std::string(c.error).empty()) << c.text;
    // No error quotes the key.
    if (!c.text.empty() && c.text.size() > 8) EXPECT_EQ(read.error.find(c.text.substr(2, 8)), std::string::npos);
  }
}

TEST(Ed25519, SignatureHeadersSignKeyTimePathMethodBody) {
  Ed25519Key::Read read = Ed25519Key::from_base64(Secret(vt::net::base64_encode(bytes_text(unhex(kRfc8032[0].seed)))));
  ASSERT_TRUE(read.key);
  const std::string body = R"({"a":1})";
  const auto headers = vt::net::api_key_signature_headers("rh-api-1", *read.key, 1700000000, "POST",
                                                          "/api/v1/crypto/trading/orders/?state=filled", body);
  const auto sig = read.key->sign("rh-api-11700000000/api/v1/crypto/trading/orders/?state=filled" "POST" + body);
  const std::string sig_text = vt::net::base64_encode(std::string(sig.begin(), sig.end()));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : headers) got.emplace_back(h.name, h.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"x-api-key", "rh-api-1"}, {"x-timestamp", "1700000000"}, {"x-signature", sig_text}}));
  EXPECT_EQ(sig_text.size(), 88u);
}

TEST(Ed25519, RequestTargetIsThePathAndQueryLibcurlSends) {
  EXPECT_EQ(vt::net::request_target("https://trading.robinhood.com/api/v1/crypto/trading/orders/?state=filled"),
            "/api/v1/crypto/trading/orders/?state=filled");
  EXPECT_EQ(vt::net::request_target("http://127.0.0.1:8080/api/v1/x/"), "/api/v1/x/");
  EXPECT_EQ(vt::net::request_target("http://127.0.0.1:8080"), "/");
  EXPECT_EQ(vt::net::request_target("http://h/a/../b/?q=1&r=a:b"), "/b/?q=1&r=a:b");
  EXPECT_FALSE(vt::net::request_target("not a url").has_value());
}
