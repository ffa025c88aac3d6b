#include "exchanges/hyperliquid/api.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/hyperliquid/config.h"
#include "exchanges/hyperliquid/orders.h"
#include "exchanges/hyperliquid/parse.h"
#include "exchanges/live/fill_history.h"
#include "exchanges/live/frame.h"
#include "exchanges/live/order_values.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/clock.h"
#include "util/float_int.h"
#include "util/log.h"
#include "util/numparse.h"
#include "util/numtext.h"
#include "util/unicase.h"

namespace vt::hyperliquid {

using net::AnswerJson;
using nlohmann::ordered_json;

NonceSource& action_nonces() {
  static NonceSource source;
  return source;
}

namespace {

net::HttpRequest json_post(const std::string& url, const ordered_json& body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = net::compact(body);
  return req;
}

// The answer of a POST: the parsed 2xx body, or the endpoint's failure texts.
AnswerJson answer_of(net::HttpClient& client, const net::HttpRequest& request, const char* endpoint) {
  const std::string name = std::string("hyperliquid ") + endpoint;
  const net::HttpResponse res = net::send_checked(client, request, name + " request failed");
  return net::parse_or_throw(res.body, name + " parse error: ");
}

}  // namespace

Api::Api(std::string base_url, net::HttpClient& client, SigningKey key, bool mainnet, std::optional<Address> vault)
    : base_url_(std::move(base_url)),
      client_(client),
      key_(std::move(key)),
      wallet_(key_.address()),
      mainnet_(mainnet),
      vault_(vault) {}

AnswerJson Api::post_info(const ordered_json& body) {
  return answer_of(client_, json_post(base_url_ + "/info", body), "info");
}

Address Api::account() {
  if (vault_) return *vault_;
  {
    std::lock_guard lock(account_mu_);
    if (account_) return *account_;
  }
  // Asked without the lock held: two first reads at once may both ask, and learn the same.
  auto unknown = [this](const std::string& why) {
    return EngineError::exchange("hyperliquid: the account the signing key " + address_text(wallet_) +
                                 " trades for is not known: " + why +
                                 "; its fills, positions and open orders are not read");
  };
  AnswerJson answer;
  try {
    answer = post_info(role_request(wallet_));
  } catch (const EngineError& e) {
    throw unknown("the venue's userRole look-up failed: " + e.payload());
  }
  const AccountOfSigner found = account_of_role(answer, wallet_);
  if (!found.account) throw unknown(found.why);
  if (*found.account != wallet_)
    VT_INFO(kLogTarget, "hyperliquid: the signing key is an API wallet: the account it trades for is read",
            log::kv("signer", address_text(wallet_)), log::kv("account", address_text(*found.account)));
  std::lock_guard lock(account_mu_);
  account_ = found.account;
  return *found.account;
}

CloidStatus Api::order_status(const std::string& cloid) {
  return read_order_status(post_info(order_status_request(account(), cloid)), cloid);
}

CloidStatus Api::order_status_of_oid(uint64_t oid) {
  return read_order_status(post_info(order_status_request(account(), oid)), std::to_string(oid), true);
}

AnswerJson Api::post_signed_action(const ordered_json& action, uint64_t nonce) {
  net::HttpRequest req = json_post(base_url_ + "/exchange", sign_action(key_, action, nonce, vault_, mainnet_));
  // A signed action travels only over TLS or to a loopback test venue, never redirected.
  req.credentials = true;
  return answer_of(client_, req, "exchange");
}

net::HttpResponse Api::post_order_action(const ordered_json& action, uint64_t nonce, const std::string& coin,
                                         const std::string& cloid) {
  net::HttpRequest req = json_post(base_url_ + "/exchange", sign_action(key_, action, nonce, vault_, mainnet_));
  req.credentials = true;
  net::HttpResult r = client_.send(req);
  if (!r.ok()) {
    EngineError failure = EngineError::exchange("hyperliquid exchange request failed: " + r.error.message);
    if (r.error.sent) {
      VT_ERROR(kLogTarget, "hyperliquid: order outcome unknown (the request may have reached the venue)",
               log::kv("market_id", coin), log::kv("client_order_id", cloid), log::kv("error", r.error.message));
      failure.outcome_unknown = true;
    }
    throw failure;
  }
  return std::move(*r.response);
}

void Api::load_metadata() {
  if (directory_.loaded()) return;
  const AnswerJson meta = post_info(ordered_json{{"type", "meta"}});
  if (auto n = directory_.add_perps(meta)) VT_INFO(kLogTarget, "hyperliquid: loaded perp metadata", log::kv("count", *n));
  try {
    const AnswerJson spot = post_info(ordered_json{{"type", "spotMeta"}});
    if (auto n = directory_.add_spot(spot)) VT_INFO(kLogTarget, "hyperliquid: loaded spot metadata", log::kv("count", *n));
  } catch (const EngineError& e) {
    VT_DEBUG(kLogTarget, "hyperliquid: spot metadata not available (perps-only mode)", log::kv("error", e.fmt()));
  }
  directory_.mark_loaded();
}

void Api::load_spot_metadata() {
  if (directory_.spot_loaded()) return;
  const AnswerJson spot = post_info(ordered_json{{"type", "spotMeta"}});
  auto n = directory_.add_spot(spot);
  if (!n) throw EngineError::exchange("hyperliquid: the venue's spot list did not read");
  VT_INFO(kLogTarget, "hyperliquid: loaded spot metadata", log::kv("count", *n));
}

void Api::note_spot_market(const std::string& coin) {
  const std::optional<uint64_t> base = directory_.spot_base(coin);
  if (!base) return;
  std::lock_guard lock(spot_traded_mu_);
  spot_traded_.insert_or_assign(*base, coin);
}

std::optional<std::string> Api::spot_market_of(uint64_t token) {
  {
    std::lock_guard lock(spot_traded_mu_);
    if (auto it = spot_traded_.find(token); it != spot_traded_.end()) return it->second;
  }
  return directory_.spot_pair_of(token);
}

Api::Placed Api::submit_order(const OrderRequest& request, OrderMarketMap& order_market) {
  load_metadata();
  live::check_positive(request.size, "hyperliquid: invalid size: ");
  const std::string size_wire = order_wire(request.size, "size");
  const bool market = request.order_type == OrderType::Market;
  // A market order is priced from the mid: its own price, 0 from submit_market_order, is not read.
  if (market) {
    if (!(std::isfinite(request.price) && request.price >= 0.0))
      throw EngineError::exchange("hyperliquid: invalid price: " + num::display(request.price));
  } else {
    live::check_positive(request.price, "hyperliquid: invalid price: ");
  }
  const Asset asset = directory_.asset(request.market_id);
  std::string price_wire;
  if (market) {
    const auto mids = parse_mids(post_info(ordered_json{{"type", "allMids"}}));
    auto it = mids.find(request.market_id);
    if (it == mids.end()) throw EngineError::exchange("hyperliquid: no mid price for '" + request.market_id + "' (market order)");
    const double price = market_price(it->second, request.order_side, asset.spot(), asset.sz_decimals);
    check_market_price(request.market_id, it->second, price, asset.spot(), asset.sz_decimals);
    price_wire = order_wire(price, "price");
  } else {
    price_wire = order_wire(request.price, "price");
  }
  const char* tif = tif_text(request.order_type, request.time_in_force);
  const uint64_t nonce = action_nonces().next();
  // The engine's provisional id, in the venue's form, so that an order whose answer never
  // comes can be canceled by it.
  std::optional<std::string> given = request.client_id ? cloid_of_uuid(*request.client_id) : std::nullopt;
  const std::string cloid = given ? std::move(*given) : new_cloid();
  const bool is_buy = request.order_side == OrderSide::Buy;
  // Reduce-only is a perpetual's: a spot balance is no position the venue caps an order at.
  const bool reduce_only = request.reduce_only && !asset.spot();
  const ordered_json action = order_action(asset.id, is_buy, price_wire, size_wire, tif, cloid, reduce_only);
  VT_DEBUG(kLogTarget, "hyperliquid: submitting order", log::kv("coin", request.market_id),
           log::kv("side", is_buy ? "buy" : "sell"), log::kv("price", price_wire), log::kv("size", size_wire),
           log::kv("tif", tif), log::kv("reduce_only", reduce_only));
  const net::HttpResponse answer = post_order_action(action, nonce, request.market_id, cloid);
  live::PlacementRules rules;
  rules.read_success = [](const net::HttpResponse& res) {
    std::string error;
    const std::optional<AnswerJson> parsed = net::parse_text(res.body, error);
    return parsed ? read_placement(*parsed) : live::PlacementReading::unknown();
  };
  // The venue's rate limit answers 429 before it takes the request: nothing was placed.
  rules.read_status = [](const net::HttpResponse& res) -> std::optional<live::PlacementReading> {
    if (res.status != 429) return std::nullopt;
    return live::PlacementReading::refused(fmt::format(fmt::runtime(live::kHyperliquidVenue.rejection_error),
                                                       net::status_text(res.status), net::body_excerpt(res.body)));
  };
  // Submissions are never retried: no earlier attempt can have placed the order.
  const std::string order_id = live::settle_placement(live::kHyperliquidVenue, answer, false, rules, cloid);
  order_market.insert(cloid, request.market_id);
  if (asset.spot()) note_spot_market(request.market_id);
  VT_INFO(kLogTarget, "hyperliquid: order accepted", log::kv("order_id", order_id));
  // Placed: the answer read as JSON (read_placement found its id there).
  std::string error;
  const std::optional<AnswerJson> placed = net::parse_text(answer.body, error);
  return {order_id, cloid, num::parse_float(size_wire).value_or(request.size),
          placed ? filled_at_once(*placed) : std::nullopt,
          market ? num::parse_float(price_wire) : std::nullopt};
}

void Api::cancel_order(const std::string& order_id, const std::string& market_id) {
  load_metadata();
  const uint32_t asset = directory_.asset_index(market_id);
  const uint64_t nonce = action_nonces().next();
  const ordered_json action = cancel_action(asset, classify_order_id(order_id));
  const AnswerJson answer = post_signed_action(action, nonce);
  try {
    check_cancel_answer(answer);
  } catch (const EngineError&) {
    VT_DEBUG(kLogTarget, "hyperliquid: cancel may have failed (order possibly already filled)",
             log::kv("order_id", order_id), log::kv("response", net::body_excerpt(net::compact(answer))));
    throw;
  }
  VT_DEBUG(kLogTarget, "hyperliquid: order canceled", log::kv("order_id", order_id));
}

bool Api::cancel_by_cloid(const std::string& cloid, const std::string& market_id) {
  load_metadata();
  const uint32_t asset = directory_.asset_index(market_id);
  const uint64_t nonce = action_nonces().next();
  const AnswerJson answer = post_signed_action(cancel_action(asset, Cloid{cloid}), nonce);
  const bool canceled = cancel_by_cloid_answer(answer);
  VT_INFO(kLogTarget, canceled ? "hyperliquid: order canceled by its client id"
                               : "hyperliquid: no open order of the client id",
          log::kv("cloid", cloid), log::kv("coin", market_id));
  return canceled;
}

OpenOrders Api::open_orders() {
  const net::HttpResponse res = net::send_checked(client_, json_post(base_url_ + "/info", open_orders_request(account())),
                                                  "hyperliquid info request failed");
  const AnswerJson answer = net::parse_or_throw(res.body, "hyperliquid info parse error: ");
  std::optional<OpenOrders> listed = parse_open_orders(answer);
  if (!listed) throw EngineError::exchange("hyperliquid: open-order listing unreadable: " + net::body_excerpt(res.body));
  if (!listed->whole)
    VT_WARN(kLogTarget, "hyperliquid: open-order listing holds orders without an oid or coin, left out");
  return std::move(*listed);
}

std::optional<std::string> Api::listed_market_of(const std::string& order_id) {
  // The id as the listing writes it: a client id in lower case, an order id in plain
  // decimal (the cancel takes "+5" and "0005" for order 5 as well).
  const CancelTarget target = classify_order_id(order_id);
  const Cloid* by_cloid = std::get_if<Cloid>(&target);
  const std::string sought = by_cloid ? ascii_lower(by_cloid->value) : std::to_string(std::get<Oid>(target).value);
  for (OpenOrder& o : open_orders().orders) {
    const bool match = by_cloid ? o.cloid && ascii_iequals(*o.cloid, sought) : o.order_id == sought;
    if (match) return std::move(o.coin);
  }
  return std::nullopt;
}

double Api::last_fill_time() const {
  std::lock_guard lock(last_fill_mu_);
  return fill_sweep_.mark ? *fill_sweep_.mark * 1000.0 : 0.0;
}

void Api::resume_fill_history(double mark) {
  std::lock_guard lock(last_fill_mu_);
  fill_sweep_ = live::FillSweep{};
  if (mark > 0.0) fill_sweep_.mark = mark;
}

void Api::start_fill_history(double mark) {
  std::lock_guard lock(last_fill_mu_);
  fill_sweep_ = live::FillSweep::history_from(mark);
}

namespace {
// A userFillsByTime answer: the answer itself, an array.
const live::FillPageShape kFillAnswer{{}, true, {}};
}  // namespace

std::vector<Fill> Api::poll_fills(const std::function<bool(const std::string&)>& first_seen) {
  const Address user = account();
  live::FillSweep sweep;
  {
    std::lock_guard lock(last_fill_mu_);
    sweep = fill_sweep_;
  }
  // Before the first fill the window is the last hour; what came before it is history.
  if (!sweep.mark && !sweep.floor) sweep.floor = static_cast<double>(fill_start_time(0.0, now_millis())) / 1000.0;
  uint64_t start = 0;
  if (sweep.cursor) start = std::stoull(*sweep.cursor);
  else if (auto from = sweep.from()) start = num::clamp_to_integer<uint64_t>(std::floor(*from * 1000.0));
  else start = num::clamp_to_integer<uint64_t>(std::floor(*sweep.floor * 1000.0));
  live::FillPoll poll(live::kHyperliquidVenue);
  std::vector<FeeToken> fee_tokens;  // of the new fills that name what their fee is paid in
  bool complete = false;
  // A bound ends the sweep at an answer (the next start kept) or inside one (asked for
  // again by the next poll, the de-duplicator dropping what this one took).
  while (poll.next_page()) {
    std::optional<live::FillPage<AnswerJson>> page;
    double page_newest = 0.0;
    try {
      const net::HttpResponse res = net::send_checked(client_, json_post(base_url_ + "/info", fills_request(user, start)),
                                                      "hyperliquid info request failed");
      std::lock_guard lock(fills_mu_);
      // The page's marks: the fill times within the span its request asked for, from
      // its start to the local clock (with the tolerance of a mark: live::clamp_to_clock).
      // A time that is missing, does not read or lies outside marks nothing, so that it
      // neither holds the sweep where it is nor carries it past fills still to be read.
      const double latest_ms = (clock::now_secs() + live::kFillClockToleranceSecs) * 1000.0;
      double newest_new_ms = 0.0;  // fill_entry's, of the new fills only: not a mark
      std::string error;
      page = live::read_fill_page<AnswerJson>(
          res.body, kFillAnswer, poll,
          [&](const AnswerJson& f) {
            if (const std::optional<double> t = fill_time_ms(f);
                t && *t >= static_cast<double>(start) && *t <= latest_ms && *t > page_newest)
              page_newest = *t;
            const std::size_t before = poll.fills().size();
            poll.add(fill_entry(f, newest_new_ms, first_seen));
            if (poll.fills().size() > before)
              if (std::optional<std::string> token = fee_token(f)) fee_tokens.push_back({before, std::move(*token)});
          },
          error);
      if (!page) throw EngineError::exchange("hyperliquid info parse error: " + error);
      if (page_newest > 0.0) sweep.saw(page_newest / 1000.0);
    } catch (const EngineError&) {
      if (poll.fills().empty()) throw;
      break;
    }
    if (!page->has_list || !page->complete) break;
    if (page->listed < kFillsPerAnswer) {
      complete = true;
      break;
    }
    // A full answer: the next one starts at its newest mark (the fills of that
    // millisecond come again; the de-duplicator drops them), a millisecond on when it has
    // none past its start (all its fills of one millisecond, or none with a time).
    start = page_newest > static_cast<double>(start) ? num::clamp_to_integer<uint64_t>(page_newest) : start + 1;
    sweep.cursor = std::to_string(start);
  }
  if (complete) sweep.finish();
  {
    std::lock_guard lock(last_fill_mu_);
    fill_sweep_ = sweep;
  }
  std::vector<Fill> fills = poll.take_fills();
  book_fees(fills, fee_tokens);
  for (const Fill& f : fills) note_spot_market(f.market_id);
  if (!fills.empty()) VT_INFO(kLogTarget, "hyperliquid: polled new fills", log::kv("count", fills.size()));
  return fills;
}

void Api::book_fees(std::vector<Fill>& fills, const std::vector<FeeToken>& tokens) {
  bool asked = false;
  std::size_t others = 0;
  const FeeToken* first_other = nullptr;
  for (const FeeToken& t : tokens) {
    Fill& f = fills[t.fill];
    std::optional<MarketTokens> market = directory_.market_tokens(f.market_id);
    if (!market && !asked) {
      // A spot pair by its index ("@107"), before any order loaded the spot list: asked
      // for once a poll, after its pages were read (no lock held, nothing of them lost).
      asked = true;
      try {
        load_spot_metadata();
      } catch (const EngineError& e) {
        VT_WARN(kLogTarget, "hyperliquid: spot list not available, fees of spot fills kept as listed",
                log::kv("error", e.fmt()));
      }
      market = directory_.market_tokens(f.market_id);
    }
    const FeeIn in = market ? fee_in(t.token, *market) : FeeIn::Other;
    if (in == FeeIn::Base) {
      // A buy's fee taken in the coin bought: the venue holds that much less of it.
      if (f.order_side == OrderSide::Buy) f.base_fee = f.fee;
      f.fee *= f.price;
    } else if (in == FeeIn::Other) {
      if (others++ == 0) first_other = &t;
    }
  }
  if (others)
    VT_WARN(kLogTarget, "hyperliquid: fees paid in a token other than the fill's base or quote, kept as listed",
            log::kv("count", uint64_t(others)), log::kv("fill_id", fills[first_other->fill].fill_id),
            log::kv("fee_token", net::body_excerpt(first_other->token)));
}

std::vector<Position> Api::fetch_positions() {
  std::string missing;
  return fetch_position_listing(missing).positions;
}

PositionListing Api::fetch_position_listing(std::string& missing) {
  // Both reads or none: an answer without its list is no listing (an empty list says the
  // account holds nothing there).
  auto listing = [this](const ordered_json& request, const char* list) {
    AnswerJson answer = post_info(request);
    const AnswerJson* held = net::member(answer, list);
    if (!held || !held->is_array()) throw live::position_list_missing("hyperliquid", net::compact(answer));
    return answer;
  };
  const Address user = account();
  PositionListing out;
  std::vector<Position>& positions = out.positions;
  {
    const AnswerJson perps = listing(positions_request(user), "assetPositions");
    positions = parse_positions(perps);
    if (std::optional<double> taken = state_time(perps, &missing)) {
      out.stamp = *taken;
      out.stamp_to_second = time_to_second(perps);
    }
    for (Position& p : positions) {
      p.listed_at = out.stamp;
      p.listed_to_second = out.stamp_to_second;
    }
  }
  const AnswerJson spot = listing(spot_state_request(user), "balances");
  const double spot_taken = state_time(spot).value_or(std::numeric_limits<double>::quiet_NaN());
  const std::vector<SpotBalance> balances = parse_spot_balances(spot);
  for (const SpotBalance& b : balances) {
    std::optional<uint64_t> token = b.token;
    if (!token && b.coin == kUsdcName) token = kUsdcToken;
    if (token == kUsdcToken) continue;  // cash: the collateral and quote, no position
    // The pairs of the spot list name the market of each token held.
    load_spot_metadata();
    if (!token) token = directory_.token_index(b.coin);
    std::optional<std::string> market = token ? spot_market_of(*token) : std::nullopt;
    if (!market) {
      VT_DEBUG(kLogTarget, "hyperliquid: spot balance of a token no pair trades, left out",
               log::kv("coin", net::body_excerpt(b.coin)));
      continue;
    }
    Position p;
    p.market_id = std::move(*market);
    p.side = Side::Long;
    p.size = b.total;
    p.mark_listed = false;  // a balance names no price and no P&L
    // What the balance cost, in USDC, over its size (NaN when either does not read: the
    // engine refuses the listing). A balance listed without a cost (a token received
    // rather than bought) keeps the engine's own entry price.
    if (b.entry_notional == 0.0) {
      p.avg_entry_price = 0.0;
      p.cost_listed = false;
    } else {
      p.avg_entry_price = b.entry_notional / b.total;
    }
    p.exchange = "hyperliquid";
    p.listed_at = spot_taken;
    p.listed_to_second = std::isfinite(spot_taken) && time_to_second(spot);
    positions.push_back(std::move(p));
  }
  if (!positions.empty())
    VT_INFO(kLogTarget, "hyperliquid: fetched positions for reconciliation", log::kv("count", positions.size()));
  return out;
}

}  // namespace vt::hyperliquid
