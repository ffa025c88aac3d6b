// Python face of the trading engine: construction, orders, fills, status, ticks.
#include "py/engine/engine_py.h"

namespace vt::py::reg {

namespace {

// The connector arguments that the constructor and add_exchange take alike.
vt::ConnectorArgs connector_args(std::optional<std::string> exchange_key, std::optional<std::string> exchange_secret,
                                 std::optional<std::string> exchange_passphrase, std::optional<std::string> clob_url,
                                 std::optional<std::string> api_url, std::optional<std::string> email,
                                 std::optional<std::string> password, std::optional<std::string> private_key,
                                 std::optional<std::string> funder, uint8_t signature_type) {
  // Copies nothing: each string is moved from the parameter into its field. An empty optional
  // stays empty, so a setting that was not given remains distinct from one given as an empty
  // string. A new connector setting needs a line here as well as a parameter in both callers;
  // without the line, the field would keep its default and the caller's value would be lost
  // without an error.
  vt::ConnectorArgs a;
  a.exchange_key = std::move(exchange_key);
  a.exchange_secret = std::move(exchange_secret);
  a.exchange_passphrase = std::move(exchange_passphrase);
  a.clob_url = std::move(clob_url);
  a.api_url = std::move(api_url);
  a.email = std::move(email);
  a.password = std::move(password);
  a.private_key = std::move(private_key);
  a.funder = std::move(funder);
  a.signature_type = signature_type;
  return a;
}

// Python's arguments reach these parameters by position, in the order of the ctor list in
// add_engine_core_methods, so the two lists must change together. Many neighbours share a type:
// exchanging fill_lambda and fill_kappa in one list would still compile and give the simulation
// the wrong values. funder and signature_type stand at the end, away from the other connector
// arguments; moving them would shift the meaning of positional calls from Python.
EngineHolder make_engine(std::optional<vt::RiskConfig> risk_config, double paper_fee_rate, std::string exchange_type,
                         std::optional<std::string> exchange_key, std::optional<std::string> exchange_secret,
                         std::optional<std::string> exchange_passphrase, std::optional<std::string> clob_url,
                         std::optional<std::string> api_url, std::optional<std::string> email,
                         std::optional<std::string> password, std::optional<std::string> private_key,
                         double paper_partial_fill_ratio, std::optional<std::string> db_path,
                         std::optional<std::string> fill_model, double fill_lambda, double fill_kappa,
                         double fill_queue_position, double fill_intensity, double impact_temporary_bps,
                         double impact_permanent_fraction, uint32_t latency_ticks, std::optional<uint64_t> rng_seed,
                         std::optional<double> paper_maker_fee_rate, std::optional<double> paper_taker_fee_rate,
                         std::optional<std::string> funder, uint8_t signature_type) {
  // Gathers the flat argument list into one EngineConfig. Nothing is checked at this level: values
  // go on as Python gave them, and whatever the engine refuses has to surface from its
  // constructor.
  vt::EngineConfig c;
  c.risk_config = std::move(risk_config);
  c.paper_fee_rate = paper_fee_rate;
  c.exchange_type = std::move(exchange_type);
  // Nine of the ten arguments have the same type, optional string, so the compiler cannot notice
  // two of them exchanged; keep the order of connector_args. The parameters named here are moved
  // from and must not be read further down.
  c.connector = connector_args(std::move(exchange_key), std::move(exchange_secret), std::move(exchange_passphrase),
                               std::move(clob_url), std::move(api_url), std::move(email), std::move(password),
                               std::move(private_key), std::move(funder), signature_type);
  c.paper_partial_fill_ratio = paper_partial_fill_ratio;
  c.db_path = std::move(db_path);
  c.fill_model = std::move(fill_model);
  c.fill_lambda = fill_lambda;
  c.fill_kappa = fill_kappa;
  c.fill_queue_position = fill_queue_position;
  c.fill_intensity = fill_intensity;
  c.impact_temporary_bps = impact_temporary_bps;
  c.impact_permanent_fraction = impact_permanent_fraction;
  c.latency_ticks = latency_ticks;
  // The seed and the two fee rates below are passed on as optionals, without a value when Python
  // gave none. What an absent one stands for is thus decided in the engine, not here; putting in a
  // number at this point would hide from it that nothing was given.
  c.rng_seed = rng_seed;
  c.paper_maker_fee_rate = paper_maker_fee_rate;
  c.paper_taker_fee_rate = paper_taker_fee_rate;
  // The holder owns the engine through a unique_ptr, and the methods below reach it as (*h).
  // Construction runs with the interpreter lock held. If the constructor throws, no holder comes
  // into being, so Python never sees a half-built engine.
  return EngineHolder{std::make_unique<vt::Engine>(c)};
}

// --- orders ------------------------------------------------------------------

// The request is read in place while the interpreter lock is released: the loan
// holds a reference and a shared borrow until the call has returned, and a
// request is never changed once made.
std::string submit_order(EngineHolder& h, Loan<vt::OrderRequest> request, std::optional<std::string> exchange) {
  // exchange is lent to the engine by reference, which is sound because this frame waits for the
  // call to return. An empty one goes through as it is, and the engine puts the primary exchange
  // in its place.
  return without_gil([&] { return (*h).submit_order(*request, exchange); });
}

// Takes the parts of an order as plain arguments where submit_order takes a finished OrderRequest.
// side and order_side are two separate types, Side and OrderSide, and both have to be given from
// Python; token_id, neg_risk and exchange may be left out.
std::string submit_market_order(EngineHolder& h, std::string market_id, vt::Side side, vt::OrderSide order_side,
                                double size, std::optional<std::string> token_id, bool neg_risk,
                                std::optional<std::string> exchange) {
  // All arguments are C++ values by now, so the lambda touches no Python object while the lock is
  // released. It moves token_id out of the parameter, which makes it good for a single run: a
  // second run would pass on an emptied string.
  return without_gil([&] {
    return (*h).submit_market_order(market_id, side, order_side, size, std::move(token_id), neg_risk, exchange);
  });
}

// The Python list has been turned into a vector of Quote before this body starts, so another
// thread may change the list during the network calls without affecting the quotes being sent. The
// ids of the placed orders come back in one flat list.
std::vector<std::string> submit_quotes(EngineHolder& h, std::string market_id, std::vector<vt::Quote> quotes,
                                       vt::Side side, std::optional<std::string> token_id, bool neg_risk,
                                       std::optional<std::string> exchange) {
  // As in submit_market_order, token_id is moved out inside the lambda, which may therefore run
  // just once; the other arguments are lent and remain whole.
  return without_gil(
      [&] { return (*h).submit_quotes(market_id, quotes, side, std::move(token_id), neg_risk, exchange); });
}

// The cancels talk to the venues without the interpreter lock and take it back
// before the local store and the journal are touched.
void cancel(EngineHolder& h, std::string order_id) {
  // Sorts out provisional ids first. Such an id belongs to an order whose venue never answered, so
  // the venue does not know it and a plain cancel by id could not name the order there. The result
  // is a copy of the order, held in this frame: what other threads do to the engine's store while
  // the lock is released does not change what the venue step reads.
  if (std::optional<vt::Order> unanswered = (*h).unanswered_order(order_id)) {
    // The first of two halves: the slow talk with the venue, which brings back an answer and
    // leaves the booking to finish_unanswered. The answer is moved across, so this frame keeps no
    // second copy that could be applied again.
    vt::Engine::UnansweredAnswer answer = without_gil([&] { return (*h).cancel_unanswered_at_venue(*unanswered); });
    (*h).finish_unanswered(order_id, std::move(answer));
    // Needed to keep a provisional id off the ordinary path below, which would send the venue a
    // cancel for an id it never gave out.
    return;
  }
  // The venue is settled before the lock is released and before any cancel is sent. An id that
  // cannot be tied to one venue can therefore be refused here with nothing changed. The name is
  // kept in a local string, so the request goes to the venue chosen now even if the store changes
  // meanwhile.
  const std::string venue = (*h).venue_for_cancel(order_id);
  // Carries the venue's reply to finish_cancel, which applies it under the interpreter lock. The
  // function returns nothing, so a refusal can reach Python only as an exception; a normal return
  // is the sign of success. Leaving out the finishing step would leave an order canceled at its
  // venue while the engine still lists it as open.
  vt::Engine::CancelAnswer answer = without_gil([&] { return (*h).cancel_at_venue(order_id, venue); });
  (*h).finish_cancel(order_id, std::move(answer));
}

// Calls cancel instead of repeating its steps, so the alias cannot drift from it: provisional ids,
// the lock handling and the exceptions are the same under both names.
void cancel_order(EngineHolder& h, std::string order_id) { cancel(h, std::move(order_id)); }

// Works in two halves like cancel, with the CancelRound bringing what the venues answered from the
// unlocked half to the booking half. The count returned to Python comes from the second half, so
// it reflects the answers and not the number of requests sent.
uint32_t cancel_all(EngineHolder& h) {
  vt::Engine::CancelRound round = without_gil([&] { return (*h).cancel_all_at_venues(); });
  return (*h).finish_cancel_all(std::move(round));
}

// Follows cancel_all but with the market named in both halves: the lambda borrows market_id, and
// finish_cancel_market needs it again afterwards, so it must not be moved into the first call. The
// result is 64 bits wide where cancel_all has 32; Python sees a plain int either way.
uint64_t cancel_market(EngineHolder& h, std::string market_id) {
  vt::Engine::CancelRound round = without_gil([&] { return (*h).cancel_market_at_venues(market_id); });
  return (*h).finish_cancel_market(market_id, std::move(round));
}

// Answers from the engine's own store without asking a venue, hence no release of the lock. The
// orders are returned by value: a list fetched earlier does not follow later fills or cancels, and
// has to be fetched again to see them.
std::vector<vt::Order> open_orders(EngineHolder& h) { return (*h).open_orders(); }
std::vector<vt::Order> open_orders_for_market(EngineHolder& h, std::string market_id) {
  return (*h).open_orders_for_market(market_id);
}
// From Python the age defaults to 300.0 seconds, five minutes. This clears what the engine keeps
// about finished orders; it is no way to cancel an open one.
uint64_t evict_stale_orders(EngineHolder& h, double max_age_secs) { return (*h).evict_stale_orders(max_age_secs); }

// --- fills -------------------------------------------------------------------

uint32_t poll_fills(EngineHolder& h) {
  // Only the venue polls run without the interpreter lock.
  auto batches = without_gil([&] { return (*h).collect_live_fills(); });
  // Runs after the lock has been taken back, so that orders, positions and the journal are changed
  // under it. The batches are moved in and cannot be booked a second time from here. The result
  // counts new fills, not fills read: if a venue lists three and one of them was booked before,
  // the call returns 2.
  return (*h).process_fill_batches(std::move(batches));
}
// The fill is taken by value, unlike the request in submit_order, which is on loan. What the
// engine fills in for its own use, such as a missing venue, therefore does not show up on the
// caller's Python object.
void process_fill(EngineHolder& h, vt::Fill fill) { (*h).process_fill(fill); }
std::vector<vt::Fill> recent_fills(EngineHolder& h) { return (*h).recent_fills(); }

// Keeps the interpreter lock for the whole match. On the paper venue with mid_price 0.50, a
// resting buy at 0.52 fills at 0.52 and a resting sell at 0.48 fills at 0.48, each at its own
// limit, while a buy at 0.48 and a sell at 0.52 stay open.
uint32_t tick(EngineHolder& h, std::string market_id, double mid_price, std::optional<std::string> exchange) {
  return (*h).tick(market_id, mid_price, exchange);
}

// The two lists are moved into the engine and kept in the order given; nothing here sorts them.
// Bids such as (0.48, 100), (0.47, 50) and asks such as (0.52, 80), (0.55, 40) are in the right
// order. Putting the 0.55 ask first would make it the top of the book, and orders that walk the
// book would start from the wrong price.
void update_book(EngineHolder& h, std::string market_id, std::vector<std::pair<double, double>> bids,
                 std::vector<std::pair<double, double>> asks, double timestamp, std::optional<std::string> exchange) {
  (*h).update_book(market_id, std::move(bids), std::move(asks), timestamp, exchange);
}

// --- status ------------------------------------------------------------------

vt::EngineStatus status(EngineHolder& h) { return (*h).status(); }
std::string exchange_name(EngineHolder& h) { return (*h).exchange_name(); }
// Counts the primary exchange too, being the number of all that are registered; an engine with one
// added venue gives 2.
uint64_t exchange_count(EngineHolder& h) { return (*h).exchange_count(); }
std::vector<std::string> exchange_names(EngineHolder& h) { return (*h).exchange_names(); }

// --- connectors --------------------------------------------------------------

// Holds the interpreter lock throughout, also while a runtime and a connector are built.
std::string add_exchange(EngineHolder& h, std::string exchange_type, std::optional<std::string> exchange_key,
                         std::optional<std::string> exchange_secret, std::optional<std::string> exchange_passphrase,
                         std::optional<std::string> clob_url, std::optional<std::string> api_url,
                         std::optional<std::string> email, std::optional<std::string> password,
                         std::optional<std::string> private_key, double paper_fee_rate,
                         double paper_partial_fill_ratio, std::optional<double> paper_maker_fee_rate,
                         std::optional<double> paper_taker_fee_rate, std::optional<std::string> funder,
                         uint8_t signature_type) {
  // The venue added here gets its connector settings and the paper fee and fill ratio, but this
  // call offers no fill model, impact, latency or seed; those arguments belong to the constructor.
  // The Python defaults, 0.001 for paper_fee_rate and 1.0 for paper_partial_fill_ratio, are
  // written out both here and for the constructor in add_engine_core_methods. A change to one has
  // to be repeated in the other if primary and added paper venues are to go on behaving alike.
  vt::AddExchangeArgs a;
  // The same order as in make_engine, and the same caution: the optional strings are
  // interchangeable to the compiler, and after this line they have been moved from.
  a.connector = connector_args(std::move(exchange_key), std::move(exchange_secret), std::move(exchange_passphrase),
                               std::move(clob_url), std::move(api_url), std::move(email), std::move(password),
                               std::move(private_key), std::move(funder), signature_type);
  a.paper_fee_rate = paper_fee_rate;
  a.paper_partial_fill_ratio = paper_partial_fill_ratio;
  a.paper_maker_fee_rate = paper_maker_fee_rate;
  a.paper_taker_fee_rate = paper_taker_fee_rate;
  // The kind of exchange goes in beside the argument struct, not inside it. The string that comes
  // back is the name under which the venue was added, the one to give as `exchange` in later
  // calls. Python learns of a failure through an exception, since the return type has no room for
  // one.
  return (*h).add_exchange(exchange_type, a);
}

}  // namespace

// Within this namespace the bare name Engine means this registration function, so the trading
// engine has to be written vt::Engine, as make_engine does.
void Engine(Module& m) {
  // One builder object is lent to each of the add_ functions, which hang their methods on it. They
  // are split by subject over several functions, yet Python sees a single class.
  EngineClass c("Engine",
                      "The core engine: owns risk, orders, positions, exchanges, feeds, and persistence.\n"
                      "Supports multiple exchanges simultaneously for cross-venue trading.");
  // This call also brings the constructor, so without it Python would have an Engine class with no
  // way registered here to create one.
  add_engine_core_methods(c);
  add_engine_control_methods(c);
  add_engine_persistence_methods(c);
  add_engine_feed_methods(c);
  add_engine_venue_methods(c);
  add_engine_arb_methods(c);
  // Has to come after the add_ calls: it puts the class on the module, and by then the builder
  // must hold the full set of methods. A new group of methods is to be called above this line.
  c.finish(m);
}

// Adds the constructor and the methods for orders, fills, status and connectors, all backed by the
// functions above. The argument lists are the sole place where Python's names and defaults are
// set, because the C++ functions declare none.
void add_engine_core_methods(EngineClass& c) {
  // With no arguments, Engine() gives a "paper" exchange with a fee rate of 0.001 and a partial
  // fill ratio of 1.0. arg_none marks an argument that may be left out and then arrives as an
  // empty optional. Integer defaults are written with their type, as in uint32_t(0) and
  // uint8_t(0), to match the parameter they stand for. At the end of the chain, add_exchange alone
  // asks for Access::Exclusive: it changes the set of venues that the other methods work with.
  c
      .ctor<&make_engine>({arg_none("risk_config"), arg("paper_fee_rate", 0.001), arg("exchange_type", "paper"),
                           arg_none("exchange_key"), arg_none("exchange_secret"), arg_none("exchange_passphrase"),
                           arg_none("clob_url"), arg_none("api_url"), arg_none("email"), arg_none("password"),
                           arg_none("private_key"), arg("paper_partial_fill_ratio", 1.0), arg_none("db_path"),
                           arg_none("fill_model"), arg("fill_lambda", 1.0), arg("fill_kappa", 1.5),
                           arg("fill_queue_position", 0.5), arg("fill_intensity", 1.0),
                           arg("impact_temporary_bps", 0.0), arg("impact_permanent_fraction", 0.0),
                           arg("latency_ticks", uint32_t(0)), arg_none("rng_seed"), arg_none("paper_maker_fee_rate"),
                           arg_none("paper_taker_fee_rate"), arg_none("funder"), arg("signature_type", uint8_t(0))})
      .method<&submit_order>("submit_order", {arg("request"), arg_none("exchange")},
                             "Submit an order through the risk -> exchange pipeline.\n"
                             "`exchange`: target exchange name (None = primary exchange).\n"
                             "Releases the GIL during exchange HTTP calls so Python threads aren't blocked.")
      .method<&submit_market_order>("submit_market_order",
                                    {arg("market_id"), arg("side"), arg("order_side"), arg("size"),
                                     arg_none("token_id"), arg("neg_risk", false), arg_none("exchange")},
                                    "Submit a market order (convenience method).")
      .method<&submit_quotes>("submit_quotes",
                              {arg("market_id"), arg("quotes"), arg("side"), arg_none("token_id"),
                               arg("neg_risk", false), arg_none("exchange")},
                              "Submit quotes (bid+ask pairs) for a market.\n"
                              "`exchange`: target exchange name (None = primary exchange).\n"
                              "Releases the GIL during exchange HTTP calls so Python threads aren't blocked.")
      .method<&cancel>("cancel", {arg("order_id")},
                       "Cancel an order by ID. Looks up which exchange the order belongs to.\n"
                       "Releases the GIL during exchange HTTP calls.\n\n"
                       "An order is its venue's: where two venues gave their orders this id, it cancels the\n"
                       "one still open, and raises ValueError \"order id <id> names orders on several venues\n"
                       "(<venue>, <venue>): the call cannot tell which one it means\" while both are (or\n"
                       "neither is), changing nothing.\n"
                       "Returns None when the venue canceled the order; when the venue said it holds no\n"
                       "open order of it and the engine ended it (an order the engine holds open, of this\n"
                       "run or an earlier run's journal row: that venue's fills are polled and booked, then\n"
                       "it ends with reason \"not open at the venue\", or Filled when they complete it:\n"
                       "it ends once a poll of its venue begun after the answer, and that read all the\n"
                       "venue listed, is booked);\n"
                       "and for the provisional id of an order whose venue never answered (status New),\n"
                       "as its venue's look-up finds it (every live venue, an earlier run's journal row too;\n"
                       "README, Recovery): found open and canceled there (Canceled under the\n"
                       "venue's id), found ended there, or found nowhere once no request for it can still\n"
                       "arrive (Rejected \"not placed at the venue\").\n"
                       "Raises otherwise, and the order keeps its state: RuntimeError with the venue's\n"
                       "refusal (also inside a 200), or its \"not open\" answer for an order the engine\n"
                       "holds ended or does not hold, or with \"its fills could not all be read\" when that\n"
                       "poll fell short (the next poll_fills that reads them ends the order);\n"
                       "RuntimeError \"order error: ... ask again in N s\" for a provisional id its venue\n"
                       "does not find while a request for it may still reach it (the connector's request\n"
                       "time-out plus 5 s after it went out: it stays listed, and the first poll_fills or\n"
                       "cancel that finds it after that cancels it); RuntimeError \"order error: ...\"\n"
                       "naming the call that reaches a provisional id its venue does not find by what\n"
                       "named it (cancel_market on Polymarket and Limitless for an earlier run's row\n"
                       "journalled without what its order was signed as, cancel_all on Coinbase and\n"
                       "Robinhood; README, Recovery).\n"
                       "The whole call ends within the venue's request time-out: after its answer, the\n"
                       "poll of the venue's fills and the look-up of the order run side by side.")
      .method<&cancel_order>("cancel_order", {arg("order_id")},
                       "Alias for `cancel(order_id)`. Some docs and examples use this name.")
      .method<&cancel_all>("cancel_all", {},
                           "Cancel all orders across ALL exchanges.\n"
                           "Only marks orders as canceled locally for exchanges that succeeded.\n\n"
                           "It covers the orders open when it is called: each is marked Canceled when its\n"
                           "venue canceled it (named it canceled, or, where its answer names none, was sent\n"
                           "its cancel and did not refuse it); one its venue says is no longer open there ends,\n"
                           "once that venue's fills are booked, with reason \"not open at the venue\" (Filled\n"
                           "when they complete it); any other stays open, logged with its id. An\n"
                           "order another thread places meanwhile keeps its own state (Canceled only when its\n"
                           "venue names it canceled). One still on its way to its venue is canceled there once\n"
                           "the venue accepts it, and listed Canceled then (open, with a WARN, when that cancel\n"
                           "fails). An order whose venue never answered (provisional id, status New) is looked\n"
                           "up where its venue offers it (README, Recovery): found, it takes the venue's id and\n"
                           "is canceled there; never placed, it ends Rejected. Elsewhere it ends when its venue\n"
                           "canceled it by client id, held no open order of it once no request for it can still\n"
                           "arrive, or its cancel-all reached the whole account after that; before, it stays\n"
                           "listed, wanted canceled, and what finds it later cancels it. On Kalshi,\n"
                           "Hyperliquid, Robinhood, Coinbase and Interactive Brokers the orders the engine and\n"
                           "its journal know are canceled by id at once, beside the venue's listing of open\n"
                           "orders, then the others it names: a slow or endless listing delays none of them,\n"
                           "and an order whose cancel failed stays open whatever the listing omits. Every\n"
                           "venue is asked at once, and the whole call, the look-ups and polls that follow the\n"
                           "cancels included, ends within 10 s whatever the venues do: an order it could not\n"
                           "settle by then stays as it was (logged), never ended on a guess. Returns\n"
                           "the number of orders the venues canceled.")
      .method<&cancel_market>("cancel_market", {arg("market_id")},
                              "Cancel all orders for a specific market across ALL exchanges.\n"
                              "Only marks orders as canceled locally for exchanges that succeeded.\n\n"
                              "As cancel_all, for the market's orders: an order whose cancel its venue refused\n"
                              "stays open, one it says is not open ends after its fills are booked. An order\n"
                              "of the market whose venue never answered ends as in\n"
                              "cancel_all, or when the venue's market cancel reached the whole market\n"
                              "(Polymarket, Limitless). Kalshi, Robinhood, Coinbase and Interactive Brokers\n"
                              "cancel only the listed rows of that market, and Hyperliquid the orders known in it.\n"
                              "The whole call ends within the longest request time-out of the engine's venues.\n"
                              "Returns the number of orders the venues canceled.")
      .method<&open_orders>("open_orders", {},
                            "List the engine's open orders (New, Submitted, Accepted, PartiallyFilled) on every\n"
                            "venue, as Order copies in no particular order.")
      .method<&open_orders_for_market>("open_orders_for_market", {arg("market_id")},
                                       "List the open orders of one market (its id matched exactly), on every venue.")
      .method<&evict_stale_orders>("evict_stale_orders", {arg("max_age_secs", 300.0)},
                                   "Evict terminal orders and paper exchange bookkeeping.")
      .method<&poll_fills>("poll_fills", {},
                           "Poll every live venue for new fills (all at once, without the GIL) and process them\n"
                           "into orders, positions and the journal, each venue's oldest first (by the venue's time;\n"
                           "fills of one time in the venue's own order), so that a buy and the sale that closes it\n"
                           "are booked as they were made. A venue is polled by one call at a time, and its fills\n"
                           "are booked in the order its polls took them, whatever threads poll: a poll that took\n"
                           "a venue's fills has them booked before any later poll of that venue books its own.\n"
                           "Each venue's fills are booked as its poll returns, whatever the other venues do; while\n"
                           "one venue's poll (or its look-ups of orders whose answer never came) still runs, the\n"
                           "other venues are polled again every second and what they list is booked at once; a\n"
                           "look-up another thread's call has on its way is neither asked again nor waited for.\n"
                           "Ends within the longest request time-out of the engine's live venues however many\n"
                           "look-ups hang (a venue's fill listing costs its own time-out at most, a request): what\n"
                           "a venue's poll could not learn by then, the next poll asks.\n"
                           "Returns the number of new fills this call booked; the simulated venues are not\n"
                           "asked (their fills come from `tick`).")
      .method<&process_fill>("process_fill", {arg("fill")},
                             "Apply a fill by hand as if a venue had reported it: checked, journalled, booked into\n"
                             "positions and its order. A fill id already processed is ignored. Returns None.\n"
                             "A fill without its venue (`exchange` \"\", Fill's default) is booked under the venue\n"
                             "of its order when the engine holds that order (on one venue: an id two venues hold\n"
                             "names neither), else under the primary venue\n"
                             "(`exchange_name()`, whose positions a take-profit added without `exchange` reads).")
      .method<&recent_fills>("recent_fills", {},
                             "The latest fills the engine processed (up to 1,000), oldest first, each once,\n"
                             "whichever call or thread booked them (sync_positions, amend_order, cancels and\n"
                             "trigger checks book fills too). A long run reads the new ones as they come: the\n"
                             "fills whose `fill_id` it has not read before, read at least once per 1,000 fills\n"
                             "(docs/positions.md, \"Reading every fill\"); a store (`db_path`) keeps every fill\n"
                             "in its `fills` table.")
      .method<&tick>("tick", {arg("market_id"), arg("mid_price"), arg_none("exchange")},
                     "Match a simulated venue's open orders of one market and process the fills. Returns the\n"
                     "number of new fills. paper: resting buys at or above `mid_price` and sells at or below it\n"
                     "fill at their limit, market orders at `mid_price` (which must be finite and above 0).\n"
                     "book_sim: orders walk the book given by `update_book`; `mid_price` is ignored. On a live\n"
                     "venue it only drains that venue's fills; an unknown `exchange` returns 0. One price (one\n"
                     "book) per market id, for orders of every side: give a market's Yes and No their own ids\n"
                     "(their token ids, say) to simulate both. Positions are not revalued: update_mark_price\n"
                     "sets unrealized P&L.")
      .method<&update_book>("update_book",
                            {arg("market_id"), arg("bids"), arg("asks"), arg("timestamp", 0.0), arg_none("exchange")},
                            "Replace the book_sim's book of one market. `bids` and `asks` are lists of (price, size)\n"
                            "pairs, best first (bids descending, asks ascending), stored as given. A `timestamp`\n"
                            "above 0 stamps the next fills; 0.0 uses the clock. Other venues raise ValueError.\n"
                            "One book per market id, met by orders of every side (Yes and No alike).")
      .method<&status>("status", {},
                       "A snapshot of the engine: open orders, positions held, realized and unrealized P&L\n"
                       "(closed markets included), daily P&L, kill switch and uptime, as an EngineStatus.")
      .method<&exchange_name>("exchange_name", {}, "Get the primary exchange name (backward compatible).")
      .method<&exchange_count>("exchange_count", {}, "Get the number of registered exchanges.")
      .method<&exchange_names>("exchange_names", {}, "Get names of all registered exchanges.")
      .method<&add_exchange>("add_exchange",
                             {arg("exchange_type"), arg_none("exchange_key"), arg_none("exchange_secret"),
                              arg_none("exchange_passphrase"), arg_none("clob_url"), arg_none("api_url"),
                              arg_none("email"), arg_none("password"), arg_none("private_key"),
                              arg("paper_fee_rate", 0.001), arg("paper_partial_fill_ratio", 1.0),
                              arg_none("paper_maker_fee_rate"), arg_none("paper_taker_fee_rate"), arg_none("funder"),
                              arg("signature_type", uint8_t(0))},
                             "Add a secondary exchange to the engine.\nReturns the exchange name on success.",
                             Access::Exclusive);
}

}  // namespace vt::py::reg
