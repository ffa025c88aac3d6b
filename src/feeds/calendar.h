#pragma once
// The event list of the calendar feed.
#include <optional>
#include <string>
#include <vector>

#include "net/answer_json.h"

namespace vt::feeds {

struct CalendarEvent {
  std::string name;
  std::string type = "other";
  double timestamp = 0.0;  // Unix seconds
};

// One event of a list: an object with a string "name" and a numeric "timestamp"
// (and optionally a string "type"); nothing for any other element.
std::optional<CalendarEvent> read_calendar_event(const net::AnswerJson& element);
// The events of a JSON array text, in order; an empty list when the text is not
// JSON or not an array.
std::vector<CalendarEvent> parse_calendar_events(const std::string& text);
// The kind code of an event type: fomc 1, cpi 2, nfp and jobs 3, gdp 4,
// earnings 5, ppi 6, pce 7 (in any case), anything else 99.
double calendar_event_code(const std::string& type);
// The next event after `now`: the earliest, the first listed among equals; null
// when none lies ahead.
const CalendarEvent* next_calendar_event(const std::vector<CalendarEvent>& events, double now);

}  // namespace vt::feeds
