#pragma once
// Secret text (API keys, secrets, passphrases, tokens, PEM text, private keys):
// held apart from ordinary strings so that it is never printed by accident (no
// stream or format support), and overwritten with zeros over its whole storage
// before that storage is released.
#include <string>
#include <string_view>

namespace vt::net {

// Overwrites a string's whole buffer (its capacity, not only its length) with
// zeros in a way the optimiser keeps, then empties it.
void wipe(std::string& s);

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
