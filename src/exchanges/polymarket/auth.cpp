/*
 * Turns an API secret into an HMAC-SHA256 key and signs venue requests with it, giving the level-2
 * authentication headers. The secret is base64 text in one of several spellings; it is decoded
 * once, when a PolymarketL2Key is built, and the keyed MAC state is then copied for each
 * signature. A secret that does not decode is no error at construction: the exception comes from
 * the first sign call. Header building formats the timestamp, signs, then appends, so the signed
 * timestamp and the sent one are the same text.
 */
#include "exchanges/polymarket/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "net/secret.h"
#include "trading/engine_error.h"

namespace vt {

namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Decodes padded standard-alphabet text whose characters were checked already; the
// result is accepted only when encoding it again gives the same text, which refuses
// non-canonical padding and non-zero leftover bits.
std::optional<std::string> decode_canonical_std(const std::string& text) {
  // Empty text passes this test and decodes to an empty string, which is a success and distinct
  // from nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (len < 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // EVP_DecodeBlock counts padding as zero bytes, so its length is always a multiple of three and
  // the padding must be taken off. For "TQ==" it returns 3, pad is 2, and one byte, "M", remains.
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(len) - pad);
  std::string again = net::base64_encode(out);
  bool same = again == text;
  OPENSSL_cleanse(again.data(), again.size());
  if (!same) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// Padding: only at the end, at most two "=".
bool padding_ok(std::string_view s) {
  // The tail from the first "=" must be all "=", so "ab=c" is refused although its tail is only
  // two long.
  size_t first = s.find('=');
  if (first == std::string_view::npos) return true;
  if (s.size() - first > 2) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(first), s.end(), [](char c) { return c == '='; });
}

}  // namespace

// Tries the spellings in order and returns the first that decodes canonically, else nullopt. Text
// without "+", "/", "-" or "_" fits both alphabets and decodes to the same bytes in either.
std::optional<std::string> polymarket_decode_secret(std::string_view secret) {
  // 1. Standard alphabet, padded.
  if (padding_ok(secret) &&
      std::all_of(secret.begin(), secret.end(), [](char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; })) {
    if (auto r = decode_canonical_std(std::string(secret))) return r;
  }
  // URL-safe alphabet, mapped onto the standard one for decoding.
  if (std::all_of(secret.begin(), secret.end(), [](char c) { return is_alnum(c) || c == '-' || c == '_' || c == '='; })) {
    std::string mapped(secret);
    for (char& c : mapped) {
      if (c == '-') c = '+';
      else if (c == '_') c = '/';
    }
    std::optional<std::string> r;
    // 2. URL-safe, padded.
    if (padding_ok(mapped)) r = decode_canonical_std(mapped);
    // 3. URL-safe, no padding at all.
    if (!r && mapped.find('=') == std::string::npos && mapped.size() % 4 != 1) {
      // A remainder of 2 gets two "=", 3 gets one; the outer modulo turns 4 into 0 for whole
      // groups. A remainder of 1 was excluded above, since one character holds only 6 bits, less
      // than a byte.
      std::string padded = mapped + std::string((4 - mapped.size() % 4) % 4, '=');
      r = decode_canonical_std(padded);
      OPENSSL_cleanse(padded.data(), padded.size());
    }
    OPENSSL_cleanse(mapped.data(), mapped.size());
    if (r) return r;
  }
  return std::nullopt;
}

std::string polymarket_signed_message(std::string_view timestamp, std::string_view method, std::string_view path,
                                      std::string_view body) {
  // The query is not signed: "/data/trades?after=5" signs as "/data/trades". Without a "?", find
  // gives npos and substr keeps the whole path.
  std::string_view signed_path = path.substr(0, path.find('?'));
  std::string msg;
  msg.reserve(timestamp.size() + method.size() + signed_path.size() + body.size());
  msg.append(timestamp).append(method).append(signed_path).append(body);
  return msg;
}

namespace {

// URL-safe base64 of a MAC, wiping the MAC.
std::string urlsafe_signature(unsigned char* mac, size_t mac_len) {
  std::string sig = net::base64_encode(std::string_view(reinterpret_cast<const char*>(mac), mac_len), net::Base64::Url);
  OPENSSL_cleanse(mac, mac_len);
  return sig;
}

[[noreturn]] void invalid_secret() {
  throw EngineError::exchange("polymarket: invalid api_secret (not valid base64 or URL-safe base64)");
}

}  // namespace

// Takes the decoded key bytes, not the base64 secret.
std::string polymarket_hmac_signature(std::string_view key, std::string_view message) {
  CryptoPP::HMAC<CryptoPP::SHA256> mac(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
  mac.Update(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size());
  unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
  mac.Final(digest);
  return urlsafe_signature(digest, sizeof digest);
}

struct PolymarketL2Key::Mac {
  CryptoPP::HMAC<CryptoPP::SHA256> keyed;
};

PolymarketL2Key::PolymarketL2Key(std::string_view api_secret) {
  std::optional<std::string> decoded = polymarket_decode_secret(api_secret);
  if (!decoded) return;  // refused when used, as the secret would be each time
  const net::Secret key(std::move(*decoded));
  // mac_ is set only after keying is done, so a non-null mac_ means a usable key.
  auto mac = std::make_unique<Mac>();
  mac->keyed.SetKey(reinterpret_cast<const CryptoPP::byte*>(key.reveal().data()), key.size());
  mac_ = std::move(mac);
}

// Defined here because destroying mac_ needs the complete Mac type.
PolymarketL2Key::~PolymarketL2Key() = default;

std::string PolymarketL2Key::sign(std::string_view timestamp, std::string_view method, std::string_view path,
                                  std::string_view body) const {
  if (!mac_) invalid_secret();
  const std::string_view signed_path = path.substr(0, path.find('?'));
  // Works on a copy, so the stored state stays freshly keyed for the next call and the key setup
  // is not repeated.
  CryptoPP::HMAC<CryptoPP::SHA256> mac(mac_->keyed);
  // Feeding the parts in this order hashes the same bytes as polymarket_signed_message joins,
  // without copying the body.
  for (std::string_view part : {timestamp, method, signed_path, body})
    mac.Update(reinterpret_cast<const CryptoPP::byte*>(part.data()), part.size());
  unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
  mac.Final(digest);
  return urlsafe_signature(digest, sizeof digest);
}

void append_polymarket_l2_headers(std::vector<net::Header>& out, const std::string& api_key,
                                  const PolymarketL2Key& key, const std::string& passphrase,
                                  std::string_view address, std::string_view method, std::string_view path,
                                  std::string_view body, int64_t timestamp) {
  char digits[24];
  // A negative time is sent as 0. An int64_t has at most 19 digits here, so the buffer suffices;
  // to_chars writes no terminator, hence the end pointer.
  auto end = std::to_chars(digits, digits + sizeof digits, timestamp < 0 ? 0 : timestamp).ptr;
  std::string ts(digits, end);
  // Signing comes before the first push_back: if it throws, `out` is unchanged, and `ts` is still
  // intact, as it is moved away below.
  std::string signature = key.sign(ts, method, path, body);
  out.push_back({"POLY_API_KEY", api_key});
  out.push_back({"POLY_SIGNATURE", std::move(signature)});
  out.push_back({"POLY_TIMESTAMP", std::move(ts)});
  out.push_back({"POLY_PASSPHRASE", passphrase});
  if (!address.empty()) out.push_back({"POLY_ADDRESS", std::string(address)});
}

std::vector<net::Header> polymarket_l2_headers(const std::string& api_key, const std::string& api_secret,
                                                const std::string& passphrase, const std::optional<Address>& address,
                                                std::string_view method, std::string_view path,
                                                std::string_view body, int64_t timestamp) {
  std::vector<net::Header> headers;
  headers.reserve(5);
  // Decodes the secret and keys a MAC on every call; a caller with many requests can keep one
  // PolymarketL2Key and append instead.
  append_polymarket_l2_headers(headers, api_key, PolymarketL2Key(api_secret), passphrase,
                               address ? checksum_address_text(*address) : std::string(), method, path, body,
                               timestamp);
  return headers;
}

}  // namespace vt
