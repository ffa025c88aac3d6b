// The engine's feed control and feed readers: the feed manager is built by the
// first start_feed; every other method works on it when it exists and answers
// nothing (None, False, an empty map) when it does not.
#include "engine/engine.h"
#include "feeds/config.h"

namespace vt {

void Engine::start_feed(const std::string& name, const std::string& feed_type, const std::string& symbol,
                        const std::string& url, double interval, const std::string& config_json) {
  if (!feed_manager_) {
    try {
      feed_manager_ = std::make_unique<feeds::FeedManager>();
    } catch (const std::exception& e) {
      throw RuntimeError(std::string("failed to start feed manager: ") + e.what());
    }
  }
  feeds::FeedType config = feeds::build_feed_type(feed_type, symbol, url, interval, config_json);
  try {
    feed_manager_->start_feed(name, std::move(config));
  } catch (const EngineError& e) {
    // Every refusal of the manager reaches Python as a ValueError with its display text.
    throw ValueError(e.fmt());
  }
}

void Engine::stop_feed(const std::string& name) {
  if (feed_manager_) feed_manager_->stop_feed(name);
}

void Engine::stop_feeds() {
  if (feed_manager_) feed_manager_->stop_all();
}

void Engine::restart_feed(const std::string& name) {
  if (feed_manager_) feed_manager_->restart_feed(name);
}

bool Engine::is_feed_running(const std::string& name) const {
  return feed_manager_ && feed_manager_->is_running(name);
}

std::optional<FeedSnapshot> Engine::feed_snapshot(const std::string& name) const {
  if (!feed_manager_) return std::nullopt;
  return feed_manager_->snapshot(name);
}

std::unordered_map<std::string, FeedSnapshot> Engine::all_feed_snapshots() const {
  if (!feed_manager_) return {};
  return feed_manager_->all_snapshots();
}

std::optional<FeedMetrics> Engine::feed_metrics(const std::string& name) const {
  if (!feed_manager_) return std::nullopt;
  return feed_manager_->metrics(name);
}

std::unordered_map<std::string, FeedMetrics> Engine::all_feed_metrics() const {
  if (!feed_manager_) return {};
  return feed_manager_->all_metrics();
}

std::optional<double> Engine::feed_age(const std::string& name) const {
  if (!feed_manager_) return std::nullopt;
  return feed_manager_->age(name);
}

std::optional<OrderbookSnapshot> Engine::orderbook_snapshot(const std::string& name) const {
  if (!feed_manager_) return std::nullopt;
  return feed_manager_->book(name);
}

std::unordered_map<std::string, OrderbookSnapshot> Engine::all_orderbook_snapshots() const {
  if (!feed_manager_) return {};
  return feed_manager_->all_books();
}

}  // namespace vt
