// The calendar feed: turns a list of scheduled economic events into the
// proximity of the next one, refreshing the list from an address when one is set.
#include "feeds/calendar.h"

#include <algorithm>

#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/unicase.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::calendar";
constexpr double kDay = 86400.0;
// Distance at which the proximity score reaches zero: an event 30 or more days away scores 0.
constexpr double kHorizonDays = 30.0;

}  // namespace

// An entry needs a string name and a numeric timestamp, in seconds on the same clock as
// `now_secs()`; the type is optional.
std::optional<CalendarEvent> read_calendar_event(const json& element) {
  const json* name = member(element, "name");
  const json* time = member(element, "timestamp");
  if (!name || !name->is_string() || !time || !time->is_number()) return std::nullopt;
  CalendarEvent e;
  e.name = name->get<std::string>();
  e.timestamp = time->get<double>();
  if (std::optional<std::string> type = net::string_of(member(element, "type"))) e.type = std::move(*type);
  return e;
}

// Unreadable entries are skipped one by one. Text that is not a JSON array gives an empty list,
// just as an empty array does, so callers cannot tell the two apart.
std::vector<CalendarEvent> parse_calendar_events(const std::string& text) {
  std::vector<CalendarEvent> out;
  std::optional<json> doc = parse_json(text);
  if (!doc || !doc->is_array()) return out;
  for (const json& element : *doc)
    if (auto e = read_calendar_event(element)) out.push_back(std::move(*e));
  return out;
}

// Letter case is ignored; a type not listed here, an empty one included, gives 99.
double calendar_event_code(const std::string& type) {
  const std::string t = unicode_lower(type);
  if (t == "fomc") return 1.0;
  if (t == "cpi") return 2.0;
  if (t == "nfp" || t == "jobs") return 3.0;
  if (t == "gdp") return 4.0;
  if (t == "earnings") return 5.0;
  if (t == "ppi") return 6.0;
  if (t == "pce") return 7.0;
  return 99.0;
}

// The list need not be sorted. An event exactly at `now` counts as past, and of equal times the
// earlier entry wins. The result points into `events`, so it must not outlive a change to that
// list; null means nothing lies ahead.
const CalendarEvent* next_calendar_event(const std::vector<CalendarEvent>& events, double now) {
  const CalendarEvent* next = nullptr;
  for (const CalendarEvent& e : events)
    if (e.timestamp > now && (!next || e.timestamp < next->timestamp)) next = &e;
  return next;
}

asio::awaitable<void> run_calendar_feed(FeedTask task, Calendar config) {
  const bool fetch = !config.api_url.empty();
  if (fetch && !task.check_url(config.api_url, kTarget, "Calendar API URL validation failed")) co_return;
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxPolledBody, fetch);
  const auto period = poll_period(config.interval_secs, 300.0, 60.0);
  std::vector<CalendarEvent> events = parse_calendar_events(config.events_json);

  // The lambda holds `events` and `client` by reference; both live in this coroutine's frame,
  // which waits here until polling ends.
  co_await task.poll(period, false, [&]() -> asio::awaitable<void> {
    if (fetch) {
      // A failed or empty refresh keeps the list held so far, silently.
      net::HttpRequest req;
      req.url = config.api_url;
      net::HttpResult res = co_await net::async_send(*client, std::move(req));
      if (res.ok() && res.response->success()) {
        std::vector<CalendarEvent> fetched = parse_calendar_events(res.response->text());
        // The fetched list replaces the old one whole, before a pointer into it is taken below.
        if (!fetched.empty()) events = std::move(fetched);
      }
    }
    const double now = clock::now_secs();
    const CalendarEvent* next = next_calendar_event(events, now);
    // With no event ahead, this round publishes and counts nothing.
    if (!next) co_return;
    const double s = next->timestamp - now;
    const double d = s / kDay;
    FeedSnapshot snap;
    snap.source = "calendar:" + next->name;
    // Three days ahead, s is 259200 and d is 3, giving 1 - 3/30 = 0.9; at 45 days the inner cap
    // gives 0.
    snap.price = std::max(0.0, 1.0 - std::min(d / kHorizonDays, 1.0));
    snap.timestamp = now;
    // The quote fields carry other values here: bid the seconds left, ask the type code, volume
    // the days left.
    snap.bid = s;
    snap.ask = calendar_event_code(next->type);
    snap.volume_24h = d;
    task.publish(std::move(snap));
    task.count_update(now);
  });
}

}  // namespace vt::feeds
