#pragma once
// A minimal venue on the live connector frame, speaking a small JSON protocol, so
// that the frame can be tested end to end against fake servers (from GoogleTest, and
// from pytest through a test-only hook). It trades nowhere.
//
//   POST   {base}/orders          {"market","side","price","size","client_id"}  -> {"id": "..."}
//                                   (or {"refused": "<reason>"}: the venue refuses it)
//   GET    {base}/orders/by-client/{client_id}  -> {"id", "status": "open"|"filled"|"canceled",
//                                     "filled"?} (404: no such order); asked only by a probe
//                                     made to look such orders up
//   DELETE {base}/orders/{id}                                        -> 2xx (404: not open)
//   DELETE {base}/orders          -> {"canceled": [ids], "not_canceled": [ids], "not_open": [ids]?}
//   GET    {base}/fills           -> [{"fill_id"?, "order_id", "market", "price", "size", "side"?, "closed"?}
//                                     or {"order_id", "ended": "<reason>"}: the venue ended it]
//   GET    {base}/positions       -> [{"market", "size", "avg_price"}]
// Every request carries the header X-Api-Key; submissions also X-Attempt (1 to 5).
#include <memory>
#include <optional>
#include <string>

#include "exchanges/live/frame.h"

namespace vt::live {

// The venue table of a live venue by name, or null.
const VenueTable* venue_table(const std::string& name);

class ProbeVenue : public LiveConnector {
 public:
  static constexpr const char* kDefaultBase = "https://api.example.com/probe";
  // `venue` lends the probe its name, texts and retry policy. `looks_up`: it finds an
  // order whose answer never came by its client id (the engine's provisional id), as a
  // venue that offers such a look-up; otherwise it offers none, as the frame's default.
  ProbeVenue(const VenueTable& venue, const std::optional<std::string>& api_url, net::Secret api_key,
             std::shared_ptr<net::Runtime> runtime, bool looks_up = false);

  bool looks_up_unanswered() const override { return looks_up_; }
  UnansweredLookup lookup_unanswered(const Order& order) override;

 protected:
  std::string submit_order_async(const OrderRequest& request) override;
  void cancel_order_async(const std::string& order_id, const std::string& market_hint) override;
  CancelAllResult cancel_all_async() override;
  std::vector<Fill> poll_fills_async() override;
  std::vector<Position> fetch_positions_async() override;

 private:
  net::HttpRequest request(const char* method, const std::string& path) const;
  net::Secret api_key_;
  bool looks_up_;
};

}  // namespace vt::live
