#include "exchanges/coinbase/fill_walk.h"

#include <algorithm>
#include <limits>

#include "exchanges/coinbase/orders.h"
#include "exchanges/live/cursor_trail.h"
#include "exchanges/live/fill_history.h"
#include "trading/engine_error.h"
#include "util/log.h"

namespace vt::coinbase {

namespace {

void lower(std::optional<double>& bound, double t) {
  if (!bound || t < *bound) bound = t;
}

}  // namespace

void FillWalk::resume(double mark) {
  ground_ = mark;
  floor_.reset();
  pending_.clear();
}

void FillWalk::start(double mark) {
  ground_ = mark;
  floor_ = mark;
  pending_.clear();
}

void FillWalk::restart(Stretch& s) {
  s.cursor.reset();
  if (s.bottom) lower(s.to, *s.bottom + kRestartMarginSecs);
}

FillWalk::Walked FillWalk::walk(Stretch& s, live::FillPoll& poll, const FetchFillPage& fetch,
                                std::optional<double> known_ground, std::optional<double>& top,
                                std::exception_ptr& failure) {
  live::CursorTrail asked(s.cursor);  // the cursors of this walk
  for (;;) {
    if (!poll.next_page()) return Walked::Stopped;
    FillPageRead page;
    try {
      page = fetch(FillQuery{s.from, s.to, s.cursor});
    } catch (const EngineError&) {
      failure = std::current_exception();
      return Walked::Stopped;
    }
    if (page.oldest) lower(s.bottom, *page.oldest);
    if (page.newest && (!top || *page.newest > *top)) top = page.newest;
    switch (page.status) {
      case FillPageRead::Status::Refused:
        // A cursor the venue no longer takes is not asked for again.
        if (s.cursor) restart(s);
        return Walked::Stopped;
      case FillPageRead::Status::Broken:
        // Read again from its start by the next poll: from its cursor, or (a first page)
        // from below what this one read of it.
        if (!s.cursor) restart(s);
        return Walked::Stopped;
      case FillPageRead::Status::Read:
        break;
    }
    if (page.listed == 0 || !page.next) return Walked::Finished;
    // Fills read before, listed no later than the newest read before: what lies below
    // was read by the polls that set the ground.
    if (known_ground && page.oldest_known && *page.oldest_known <= *known_ground) return Walked::Finished;
    if (!asked.follow(*page.next)) {
      VT_WARN(kLogTarget, "coinbase: fill listing names a page it gave already, the walk starts again from the first page",
              log::kv("page", poll.pages()));
      restart(s);
      return Walked::Looped;
    }
    s.cursor = std::move(page.next);
  }
}

void FillWalk::run(live::FillPoll& poll, const FetchFillPage& fetch) {
  std::exception_ptr failure;
  bool go_on = true;
  if (pending_.size() >= kMaxStretches)
    VT_WARN(kLogTarget, "coinbase: fill listing left in too many stretches, reading them before its newest pages",
            log::kv("stretches", uint64_t(pending_.size())));
  else {
    Stretch head;
    if (ground_) head.from = std::max(*ground_ - live::kFillOverlapSecs, floor_.value_or(-std::numeric_limits<double>::infinity()));
    else head.from = floor_;
    std::optional<double> top;
    const Walked w = walk(head, poll, fetch, ground_, top, failure);
    if (w != Walked::Finished) {
      go_on = false;
      // What it left below what it read is a stretch of its own; a head that read
      // nothing is read again whole by the next poll (the ground stays).
      if (head.bottom) pending_.insert(pending_.begin(), std::move(head));
    }
    if (top) {
      const double t = live::clamp_to_clock(*top);
      if (!ground_ || t > *ground_) ground_ = t;
    }
  }
  for (auto it = pending_.begin(); go_on && it != pending_.end();) {
    std::optional<double> top;  // below the ground: it does not move it
    switch (walk(*it, poll, fetch, std::nullopt, top, failure)) {
      case Walked::Finished: it = pending_.erase(it); break;
      case Walked::Looped: ++it; break;
      case Walked::Stopped: go_on = false; break;
    }
  }
  if (!failure) return;
  if (poll.fills().empty()) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const EngineError& e) {
    VT_WARN(kLogTarget, "coinbase: fill poll failed mid-pagination, returning partial", log::kv("error", e.fmt()),
            log::kv("page", poll.pages()));
  }
}

}  // namespace vt::coinbase
