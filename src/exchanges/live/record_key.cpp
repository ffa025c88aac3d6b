/*
 * Derives record keys from content: a shortened SHA-256 of the JSON text, then a counter that
 * tells identical records apart.
 */
#include "exchanges/live/record_key.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace vt::live {

std::string record_digest(const nlohmann::json& record) {
  // Invalid UTF-8 is replaced, where the default handler would make dump throw.
  std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Sixteen bytes give 32 hex digits; a byte 0xa3 is written "a3".
  for (unsigned i = 0; i < 16 && i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

std::string RecordKeys::key(const nlohmann::json& record) {
  std::string base = prefix_ + record_digest(record);
  // The first record of a given content ends in "#0", an identical second one in "#1".
  unsigned n = seen_[base]++;
  return base + "#" + std::to_string(n);
}

}  // namespace vt::live
