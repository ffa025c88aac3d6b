// The NWS feed: the first forecast period of one grid point (temperature, wind,
// chance of precipitation), or the active alerts of one state (whether any, how
// many, the highest severity).
#include "feeds/nws.h"

#include <algorithm>

#include "feeds/float_text.h"
#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "util/log.h"
#include "util/unicase.h"

namespace vt::feeds {

namespace {

// The mode picks one of two paths before polling begins: it decides which configuration fields are
// checked, which URL is asked and which reader turns a reply into a snapshot. A small lambda joins
// the parsing to that choice, and poll_with_retries receives it with the client, the URL and the
// period. The readers return nothing for a document of the wrong shape, while a missing wind,
// precipitation or severity entry inside a well-shaped one counts as zero.
constexpr const char* kTarget = "_vantrel::feeds::nws";
constexpr const char* kApiUrl = "https://api.weather.gov";

const RetryTexts kTexts{kTarget,
                        "NWS retrying after transient error",
                        "NWS request failed",
                        "NWS transient HTTP error",
                        "NWS HTTP error",
                        "NWS body read failed",
                        "NWS request failed after 3 retries"};

// State and office go into the URL unescaped, so the exact length and the plain A to Z range also
// keep separators out of it.
bool upper_letters(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (unsigned char c : text)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// Ranks rise with severity so that std::max can pick the highest. Text outside the four names
// ranks 0, the same as an alert without a severity.
int severity_rank(const std::string& severity) {
  const std::string s = unicode_lower(severity);
  if (s == "minor") return 1;
  if (s == "moderate") return 2;
  if (s == "severe") return 3;
  if (s == "extreme") return 4;
  return 0;
}

const char* severity_name(int rank) {
  static const char* const kNames[] = {"Unknown", "Minor", "Moderate", "Severe", "Extreme"};
  // The rank is used as an index unchecked, so this list must keep the order and the range, 0 to
  // 4, of severity_rank.
  return kNames[rank];
}

// The snapshot of a forecast answer, or nothing when it has no first period.
std::optional<FeedSnapshot> read_forecast(const json& doc) {
  const json* properties = member(doc, "properties");
  const json* periods = properties ? member(*properties, "periods") : nullptr;
  // The test for an empty list has to come before the first element is taken below.
  if (!periods || !periods->is_array() || periods->empty()) return std::nullopt;
  const json& first = (*periods)[0];
  FeedSnapshot s;
  s.price = number_member(first, "temperature");
  const json* wind = member(first, "windSpeed");
  // The snapshot's quote fields are reused: price holds the temperature, bid the wind speed and
  // ask the chance of precipitation.
  s.bid = (wind && wind->is_string()) ? nws_wind_speed(wind->get_ref<const std::string&>()) : 0.0;
  const json* pop = member(first, "probabilityOfPrecipitation");
  s.ask = pop ? number_member(*pop, "value") : 0.0;
  return s;
}

// The snapshot of an alerts answer (its source ends in the highest severity), or
// nothing when it has no list of features.
std::optional<FeedSnapshot> read_alerts(const json& doc, const std::string& state) {
  const json* features = member(doc, "features");
  if (!features || !features->is_array()) return std::nullopt;
  FeedSnapshot s;
  // "None" means no active alerts, while "Unknown" (rank 0) means there are alerts but none with a
  // recognised severity. Two alerts for CA, Minor and Severe, give price 1, bid 2 and a source
  // ending in "CA:Severe".
  std::string highest = "None";
  if (!features->empty()) {
    s.price = 1.0;
    s.bid = double(features->size());
    int rank = 0;
    for (const json& f : *features) {
      const json* props = member(f, "properties");
      const json* severity = props ? member(*props, "severity") : nullptr;
      if (severity && severity->is_string()) rank = std::max(rank, severity_rank(severity->get<std::string>()));
    }
    highest = severity_name(rank);
  }
  s.source = "nws:alerts:" + state + ":" + highest;
  return s;
}

}  // namespace

// Takes the first run of digits and dots, starting at a digit: "10 to 15 mph" gives 10, the lower
// end of the range. Text without a digit, or a run that does not parse, gives 0.
double nws_wind_speed(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
  size_t end = i;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  if (end == i) return 0.0;
  return num::parse_float(text.substr(i, end - i), kFloatText).value_or(0.0);
}

asio::awaitable<void> run_nws_feed(FeedTask task, NWS config) {
  // Every mode other than the exact text "alerts" is treated as a forecast, and only the fields of
  // the chosen mode are checked.
  const bool alerts = config.mode == "alerts";
  if (alerts && !upper_letters(config.state, 2)) {
    VT_WARN(kTarget, "NWS feed: invalid state parameter, must be 2 uppercase letters", log::kv("feed", task.name()),
            log::kv("state", config.state));
    co_return;
  }
  if (!alerts && !upper_letters(config.office, 3)) {
    VT_WARN(kTarget, "NWS feed: invalid office parameter, must be 3 uppercase letters",
            log::kv("feed", task.name()), log::kv("office", config.office));
    co_return;
  }
  const std::string grid = std::to_string(config.grid_x) + "," + std::to_string(config.grid_y);
  const std::string url = alerts ? std::string(kApiUrl) + "/alerts/active?area=" + config.state
                                 : std::string(kApiUrl) + "/gridpoints/" + config.office + "/" + grid + "/forecast";
  const std::string forecast_source = "nws:forecast:" + config.office + "/" + grid;
  // A user agent that no header may carry (a line break, another control byte)
  // gives a client without it.
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(15), std::chrono::seconds(5),
                       config.user_agent.empty() ? std::string(kNwsUserAgent) : config.user_agent, kMaxPolledBody);
  const auto period = poll_period(config.interval_secs, 60.0, 60.0);

  auto read = [&](const std::string& body) -> std::optional<FeedSnapshot> {
    std::optional<json> doc = parse_json(body);
    std::optional<FeedSnapshot> s;
    if (doc) s = alerts ? read_alerts(*doc, config.state) : read_forecast(*doc);
    // A forecast's source is the same for each reply, so it is filled in here; read_alerts sets
    // its own, since that one depends on the severities found.
    if (s && !alerts) s->source = forecast_source;
    return s;
  };
  co_await poll_with_retries(task, *client, url, period, kTexts, read);
}

}  // namespace vt::feeds
