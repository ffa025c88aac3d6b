/*
 * Turns an EC private key in PEM form into short-lived signed tokens and attaches them to HTTP
 * requests. Es256Key::from_pem reduces the PEM text to a 32-byte scalar, and sign rebuilds a P-256
 * key from it on each call. signed_token joins header, claims and signature; both build_jwt and
 * build_stream_jwt end there and differ only in the "uri" claim. authorize runs the request path:
 * jwt_uri from the method and URL, a token with a new time and nonce, then the headers. Failures
 * are thrown as EngineError, except that jwt_uri returns nothing for a URL it can't read.
 */
#include "net/coinbase_auth.h"

#include <chrono>
#include <optional>
#include <string>

#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/oids.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "net/curl_url.h"
#include "net/pem_key.h"
#include "net/secret.h"
#include "trading/engine_error.h"
#include "util/hex.h"

namespace vt::coinbase {

using nlohmann::ordered_json;

namespace {

// Being noreturn, it ends the calling function, so the checks in from_pem and check_named_p256
// need no return after it.
[[noreturn]] void key_error(const std::string& why) {
  throw EngineError::exchange("coinbase: failed to parse EC P-256 PEM private key \u2014 Coinbase Advanced Trade "
                              "requires an ES256 P-256 key from " +
                              std::string(kKeyConsole) + ", NOT a legacy HMAC secret: " + why);
}

// The two forms of a P-256 key that the venue issues and its client reads.
constexpr std::string_view kPkcs8Label = "PRIVATE KEY", kSec1Label = "EC PRIVATE KEY";

using Dsa = CryptoPP::ECDSA_RFC6979<CryptoPP::ECP, CryptoPP::SHA256>;

// A label is quoted only when it looks like one, so no key text is ever echoed.
std::string quoted_label(std::string_view label) {
  // "RSA PRIVATE KEY" passes and is quoted, while one lower-case letter, a "+" or a 41st character
  // gives "another label".
  const bool plain = label.size() <= 40 && label.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ") ==
                                               std::string_view::npos;
  return plain ? "\"" + std::string(label) + "\"" : std::string("another label");
}

// The short name of a dotted object identifier ("secp384r1"), or the dotted text.
std::string curve_name(const CryptoPP::OID& oid) {
  std::string dotted;
  for (CryptoPP::word32 v : oid.GetValues()) dotted += (dotted.empty() ? "" : ".") + std::to_string(v);
  const int nid = OBJ_txt2nid(dotted.c_str());
  // A failed lookup can leave an entry in this thread's OpenSSL error queue, where a later OpenSSL
  // caller could take it for its own failure.
  ERR_clear_error();
  const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
  return name ? name : dotted;
}

// Throws the key error unless the key's group is the named curve P-256.
void check_named_p256(const Dsa::PrivateKey& key) {
  CryptoPP::ByteQueue encoded;
  // Writing the parameters out again tells the two cases apart: a named curve comes out as an
  // object identifier, explicit parameters as a sequence, on which the decode below throws.
  key.GetGroupParameters().DEREncode(encoded);  // the curve's OID when it was named
  CryptoPP::OID oid;
  try {
    oid.BERDecode(encoded);
  } catch (const CryptoPP::Exception&) {
    key_error("the key gives explicit curve parameters instead of the named curve P-256 (prime256v1)");
  }
  // The curve must be settled here because Es256Key keeps only the scalar, and sign puts that
  // scalar on P-256 whatever curve it came from.
  if (oid != CryptoPP::ASN1::secp256r1()) key_error("curve " + curve_name(oid) + " is not P-256 (prime256v1)");
}

}  // namespace

Es256Key Es256Key::from_pem(const net::Secret& pem) {
  const net::PemBlock block = net::read_pem_block(pem);
  if (!block) key_error(block.error);
  const bool pkcs8 = block.label == kPkcs8Label;
  if (!pkcs8 && block.label != kSec1Label)
    key_error("expected a PKCS#8 \"PRIVATE KEY\" or a SEC1 \"EC PRIVATE KEY\" block, found " +
              quoted_label(block.label));
  // Crypto++ keeps every byte it reads in buffers that it wipes when it frees them.
  const std::string& der = block.der.reveal();
  // The final true pumps the whole input at once, so MaxRetrievable below gives the full DER
  // length.
  CryptoPP::ArraySource source(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size(), true);
  Dsa::PrivateKey key;
  try {
    // PKCS#8 wraps the key in a structure that identifies its algorithm, while SEC1 is the bare EC
    // structure, hence two decoders. The false says that no enclosing structure has supplied the
    // curve parameters.
    if (pkcs8) key.BERDecode(source);
    else key.BERDecodePrivateKey(source, false, static_cast<size_t>(source.MaxRetrievable()));
  } catch (const CryptoPP::Exception& e) {
    key_error(std::string(pkcs8 ? "not a PKCS#8 elliptic-curve private key: " : "not a SEC1 elliptic-curve private key: ") +
              e.what());
  }
  check_named_p256(key);
  const CryptoPP::Integer& x = key.GetPrivateExponent();
  // A private scalar lies between 1 and the group order minus 1. The upper bound also guarantees
  // that it fits the 32 bytes written below.
  if (x.IsZero() || x >= key.GetGroupParameters().GetSubgroupOrder()) key_error("private scalar out of range");
  Es256Key out;
  // Encode writes big-endian and pads with zeros on the left, so a scalar of 1 becomes 31 zero
  // bytes and then 01; sign reads the same fixed width back.
  x.Encode(out.scalar_.data(), out.scalar_.size());
  return out;
}

std::array<uint8_t, 64> Es256Key::sign(std::string_view message) const {
  Dsa::PrivateKey key;
  key.Initialize(CryptoPP::ASN1::secp256r1(), CryptoPP::Integer(scalar_.data(), scalar_.size()));
  Dsa::Signer signer(key);
  std::array<uint8_t, 64> sig{};
  // The deterministic scheme derives its per-signature number from the key and the message, so no
  // random source is needed. The output is r and s at 32 bytes each, the raw form a JWT carries,
  // not DER.
  const size_t n = signer.SignMessage(CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                      message.size(), sig.data());
  if (n != sig.size()) throw EngineError::exchange("coinbase: ES256 signing failed");
  return sig;
}

TokenParts fresh_token_parts() {
  TokenParts parts;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; casting the negative count would wrap to a huge time.
  parts.now_secs = secs > 0 ? static_cast<uint64_t>(secs) : 0;
  uint8_t random[16];
  // The buffer starts uninitialised, so its bytes may be used only after RAND_bytes reports 1.
  if (RAND_bytes(random, sizeof random) != 1) throw EngineError::exchange("coinbase: no random bytes for the JWT nonce");
  parts.nonce_hex = hex_lower(std::span<const uint8_t>(random, sizeof random));
  return parts;
}

namespace {

std::string base64url(std::string_view bytes) { return net::base64_encode(bytes, net::Base64::UrlUnpadded); }

// header.claims.signature with the claims "sub", "iss", "nbf", "exp" and, when given, "uri".
std::string signed_token(std::string_view api_key_name, const Es256Key& key, const TokenParts& parts,
                         std::optional<std::string> uri) {
  // ordered_json dumps members in the order they are added, so the same name, key, parts and uri
  // give the same token text.
  ordered_json header = ordered_json::object();
  header["typ"] = "JWT";
  header["alg"] = "ES256";
  header["kid"] = std::string(api_key_name);
  header["nonce"] = parts.nonce_hex;

  ordered_json claims = ordered_json::object();
  claims["sub"] = std::string(api_key_name);
  claims["iss"] = "cdp";
  claims["nbf"] = parts.now_secs;
  // With now_secs 1000 the token runs from 1000 to 1120, too short a life for it to be kept and
  // reused across later requests.
  claims["exp"] = parts.now_secs + 120;
  if (uri) claims["uri"] = std::move(*uri);

  std::string header_text, claims_text;
  try {
    // dump throws on text that is not valid UTF-8, which a key name could hold; the catch turns
    // that into an EngineError.
    header_text = header.dump();
  } catch (const std::exception& e) {
    throw EngineError::exchange(std::string("coinbase: JWT header serialize failed: ") + e.what());
  }
  try {
    claims_text = claims.dump();
  } catch (const std::exception& e) {
    throw EngineError::exchange(std::string("coinbase: JWT claims serialize failed: ") + e.what());
  }
  // The signature covers these exact characters, dot included, so the same string is signed and
  // sent rather than encoded a second time.
  const std::string signing_input = base64url(header_text) + "." + base64url(claims_text);

  const std::array<uint8_t, 64> sig = key.sign(signing_input);
  return signing_input + "." + base64url(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

}  // namespace

std::optional<std::string> jwt_uri(std::string_view method, std::string_view url) {
  net::CurlUrl u;
  // With flags 0 libcurl wants a scheme, so "api.coinbase.com/x" alone gives nothing.
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> host = u.get(CURLUPART_HOST);
  // The path alone (request_target's without its query): the venue's client names the
  // query nowhere in the token.
  std::optional<std::string> path = u.get(CURLUPART_PATH);
  if (!host || !path) return std::nullopt;
  std::string out = std::string(method) + " " + *host;
  if (std::optional<std::string> port = u.get(CURLUPART_PORT)) out += ":" + *port;
  return out + *path;
}

std::string build_jwt(std::string_view api_key_name, const Es256Key& key, std::string_view uri,
                      const TokenParts& parts) {
  // An empty `uri` still produces a "uri" claim; only nullopt, as in build_stream_jwt, leaves it
  // out.
  return signed_token(api_key_name, key, parts, std::string(uri));
}

std::string build_stream_jwt(std::string_view api_key_name, const Es256Key& key, const TokenParts& parts) {
  return signed_token(api_key_name, key, parts, std::nullopt);
}

std::string build_stream_jwt(std::string_view api_key_name, const Es256Key& key) {
  return build_stream_jwt(api_key_name, key, fresh_token_parts());
}

std::string build_jwt(std::string_view api_key_name, const Es256Key& key, std::string_view uri) {
  return build_jwt(api_key_name, key, uri, fresh_token_parts());
}

void authorize(net::HttpRequest& request, std::string_view api_key_name, const Es256Key& key) {
  const std::optional<std::string> uri = jwt_uri(request.method, request.url);
  if (!uri) throw EngineError::exchange("coinbase: the request URL does not read as a URL");
  // The token is finished before the request is touched, so a throw up to here leaves it
  // unchanged. The headers below are appended, not replaced: call this once per request, after the
  // method and URL are final.
  const std::string token = build_jwt(api_key_name, key, *uri);
  request.headers.push_back({"authorization", "Bearer " + token});
  request.headers.push_back({"Content-Type", "application/json"});
  request.credentials = true;
}

}  // namespace vt::coinbase
