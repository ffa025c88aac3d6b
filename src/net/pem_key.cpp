#include "net/pem_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string_view>

namespace vt::net {

void EvpKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {
// The passphrase callback: there is never a passphrase, and nobody is asked.
int no_passphrase(char*, int, int, void*) { return -1; }

constexpr const char* kEncrypted = "encrypted private keys are not supported: give the key unencrypted";

// A text wiped over its whole buffer when it goes.
struct WipedText {
  std::string text;
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { wipe(text); }
};
}  // namespace

PemKey load_private_key_pem(const Secret& pem) {
  PemKey out;
  const std::string& text = pem.reveal();
  if (text.find("-----BEGIN") == std::string::npos) {
    out.error = "not a PEM private key (no BEGIN line)";
    return out;
  }
  if (text.find("ENCRYPTED") != std::string::npos) {
    out.error = kEncrypted;
    return out;
  }
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  if (!bio) {
    out.error = "out of memory reading the private key";
    return out;
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &no_passphrase, nullptr);
  BIO_free(bio);
  if (!key) {
    unsigned long e = ERR_peek_last_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    out.error = std::string("cannot read the PEM private key") + (reason ? std::string(": ") + reason : "");
    ERR_clear_error();
    return out;
  }
  out.key.reset(key);
  return out;
}

PemBlock read_pem_block(const Secret& pem) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  PemBlock out;
  const std::string_view text = pem.reveal();
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) {
    out.error = "not a PEM private key (no BEGIN line)";
    return out;
  }
  const size_t label_at = begin + kBegin.size();
  // The label ends on its own line; a longer run is body text, which stays unread.
  const size_t label_end = text.find(kDashes, label_at);
  const size_t line_end = text.find('\n', label_at);
  if (label_end == std::string_view::npos || (line_end != std::string_view::npos && line_end < label_end) ||
      label_end - label_at > 64) {
    out.error = "the BEGIN line has no closing dashes";
    return out;
  }
  out.label = std::string(text.substr(label_at, label_end - label_at));
  const size_t body_at = label_end + kDashes.size();
  const size_t end = text.find("-----END " + out.label + "-----", body_at);
  if (end == std::string_view::npos) {
    out.error = "the PEM block has no matching END line";
    return out;
  }
  const std::string_view body = text.substr(body_at, end - body_at);
  // Legacy encryption announces itself in a header ("Proc-Type: 4,ENCRYPTED").
  if (out.label.find("ENCRYPTED") != std::string::npos || body.find("Proc-Type:") != std::string_view::npos) {
    out.error = kEncrypted;
    return out;
  }
  // Both buffers are sized once, so no piece of the key is left in a reallocated one.
  WipedText b64;
  b64.text.reserve(body.size());
  for (char c : body)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64.text.push_back(c);
  WipedText der;
  der.text.assign(b64.text.size() / 4 * 3 + 3, '\0');
  const int n = b64.text.size() % 4 != 0 ? -1
                                         : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.text.data()),
                                                           reinterpret_cast<const unsigned char*>(b64.text.data()),
                                                           static_cast<int>(b64.text.size()));
  size_t pad = 0;
  while (pad < 2 && pad < b64.text.size() && b64.text[b64.text.size() - 1 - pad] == '=') ++pad;
  if (n <= 0 || static_cast<size_t>(n) <= pad) {
    out.error = "the PEM body is not base64";
    return out;
  }
  der.text.resize(static_cast<size_t>(n) - pad);
  out.der = Secret(std::move(der.text));
  return out;
}

}  // namespace vt::net
