#include "net/secret.h"

#include <openssl/crypto.h>

namespace vt::net {

void wipe(std::string& s) {
  // data() points at capacity() + 1 bytes, short strings included.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace vt::net
