#pragma once
// The Kalshi connector: RSA-PSS-signed requests to the trade API, whole-contract
// orders priced in dollars, cursor-paged fill polling and position reconciliation.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exchanges/exchange.h"
#include "exchanges/kalshi/auth.h"
#include "exchanges/live/fill_dedup.h"
#include "exchanges/live/http.h"
#include "exchanges/live/order_tracker.h"
#include "exchanges/live/runtime.h"

namespace vt {

class KalshiExchange : public Exchange {
 public:
  // `password` carries the PEM text of the RSA key, `exchange_key` the API key id.
  // Never fails: missing or unreadable credentials only disable signed requests.
  KalshiExchange(std::optional<std::string> email, std::optional<std::string> password,
                 std::optional<std::string> exchange_key, std::optional<std::string> api_url,
                 std::shared_ptr<live::Runtime> runtime);
  ~KalshiExchange() override;

  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  uint64_t cancel_all() override;
  uint64_t cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  const char* name() const override { return "kalshi"; }
  std::vector<Position> fetch_positions() override;

  // The request sequences behind the operations.
  std::string submit_order_async(const OrderRequest& request);
  void cancel_order_async(const std::string& order_id);
  uint64_t cancel_all_async();
  std::vector<Fill> poll_fills_async();
  std::vector<Position> fetch_positions_async();

  const std::string& api_url() const { return api_url_; }
  bool has_private_key() const { return credentials_.private_key != nullptr; }

 private:
  live::HttpResult send(const live::HttpRequest& request);

  std::string api_url_;
  kalshi::Credentials credentials_;
  std::optional<std::string> email_;
  std::optional<std::string> password_;
  std::shared_ptr<live::Runtime> runtime_;
  std::unique_ptr<live::HttpClient> client_;

  std::mutex fill_buffer_mu_;
  std::vector<Fill> fill_buffer_;
  std::mutex fill_counter_mu_;
  uint64_t fill_counter_ = 1;
  std::mutex fill_cursor_mu_;
  std::optional<std::string> fill_cursor_;
  std::mutex open_orders_mu_;
  OpenOrderTracker open_orders_{"kalshi", 10000};
  std::mutex fill_dedup_mu_;
  FillDeduper fill_dedup_{10000};
};

}  // namespace vt
