#pragma once
// Secret text (API keys, secrets, passphrases, tokens, PEM text, private keys):
// held apart from ordinary strings so that it is never printed by accident (no
// stream or format support), and overwritten with zeros over its whole storage
// before that storage is released.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::net {

// Overwrites a string's whole buffer (its capacity, not only its length) with
// zeros in a way the optimiser keeps, then empties it.
void wipe(std::string& s);
// Overwrites `n` bytes at `p` with zeros in a way the optimiser keeps.
void wipe(void* p, std::size_t n);

// A fixed number of secret bytes (a private key's seed or scalar): never copied, and
// wiped when they go and when they are moved from.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(o.bytes_) { o.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.clear();
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  void clear() { wipe(bytes_.data(), N); }

 private:
  std::array<uint8_t, N> bytes_{};
};

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret& o) : text_(o.text_) {}
  Secret(Secret&& o) noexcept : text_(std::move(o.text_)) { wipe(o.text_); }
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      wipe(text_);
      text_ = o.text_;
    }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe(text_);
      text_ = std::move(o.text_);
      wipe(o.text_);
    }
    return *this;
  }
  ~Secret() { wipe(text_); }

  // The text itself, for signing or for a request header; never for a message.
  const std::string& reveal() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  void clear() { wipe(text_); }

 private:
  std::string text_;
};

}  // namespace vt::net
