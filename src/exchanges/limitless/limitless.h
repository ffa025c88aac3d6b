#pragma once
// The Limitless connector: EIP-712-signed orders against each market's exchange
// contract, API-key requests, per-market cancels, trade polling and positions.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "exchanges/exchange.h"
#include "exchanges/limitless/registry.h"
#include "exchanges/live/eip712.h"
#include "exchanges/live/fill_dedup.h"
#include "exchanges/live/http.h"
#include "exchanges/live/order_tracker.h"
#include "exchanges/live/runtime.h"

namespace vt {

class LimitlessExchange : public Exchange {
 public:
  // Never fails: an unusable private key only disables order signing.
  LimitlessExchange(std::string api_key, std::string owner_id, std::optional<std::string> private_key,
                    std::optional<std::string> api_url, std::shared_ptr<live::Runtime> runtime);
  ~LimitlessExchange() override;

  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  uint64_t cancel_all() override;
  uint64_t cancel_for_market(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  const char* name() const override { return "limitless"; }
  std::vector<Position> fetch_positions() override;

  // Adds or replaces the contract address of a market slug.
  void register_exchange_address(const std::string& slug, std::string_view address_hex);

  // The request sequences behind the operations.
  std::string submit_order_async(const OrderRequest& request);
  void cancel_order_async(const std::string& order_id);
  uint64_t cancel_all_for_slug(const std::string& slug);
  uint64_t cancel_all_async();
  std::vector<Fill> poll_fills_async();
  std::vector<Position> fetch_positions_async();

  const std::string& api_url() const { return api_url_; }
  const Address& signer_address() const { return signer_address_; }
  bool has_signing_key() const { return signing_key_.has_value(); }
  size_t order_sides_size();

 private:
  live::HttpResult send(const live::HttpRequest& request);
  void forget_sides(const std::vector<std::string>& order_ids);

  std::string api_key_;
  std::string owner_id_;
  std::optional<SigningKey> signing_key_;
  Address signer_address_{};
  std::string api_url_;
  std::shared_ptr<live::Runtime> runtime_;
  std::unique_ptr<live::HttpClient> client_;
  limitless::ExchangeRegistry registry_;

  std::mutex fill_buffer_mu_;
  std::vector<Fill> fill_buffer_;
  std::mutex fill_counter_mu_;
  uint64_t fill_counter_ = 1;
  std::mutex last_fill_mu_;
  double last_fill_timestamp_ = 0.0;
  std::mutex open_orders_mu_;
  OpenOrderTracker open_orders_{"limitless", 10000};
  std::mutex order_sides_mu_;
  std::unordered_map<std::string, Side> order_sides_;
  std::mutex fill_dedup_mu_;
  FillDeduper fill_dedup_{10000};
};

}  // namespace vt
