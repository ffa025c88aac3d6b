#include "net/venue_clock.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "net/http.h"

namespace vt::net {

namespace {
// 2000-01-01T00:00:00Z: no venue answers from before it.
constexpr double kEarliestDate = 946684800.0;
// An HTTP date is one short line: a longer value is no date.
constexpr std::size_t kLongestDate = 64;
}  // namespace

std::optional<double> http_date(std::string_view text) {
  if (text.empty() || text.size() > kLongestDate) return std::nullopt;
  const std::string line(text);
  const time_t at = curl_getdate(line.c_str(), nullptr);
  if (at == time_t(-1) || double(at) < kEarliestDate) return std::nullopt;
  return double(at);
}

VenueClock::VenueClock(double window_secs, std::size_t kept) : window_(window_secs), kept_(std::max<std::size_t>(kept, 1)) {}

bool VenueClock::observe(double sent, double received, const std::string* date) {
  if (!date || !std::isfinite(sent) || !std::isfinite(received) || received < sent) return false;
  const std::optional<double> d = http_date(*date);
  if (!d) return false;
  const Answer a{*d - received, *d + 1.0 - sent, received};
  std::lock_guard<std::mutex> lock(mu_);
  // Answers from before the window no longer count. (Answers of requests sent side by side
  // may be measured a little out of the order they arrived in: each keeps its place.)
  while (!answers_.empty() && (answers_.front().at < received - window_ || answers_.size() >= kept_))
    answers_.pop_front();
  double lo = a.lo, hi = a.hi;
  for (const Answer& k : answers_) {
    lo = std::max(lo, k.lo);
    hi = std::min(hi, k.hi);
  }
  // Bounds that cross: a clock moved. The measure starts again from this answer.
  if (!(lo < hi)) answers_.clear();
  answers_.push_back(a);
  return true;
}

bool VenueClock::observe(const HttpResponse& response) {
  if (response.header("age")) return false;  // a cache's copy: its Date is the origin's
  return observe(response.sent_at, response.received_at, response.header("date"));
}

std::optional<ClockBounds> VenueClock::bounds() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (answers_.empty()) return std::nullopt;
  ClockBounds b{answers_.front().lo, answers_.front().hi};
  for (const Answer& k : answers_) {
    b.lo = std::max(b.lo, k.lo);
    b.hi = std::min(b.hi, k.hi);
  }
  return b;
}

std::size_t VenueClock::answers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answers_.size();
}

}  // namespace vt::net
