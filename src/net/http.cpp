// The HTTPS client: libcurl's multi interface driven by the runtime's event loop.
// Every call into the multi handle runs on one strand; curl tells us which sockets
// to watch (socket callback) and when to wake it (timer callback), and asio waits.
#include "net/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "net/concurrent.h"
#include "net/runtime_asio.h"
#include "net/secret.h"
#include "net/url_guard.h"
#include "trading/engine_error.h"
#include "util/log.h"

#if LIBCURL_VERSION_NUM < 0x075200
#error "libcurl 7.82 or newer is needed (curl_easy_escape without a handle)"
#endif

namespace vt::net {

namespace {

constexpr const char* kTarget = "_vantrel::http";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl initialisation failed");
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

HttpError::Kind kind_of(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::BadUrl;
    default:
      return HttpError::Kind::Other;
  }
}

HttpResult failure(HttpError::Kind kind, std::string message) {
  HttpResult r;
  r.error.kind = kind;
  r.error.message = std::move(message);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpRequest request;  // keeps the URL and body alive while curl reads them
    HttpResponse response;
    std::size_t max_body = kDefaultMaxBody;
    std::optional<SteadyTime> deadline;  // the sending thread's CallDeadline
    bool too_large = false;
    bool guard_addresses = false;  // every address connected to is checked (HttpOptions)
    std::string refused;           // the guard's message for an address it refused
    char errbuf[CURL_ERROR_SIZE] = {};
    std::function<void(HttpResult)> done;
  };
  struct Sock {
    explicit Sock(asio::io_context& io, curl_socket_t s) : sd(io, s), fd(s) {}
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int what = 0;
    bool read_waiting = false, write_waiting = false;
    bool gone = false;
  };

  Impl(Runtime& rt, HttpOptions o)
      : runtime(rt), ioc(io(rt)), strand(asio::make_strand(ioc)), timer(ioc), options(std::move(o)) {}

  Runtime& runtime;
  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  HttpOptions options;
  CURLM* multi = nullptr;
  bool closed = false;
  uint64_t hook = 0;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;

  void init() {
    global_init();
    multi = curl_multi_init();
    if (!multi) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // --- curl callbacks (all called from inside multi calls, on the strand) ---

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->forget_socket(s);
      return 0;
    }
    auto it = self->socks.find(s);
    std::shared_ptr<Sock> sock;
    if (it == self->socks.end()) {
      try {
        sock = std::make_shared<Sock>(self->ioc, s);
      } catch (const std::exception& e) {
        VT_ERROR(kTarget, "cannot watch a socket", log::kv("error", e.what()));
        return -1;
      }
      self->socks.emplace(s, sock);
    } else {
      sock = it->second;
    }
    sock->what = what;
    self->arm(sock);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    std::weak_ptr<Impl> weak = self->weak_from_this();
    self->timer.async_wait(asio::bind_executor(self->strand, [weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  // Sockets: watch the directions curl asked for. The reactor is edge-triggered,
  // so a direction that is ready already is served at once rather than waited on.
  void arm(const std::shared_ptr<Sock>& sock) {
    if (sock->gone) return;
    short want = 0;
    if ((sock->what & CURL_POLL_IN) && !sock->read_waiting) want |= POLLIN;
    if ((sock->what & CURL_POLL_OUT) && !sock->write_waiting) want |= POLLOUT;
    if (!want) return;
    pollfd p{sock->fd, want, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (want | POLLERR | POLLHUP))) {
      int ev = 0;
      if (p.revents & (POLLIN | POLLHUP)) ev |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
      if (p.revents & POLLERR) ev |= CURL_CSELECT_ERR;
      std::weak_ptr<Impl> weak = weak_from_this();
      asio::post(strand, [weak, sock, ev] {
        if (auto me = weak.lock())
          if (!sock->gone) me->action(sock->fd, ev);
      });
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    if (want & POLLIN) {
      sock->read_waiting = true;
      sock->sd.async_wait(asio::posix::descriptor_base::wait_read,
                          asio::bind_executor(strand, [weak, sock](const boost::system::error_code& ec) {
                            sock->read_waiting = false;
                            auto me = weak.lock();
                            if (!me || sock->gone) return;
                            if (!ec) me->action(sock->fd, CURL_CSELECT_IN);
                            else me->arm(sock);
                          }));
    }
    if (want & POLLOUT) {
      sock->write_waiting = true;
      sock->sd.async_wait(asio::posix::descriptor_base::wait_write,
                          asio::bind_executor(strand, [weak, sock](const boost::system::error_code& ec) {
                            sock->write_waiting = false;
                            auto me = weak.lock();
                            if (!me || sock->gone) return;
                            if (!ec) me->action(sock->fd, CURL_CSELECT_OUT);
                            else me->arm(sock);
                          }));
    }
  }

  // curl stops watching the socket (and may close it next): take it out of the
  // reactor without closing it, so a reused descriptor number is never confused.
  void forget_socket(curl_socket_t s) {
    auto it = socks.find(s);
    if (it == socks.end()) return;
    auto sock = it->second;
    socks.erase(it);
    sock->gone = true;
    boost::system::error_code ec;
    sock->sd.cancel(ec);
    sock->sd.release();
  }

  void action(curl_socket_t s, int ev) {
    if (closed || !multi) return;
    int running = 0;
    curl_multi_socket_action(multi, s, ev, &running);
    finish_done();
    if (s != CURL_SOCKET_TIMEOUT) {
      auto it = socks.find(s);
      if (it != socks.end()) arm(it->second);
    }
  }

  void finish_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      transfers.erase(it);
      curl_multi_remove_handle(multi, easy);
      HttpResult result;
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        t->response.status = status;
        result.response = std::move(t->response);
      } else if (t->too_large) {
        result = failure(HttpError::Kind::TooLarge,
                         "response body exceeds " + std::to_string(t->max_body) + " bytes");
      } else if (!t->refused.empty()) {
        result = failure(HttpError::Kind::BadUrl, t->refused);
      } else {
        // libcurl's text may quote what the peer sent (a status line, a name).
        std::string msg = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
        result = failure(kind_of(code), lossy_utf8(msg));
      }
      complete(std::move(t), std::move(result));
    }
  }

  void complete(std::unique_ptr<Transfer> t, HttpResult result) {
    if (t->easy) curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    // Headers and bodies carry keys, tokens and signatures: wipe every copy we made.
    for (curl_slist* n = t->headers; n; n = n->next)
      if (n->data) OPENSSL_cleanse(n->data, std::strlen(n->data));
    if (t->headers) curl_slist_free_all(t->headers);
    t->headers = nullptr;
    for (auto& h : t->request.headers) wipe(h.value);
    wipe(t->request.body);
    auto done = std::move(t->done);
    t.reset();
    if (done) asio::post(ioc, [done = std::move(done), r = std::move(result)]() mutable { done(std::move(r)); });
  }

  void abort_all(const char* why) {
    std::vector<std::unique_ptr<Transfer>> all;
    for (auto& [easy, t] : transfers) all.push_back(std::move(t));
    transfers.clear();
    for (auto& t : all) {
      if (multi && t->easy) curl_multi_remove_handle(multi, t->easy);
      complete(std::move(t), failure(HttpError::Kind::Shutdown, why));
    }
  }

  void close() {
    if (closed) return;
    abort_all("the runtime is shutting down");
    closed = true;
    if (multi) curl_multi_cleanup(multi);  // closes the pooled connections
    multi = nullptr;
    for (auto& [s, sock] : socks) {
      sock->gone = true;
      boost::system::error_code ec;
      sock->sd.cancel(ec);
      sock->sd.release();
    }
    socks.clear();
    timer.cancel();
  }

  // --- one transfer ---

  static size_t write_body(char* data, size_t size, size_t n, void* userp);
  static size_t write_header(char* data, size_t size, size_t n, void* userp);
  // Called for every address libcurl tries, before it connects. A refused address
  // gets no socket: libcurl goes on with the next one, and fails the transfer when
  // none is left.
  static curl_socket_t open_socket(void* userp, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->guard_addresses) {
      if (std::optional<EngineError> refusal = check_feed_address(addr->addr)) {
        t->refused = refusal->payload();
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  void start(std::unique_ptr<Transfer> t) {
    if (closed || runtime.stopping()) {
      complete(std::move(t), failure(HttpError::Kind::Shutdown, "the runtime is shutting down"));
      return;
    }
    const HttpRequest& req = t->request;
    for (const auto& h : req.headers) {
      if (!header_name_ok(h.name) || !header_value_ok(h.value)) {
        complete(std::move(t), failure(HttpError::Kind::Other, "invalid header: " + h.name.substr(0, 64)));
        return;
      }
    }
    if (req.credentials) {
      try {
        check_credential_url(req.url, "request URL");
      } catch (const EngineError& e) {
        complete(std::move(t), failure(HttpError::Kind::BadUrl, e.payload()));
        return;
      }
    }
    const UrlTraits url = url_traits(req.url);
    // libcurl sends a URL's user and password as Basic authentication.
    if (url.parsed && url.password && url.scheme != "https" && !url.loopback) {
      complete(std::move(t), failure(HttpError::Kind::BadUrl, "request URL: a password is sent over https only (" +
                                                                  url.scheme + "://" + lossy_utf8(url.host) +
                                                                  " is not a loopback host)"));
      return;
    }
    // The client's limit, shortened to the sender's deadline (0: no limit).
    int64_t total_ms = options.timeout.count();
    if (t->deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*t->deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        complete(std::move(t), failure(HttpError::Kind::Timeout, "the call's deadline has passed"));
        return;
      }
      if (total_ms <= 0 || left.count() < total_ms) total_ms = left.count();
    }
    CURL* e = curl_easy_init();
    if (!e) {
      complete(std::move(t), failure(HttpError::Kind::Other, "curl_easy_init failed"));
      return;
    }
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(e, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(0, total_ms)));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<int64_t>(0, options.connect_timeout.count())));
    bool follow = options.follow_redirects && !req.credentials;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
    if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    // "" turns off the proxies of the environment: credentials over plain http
    // would show to the proxy, and behind a proxy the guard would see the proxy's
    // address rather than the server's.
    if (t->guard_addresses || (req.credentials && url.scheme != "https")) curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::write_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::write_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

    bool has_type = false, has_expect = false;
    for (const auto& h : req.headers) {
      if (ieq(h.name, "content-type")) has_type = true;
      if (ieq(h.name, "expect")) has_expect = true;
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
    if (!has_type) t->headers = curl_slist_append(t->headers, "Content-Type:");  // no implicit form type
    if (!has_expect) t->headers = curl_slist_append(t->headers, "Expect:");      // no 100-continue round trip
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    const std::string& m = req.method;
    bool body_method = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!req.body.empty() || body_method) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    CURLMcode rc = curl_multi_add_handle(multi, e);
    if (rc != CURLM_OK) {
      complete(std::move(t), failure(HttpError::Kind::Other, curl_multi_strerror(rc)));
      return;
    }
    transfers.emplace(e, std::move(t));
  }
};

size_t HttpClient::Impl::write_body(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->max_body && t->response.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.body.append(data, len);
  return len;
}

size_t HttpClient::Impl::write_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->response.headers.clear();  // a new response (redirect, 1xx): keep only the last one's headers
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trim(line.substr(0, colon));
  if (name.empty()) return len;
  t->response.headers.push_back({lower(name), std::string(trim(line.substr(colon + 1)))});
  return len;
}

// ---------------------------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<Runtime> runtime, HttpOptions options)
    : runtime_(std::move(runtime)), options_(std::move(options)) {
  if (!runtime_) throw std::invalid_argument("HttpClient needs a runtime");
  if (!header_value_ok(options_.user_agent))
    throw std::invalid_argument("the user agent holds a control character");
  impl_ = std::make_shared<Impl>(*runtime_, options_);
  impl_->init();
  std::weak_ptr<Impl> weak = impl_;
  impl_->hook = add_shutdown_hook(*runtime_, [weak] {
    if (auto me = weak.lock()) asio::post(me->strand, [me] { me->abort_all("the runtime is shutting down"); });
  });
}

HttpClient::~HttpClient() {
  remove_shutdown_hook(*runtime_, impl_->hook);
  auto impl = impl_;
  if (on_runtime_worker()) {
    asio::post(impl->strand, [impl] { impl->close(); });
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  asio::post(impl->strand, [&, impl] {
    impl->close();
    std::lock_guard<std::mutex> lk(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return done; });
}

void HttpClient::send_async(HttpRequest request, std::function<void(HttpResult)> done) {
  auto t = std::make_unique<Impl::Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  t->max_body = options_.max_body ? options_.max_body : kDefaultMaxBody;
  t->guard_addresses = options_.guard_addresses;
  t->deadline = call_deadline();
  auto impl = impl_;
  asio::post(impl->strand, [impl, t = std::move(t)]() mutable { impl->start(std::move(t)); });
}

HttpResult HttpClient::send(const HttpRequest& request) {
  if (on_runtime_worker())
    throw std::logic_error("HttpClient::send: a blocking request on a runtime worker thread");
  struct Sync {
    std::mutex m;
    std::condition_variable cv;
    std::optional<HttpResult> result;
  };
  auto sync = std::make_shared<Sync>();
  send_async(request, [sync](HttpResult r) {
    std::lock_guard<std::mutex> lk(sync->m);
    sync->result = std::move(r);
    sync->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(sync->m);
  sync->cv.wait(lk, [&] { return sync->result.has_value(); });
  return std::move(*sync->result);
}

asio::awaitable<HttpResult> async_send(HttpClient& client, HttpRequest request) {
  auto ex = co_await asio::this_coro::executor;
  // (The initiation is a named object: g++ 12 destroys a temporary with a
  // non-trivial capture inside a co_await expression twice, and the executor is
  // one such capture when the task runs on a strand.)
  auto initiate = [&client, ex](auto handler, HttpRequest req) {
    using H = decltype(handler);
    auto h = std::make_shared<H>(std::move(handler));
    client.send_async(std::move(req), [h, ex](HttpResult r) {
      auto hex = asio::get_associated_executor(*h, ex);
      asio::post(hex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
    });
  };
  HttpResult result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
      initiate, asio::use_awaitable, std::move(request));
  co_return result;
}

}  // namespace vt::net
