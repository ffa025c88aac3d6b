#pragma once
// Reads the execution times that venues send as text: a plain number of seconds, or an
// ISO 8601 extended date-time ("Z", a numeric offset such as "+02:00" applied, or no zone
// read as UTC); and writes a time mark back as UTC text for venues that filter by time.
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// Seconds since the Unix epoch with their fraction, or nothing when the text matches
// none of the accepted forms.
std::optional<double> parse_iso_timestamp(std::string_view text);

// Whether time text that parse_iso_timestamp reads names a whole second: seconds or a
// date-time written without a fraction ("1700000000", "2023-11-14T22:13:20Z"). Text with
// a fraction does not, even one of zeros ("2023-11-14T22:13:20.000Z" is to the millisecond).
bool names_whole_second(std::string_view text);

// "2023-11-14T22:13:20Z", or "2023-11-14T22:13:20.250Z" when the time has a fraction of
// a second. The fraction is taken to the nearest microsecond and then cut (not
// rounded) to milliseconds, so the text is not later than the time it stands for: a
// venue asked for what came after it cannot skip an execution that fell in the cut-off
// part of the millisecond. An infinite time, or
// one past the signed 64-bit range of seconds, gives the epoch text. Meant for times
// above 0.
std::string format_iso_timestamp(double t);

// One text for each instant, whatever zone and precision a venue wrote it in
// ("2024-03-01T12:00:00.100000+00:00" and "2024-03-01T12:00:00.1Z" alike): UTC, always with
// a fraction, of milliseconds ("2024-03-01T12:00:00.100Z") when the time falls on a whole
// millisecond, else of microseconds (to the nearest). Nothing for a time that is not
// finite or lies beyond the year 2255 (or before 1685), where a double no longer holds
// microseconds.
std::optional<std::string> format_iso_instant(double t);

}  // namespace vt
