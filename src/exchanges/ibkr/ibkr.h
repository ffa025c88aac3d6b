#pragma once
// IbkrExchange: the Interactive Brokers Client Portal Web API connector on the live
// frame. Bearer-token requests for one brokerage account: orders with rate-limit
// retry, brokerage-session refresh after a 401 and confirmation replies; cancels;
// the account's trades as fills; portfolio positions page by page.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchanges/live/frame.h"
#include "exchanges/live/guarded.h"
#include "exchanges/live/recent_map.h"

namespace vt::ibkr {

class IbkrExchange : public live::LiveConnector {
 public:
  // `base_url` unchanged when given (https, or http to a loopback host), else the paper
  // gateway when `paper`, the live API otherwise. Fills from before `history_mark`
  // (seconds since the epoch; default: now, less a few seconds) are history.
  IbkrExchange(std::string access_token, std::string account_id, const std::optional<std::string>& base_url,
               bool paper, std::shared_ptr<net::Runtime> runtime, std::optional<double> history_mark = std::nullopt);

  bool paper() const { return paper_; }
  const std::string& account_id() const { return account_id_; }
  double history_mark() const { return history_mark_.load(); }
  void resume_fill_history(double mark) override { history_mark_.store(mark); }
  // Orders placed in an earlier run count as this connector's own (trades naming them).
  void recall_orders(const std::vector<Order>& orders) override;
  // A brokerage account can be short any contract it trades.
  bool shorts_allowed(const std::string& /*market_id*/) const override { return true; }

 protected:
  std::string submit_order_async(const OrderRequest& request) override;
  void cancel_order_async(const std::string& order_id, const std::string& market_hint) override;
  live::CancelAllResult cancel_all_async() override;
  std::vector<Fill> poll_fills_async() override;
  std::vector<Position> fetch_positions_async() override;
  void after_submit(const OrderRequest& request, const std::string& order_id) override;

 private:
  net::HttpRequest request(const char* method, const std::string& path, std::string body = {}) const;
  // Asks the gateway to re-initialise the brokerage session, then waits 500 ms. Never fails.
  void refresh_session();

  net::Secret access_token_;
  std::string account_id_;
  bool paper_;
  std::atomic<double> history_mark_;
  // The order ids this connector placed (the newest 10,000): a trade's order reference
  // names the order only when it is one of them.
  live::Guarded<live::RecentMap<char>> placed_{std::size_t(10000)};
  void remember_placed(const std::string& order_id);
  bool placed(const std::string& order_id);
};

}  // namespace vt::ibkr
