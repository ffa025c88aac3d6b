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

std::string order_body(Loan<OrderRequest> request, std::optional<std::string> private_key, uint64_t salt,
                       std::optional<std::string> funder, uint8_t signature_type, std::string owner) {
  PolymarketWallet w = PolymarketWallet::create(private_key, funder, signature_type);
  return polymarket_order_body(*request, polymarket_sign_order(*request, w, salt), owner);
}

std::vector<std::string> order_bodies(std::vector<OrderRequest> requests, std::string private_key,
                                      std::vector<uint64_t> salts, std::string owner) {
  if (salts.size() != requests.size()) throw vt::ValueError("salts must have one salt per request");
  PolymarketWallet w = PolymarketWallet::create(private_key, std::nullopt, 0);
  std::vector<std::string> out;
  out.reserve(requests.size());
  for (size_t i = 0; i < requests.size(); ++i)
    out.push_back(polymarket_order_body(requests[i], polymarket_sign_order(requests[i], w, salts[i]), owner));
  return out;
}

}  // namespace

void add_polymarket_hooks(Module& m) {
  m.def<&l2_headers>("polymarket_l2_headers",
                     {arg("api_key"), arg("api_secret"), arg("passphrase"), arg("private_key"), arg("method"),
                      arg("path"), arg("body"), arg("timestamp")},
                     "The Polymarket level-2 headers for a request at the given Unix second.");
  m.def<&order_body>("polymarket_order_body",
                     {arg("request"), arg("private_key"), arg("salt"), arg_none("funder"),
                      arg("signature_type", uint8_t(0)), arg("owner", "")},
                     "The signed Polymarket order body for a request, with a fixed salt.");
  m.def<&order_bodies>("polymarket_order_bodies",
                       {arg("requests"), arg("private_key"), arg("salts"), arg("owner", "")},
                       "Signed Polymarket order bodies for many requests (benchmark).");
}

}  // namespace vt::py::testing
