#include "exchanges/limitless/limitless.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/limitless/orders.h"
#include "exchanges/limitless/parse.h"
#include "exchanges/limitless/requests.h"
#include "exchanges/live/cancel_sorting.h"
#include "exchanges/live/fill_history.h"
#include "exchanges/live/order_values.h"
#include "exchanges/live/position_bounds.h"
#include "net/venue_json.h"
#include "exchanges/polymarket/order.h"
#include "trading/engine_error.h"
#include "util/hex.h"
#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::exchanges::limitless";
// How far before the engine's time of an order a trade may be stamped and still be that
// order's (the venue's clock against the local one).
constexpr double kLookupClockSlackSecs = 60.0;
}  // namespace

// The key of a signed order (Exchange::keep_signed_keys): "<salt>:<signature>".
std::string LimitlessExchange::signed_key_text(const SentOrder& sent) {
  return std::to_string(sent.salt) + ":" + sent.signature;
}

std::optional<LimitlessExchange::SentOrder> LimitlessExchange::read_signed_key(std::string_view key) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> salt = limitless::owner_id_text(key.substr(0, colon));  // 1 to 2^53 - 1, as drawn
  const std::string_view signature = key.substr(colon + 1);
  if (!salt || !is_0x_hex(signature, 65)) return std::nullopt;
  SentOrder sent;
  sent.salt = *salt;
  sent.signature = ascii_lower(signature);
  return sent;
}

LimitlessExchange::LimitlessExchange(std::string api_key, std::string owner_id, std::optional<std::string> private_key,
                                     std::optional<std::string> api_url, std::shared_ptr<net::Runtime> runtime)
    : LiveConnector(live::kLimitlessVenue,
                    live::credential_base_url(api_url, limitless::kDefaultApiUrl.data(), "api_url"),
                    std::move(runtime)),
      api_key_(std::move(api_key)),
      owner_id_(std::move(owner_id)) {
  std::optional<net::Secret> key;
  if (private_key) key.emplace(std::move(*private_key));
  if (key && !key->empty()) {
    try {
      signing_key_.emplace(TypedDataSigner::parse_private_key(key->reveal()));
      signer_address_ = signing_key_->address();
      VT_INFO(kTarget, "limitless: loaded signing key", log::kv("address", address_text(signer_address_)));
    } catch (const EngineError& e) {
      VT_WARN(kTarget, "limitless: invalid private key, order signing disabled", log::kv("error", e.what()));
    }
  } else {
    VT_DEBUG(kTarget, "limitless: no private key provided, order signing disabled");
  }
}

void LimitlessExchange::register_exchange_address(const std::string& slug, std::string_view address_hex) {
  registry_.register_address(slug, address_hex);
}

size_t LimitlessExchange::order_sides_size() {
  auto g = order_sides_.lock();
  return g->size();
}

// ---------------------------------------------------------------------------
// Submission

limitless::Profile LimitlessExchange::profile() {
  return profile_.get([this] {
    const net::HttpResponse resp = net::send_checked(
        client(), limitless::profile_request(base_url(), api_key_.reveal(), checksum_address_text(signer_address_)),
        "limitless: profile look-up failed");
    return limitless::read_profile(
        net::parse_or_throw(resp.body, "limitless: profile look-up failed: "));
  });
}

bool LimitlessExchange::collateral_fee_market(const std::string& slug) {
  if (net::is_dot_segment(slug)) throw EngineError::exchange("limitless: invalid characters in slug");
  return collateral_fee_markets_.get(slug, [&] {
    const std::string what = "limitless: market look-up for '" + slug + "' failed";
    const net::HttpResponse resp = net::send_checked(
        client(), limitless::market_request(base_url(), api_key_.reveal(), slug), what);
    const bool collateral =
        limitless::collateral_fee_venue(net::parse_or_throw(resp.body, what + ": "));
    VT_DEBUG(kTarget, "limitless: market fee terms read", log::kv("slug", slug),
             log::kv("collateral_fee", collateral));
    return collateral;
  });
}

limitless::AccountTerms LimitlessExchange::account_terms(const std::string& slug) {
  const limitless::Profile p = profile();
  const bool collateral = collateral_fee_market(slug);
  limitless::AccountTerms terms;
  if (!owner_id_.empty()) {
    auto given = limitless::owner_id_text(owner_id_.reveal());
    if (!given)
      throw EngineError::exchange(fmt::format("limitless: the owner id (exchange_passphrase) must be the account's "
                                              "numeric profile id, a whole number from 1 to {}",
                                              limitless::kMaxOwnerId));
    terms.owner_id = *given;
  } else if (p.id) {
    terms.owner_id = *p.id;
  } else {
    throw EngineError::exchange(
        "limitless: the account's profile names no numeric id; pass it as exchange_passphrase");
  }
  terms.fee_rate_bps = collateral ? 0 : p.fee_rate_bps;
  return terms;
}

std::string LimitlessExchange::submit_order_async(const OrderRequest& r) {
  if (!signing_key_) throw EngineError::exchange("limitless: cannot submit signed orders without a private key");
  live::refuse_gtd_limit(r, "limitless");  // the venue's API has no GTD order
  limitless::check_price_and_size(r);
  std::optional<Address> contract = registry_.address_for(r.market_id);
  if (!contract)
    throw EngineError::exchange("limitless: no exchange address registered for slug '" + r.market_id +
                                "'. Call register_limitless_exchange_address() first.");
  std::optional<Bytes32> separator = registry_.separator_for(*contract);
  if (!separator)
    throw EngineError::exchange("limitless: domain separator not cached for address 0x" +
                                hex_lower(std::span<const uint8_t>(*contract)));
  const limitless::AccountTerms terms = account_terms(r.market_id);
  PolymarketOrder order = limitless::build_order(r, signer_address_, limitless::order_salt(), terms.fee_rate_bps);
  Signature65 signature = TypedDataSigner::sign_digest(*signing_key_, limitless::order_digest(order, *separator));
  limitless::BodyTerms body_terms;
  body_terms.token_id = limitless::token_id_text(r);
  body_terms.order_type = polymarket_order_type(r.order_type, r.time_in_force);
  body_terms.market_slug = r.market_id;
  body_terms.owner_id = terms.owner_id;
  // Fill-or-kill orders are sent by their amounts alone; the others carry their price
  // on the tick, and good-till-canceled ones their post-only flag.
  if (body_terms.order_type != "FOK") body_terms.price = limitless::tick_price(r.price);
  if (body_terms.order_type == "GTC") body_terms.post_only = r.post_only;
  std::string body = limitless::order_body(order, signature, body_terms);
  VT_DEBUG(kTarget, "limitless: submitting order", log::kv("market", r.market_id),
           log::disp("side", r.order_side == OrderSide::Buy ? "Buy" : "Sell"), log::kv("price", r.price),
           log::kv("size", r.size), log::kv("signed", true));

  // Known before the order goes out: should its answer never come, a cancel-all reaches
  // its market and a look-up finds it by its salt and signature.
  {
    auto g = markets_.lock();  // written even when poisoned
    g->note_sent(r.market_id);
  }
  if (r.client_id) {
    SentOrder sent{order.salt, "0x" + hex_lower(std::span<const uint8_t>(signature)), r.market_id, r.side};
    const std::string key = signed_key_text(sent);
    {
      auto g = sent_.lock();
      g->put(*r.client_id, std::move(sent));
    }
    signed_key(*r.client_id, key);  // journalled: a later run finds it so too
  }
  live::OrderAnswer answer =
      send_order(r.market_id, [&](int) { return limitless::order_request(base_url(), api_key_.reveal(), body); });
  live::PlacementRules rules;
  rules.read_success = limitless::read_placement;
  rules.read_status = [](const net::HttpResponse& resp) -> std::optional<live::PlacementReading> {
    if (resp.status != 401 && resp.status != 403) return std::nullopt;
    return live::PlacementReading::refused("limitless: forbidden (" + std::to_string(resp.status) +
                                           ") -- check API key: " + net::body_excerpt(resp.body));
  };
  std::string id = settle_placement(answer, rules);
  // An order matched as it was placed: what its answer says it matched, ahead of the
  // trades that list it.
  if (std::optional<double> matched = limitless::placed_fill(answer.response.body, r.size))
    state_placed_fill(id, *matched);
  if (answer.attempts > 1)
    VT_INFO(kTarget, "limitless: order accepted (after retry)", log::kv("order_id", id),
            log::kv("attempts", answer.attempts));
  else
    VT_INFO(kTarget, "limitless: order accepted", log::kv("order_id", id));
  return id;
}

void LimitlessExchange::after_submit(const OrderRequest& request, const std::string& order_id) {
  auto g = order_sides_.lock();
  if (!g.poisoned()) g->put(order_id, request.side);
}

// ---------------------------------------------------------------------------
// Cancellation

void LimitlessExchange::cancel_order_async(const std::string& order_id, const std::string&) {
  limitless::check_path_segment(order_id, "order_id");
  net::HttpResult res = send(limitless::cancel_request(base_url(), api_key_.reveal(), order_id));
  if (!res.ok())
    throw EngineError::exchange("limitless cancel failed for order " + order_id + ": " + res.error.message);
  const net::HttpResponse& resp = *res.response;
  if (resp.success()) {
    VT_DEBUG(kTarget, "limitless: order canceled", log::kv("order_id", order_id));
    return;
  }
  std::string status = net::status_text(resp.status);
  // The venue holds no open order of that id (filled or canceled already, or never placed).
  const bool not_open = limitless::order_not_found(resp.status, resp.body);
  if (not_open) VT_DEBUG(kTarget, "limitless: order not open at the venue", log::kv("order_id", order_id));
  else VT_WARN(kTarget, "limitless: cancel failed", log::kv("order_id", order_id), log::kv("status", status));
  EngineError refusal =
      EngineError::exchange("limitless cancel rejected (" + status + "): " + net::body_excerpt(resp.body));
  refusal.not_open = not_open;
  throw refusal;
}

LimitlessExchange::SlugCancel LimitlessExchange::cancel_all_for_slug(const std::string& slug) {
  limitless::check_path_segment(slug, "slug");
  const net::HttpResponse resp = net::send_checked(
      client(), limitless::cancel_market_request(base_url(), api_key_.reveal(), slug), "limitless cancel-all failed");
  const auto body = net::parse_or_warn(resp.body, kTarget, "limitless: cancel-all response parse failed");
  SlugCancel out{limitless::canceled_count(body), body.is_object()};
  VT_INFO(kTarget, "limitless: canceled all orders for slug", log::kv("slug", slug), log::kv("count", out.count));
  return out;
}

void LimitlessExchange::MarketRecords::note_sent(const std::string& market) {
  if (!sent_set.insert(market).second) return;
  sent.push_back(market);
  if (sent.size() > kKeptMarkets) {
    sent_set.erase(sent.front());
    sent.pop_front();
  }
}

void LimitlessExchange::MarketRecords::hold(const std::string& order_id, const std::string& market) {
  if (held.insert_or_assign(order_id, market).second) held_order.push_back(order_id);
  while (held_order.size() > kKeptMarkets) {
    held.erase(held_order.front());
    held_order.pop_front();
  }
}

std::vector<std::string> LimitlessExchange::known_markets() {
  std::vector<std::string> out = tracked_markets();
  std::unordered_set<std::string> seen(out.begin(), out.end());
  auto g = markets_.lock();  // read even when poisoned
  for (const std::string& m : g->sent)
    if (seen.insert(m).second) out.push_back(m);
  for (const auto& [id, m] : g->held)
    if (seen.insert(m).second) out.push_back(m);
  return out;
}

std::vector<std::string> LimitlessExchange::market_orders(const std::string& market_id) {
  std::vector<std::string> ids = tracked_ids(market_id);
  auto g = markets_.lock();
  for (const std::string& id : g->held_order)
    if (auto it = g->held.find(id); it != g->held.end() && it->second == market_id &&
                                    std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(id);
  return ids;
}

bool LimitlessExchange::known_order(const std::string& order_id) {
  {
    auto g = order_sides_.lock();
    if (g->get(order_id)) return true;
  }
  auto g = markets_.lock();
  return g->held.count(order_id) > 0;
}

std::vector<std::string> LimitlessExchange::position_markets() {
  std::vector<std::string> out;
  const std::optional<std::string> failure = live::failure_of([&] {
    for (const Position& p : fetch_positions_async())
      if (std::find(out.begin(), out.end(), p.market_id) == out.end()) out.push_back(p.market_id);
  });
  if (failure) {
    VT_WARN(kTarget, "limitless: cancel-all could not read the account's positions: markets no record names are "
                     "not canceled", log::kv("error", *failure));
    out.clear();
  }
  return out;
}

std::vector<std::string> LimitlessExchange::release_held(const std::string& market_id) {
  std::vector<std::string> tracked = tracked_ids(market_id);
  std::vector<std::string> out;
  auto g = markets_.lock();
  for (const std::string& id : g->held_order)
    if (auto it = g->held.find(id); it != g->held.end() && it->second == market_id &&
                                    std::find(tracked.begin(), tracked.end(), id) == tracked.end())
      out.push_back(id);
  if (!g.poisoned())
    for (const std::string& id : out) g->held.erase(id);  // (held_order keeps it until it goes)
  return out;
}

void LimitlessExchange::cancel_markets(const std::vector<std::string>& slugs, live::CancelAllResult& out) {
  // The orders each market's cancel is sent for: those placed there before it (the answer
  // counts what it canceled, naming none).
  std::vector<std::vector<std::string>> sent(slugs.size());
  for (size_t i = 0; i < slugs.size(); ++i) sent[i] = tracked_ids(slugs[i]);
  std::vector<uint64_t> counts(slugs.size(), 0);
  auto failures =
      live::cancel_concurrently(slugs.size(), [&](size_t i) { counts[i] = cancel_all_for_slug(slugs[i]).count; });
  for (size_t i = 0; i < slugs.size(); ++i) {
    if (!failures[i]) {
      out.count += counts[i];
      for (auto& id : sent[i]) out.canceled_only->push_back(std::move(id));
      // The orders held here that it did not place (an earlier run's, a found one) may have
      // filled or ended before: the venue holds none of them open now.
      for (auto& id : release_held(slugs[i])) out.not_open.push_back(std::move(id));
      continue;
    }
    VT_DEBUG(kTarget, "limitless: cancel-all for slug failed", log::kv("slug", slugs[i]), log::kv("error", *failures[i]));
    // The market's orders are still open at the venue: they stay tracked.
    for (auto& id : market_orders(slugs[i])) out.not_canceled.push_back(std::move(id));
  }
}

live::CancelAllResult LimitlessExchange::cancel_all_async() {
  live::CancelAllResult out;
  out.canceled_only.emplace();
  // The venue cancels a market at a time and lists an account's orders a market at a
  // time: every market something names is canceled, those the connector knows first,
  // then those the account holds shares in (an order another process placed there).
  const std::vector<std::string> known = known_markets();
  cancel_markets(known, out);
  std::vector<std::string> more;
  for (std::string& m : position_markets())
    if (std::find(known.begin(), known.end(), m) == known.end()) more.push_back(std::move(m));
  cancel_markets(more, out);
  VT_INFO(kTarget, "limitless: canceled all orders", log::kv("count", out.count),
          log::kv("markets", static_cast<uint64_t>(known.size() + more.size())));
  return out;
}

uint64_t LimitlessExchange::cancel_for_market(const std::string& market_id) {
  return cancel_for_market_report(market_id).count;
}

CancelAllReport LimitlessExchange::cancel_for_market_report(const std::string& market_id) {
  check_thread();
  SlugCancel done;
  try {
    done = cancel_all_for_slug(market_id);
  } catch (const EngineError& e) {
    VT_DEBUG(kTarget, "limitless: market cancel failed, canceling the market's orders one by one",
             log::kv("slug", market_id), log::kv("error", e.fmt()));
    return cancel_tracked_one_by_one(market_id);
  }
  std::vector<std::string> ids = tracked_ids(market_id);
  for (const auto& id : ids) order_closed(id);
  CancelAllReport out;
  out.count = done.count;
  out.whole = done.readable;
  out.canceled = std::move(ids);
  out.not_open = release_held(market_id);
  return out;
}

CancelAllReport LimitlessExchange::cancel_tracked_one_by_one(const std::string& market_id) {
  live::SortedCancels sorted = live::cancel_sorted(
      market_orders(market_id), [&](const std::string& id) { cancel_order_async(id, market_id); }, kTarget,
      "limitless: cancel_for_market: order cancel failed (may already be filled)",
      "limitless: cancel_for_market: order not open");
  for (const std::string& id : sorted.canceled) order_closed(id);
  for (const std::string& id : sorted.not_open) order_closed(id);
  {
    auto g = markets_.lock();
    if (!g.poisoned()) {
      for (const std::string& id : sorted.canceled) g->held.erase(id);
      for (const std::string& id : sorted.not_open) g->held.erase(id);
    }
  }
  CancelAllReport out = live::sorted_report(std::move(sorted));
  VT_INFO(kTarget, "limitless: canceled orders for market", log::kv("market_id", market_id),
          log::kv("canceled", out.count), log::kv("not_open", static_cast<uint64_t>(out.not_open.size())),
          log::kv("left_open", static_cast<uint64_t>(out.left_open.size())));
  return out;
}

void LimitlessExchange::recall_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) {
    {
      auto g = order_sides_.lock();
      g->put(o.id, o.side);
    }
    auto g = markets_.lock();
    g->hold(o.id, o.market_id);
  }
}

void LimitlessExchange::recall_unanswered(const std::vector<Order>& orders) {
  auto g = markets_.lock();
  for (const Order& o : orders) g->note_sent(o.market_id);
}

UnansweredLookup LimitlessExchange::lookup_unanswered(const Order& order) {
  check_thread();
  // An earlier run's order: its salt and signature as journalled, in the market its row names.
  const SentOrder sent = live::signed_order_of(sent_, order, "limitless", "salt", [&](const std::string& key) {
    std::optional<SentOrder> kept = read_signed_key(key);
    if (kept) {
      kept->market = order.market_id;
      kept->side = order.side;
    }
    return kept;
  });
  if (net::is_dot_segment(sent.market)) throw EngineError::exchange("limitless: invalid characters in slug");
  const std::string what = "limitless: order look-up in market '" + sent.market + "' failed";
  const net::HttpResponse listed = net::send_checked(
      client(), limitless::user_orders_request(base_url(), api_key_.reveal(), sent.market), what);
  const net::AnswerJson listing = net::parse_or_throw(listed.body, what + ": ");
  std::optional<UnansweredLookup> found = limitless::find_user_order(listing, sent.salt, sent.signature, sent.market);
  if (!found) {
    // The listing may leave out an order that ended: a trade in the market since the order
    // went out, of an order neither the connector nor the listing knows (it lists another
    // order's salt), may be that order's.
    const std::vector<std::string> ids = limitless::user_order_ids(listing);
    const std::unordered_set<std::string> listed(ids.begin(), ids.end());
    const net::HttpResponse trades = net::send_checked(
        client(), limitless::trades_request(base_url(), api_key_.reveal()), "limitless: trade listing failed");
    if (limitless::unknown_order_traded(net::parse_or_throw(trades.body, "limitless: trade listing failed: "),
                                        sent.market, order.created_at - kLookupClockSlackSecs,
                                        [&](const std::string& id) { return listed.count(id) || known_order(id); }))
      throw EngineError::exchange("limitless: order look-up in market '" + sent.market + "' failed: the account " +
                                  "traded there, since the order went out, by an order not known here (it may be " +
                                  "the one sought)");
    found.emplace();
  } else {
    // One of the connector's own from now on: its fills are attributed to it, and (open)
    // a cancel of its market or a cancel-all reaches it.
    {
      auto g = order_sides_.lock();
      g->put(*found->order_id, sent.side);
    }
    if (found->open) {
      auto g = markets_.lock();
      g->hold(*found->order_id, sent.market);
    }
    if (found->reason == "filled") found->filled = order.size;  // matched in whole
  }
  VT_INFO(kTarget, "limitless: looked up an order whose answer never came", log::kv("order_id", order.id),
          log::kv("found", found->order_id.has_value()), log::kv("open", found->open));
  return *found;
}

// ---------------------------------------------------------------------------
// Fills and positions

void LimitlessExchange::resume_fill_history(double mark) {
  auto g = last_fill_timestamp_.lock();
  *g = mark;
}

// One answer lists the trades, newest first; when a bound of the poll cuts it, the mark
// stays, and the next poll reads the list again, the de-duplicator dropping what this
// one took. The mark and the fills' times are in seconds (the venue writes milliseconds).
std::vector<Fill> LimitlessExchange::poll_fills_async() {
  double mark;
  {
    auto g = last_fill_timestamp_.lock();  // read even when poisoned
    mark = *g;
  }
  live::FillPoll poll(venue());
  poll.next_page();
  live::ContentIds content_ids("limitless_fill_");
  double newest = mark;
  auto first_seen = [this](const std::string& key) { return first_time_fill(key); };
  auto side_of = [this](const std::string& order_id) {
    auto g = order_sides_.lock();  // a poisoned record is read all the same
    return g->get(order_id);
  };
  std::optional<live::FillPage<net::AnswerJson>> page;
  try {
    page = read_fills<net::AnswerJson>(limitless::trades_request(base_url(), api_key_.reveal()), limitless::kTradeList,
                                       poll, [&](const net::AnswerJson& record) {
                                         poll.add(limitless::trade_entry(record, mark, newest, content_ids, first_seen,
                                                                         side_of));
                                       });
  } catch (const EngineError& e) {
    // An answer that breaks after some trades: those were read (and are known now); the
    // mark stays, so the next poll reads the list again.
    if (poll.fills().empty()) throw;
    VT_WARN(kTarget, "limitless: fill poll answer broken off, returning what it held before", log::kv("error", e.fmt()));
  }
  if (!page && poll.fills().empty()) return {};
  // The mark follows the venue's trade times no further than the local clock.
  newest = live::clamp_to_clock(newest);
  if (page && page->complete && newest > mark) {
    auto g = last_fill_timestamp_.lock();
    if (!g.poisoned()) *g = std::max(*g, newest);
  }
  // The venue lists its newest trades first: reversed, they come in the order it made
  // them (also those of one millisecond).
  std::vector<Fill> fills = poll.take_fills();
  std::reverse(fills.begin(), fills.end());
  if (!fills.empty())
    VT_INFO(kTarget, "limitless: polled new fills", log::kv("count", static_cast<uint64_t>(fills.size())));
  return fills;
}

std::vector<Position> LimitlessExchange::fetch_positions_async() {
  const net::AnswerJson body = read_positions<net::AnswerJson>(limitless::positions_request(base_url(), api_key_.reveal()));
  std::vector<Position> out = limitless::parse_positions(body);
  // No share costs more than the dollar it pays out (a holding below 0 the engine refuses).
  live::refuse_implausible("limitless", kTarget, out, live::prediction_position_problem);
  if (!out.empty())
    VT_INFO(kTarget, "limitless: fetched positions for reconciliation",
            log::kv("count", static_cast<uint64_t>(out.size())));
  return out;
}

}  // namespace vt
