#pragma once
// A scripted plain-HTTP server on 127.0.0.1 for the C++ tests: it records every
// request and answers each route from a queue of scripted replies (the last reply
// repeats). One thread per connection; keep-alive honoured.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "net/http.h"
#include "net/runtime.h"

namespace vt::test_support {

// A GET of `url`.
inline net::HttpRequest get(const std::string& url) {
  net::HttpRequest r;
  r.url = url;
  return r;
}

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;     // wait before answering
  bool drop = false;    // close the connection without an answer
  bool hold = false;    // answer only once the test calls release() (or the server stops)
};

struct Recorded {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

class FakeHttp {
 public:
  FakeHttp() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeHttp() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Wake accept() with one connection of our own.
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    } catch (...) {
    }
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);  // wakes blocked reads
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  uint16_t port() const { return port_; }

  // `key` is "METHOD /path" (the target without its query).
  void route(const std::string& key, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lk(mu_);
    routes_[key] = std::deque<Reply>(replies.begin(), replies.end());
  }
  std::vector<Recorded> requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  size_t connections() const {
    std::lock_guard<std::mutex> lk(mu_);
    return sockets_.size();
  }
  // Requests whose held reply (Reply::hold) waits for release().
  size_t held() const {
    std::lock_guard<std::mutex> lk(mu_);
    return held_;
  }
  // The held replies go out, and so does every held reply from now on.
  void release() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      released_ = true;
    }
    stop_cv_.notify_all();
  }
  size_t count(const std::string& key) const {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (auto& r : requests_)
      if (r.method + " " + r.target.substr(0, r.target.find('?')) == key) ++n;
    return n;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stop_) return;
      std::lock_guard<std::mutex> lk(mu_);
      sockets_.push_back(sock);
      conns_.emplace_back([this, sock] { serve(sock); });
    }
  }

  Reply next_reply(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = routes_.find(key);
    if (it == routes_.end() || it->second.empty()) return Reply{404, "no route " + key};
    Reply r = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }

  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> sock) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(*sock, buf, req, ec);
      if (ec) return;
      Recorded rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      rec.body = req.body();
      for (auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        rec.headers[name] = std::string(f.value());
      }
      std::string key = rec.method + " " + rec.target.substr(0, rec.target.find('?'));
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(rec);
      }
      Reply r = next_reply(key);
      if (r.hold) {
        std::unique_lock<std::mutex> lk(mu_);
        ++held_;
        stop_cv_.wait(lk, [this] { return stop_.load() || released_; });
        --held_;
        if (stop_) return;
      }
      if (r.delay_ms) {
        std::unique_lock<std::mutex> lk(mu_);
        if (stop_cv_.wait_for(lk, std::chrono::milliseconds(r.delay_ms), [this] { return stop_.load(); })) return;
      }
      if (r.drop) {
        sock->close(ec);
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      res.set(http::field::content_type, "application/json");
      for (auto& [k, v] : r.headers) res.set(k, v);
      res.body() = r.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(*sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  size_t held_ = 0;        // requests waiting for release()
  bool released_ = false;  // release() was called
  std::map<std::string, std::deque<Reply>> routes_;
  std::vector<Recorded> requests_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> conns_;
};

// A fake venue with the runtime and the HTTP client that a venue's requests go through.
struct FakeVenueClient {
  FakeHttp fake;
  std::shared_ptr<net::Runtime> runtime = net::Runtime::create(2);
  net::HttpClient client{runtime};
};

}  // namespace vt::test_support
