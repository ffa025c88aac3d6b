#pragma once
// The Coinbase Advanced Trade venue requests: the parts of a submit (its attempts are
// the connector frame's), cancel one, cancel all open orders, fills by cursor and
// account balances. Every HTTP request carries a fresh ES256 bearer token. Each request
// runs on the calling thread; failures are thrown as EngineError of the exchange kind.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/coinbase_auth.h"
#include "net/http.h"
#include "net/secret.h"
#include "trading/types.h"

namespace vt::coinbase {

class Api {
 public:
  // The key name is kept for signing only and wiped when the object goes. The PEM text
  // is read here, once, and wiped; a key that cannot be read fails every request with
  // the reader's error, before anything is sent.
  Api(std::string base_url, net::HttpClient& client, net::Secret api_key_name, net::Secret private_key_pem);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  const std::string& base_url() const { return base_url_; }

  // A request to base_url + suffix, signed for "/api/v3/brokerage" + suffix with a
  // fresh token.
  net::HttpRequest request(const char* method, const std::string& suffix, std::string body = {}) const;

  // Checks an order and builds its body (one client order id for all its attempts).
  std::string submit_body(const OrderRequest& request) const;
  // The signed request of one submit attempt.
  net::HttpRequest submit_request(const std::string& body) const;
  // The order id of the final submit answer: a 403 and a 2xx answer without a usable
  // order id throw; nothing for any other status (the caller's rejection).
  std::optional<std::string> accepted_order_id(const net::HttpResponse& response) const;
  // A cancel the venue reports as failed for this order is a failure, and so is a 2xx
  // answer without the order's own result; a 404 is not.
  void cancel_order(const std::string& order_id);

  struct CancelAll {
    uint64_t count = 0;                 // orders the venue reported canceled
    std::vector<std::string> canceled;  // their ids
    std::vector<std::string> failed;    // ids whose cancel failed or the venue reported failed
  };
  // Lists the open orders page after page (its "cursor" while "has_next", at most
  // kOpenOrderPages pages) and cancels them, with the orders of `placed` (those the
  // connector placed and holds open: a listing it cannot read, or one that lags, misses
  // them), at most kCancelBatch ids a request. An id whose batch request failed, or whose
  // own result says it failed, is not canceled; the others are. Throws only when nothing
  // could be listed and nothing was placed.
  CancelAll cancel_all(const std::vector<std::string>& placed);

  // One page of fills after the stored cursor (and, once a history start is set, from
  // that time on); `first_seen` is asked once per fill id.
  std::vector<Fill> poll_fills(const std::function<bool(const std::string&)>& first_seen);
  std::vector<Position> fetch_positions();

  // The stored fill cursor (test and diagnostics).
  std::optional<std::string> fill_cursor() const;
  // Fill requests ask only for fills traded from `mark` (seconds) on.
  void resume_fill_history(double mark);

 private:
  std::string base_url_;
  net::HttpClient& client_;
  net::Secret api_key_name_;
  std::optional<Es256Key> key_;
  std::string key_error_;  // why there is no key
  mutable std::mutex cursor_mu_;
  std::optional<std::string> fill_cursor_;
  std::optional<double> history_start_;  // under cursor_mu_
  std::mutex fills_mu_;  // one poll maps its page at a time
};

}  // namespace vt::coinbase
