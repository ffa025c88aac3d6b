#pragma once
// Reading the market-data snapshots of the Interactive Brokers Client Portal API.
#include "net/answer_json.h"

namespace vt::feeds {

// One numeric field ("31", "84", ...) of one answer element: a JSON number, or a
// string read as a decimal number after its leading "C", then "H", then "c",
// then "h" runs are removed (C187.5 and CH187.5 give 187.5). 0.0 when the field
// is absent, unreadable or not finite.
double ibkr_field_value(const net::AnswerJson& element, const char* field);

}  // namespace vt::feeds
