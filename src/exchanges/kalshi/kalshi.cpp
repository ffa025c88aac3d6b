#include "exchanges/kalshi/kalshi.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "exchanges/kalshi/orders.h"
#include "exchanges/kalshi/parse.h"
#include "exchanges/kalshi/requests.h"
#include "trading/engine_error.h"
#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::exchanges::kalshi";

void wipe(std::optional<std::string>& s) {
  if (s) OPENSSL_cleanse(s->data(), s->capacity());
}

// A header value the HTTP layer may put on the wire: no control character other than
// the tab, and no DEL.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}
}  // namespace

KalshiExchange::KalshiExchange(std::optional<std::string> email, std::optional<std::string> password,
                               std::optional<std::string> exchange_key, std::optional<std::string> api_url,
                               std::shared_ptr<live::Runtime> runtime)
    : email_(std::move(email)), password_(std::move(password)), runtime_(std::move(runtime)) {
  if (password_) {
    kalshi::PemLoad load = kalshi::load_rsa_private_key(*password_);
    if (load.key) {
      VT_INFO(kTarget, "kalshi: loaded RSA private key for API key auth");
      credentials_.private_key = std::move(load.key);
    } else if (load.attempted) {
      VT_WARN(kTarget, "kalshi: failed to parse private_key as PEM, RSA auth disabled", log::kv("error", load.error));
    }
  }
  credentials_.api_key = std::move(exchange_key);
  api_url_ = api_url ? std::move(*api_url) : std::string(kalshi::kDefaultApiUrl);
  live::HttpOptions options;
  options.timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(10);
  options.follow_redirects = true;
  client_ = std::make_unique<live::HttpClient>(runtime_, options);
}

KalshiExchange::~KalshiExchange() {
  wipe(credentials_.api_key);
  wipe(email_);
  wipe(password_);
}

live::HttpResult KalshiExchange::send(const live::HttpRequest& request) {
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

// ---------------------------------------------------------------------------
// Orders

std::string KalshiExchange::submit_order_async(const OrderRequest& r) {
  kalshi::OrderBody order = kalshi::build_order(r);
  VT_DEBUG(kTarget, "kalshi: submitting order", log::kv("market", r.market_id), log::kv("action", order.action),
           log::kv("side", order.side), log::kv("price_dollars", order.price_text), log::kv("count", order.count));
  auto delay = std::chrono::milliseconds(1000);
  for (int attempt = 1;; ++attempt) {
    live::HttpRequest req = kalshi::order_request(api_url_, order.json, credentials_);
    live::HttpResult res = send(req);
    if (!res.ok())
      throw EngineError::exchange("kalshi order failed for market " + r.market_id + ": " + res.error.message);
    const live::HttpResponse& resp = *res.response;
    if (resp.status == 429 && attempt <= 4) {
      VT_WARN(kTarget, "kalshi: rate limited (429), retrying", log::kv("attempt", attempt),
              log::kv("backoff_ms", static_cast<long long>(delay.count())));
      runtime_->sleep_for(delay);
      delay = std::min(delay * 2, std::chrono::milliseconds(30000));
      continue;
    }
    if (resp.success()) {
      std::string id = kalshi::read_order_id(resp);
      VT_INFO(kTarget, "kalshi: order accepted", log::kv("order_id", id));
      return id;
    }
    std::string status = live::status_text(resp.status);
    std::string body = resp.text();
    VT_ERROR(kTarget, "kalshi: order rejected", log::disp("status", status), log::kv("body", body));
    throw EngineError::exchange("kalshi order rejected (" + status + "): " + body);
  }
}

void KalshiExchange::cancel_order_async(const std::string& order_id) {
  kalshi::check_order_id(order_id);
  live::HttpResult res = send(kalshi::cancel_request(api_url_, order_id, credentials_));
  if (!res.ok()) throw EngineError::exchange("kalshi cancel failed for order " + order_id + ": " + res.error.message);
  const live::HttpResponse& resp = *res.response;
  if (resp.success()) {
    VT_DEBUG(kTarget, "kalshi: order canceled", log::kv("order_id", order_id));
    return;
  }
  throw EngineError::exchange("kalshi cancel failed (" + live::status_text(resp.status) + "): " + resp.text());
}

std::string KalshiExchange::submit_order(const OrderRequest& request) {
  std::string id = submit_order_async(request);
  {
    std::lock_guard<std::mutex> lk(open_orders_mu_);
    open_orders_.track(request.market_id, id);
  }
  return id;
}

void KalshiExchange::cancel_order(const std::string& order_id) {
  cancel_order_async(order_id);
  std::lock_guard<std::mutex> lk(open_orders_mu_);
  open_orders_.untrack(order_id);
}

// ---------------------------------------------------------------------------
// Bulk cancellation

uint64_t KalshiExchange::cancel_all_async() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lk(open_orders_mu_);
    ids = open_orders_.all_order_ids();
  }
  if (ids.empty()) return 0;
  uint64_t canceled = 0;
  for (const auto& id : ids) {
    try {
      cancel_order_async(id);
      ++canceled;
    } catch (const EngineError& e) {
      VT_DEBUG(kTarget, "kalshi: cancel-all: order cancel failed (may already be filled)", log::kv("order_id", id),
               log::kv("error", e.what()));
    }
  }
  VT_INFO(kTarget, "kalshi: cancel_all complete", log::kv("canceled", canceled),
          log::kv("total", static_cast<uint64_t>(ids.size())));
  return canceled;
}

uint64_t KalshiExchange::cancel_all() {
  uint64_t n = cancel_all_async();
  std::lock_guard<std::mutex> lk(open_orders_mu_);
  open_orders_.clear();
  return n;
}

uint64_t KalshiExchange::cancel_for_market(const std::string& market_id) {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lk(open_orders_mu_);
    ids = open_orders_.orders_for_market(market_id);
  }
  if (ids.empty()) return 0;
  std::vector<std::string> canceled;
  for (const auto& id : ids) {
    try {
      cancel_order_async(id);
      canceled.push_back(id);
    } catch (const EngineError& e) {
      VT_DEBUG(kTarget, "kalshi: cancel_for_market: order cancel failed (may already be filled)",
               log::kv("order_id", id), log::kv("error", e.what()));
    }
  }
  {
    std::lock_guard<std::mutex> lk(open_orders_mu_);
    open_orders_.remove_for_market(market_id, canceled);
  }
  VT_INFO(kTarget, "kalshi: canceled orders for market", log::kv("market_id", market_id),
          log::kv("canceled", static_cast<uint64_t>(canceled.size())), log::kv("total", static_cast<uint64_t>(ids.size())));
  return canceled.size();
}

// ---------------------------------------------------------------------------
// Fills and positions

std::vector<Fill> KalshiExchange::poll_fills_async() {
  if (!credentials_.configured()) {
    VT_DEBUG(kTarget, "kalshi: skipping fill poll (no auth configured)");
    return {};
  }
  std::optional<std::string> cursor;
  {
    std::lock_guard<std::mutex> lk(fill_cursor_mu_);
    cursor = fill_cursor_;
  }
  live::HttpResult res = send(kalshi::fills_request(api_url_, cursor, credentials_));
  if (!res.ok()) throw EngineError::exchange("kalshi: fill poll failed: " + res.error.message);
  const live::HttpResponse& resp = *res.response;
  if (!resp.success()) {
    VT_DEBUG(kTarget, "kalshi: fill poll returned non-200", log::disp("status", live::status_text(resp.status)));
    return {};
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(resp.body);
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::exchange(std::string("kalshi: fill parse error: ") + e.what());
  }
  if (body.is_object()) {
    auto c = body.find("cursor");
    if (c != body.end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
      std::lock_guard<std::mutex> lk(fill_cursor_mu_);
      fill_cursor_ = c->get<std::string>();
    }
  }
  static const nlohmann::json kNone;
  const nlohmann::json* fills = &kNone;
  if (body.is_object()) {
    auto f = body.find("fills");
    if (f != body.end()) fills = &*f;
  }
  std::vector<Fill> out;
  {
    std::lock_guard<std::mutex> lk(fill_counter_mu_);
    out = kalshi::parse_fills(*fills, fill_counter_, [this](const std::string& key) {
      std::lock_guard<std::mutex> dk(fill_dedup_mu_);
      return fill_dedup_.insert(key);
    });
  }
  if (!out.empty()) VT_INFO(kTarget, "kalshi: polled new fills", log::kv("count", static_cast<uint64_t>(out.size())));
  return out;
}

std::vector<Fill> KalshiExchange::poll_fills() {
  try {
    std::vector<Fill> fills = poll_fills_async();
    if (!fills.empty()) {
      std::vector<std::string> ids;
      for (const auto& f : fills) ids.push_back(f.order_id);
      {
        std::lock_guard<std::mutex> lk(open_orders_mu_);
        open_orders_.untrack_many(ids);
      }
      std::lock_guard<std::mutex> lk(fill_buffer_mu_);
      fill_buffer_.insert(fill_buffer_.end(), fills.begin(), fills.end());
    }
  } catch (const std::exception& e) {
    VT_WARN(kTarget, "kalshi: fill polling error", log::kv("error", e.what()));
  }
  std::lock_guard<std::mutex> lk(fill_buffer_mu_);
  std::vector<Fill> out;
  out.swap(fill_buffer_);
  return out;
}

std::vector<Position> KalshiExchange::fetch_positions_async() {
  if (!credentials_.configured()) {
    VT_DEBUG(kTarget, "kalshi: skipping position fetch (no auth configured)");
    return {};
  }
  live::HttpResult res = send(kalshi::positions_request(api_url_, credentials_));
  if (!res.ok()) throw EngineError::exchange("kalshi: position fetch failed: " + res.error.message);
  const live::HttpResponse& resp = *res.response;
  if (!resp.success()) {
    VT_DEBUG(kTarget, "kalshi: position fetch returned non-200", log::disp("status", live::status_text(resp.status)));
    return {};
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(resp.body);
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::exchange(std::string("kalshi: position parse error: ") + e.what());
  }
  std::vector<Position> out = kalshi::parse_positions(body);
  if (!out.empty())
    VT_INFO(kTarget, "kalshi: fetched positions for reconciliation", log::kv("count", static_cast<uint64_t>(out.size())));
  return out;
}

std::vector<Position> KalshiExchange::fetch_positions() { return fetch_positions_async(); }

}  // namespace vt
