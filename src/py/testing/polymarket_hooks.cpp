// Hooks of the Polymarket connector: the level-2 headers and the signed order body,
// so the tests can hold them against the venue's own client and Python's hmac, and
// a batch signer for the benchmark.
#include "exchanges/polymarket/auth.h"
#include "exchanges/polymarket/config.h"
#include "exchanges/polymarket/requests.h"
#include "py/testing/hooks.h"
#include "trading/engine_error.h"

namespace vt::py::testing {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs the connector's own header and order code on inputs the caller fixes: timestamp, salt and
// creation time arrive as arguments, so a test can work out the expected result for the same
// values. Both order hooks turn the tick size into a PolymarketTick, build a wallet from the key
// and go through signed_body, which derives the order terms and picks the signing function by
// version. l2_headers stands apart: it builds a wallet only to learn the signer's address, which
// stays empty when there is no signing key.
Pairs l2_headers(std::string api_key, std::string api_secret, std::string passphrase,
                 std::optional<std::string> private_key, std::string method, std::string path, std::string body,
                 int64_t timestamp) {
  PolymarketWallet w = PolymarketWallet::create(private_key, std::nullopt, 0);
  std::optional<Address> address;
  if (w.signing_key) address = w.signer_address;
  Pairs out;
  for (auto& h : polymarket_l2_headers(api_key, api_secret, passphrase, address, method, path, body, timestamp))
    out.emplace_back(std::move(h.name), std::move(h.value));
  return out;
}

// Turns the empty optional for an unsupported size into a ValueError, so callers hold a usable
// tick from here on. A size such as 0.02, which is not in the list, ends the call before any order
// is signed.
PolymarketTick tick_of(double tick_size) {
  std::optional<PolymarketTick> tick = polymarket_tick(tick_size);
  if (!tick) throw vt::ValueError("tick_size must be one of 0.1, 0.01, 0.005, 0.0025, 0.001, 0.0001");
  return *tick;
}

// The body the connector sends for a request in an order version at a market's tick
// size, with a fixed salt (and, in version 2, a fixed creation time).
std::string signed_body(const OrderRequest& request, const PolymarketWallet& w, uint64_t salt, int64_t version,
                        uint64_t timestamp_ms, const std::string& owner, const PolymarketTick& tick) {
  // The terms depend on the request, wallet and tick but not on the version, so both versions sign
  // the same terms.
  const PolymarketOrderTerms terms = polymarket_order_terms(request, w, tick);
  // Version 1 signs no creation time: timestamp_ms is ignored on this path.
  if (version == kPolymarketOrderV1)
    return polymarket_order_body(request, polymarket_sign_order(terms, w, salt), owner);
  // Version 2 passes timestamp_ms into the signature, and its body builder needs the wallet as
  // well as the signed order.
  if (version == kPolymarketOrderV2)
    return polymarket_order_body_v2(request, polymarket_sign_order_v2(terms, w, salt, timestamp_ms), w, owner);
  // Reached when the version equals neither constant. In a batch this happens at the first
  // request, so an empty batch returns an empty list whatever the version.
  throw vt::ValueError("version must be 1 or 2");
}

std::string order_body(Loan<OrderRequest> request, std::optional<std::string> private_key, uint64_t salt,
                       std::optional<std::string> funder, uint8_t signature_type, std::string owner, int64_t version,
                       uint64_t timestamp_ms, double tick_size) {
  // Funder and signature type can be chosen here, while order_bodies fixes them to none and 0. The
  // two hooks therefore sign for the same kind of wallet only when these arguments keep their
  // defaults.
  PolymarketWallet w = PolymarketWallet::create(private_key, funder, signature_type);
  return signed_body(*request, w, salt, version, timestamp_ms, owner, tick_of(tick_size));
}

std::vector<std::string> order_bodies(std::vector<OrderRequest> requests, std::string private_key,
                                      std::vector<uint64_t> salts, std::string owner, int64_t version,
                                      uint64_t timestamp_ms, double tick_size) {
  // Salts pair with requests by index and the loop reads them without a bounds check, so the
  // lengths must agree first. Three requests with two salts throw before anything is signed.
  if (salts.size() != requests.size()) throw vt::ValueError("salts must have one salt per request");
  // Tick and wallet are made once for the whole batch, which leaves the loop with only the work
  // done per order.
  const PolymarketTick tick = tick_of(tick_size);
  PolymarketWallet w = PolymarketWallet::create(private_key, std::nullopt, 0);
  std::vector<std::string> out;
  out.reserve(requests.size());
  // Body i belongs to request i. An exception on one request discards the bodies already made.
  for (size_t i = 0; i < requests.size(); ++i)
    out.push_back(signed_body(requests[i], w, salts[i], version, timestamp_ms, owner, tick));
  return out;
}

}  // namespace

void add_polymarket_hooks(Module& m) {
  m.def<&l2_headers>("polymarket_l2_headers",
                     {arg("api_key"), arg("api_secret"), arg("passphrase"), arg("private_key"), arg("method"),
                      arg("path"), arg("body"), arg("timestamp")},
                     "The Polymarket level-2 headers for a request at the given Unix second.");
  // The argument list follows the C++ parameter order. A call that leaves out version and
  // timestamp_ms signs a version 2 order with creation time 0, not the current time.
  m.def<&order_body>("polymarket_order_body",
                     {arg("request"), arg("private_key"), arg("salt"), arg_none("funder"),
                      arg("signature_type", uint8_t(0)), arg("owner", ""), arg("version", int64_t(2)),
                      arg("timestamp_ms", uint64_t(0)), arg("tick_size", 0.01)},
                     "The signed Polymarket order body for a request in an order version (1 or 2) at a "
                     "market's tick size, with a fixed salt and creation time.");
  m.def<&order_bodies>("polymarket_order_bodies",
                       {arg("requests"), arg("private_key"), arg("salts"), arg("owner", ""), arg("version", int64_t(2)),
                        arg("timestamp_ms", uint64_t(0)), arg("tick_size", 0.01)},
                       "Signed Polymarket order bodies for many requests (benchmark).");
}

}  // namespace vt::py::testing
