/*
 * Turns base64 credential text into a signing key and builds the signed headers of a request with
 * it, leaving the cryptography to OpenSSL. read_signing_credentials passes the private key's text
 * to Ed25519Key::from_base64; the resulting key then goes to api_key_request_headers, which adds
 * the URL's request target and the current second and lets api_key_signature_headers assemble and
 * sign the message. sign and public_key each rebuild an OpenSSL key from the stored seed, so calls
 * share no OpenSSL object. Unusable credentials come back as text, whereas a failing OpenSSL key
 * or signature call throws std::runtime_error.
 */
#include "net/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "net/pem_key.h"
#include "util/clock.h"
#include "util/float_int.h"

namespace vt::net {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL's key of a seed; it keeps the seed in memory it wipes as it frees it.
EvpKey openssl_key(const SecretBytes<32>& seed) {
  EvpKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) {
    // OpenSSL's error queue belongs to the thread: an entry left here could make SSL_get_error
    // misjudge a later TLS call on the same thread.
    ERR_clear_error();
    throw std::runtime_error("Ed25519: OpenSSL refused the key");
  }
  return key;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard alphabet only: the URL-safe '-' and '_' fail, as do '=' and blanks within the text.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The longest text read: 64 bytes take 88 characters.
constexpr size_t kMaxText = 88;

}  // namespace

Ed25519Key::Read Ed25519Key::from_base64(const Secret& secret) {
  Read out;
  std::string_view text = secret.reveal();
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (text.empty()) {
    out.error = "the key is empty";
    return out;
  }
  // Counts at most two '='; a third stays among the digits and fails the alphabet check.
  size_t padding = 0;
  while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // One digit over a multiple of four carries just 6 bits, too few for a byte. Padding may be
  // absent, but if present it must complete the last group: a seed is 43 digits, alone or with one
  // '='.
  const std::string_view digits = text.substr(0, text.size() - padding);
  bool base64 = digits.size() % 4 != 1 && (padding == 0 || (digits.size() + padding) % 4 == 0);
  for (char c : digits) base64 = base64 && is_base64_char(c);
  if (!base64) {
    out.error = "not base64 text";
    return out;
  }
  // Must come before the copy below, since it keeps the digits within `padded`.
  if (digits.size() > kMaxText) {
    out.error = "too long for an Ed25519 private key (the 32-byte seed, or 64 bytes of seed and public key)";
    return out;
  }
  // The digits with the padding they need, in one buffer sized once (no copy is left
  // behind by a reallocation), then decoded; both buffers are wiped.
  char padded[kMaxText + 4];
  // Rounds up to whole groups of four: 43 digits give 44, so one '=' is added.
  const size_t length = (digits.size() + 3) / 4 * 4;
  std::memcpy(padded, digits.data(), digits.size());
  std::memset(padded + digits.size(), '=', length - digits.size());
  unsigned char bytes[kMaxText / 4 * 3 + 3];
  const int decoded =
      EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(padded), static_cast<int>(length));
  // A plain memset of a buffer that is not read again may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(padded, sizeof padded);
  // EVP_DecodeBlock counts padding as zero bytes, so they are subtracted: 44 characters decode to
  // 33, less one '=' makes 32.
  const size_t size = decoded < 0 ? 0 : static_cast<size_t>(decoded) - (length - digits.size());
  if (decoded < 0) {
    out.error = "not base64 text";
  } else if (size != 32 && size != 64) {
    out.error = fmt::format(
        "decodes to {} bytes: an Ed25519 private key is the 32-byte seed, or 64 bytes of seed and public key", size);
  } else {
    Ed25519Key key;
    std::memcpy(key.seed_.data(), bytes, key.seed_.size());
    // Only the seed is kept, so the second half serves purely to catch a mismatched pair.
    if (size == 64 && std::memcmp(key.public_key().data(), bytes + 32, 32) != 0)
      out.error = "its last 32 bytes are not the public key of its seed";
    else
      out.key.emplace(std::move(key));
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

std::array<uint8_t, 64> Ed25519Key::sign(std::string_view message) const {
  EvpKey key = openssl_key(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 64> sig{};
  size_t len = sig.size();
  // Ed25519 does its own hashing: the digest argument must be null and the message signed in one
  // call, not in pieces. `len` goes in as the buffer's capacity and comes back as the bytes
  // written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size()) {
    ERR_clear_error();
    throw std::runtime_error("Ed25519: signing failed");
  }
  return sig;
}

std::array<uint8_t, 32> Ed25519Key::public_key() const {
  EvpKey key = openssl_key(seed_);
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    ERR_clear_error();
    throw std::runtime_error("Ed25519: no public key");
  }
  return pub;
}

std::vector<Header> api_key_signature_headers(std::string_view api_key, const Ed25519Key& key, int64_t timestamp,
                                              std::string_view method, std::string_view path, std::string_view body) {
  const std::string time = std::to_string(timestamp);
  std::string message;
  message.reserve(api_key.size() + time.size() + path.size() + method.size() + body.size());
  // No separators, and the path precedes the method: key "k", time 1700000000, path "/a", GET and
  // no body sign "k1700000000/aGET". The same `time` string goes into the header, so the two
  // cannot differ.
  message.append(api_key).append(time).append(path).append(method).append(body);
  const std::array<uint8_t, 64> sig = key.sign(message);
  return {{"x-api-key", std::string(api_key)},
          {"x-timestamp", time},
          {"x-signature", base64_encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()))}};
}

std::optional<std::vector<Header>> api_key_request_headers(std::string_view api_key, const Ed25519Key& key,
                                                           std::string_view method, std::string_view url,
                                                           std::string_view body) {
  const std::optional<std::string> target = request_target(url);
  if (!target) return std::nullopt;
  // Whole seconds, rounded down: 1700000000.9 becomes 1700000000. Casting a double outside the
  // integer's range would be undefined, hence the clamp.
  const int64_t now = num::clamp_to_integer<int64_t>(std::floor(clock::now_secs()));
  return api_key_signature_headers(api_key, key, now, method, *target, body);
}

std::string read_signing_credentials(std::string_view api_key, const Secret& private_key, std::string_view key_name,
                                     std::string_view secret_name, std::optional<Ed25519Key>& key) {
  std::string problems;
  auto add = [&](const std::string& p) { problems += (problems.empty() ? "" : "; ") + p; };
  // Emptied first, so a key from an earlier call does not survive, even if reading the new one
  // throws.
  key.reset();
  if (api_key.empty()) add(fmt::format("{} (the API key) is missing", key_name));
  if (private_key.empty()) {
    add(fmt::format("{} (the account's Ed25519 private key, base64) is missing", secret_name));
  } else {
    Ed25519Key::Read read = Ed25519Key::from_base64(private_key);
    if (read.key) key.emplace(std::move(*read.key));
    else add(fmt::format("{} is not a usable Ed25519 private key: {}", secret_name, read.error));
  }
  // A good private key is dropped too when the API key is missing, so `key` is set exactly when
  // the returned text is empty.
  if (!problems.empty()) key.reset();
  return problems;
}

}  // namespace vt::net
