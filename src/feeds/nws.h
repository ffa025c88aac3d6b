#pragma once
// Values read from National Weather Service answers.
#include <string_view>

namespace vt::feeds {

// The first number of a wind-speed text: from the first ASCII digit on, the run of
// digits and dots ("10 mph" and "5 to 10 mph" give 10 and 5); 0.0 when there is
// none or it is no number ("1.2.3").
double nws_wind_speed(std::string_view text);

}  // namespace vt::feeds
