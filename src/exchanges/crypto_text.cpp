#include "exchanges/crypto_text.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace vt::crypto {

std::optional<double> parse_f64(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, and nothing it would read beyond the
  // plain forms ("nan(...)").
  if (body.empty() || body.front() == '+' || body.front() == '-' || body.find('(') != std::string_view::npos)
    return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    value = std::strtod(std::string(body).c_str(), nullptr);  // inf or a zero of the right size
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace vt::crypto
