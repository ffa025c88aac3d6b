// The ESPN feed: follows one game on a league's scoreboard and keeps the home
// score, the away score and the period, with the game's status in the source.
#include <cmath>

#include "feeds/float_text.h"
#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "util/log.h"
#include "util/unicase.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::espn";
constexpr const char* kSportsUrl = "https://site.api.espn.com/apis/site/v2/sports";

const RetryTexts kTexts{kTarget,
                        "ESPN retrying after transient error",
                        "ESPN request failed",
                        "ESPN transient HTTP error",
                        "ESPN HTTP error",
                        "ESPN body read failed",
                        "ESPN request failed after 3 retries"};

// The sport and the league are pasted into the URL unescaped, so this set keeps out "/", "?", "#"
// and "%", which would change the path or start a query.
bool path_part_ok(const std::string& text) {
  for (unsigned char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// status.type.name, lower-cased, with every "status_" removed ("unknown" when absent).
std::string game_status(const json& event) {
  // Each step tolerates a missing parent, so an event without status, type or name ends as
  // "unknown" instead of failing the whole read.
  const json* status = member(event, "status");
  const json* type = status ? member(*status, "type") : nullptr;
  const json* name = type ? member(*type, "name") : nullptr;
  if (!name || !name->is_string()) return "unknown";
  const std::string text = unicode_lower(name->get_ref<const std::string&>());
  // Each occurrence in the lower-cased name goes, left to right; what the removal
  // joins together is not looked at again.
  static const std::string kPrefix = "status_";
  // The matches are skipped while copying and the tail is appended last: "STATUS_FINAL" is
  // lower-cased to "status_final" and gives "final", and a name without a match is copied whole.
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, from)) {
    out.append(text, from, at - from);
    from = at + kPrefix.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// A score that is absent or cannot be read counts as 0. The reader also accepts the words inf and
// nan, so the finite check keeps those out of the snapshot.
double score_of(const json& competitor) {
  const std::string text = net::string_of(member(competitor, "score")).value_or("0");
  const double v = num::parse_float(text, kFloatText).value_or(0.0);
  return std::isfinite(v) ? v : 0.0;
}

// Holds copies of what it needs, since the parsed document is gone once read_scoreboard returns.
struct Game {
  std::string id;
  std::string status;
  double home = 0.0;
  double away = 0.0;
  double period = 0.0;
};

// The followed game of a scoreboard, or nothing when the answer has none.
std::optional<Game> read_scoreboard(const std::string& body, const std::optional<std::string>& event_id) {
  // The pointers below, chosen included, point into doc, so it has to stay alive and unchanged
  // until the Game is filled.
  std::optional<json> doc = parse_json(body);
  if (!doc) return std::nullopt;
  const json* events = member(*doc, "events");
  if (!events || !events->is_array() || events->empty()) return std::nullopt;

  const json* chosen = nullptr;
  if (event_id) {
    for (const json& e : *events) {
      const json* id = member(e, "id");
      // Only a string id can match; an id sent as a number is passed over.
      if (id && id->is_string() && id->get_ref<const std::string&>() == *event_id) {
        chosen = &e;
        break;
      }
    }
    // A configured game that is not on the scoreboard gives nothing; falling back to another event
    // would show the wrong game's score under this feed.
    if (!chosen) return std::nullopt;
  } else {
    for (const json& e : *events) {
      if (game_status(e) == "in") {
        chosen = &e;
        break;
      }
    }
    // Index 0 exists because an empty events array was turned away above.
    if (!chosen) chosen = &(*events)[0];
  }

  const json* competitions = member(*chosen, "competitions");
  // Only the first competition is read, so an empty list has to stop here.
  if (!competitions || !competitions->is_array() || competitions->empty()) return std::nullopt;
  const json* competitors = member((*competitions)[0], "competitors");
  if (!competitors || !competitors->is_array()) return std::nullopt;

  Game g;
  for (const json& c : *competitors) {
    const double score = score_of(c);
    const json* side = member(c, "homeAway");
    // Any competitor not marked "home", even one without homeAway, is taken as the away side; if
    // two land on the same side, the later one stays.
    if (side && side->is_string() && side->get_ref<const std::string&>() == "home") g.home = score;
    else g.away = score;
  }
  const json* status = member(*chosen, "status");
  g.period = status ? number_member(*status, "period") : 0.0;
  g.id = net::string_of(member(*chosen, "id")).value_or("unknown");
  g.status = game_status(*chosen);
  return g;
}

}  // namespace

asio::awaitable<void> run_espn_feed(FeedTask task, ESPN config) {
  // Both checks come before the URL is built, so a refused name ends the task without a request.
  if (!path_part_ok(config.sport)) {
    VT_WARN(kTarget, "ESPN feed: invalid sport parameter, must be [a-zA-Z0-9-]", log::kv("feed", task.name()),
            log::kv("sport", config.sport));
    co_return;
  }
  if (!path_part_ok(config.league)) {
    VT_WARN(kTarget, "ESPN feed: invalid league parameter, must be [a-zA-Z0-9-]", log::kv("feed", task.name()),
            log::kv("league", config.league));
    co_return;
  }
  const std::string url = std::string(kSportsUrl) + "/" + config.sport + "/" + config.league + "/scoreboard";
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxPolledBody);
  const auto period = poll_period(config.interval_secs, 10.0, 5.0);

  // Captures config by reference, which holds because the polling is awaited in this same
  // coroutine frame.
  auto read = [&](const std::string& body) -> std::optional<FeedSnapshot> {
    std::optional<Game> game = read_scoreboard(body, config.event_id);
    if (!game) return std::nullopt;
    FeedSnapshot s;
    // The snapshot has no score fields, so the numbers borrow others: a 21 to 14 game in period 3
    // gives price 21, bid 14 and volume_24h 3.
    s.price = game->home;
    s.bid = game->away;
    s.volume_24h = game->period;
    // With sport "football", league "nfl", id "401" and status "final" this reads
    // "espn:football:nfl:401:final".
    s.source = "espn:" + config.sport + ":" + config.league + ":" + game->id + ":" + game->status;
    return s;
  };
  co_await poll_with_retries(task, *client, url, period, kTexts, read);
}

}  // namespace vt::feeds
