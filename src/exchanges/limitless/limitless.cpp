#include "exchanges/limitless/limitless.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "exchanges/limitless/orders.h"
#include "exchanges/limitless/parse.h"
#include "exchanges/limitless/requests.h"
#include "exchanges/limitless/signing.h"
#include "exchanges/polymarket/order.h"
#include "trading/engine_error.h"
#include "util/log.h"
#include "util/numtext.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::exchanges::limitless";
constexpr size_t kMaxOrderSides = 10000;
constexpr size_t kMaxQuotedBody = 500;

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.capacity()); }

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string quoted_body(const live::HttpResponse& r) {
  return std::string(live::utf8_prefix(r.text(), kMaxQuotedBody));
}
}  // namespace

LimitlessExchange::LimitlessExchange(std::string api_key, std::string owner_id, std::optional<std::string> private_key,
                                     std::optional<std::string> api_url, std::shared_ptr<live::Runtime> runtime)
    : api_key_(std::move(api_key)), owner_id_(std::move(owner_id)), runtime_(std::move(runtime)) {
  if (private_key && !private_key->empty()) {
    try {
      signing_key_.emplace(TypedDataSigner::parse_private_key(*private_key));
      signer_address_ = signing_key_->address();
      VT_INFO(kTarget, "limitless: loaded signing key", log::kv("address", address_text(signer_address_)));
    } catch (const EngineError& e) {
      VT_WARN(kTarget, "limitless: invalid private key, order signing disabled", log::kv("error", e.what()));
    }
  } else {
    VT_DEBUG(kTarget, "limitless: no private key provided, order signing disabled");
  }
  if (private_key) wipe(*private_key);
  api_url_ = api_url ? std::move(*api_url) : std::string(limitless::kDefaultApiUrl);
  live::HttpOptions options;
  options.timeout = std::chrono::seconds(10);
  options.connect_timeout = std::chrono::seconds(5);
  options.follow_redirects = true;
  client_ = std::make_unique<live::HttpClient>(runtime_, options);
}

LimitlessExchange::~LimitlessExchange() {
  wipe(api_key_);
  wipe(owner_id_);
}

void LimitlessExchange::register_exchange_address(const std::string& slug, std::string_view address_hex) {
  registry_.register_address(slug, address_hex);
}

live::HttpResult LimitlessExchange::send(const live::HttpRequest& request) {
  for (const auto& h : request.headers) {
    if (!valid_header_value(h.value)) {
      live::HttpResult r;
      r.error.kind = live::HttpError::Kind::Other;
      r.error.message = "builder error: invalid HTTP header value for " + h.name;
      return r;
    }
  }
  return client_->send(request);
}

size_t LimitlessExchange::order_sides_size() {
  std::lock_guard<std::mutex> lk(order_sides_mu_);
  return order_sides_.size();
}

void LimitlessExchange::forget_sides(const std::vector<std::string>& order_ids) {
  std::lock_guard<std::mutex> lk(order_sides_mu_);
  for (const auto& id : order_ids) order_sides_.erase(id);
}

// ---------------------------------------------------------------------------
// Submission

std::string LimitlessExchange::submit_order_async(const OrderRequest& r) {
  if (!signing_key_) throw EngineError::exchange("limitless: cannot submit signed orders without a private key");
  limitless::check_price_and_size(r);
  std::optional<Address> contract = registry_.address_for(r.market_id);
  if (!contract)
    throw EngineError::exchange("limitless: no exchange address registered for slug '" + r.market_id +
                                "'. Call register_limitless_exchange_address() first.");
  std::optional<Bytes32> separator = registry_.separator_for(*contract);
  if (!separator)
    throw EngineError::exchange("limitless: domain separator not cached for address 0x" +
                                hex_lower(std::span<const uint8_t>(*contract)));
  uint64_t salt = order_salt();
  PolymarketOrder order = limitless::build_order(r, signer_address_, salt);
  Signature65 signature = TypedDataSigner::sign_digest(*signing_key_, limitless::order_digest(order, *separator));
  std::string body = limitless::order_body(order, signature, limitless::token_id_text(r), owner_id_,
                                           limitless::order_type_text(r));
  VT_DEBUG(kTarget, "limitless: submitting order", log::kv("market", r.market_id),
           log::disp("side", r.order_side == OrderSide::Buy ? "Buy" : "Sell"), log::kv("price", r.price),
           log::kv("size", r.size), log::kv("signed", true));

  auto delay = std::chrono::milliseconds(1000);
  for (int attempt = 0;; ++attempt) {
    live::HttpResult res = send(limitless::order_request(api_url_, api_key_, body));
    if (!res.ok())
      throw EngineError::exchange("limitless request failed for market " + r.market_id + ": " + res.error.message);
    const live::HttpResponse& resp = *res.response;
    if (resp.status == 429 && attempt <= 3) {
      VT_WARN(kTarget, "limitless: rate limited (429), retrying", log::kv("attempt", attempt + 1),
              log::kv("backoff_ms", static_cast<long long>(delay.count())));
      runtime_->sleep_for(delay);
      delay = std::min(delay * 2, std::chrono::milliseconds(30000));
      continue;
    }
    if (resp.status == 401 || resp.status == 403)
      throw EngineError::exchange("limitless: forbidden (" + std::to_string(resp.status) +
                                  ") -- check API key: " + quoted_body(resp));
    if (resp.success()) {
      std::string id = limitless::read_order_id(resp);
      if (attempt > 0)
        VT_INFO(kTarget, "limitless: order accepted (after retry)", log::kv("order_id", id),
                log::kv("attempts", attempt + 1));
      else
        VT_INFO(kTarget, "limitless: order accepted", log::kv("order_id", id));
      return id;
    }
    std::string status = live::status_text(resp.status);
    std::string quoted = quoted_body(resp);
    VT_ERROR(kTarget, "limitless: order rejected", log::disp("status", status), log::kv("body", quoted));
    throw EngineError::exchange("limitless order rejected (" + status + "): " + quoted);
  }
}

std::string LimitlessExchange::submit_order(const OrderRequest& request) {
  std::string id = submit_order_async(request);
  {
    std::lock_guard<std::mutex> lk(open_orders_mu_);
    open_orders_.track(request.market_id, id);
  }
  std::lock_guard<std::mutex> lk(order_sides_mu_);
  order_sides_[id] = request.side;
  if (order_sides_.size() > kMaxOrderSides) {
    VT_WARN(kTarget, "limitless: order_sides tracking exceeds 10k, clearing stale entries");
    order_sides_.clear();
    order_sides_[id] = request.side;
  }
  return id;
}

// ---------------------------------------------------------------------------
// Cancellation

void LimitlessExchange::cancel_order_async(const std::string& order_id) {
  limitless::check_path_segment(order_id, "order_id");
  live::HttpResult res = send(limitless::cancel_request(api_url_, api_key_, order_id));
  if (!res.ok())
    throw EngineError::exchange("limitless cancel failed for order " + order_id + ": " + res.error.message);
  const live::HttpResponse& resp = *res.response;
  if (resp.status == 404) {
    VT_DEBUG(kTarget, "limitless: order not found (may be filled)", log::kv("order_id", order_id));
    return;
  }
  if (resp.success()) {
    VT_DEBUG(kTarget, "limitless: order canceled", log::kv("order_id", order_id));
    return;
  }
  std::string status = live::status_text(resp.status);
  std::string quoted = quoted_body(resp);
  VT_WARN(kTarget, "limitless: cancel failed", log::kv("order_id", order_id), log::disp("status", status));
  throw EngineError::exchange("limitless cancel rejected (" + status + "): " + quoted);
}

void LimitlessExchange::cancel_order(const std::string& order_id) {
  cancel_order_async(order_id);
  {
    std::lock_guard<std::mutex> lk(open_orders_mu_);
    open_orders_.untrack(order_id);
  }
  forget_sides({order_id});
}

uint64_t LimitlessExchange::cancel_all_for_slug(const std::string& slug) {
  limitless::check_path_segment(slug, "slug");
  live::HttpResult res = send(limitless::cancel_market_request(api_url_, api_key_, slug));
  if (!res.ok()) throw EngineError::exchange("limitless cancel-all failed: " + res.error.message);
  const live::HttpResponse& resp = *res.response;
  if (!resp.success())
    throw EngineError::exchange("limitless cancel-all failed (" + live::status_text(resp.status) +
                                "): " + quoted_body(resp));
  uint64_t count = 0;
  try {
    count = limitless::canceled_count(nlohmann::json::parse(resp.body));
  } catch (const nlohmann::json::exception& e) {
    VT_WARN(kTarget, "limitless: cancel-all response parse failed", log::kv("error", e.what()));
  }
  VT_INFO(kTarget, "limitless: canceled all orders for slug", log::kv("slug", slug), log::kv("count", count));
  return count;
}

uint64_t LimitlessExchange::cancel_all_async() {
  std::vector<std::string> markets;
  {
    std::lock_guard<std::mutex> lk(open_orders_mu_);
    markets = open_orders_.markets();
  }
  uint64_t total = 0;
  for (const auto& slug : markets) {
    try {
      total += cancel_all_for_slug(slug);
    } catch (const EngineError& e) {
      VT_DEBUG(kTarget, "limitless: cancel-all for slug failed", log::kv("slug", slug), log::kv("error", e.what()));
    }
  }
  VT_INFO(kTarget, "limitless: canceled all orders", log::kv("count", total));
  return total;
}

uint64_t LimitlessExchange::cancel_all() {
  uint64_t total = cancel_all_async();
  {
    std::lock_guard<std::mutex> lk(open_orders_mu_);
    open_orders_.clear();
  }
  std::lock_guard<std::mutex> lk(order_sides_mu_);
  order_sides_.clear();
  return total;
}

uint64_t LimitlessExchange::cancel_for_market(const std::string& market_id) {
  bool market_cancel_ok = false;
  uint64_t count = 0;
  try {
    count = cancel_all_for_slug(market_id);
    market_cancel_ok = true;
  } catch (const EngineError&) {
  }
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lk(open_orders_mu_);
    ids = open_orders_.orders_for_market(market_id);
  }
  if (market_cancel_ok) {
    {
      std::lock_guard<std::mutex> lk(open_orders_mu_);
      open_orders_.remove_for_market(market_id, ids);
    }
    forget_sides(ids);
    return count;
  }
  if (ids.empty()) return 0;
  std::vector<std::string> canceled;
  for (const auto& id : ids) {
    try {
      cancel_order_async(id);
      canceled.push_back(id);
    } catch (const EngineError& e) {
      VT_DEBUG(kTarget, "limitless: cancel_for_market: order cancel failed (may already be filled)",
               log::kv("order_id", id), log::kv("error", e.what()));
    }
  }
  {
    std::lock_guard<std::mutex> lk(open_orders_mu_);
    open_orders_.remove_for_market(market_id, canceled);
  }
  VT_INFO(kTarget, "limitless: canceled orders for market", log::kv("market_id", market_id),
          log::kv("canceled", static_cast<uint64_t>(canceled.size())), log::kv("total", static_cast<uint64_t>(ids.size())));
  return canceled.size();
}

// ---------------------------------------------------------------------------
// Fills and positions

std::vector<Fill> LimitlessExchange::poll_fills_async() {
  live::HttpResult res = send(limitless::trades_request(api_url_, api_key_));
  if (!res.ok()) throw EngineError::exchange("limitless: fill poll failed: " + res.error.message);
  const live::HttpResponse& resp = *res.response;
  if (!resp.success()) {
    VT_DEBUG(kTarget, "limitless: fill poll returned non-200", log::disp("status", live::status_text(resp.status)));
    return {};
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(resp.body);
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::exchange(std::string("limitless: fill parse error: ") + e.what());
  }
  double mark;
  {
    std::lock_guard<std::mutex> lk(last_fill_mu_);
    mark = last_fill_timestamp_;
  }
  limitless::TradePoll poll;
  {
    std::lock_guard<std::mutex> lk(fill_counter_mu_);
    poll = limitless::parse_trades(
        body, mark, fill_counter_,
        [this](const std::string& key) {
          std::lock_guard<std::mutex> dk(fill_dedup_mu_);
          return fill_dedup_.insert(key);
        },
        [this](const std::string& order_id) {
          std::lock_guard<std::mutex> sk(order_sides_mu_);
          auto it = order_sides_.find(order_id);
          return it == order_sides_.end() ? Side::Yes : it->second;
        });
  }
  if (poll.newest > mark) {
    std::lock_guard<std::mutex> lk(last_fill_mu_);
    last_fill_timestamp_ = std::max(last_fill_timestamp_, poll.newest);
  }
  if (!poll.fills.empty())
    VT_INFO(kTarget, "limitless: polled new fills", log::kv("count", static_cast<uint64_t>(poll.fills.size())));
  return std::move(poll.fills);
}

std::vector<Fill> LimitlessExchange::poll_fills() {
  try {
    std::vector<Fill> fills = poll_fills_async();
    if (!fills.empty()) {
      std::vector<std::string> ids;
      for (const auto& f : fills) ids.push_back(f.order_id);
      {
        std::lock_guard<std::mutex> lk(open_orders_mu_);
        open_orders_.untrack_many(ids);
      }
      forget_sides(ids);
      std::lock_guard<std::mutex> lk(fill_buffer_mu_);
      fill_buffer_.insert(fill_buffer_.end(), fills.begin(), fills.end());
    }
  } catch (const std::exception& e) {
    VT_WARN(kTarget, "limitless: fill polling error", log::kv("error", e.what()));
  }
  std::lock_guard<std::mutex> lk(fill_buffer_mu_);
  std::vector<Fill> out;
  out.swap(fill_buffer_);
  return out;
}

std::vector<Position> LimitlessExchange::fetch_positions_async() {
  live::HttpResult res = send(limitless::positions_request(api_url_, api_key_));
  if (!res.ok()) throw EngineError::exchange("limitless: position fetch failed: " + res.error.message);
  const live::HttpResponse& resp = *res.response;
  if (!resp.success()) {
    VT_DEBUG(kTarget, "limitless: position fetch returned non-200", log::disp("status", live::status_text(resp.status)));
    return {};
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(resp.body);
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::exchange(std::string("limitless: position parse error: ") + e.what());
  }
  std::vector<Position> out = limitless::parse_positions(body);
  if (!out.empty())
    VT_INFO(kTarget, "limitless: fetched positions for reconciliation",
            log::kv("count", static_cast<uint64_t>(out.size())));
  return out;
}

std::vector<Position> LimitlessExchange::fetch_positions() { return fetch_positions_async(); }

}  // namespace vt
