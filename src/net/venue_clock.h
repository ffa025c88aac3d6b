#pragma once
// How far a venue's clock is from the engine's, as its answers show it. Every HTTP answer
// carries a Date header (RFC 9110: whole seconds, when the server made the answer): made at
// venue time in [D, D + 1) and, by the engine's clock, at some moment between the request's
// sending s and the answer's arrival r, so the venue's clock less the engine's lies in
// (D - r, D + 1 - s). Each answer gives such bounds; together the answers of the last
// minutes give the tightest (the highest lower bound, the lowest upper one), and a fast
// answer taken just after the venue's second turned pins the offset to a few milliseconds.
//
// A clock stepped or drifting is followed: only the answers of the last kClockWindowSecs
// (kClockAnswersKept at most) count, and an answer whose bounds cannot hold together with
// the others' (the venue's clock, or the engine's, moved since) starts the measure again
// from it. An answer without a readable Date, one before 2000, or one a cache served (an
// Age header: its Date is when the origin made it, not when it was sent on) measures
// nothing.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

namespace vt::net {

struct HttpResponse;

// How long an answer's bounds count, after the newest answer measured.
inline constexpr double kClockWindowSecs = 300.0;
// The most answers a measure keeps (the newest).
inline constexpr std::size_t kClockAnswersKept = 256;

// The venue's clock less the engine's lies in the open interval (lo, hi), seconds.
struct ClockBounds {
  double lo = 0.0;
  double hi = 0.0;
};

// An HTTP date (RFC 9110's IMF-fixdate, and the obsolete forms it allows, as libcurl's
// curl_getdate reads them) as seconds since the Unix epoch; nothing for a text that reads
// as none, or as a time before 2000.
std::optional<double> http_date(std::string_view text);

class VenueClock {
 public:
  explicit VenueClock(double window_secs = kClockWindowSecs, std::size_t kept = kClockAnswersKept);
  VenueClock(const VenueClock&) = delete;
  VenueClock& operator=(const VenueClock&) = delete;

  // One answer: its request left at engine time `sent` and it arrived at `received`
  // (seconds since the Unix epoch, util/clock.h's clock); `date` its Date header (null when
  // it has none). Returns whether it was measured.
  bool observe(double sent, double received, const std::string* date);
  // The same from an answer as the client gave it (HttpResponse::sent_at, received_at, its
  // Date and Age headers).
  bool observe(const HttpResponse& response);

  // The tightest bounds of the answers kept; nothing before one was measured.
  std::optional<ClockBounds> bounds() const;
  // The answers the bounds stand on.
  std::size_t answers() const;

 private:
  struct Answer {
    double lo, hi, at;
  };
  double window_;
  std::size_t kept_;
  mutable std::mutex mu_;
  std::deque<Answer> answers_;  // in the order they were measured
};

}  // namespace vt::net
