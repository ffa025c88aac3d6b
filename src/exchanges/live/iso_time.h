#pragma once
// Reads the execution times that venues send as text: a plain number of seconds, or an
// ISO 8601 extended date-time read as UTC (a trailing "Z" or numeric offset is dropped,
// not applied).
#include <optional>
#include <string_view>

namespace vt {

// Seconds since the Unix epoch with their fraction, or nothing when the text matches
// none of the accepted forms.
std::optional<double> parse_iso_timestamp(std::string_view text);

}  // namespace vt
