/*
 * Turns PEM text into a shared RSA key and uses that key to sign outgoing requests. Loading
 * happens once, up front, and reports failure in its result; signing runs per request and throws
 * instead. signed_request drives the signing path: it takes the time as text, joins it with the
 * method and the bare path, has sign_pss_sha256 sign that, and puts the base64 form in a header.
 * No state is kept between calls beyond the caller's credentials.
 */
#include "exchanges/kalshi/auth.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "trading/engine_error.h"

namespace vt::kalshi {

namespace {

// The reason of the newest queued OpenSSL error (the queue is emptied), or `fallback`.
std::string openssl_reason(const char* fallback) {
  // ERR_get_error removes the oldest entry first, so the last nonzero code read is the newest;
  // zero means nothing was queued.
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : fallback;
}

}  // namespace

int RsaPrivateKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

PemLoad load_rsa_private_key(const net::Secret& pem) {
  PemLoad out;
  const std::string& text = pem.reveal();
  // Text without both markers returns with `attempted` false and no error, which lets the caller
  // tell "not a PEM" from "a PEM that failed".
  if (text.find("BEGIN") == std::string::npos || text.find("PRIVATE KEY") == std::string::npos) return out;
  out.attempted = true;
  net::PemKey loaded = net::load_private_key_pem(pem);
  if (!loaded) {
    out.error = loaded.error;
    return out;
  }
  if (EVP_PKEY_get_base_id(loaded.key.get()) != EVP_PKEY_RSA) {
    out.error = "not an RSA private key";
    return out;
  }
  out.key = std::make_shared<const RsaPrivateKey>(std::move(loaded.key));
  return out;
}

std::string timestamp_text(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Any time before the epoch becomes 0, so the text never carries a minus sign.
  if (now.time_since_epoch().count() < 0) ms = 0;
  return std::to_string(ms);
}

// Without a "?", find gives npos and substr keeps the whole path. The result points into the
// caller's text, so it must not outlive it.
std::string_view path_without_query(std::string_view path) { return path.substr(0, path.find('?')); }

std::string sign_pss_sha256(const RsaPrivateKey& key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw EngineError::exchange("kalshi: RSA-PSS signing failed: out of memory");
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  std::string sig;
  size_t len = 0;
  // Errors left on this thread by earlier OpenSSL calls would otherwise be reported as the reason
  // for this failure.
  ERR_clear_error();
  // The chain stops at the first failure. PSS padding has to be set before the salt length, which
  // OpenSSL refuses under other paddings. The last call passes no buffer and only asks how many
  // bytes to reserve.
  bool ok = EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key.native()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // The second call writes the actual length back to `len`, which may be below the reserved
    // size.
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) throw EngineError::exchange("kalshi: RSA-PSS signing failed: " + openssl_reason("signature error"));
  return sig;
}

net::HttpRequest signed_request(net::HttpRequest request, const Credentials& credentials, std::string_view method,
                                 std::string_view path, std::chrono::system_clock::time_point now) {
  if (!credentials.api_key)
    throw EngineError::exchange("kalshi: api_key (key_id) required for authenticated requests");
  if (!credentials.private_key)
    throw EngineError::exchange(
        "kalshi: RSA private key required. Pass the PEM-encoded private key as the `password` parameter "
        "(Kalshi switched to RSA-PSS API keys in 2024 \xE2\x80\x94 the old email/password login no longer exists).");
  // The same text is signed and sent; reading the clock twice could make the header disagree with
  // the signature.
  std::string timestamp = timestamp_text(now);
  std::string message = timestamp;
  // The parts are joined without separators: 1700000000000, GET and /a/b?limit=5 give
  // "1700000000000GET/a/b". `method` and `path` are not checked against the request, so the caller
  // must pass the ones it sends.
  message.append(method);
  message.append(path_without_query(path));
  std::string signature = net::base64_encode(sign_pss_sha256(*credentials.private_key, message));
  request.headers.push_back({"KALSHI-ACCESS-KEY", credentials.api_key->reveal()});
  request.headers.push_back({"KALSHI-ACCESS-TIMESTAMP", std::move(timestamp)});
  request.headers.push_back({"KALSHI-ACCESS-SIGNATURE", std::move(signature)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.credentials = true;
  return request;
}

}  // namespace vt::kalshi
