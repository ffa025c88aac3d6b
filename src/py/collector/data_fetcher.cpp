// Python face of the one-shot history fetchers: the trade and bar records and five
// blocking functions. Each call waits for the network without the interpreter lock
// (it holds no Python object meanwhile), so other Python threads keep running.
#include <fmt/format.h>

#include "collector/data_fetcher.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {

namespace df = ::vt::data_fetcher;

// The wrappers in this block carry the same names as the fetchers they call, so the df:: prefix
// matters: without it the call would find the wrapper itself and recurse. The ticker is the call's
// own std::string, and the lambda may hold it by reference because the parameter lives until the
// fetch has returned.
vt::OrderbookSnapshot fetch_kalshi_book(std::string ticker) {
  return without_gil([&] { return df::fetch_kalshi_book(ticker); });
}

// Hands back the body as text: no record class stands behind market metadata, so Python has to
// parse it.
std::string fetch_kalshi_market(std::string ticker) {
  return without_gil([&] { return df::fetch_kalshi_market(ticker); });
}

vt::OrderbookSnapshot fetch_polymarket_book(std::string token_id) {
  return without_gil([&] { return df::fetch_polymarket_book(token_id); });
}

// start_ts and end_ts are both doubles, so swapping them here or in the argument list below would
// compile and silently reverse the range.
std::vector<vt::OHLCBar> fetch_polymarket_prices(std::string token_id, double start_ts, double end_ts,
                                                 uint64_t fidelity) {
  return without_gil([&] { return df::fetch_polymarket_prices(token_id, start_ts, end_ts, fidelity); });
}

std::vector<vt::HistoricalTrade> fetch_polymarket_trades(std::string token_id, uint32_t limit) {
  return without_gil([&] { return df::fetch_polymarket_trades(token_id, limit); });
}

}  // namespace

// Puts the two record classes on the module first, then the functions whose results are made of
// them.
void data_fetcher(Module& m) {
  using T = vt::HistoricalTrade;
  // The member pointer and the Python name are tied together by these lines alone: renaming a C++
  // member leaves the Python attribute as it was, while changing the string breaks Python callers.
  Class<T>("HistoricalTrade", "A historical trade record.")
      .field<&T::timestamp>("timestamp")
      .field<&T::price>("price")
      .field<&T::size>("size")
      .field<&T::side>("side")
      .field<&T::market_id>("market_id")
      .repr<&T::repr>()
      .finish(m);
  using B = vt::OHLCBar;
  Class<B>("OHLCBar", "An OHLC bar.")
      .field<&B::timestamp>("timestamp")
      .field<&B::open>("open")
      .field<&B::high>("high")
      .field<&B::low>("low")
      .field<&B::close>("close")
      .field<&B::volume>("volume")
      .repr<&B::repr>()
      .finish(m);

  // The doc strings are static because m.def gets a bare char pointer: the text then outlives this
  // function, whether the registry copies it or not. In the format, {} takes the base URL and
  // doubled braces come out single, so with base B the text "{}/book?token_id={{token_id}}"
  // becomes "B/book?token_id={token_id}".
  static const std::string prices_doc = fmt::format(
      "Fetch Polymarket OHLC price history.\n\nGET {}/prices-history?market={{token_id}}&startTs={{start}}"
      "&endTs={{end}}&fidelity={{fidelity}}",
      df::kClobApiBase);
  static const std::string trades_doc =
      fmt::format("Fetch Polymarket trade history.\n\nGET {}/trades?asset_id={{token_id}}", df::kClobApiBase);
  static const std::string kalshi_book_doc = fmt::format(
      "Fetch a single Kalshi orderbook snapshot.\n\nGET {}/trade-api/v2/markets/{{ticker}}/orderbook",
      df::kKalshiApiBase);
  static const std::string poly_book_doc =
      fmt::format("Fetch Polymarket orderbook snapshot.\n\nGET {}/book?token_id={{token_id}}", df::kClobApiBase);
  static const std::string kalshi_market_doc = fmt::format(
      "Fetch a single Kalshi market metadata.\n\nGET {}/trade-api/v2/markets/{{ticker}}\n\n"
      "Returns raw JSON as a string (parse with json.loads in Python).",
      df::kKalshiApiBase);

  // Names are matched to the C++ parameters by position. The default is written as uint64_t(60) to
  // have the parameter's own type; a call with three arguments runs with fidelity 60.
  m.def<&fetch_polymarket_prices>("fetch_polymarket_prices",
                                  {arg("token_id"), arg("start_ts"), arg("end_ts"), arg("fidelity", uint64_t(60))},
                                  prices_doc.c_str());
  m.def<&fetch_polymarket_trades>("fetch_polymarket_trades", {arg("token_id"), arg("limit", uint32_t(1000))},
                                  trades_doc.c_str());
  m.def<&fetch_kalshi_book>("fetch_kalshi_book", {arg("ticker")}, kalshi_book_doc.c_str());
  m.def<&fetch_polymarket_book>("fetch_polymarket_book", {arg("token_id")}, poly_book_doc.c_str());
  m.def<&fetch_kalshi_market>("fetch_kalshi_market", {arg("ticker")}, kalshi_market_doc.c_str());
}

}  // namespace vt::py::reg
