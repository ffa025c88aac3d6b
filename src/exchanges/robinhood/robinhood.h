#pragma once
// RobinhoodExchange: the Robinhood crypto trading API connector on the live frame.
// Bearer-token requests: every order a good-till-canceled limit order, with
// rate-limit retry; cancels; cancel-all over the open-order list; filled orders as
// fills; holdings as positions.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "exchanges/live/frame.h"

namespace vt::robinhood {

class RobinhoodExchange : public live::LiveConnector {
 public:
  // `api_url` unchanged when given (https, or http to a loopback host), else the
  // default base. Orders created before `history_mark` (default: now, less a few
  // seconds) are history, not new fills.
  RobinhoodExchange(std::string api_token, const std::optional<std::string>& api_url,
                    std::shared_ptr<net::Runtime> runtime, std::optional<double> history_mark = std::nullopt);

  double history_mark() const { return history_mark_.load(); }
  void resume_fill_history(double mark) override { history_mark_.store(mark); }

 protected:
  std::string submit_order_async(const OrderRequest& request) override;
  void cancel_order_async(const std::string& order_id, const std::string& market_hint) override;
  live::CancelAllResult cancel_all_async() override;
  std::vector<Fill> poll_fills_async() override;
  std::vector<Position> fetch_positions_async() override;

 private:
  net::HttpRequest request(const char* method, const std::string& path, std::string body = {}) const;

  net::Secret api_token_;
  std::atomic<double> history_mark_;
};

}  // namespace vt::robinhood
