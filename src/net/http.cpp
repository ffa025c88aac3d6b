// The HTTPS client over libcurl, with two ways of driving a transfer:
// - a blocking send is driven by its calling thread: it takes an idle driver (a multi
//   handle with one easy handle, keeping its connections alive between calls) from
//   the client's pool, runs it with curl_multi_socket_action, waiting in poll() on
//   the sockets curl names (polling them without sleeping first, for a while, when the
//   peer is near: kSpinBudget), and puts it back. Concurrent callers use drivers of
//   their own, so the pool grows to the number of threads that send at once and its
//   connections are reused after that.
// - a task on the runtime sends through one multi handle driven by the runtime's
//   event loop: every call into it runs on one strand; curl tells us which sockets to
//   watch (socket callback) and when to wake it (timer callback), and asio waits.
// Both set their easy handles up the same way and share the client's DNS answers and
// TLS sessions.
#include "net/http.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "net/concurrent.h"
#include "net/runtime_asio.h"
#include "net/secret.h"
#include "net/url_guard.h"
#include "net/venue_clock.h"
#include "trading/engine_error.h"
#include "util/clock.h"
#include "util/interrupt.h"
#include "util/log.h"
#include "util/unicase.h"

#if LIBCURL_VERSION_NUM < 0x075200
#error "libcurl 7.82 or newer is needed (curl_easy_escape without a handle)"
#endif

namespace vt::net {

namespace {

constexpr const char* kTarget = "_vantrel::http";
// Idle drivers a client keeps (each holds its connections); more are closed on return.
constexpr size_t kMaxIdleDrivers = 64;
// A blocking caller whose last wait for a socket ended within kSpinBudget (a peer on the
// same host or in the same data centre, answering promptly) polls its sockets without
// sleeping for up to that long before it sleeps in poll(): a thread put to sleep and woken
// again pays tens of microseconds for it (more on a virtual machine), on every request to
// such a peer. A wait that takes longer makes the next one sleep at once, so a distant or
// busy venue costs no spinning, and one caller of a client spins at a time, so that
// callers sending at once do not take the processor from the peer or from each other.
constexpr std::chrono::microseconds kSpinBudget{300};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl initialisation failed");
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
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

HttpResult failure(HttpError::Kind kind, std::string message, bool sent = false) {
  HttpResult r;
  r.error.kind = kind;
  r.error.message = std::move(message);
  r.error.sent = sent;
  return r;
}

// The DNS answers and TLS sessions of one client, shared by every easy handle it
// uses (on callers' threads and on the event loop), each kind under its own lock.
struct Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Share() {
    global_init();
    handle = curl_share_init();
    if (!handle) throw std::runtime_error("curl_share_init failed");
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Share*>(userp)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) { static_cast<Share*>(userp)->locks[data].unlock(); }
};

// ---------------------------------------------------------------------------
// One transfer, whichever way it is driven

struct Transfer {
  CURL* easy = nullptr;
  // The request's header lines, each ended by a NUL, and the list curl reads, whose
  // nodes point into them; both keep their storage from one request to the next.
  std::string header_text;
  std::vector<curl_slist> header_list;
  HttpRequest owned;  // an event-loop transfer's own copy of the request
  const HttpRequest* request = nullptr;  // what curl reads: `owned`, or a blocking caller's request
  HttpResponse response;
  std::size_t max_body = kDefaultMaxBody;
  std::optional<SteadyTime> deadline;  // the sending thread's CallDeadline
  bool too_large = false;
  bool guard_addresses = false;  // every address connected to is checked (HttpOptions)
  std::string refused;           // the guard's message for an address it refused
  bool once = false;            // never sent a second time
  bool resend_refused = false;  // curl wanted to send it again: the transfer was stopped
  int sends = 0;                // times the request started out
  // The engine's clock when the request last started out and when the last status line
  // arrived (HttpResponse::sent_at, received_at).
  double sent_at = 0.0;
  double received_at = 0.0;
  // The last URL set up on this handle and its traits: a driver's handle sends the
  // same few URLs again and again, parsed once each time they change.
  std::string traits_url;
  UrlTraits traits;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::function<void(HttpResult)> done;  // event-loop transfers
};

size_t write_body(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->max_body && t->response.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.body.append(data, len);
  return len;
}

size_t write_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->received_at = clock::now_secs();
    t->response.headers.clear();  // a new response (redirect, 1xx): keep only the last one's headers
    t->response.headers.reserve(8);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trim(line.substr(0, colon));
  if (name.empty()) return len;
  t->response.headers.push_back({ascii_lower(name), std::string(trim(line.substr(colon + 1)))});
  return len;
}

// Called for every address libcurl tries, before it connects. A refused address
// gets no socket: libcurl goes on with the next one, and fails the transfer when
// none is left.
curl_socket_t open_socket(void* userp, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->guard_addresses) {
    if (std::optional<EngineError> refusal = check_feed_address(addr->addr)) {
      t->refused = refusal->payload();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Runs each time the request is about to go out on a connection: a second time means
// libcurl is sending it again (a reused connection died before any answer).
int before_send(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  t->sent_at = clock::now_secs();
  if (++t->sends > 1 && t->once) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// The options of every transfer on `e`, each of them run with `t` (set once on a
// handle that keeps its transfer record, or on a fresh handle for one transfer).
void set_up_handle(CURL* e, Transfer& t, const HttpOptions& options, CURLSH* share) {
  t.easy = e;
  t.max_body = options.max_body ? options.max_body : kDefaultMaxBody;
  t.guard_addresses = options.guard_addresses;
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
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
  const TrustLocations& trust = trust_locations();
  curl_easy_setopt(e, CURLOPT_CAINFO, trust.ca_file.empty() ? nullptr : trust.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, trust.ca_dir.empty() ? nullptr : trust.ca_dir.c_str());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<int64_t>(0, options.connect_timeout.count())));
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &write_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &before_send);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
}

// Checks `request` and sets `t` and its handle (set_up_handle done) up for it. A
// refused request gives its failure (nothing is sent).
std::optional<HttpResult> set_up_request(Transfer& t, const HttpRequest& request, const HttpOptions& options) {
  const HttpRequest& req = request;
  for (const auto& h : req.headers) {
    if (!header_name_ok(h.name) || !header_value_ok(h.value))
      return failure(HttpError::Kind::Other, "invalid header: " + h.name.substr(0, 64));
  }
  if (t.traits_url.empty() || t.traits_url != req.url) {
    t.traits = url_traits(req.url);
    if (t.traits.user_info)
      wipe(t.traits_url);  // a URL holding user-info (a password, a token) is not kept
    else
      t.traits_url = req.url;
  }
  const UrlTraits& url = t.traits;
  if (req.credentials)
    if (auto refusal = credential_url_refusal(url, "request URL")) return failure(HttpError::Kind::BadUrl, *refusal);
  // libcurl sends a URL's user-info as Basic authentication, a user name alone too
  // ("user:"): a token in the name is as secret as a password.
  if (url.parsed && url.user_info && url.scheme != "https" && !url.loopback)
    return failure(HttpError::Kind::BadUrl, "request URL: a user name or password is sent over https only (" +
                                                url.scheme + "://" + lossy_utf8(url.host) + " is not a loopback host)");
  // The client's limit, shortened to the sender's deadline (0: no limit).
  int64_t total_ms = options.timeout.count();
  if (t.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*t.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failure(HttpError::Kind::Timeout, "the call's deadline has passed");
    if (total_ms <= 0 || left.count() < total_ms) total_ms = left.count();
  }
  t.request = &req;
  t.refused.clear();
  t.response = HttpResponse{};
  t.too_large = t.resend_refused = false;
  t.sends = 0;
  t.sent_at = t.received_at = std::numeric_limits<double>::quiet_NaN();
  t.errbuf[0] = 0;
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(0, total_ms)));
  bool follow = options.follow_redirects && !req.credentials;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  // "" turns off the proxies of the environment (null keeps them): credentials over
  // plain http would show to the proxy, and behind a proxy the guard would see the
  // proxy's address rather than the server's.
  const bool direct = t.guard_addresses || (req.credentials && url.scheme != "https");
  curl_easy_setopt(e, CURLOPT_PROXY, direct ? "" : nullptr);
  // Without a proxy there is nothing to exempt: curl need not read the environment's
  // no_proxy list for each request.
  curl_easy_setopt(e, CURLOPT_NOPROXY, direct ? "" : nullptr);

  bool has_type = false, has_expect = false;
  std::string& text = t.header_text;
  std::size_t size = sizeof "Content-Type:" + sizeof "Expect:";
  for (const auto& h : req.headers) size += h.name.size() + h.value.size() + 3;
  text.clear();  // wiped after the last transfer (wipe_copies)
  text.reserve(size);
  for (const auto& h : req.headers) {
    if (ascii_iequals(h.name, "content-type")) has_type = true;
    if (ascii_iequals(h.name, "expect")) has_expect = true;
    text.append(h.name);
    if (h.value.empty()) {
      text += ';';
    } else {
      text.append(": ");
      text.append(h.value);
    }
    text += '\0';
  }
  if (!has_type) text.append("Content-Type:", sizeof "Content-Type:");  // no implicit form type
  if (!has_expect) text.append("Expect:", sizeof "Expect:");            // no 100-continue round trip
  // Every line is in place (no more growth): link the nodes to them.
  t.header_list.clear();
  for (std::size_t at = 0; at < text.size(); at += std::strlen(text.data() + at) + 1)
    t.header_list.push_back(curl_slist{text.data() + at, nullptr});
  for (std::size_t i = 0; i + 1 < t.header_list.size(); ++i) t.header_list[i].next = &t.header_list[i + 1];
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list.empty() ? nullptr : t.header_list.data());

  const std::string& m = req.method;
  t.once = options.writes_once && m != "GET" && m != "HEAD";
  bool body_method = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
  // From a plain GET without a body (a reused handle keeps the last request's).
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!req.body.empty() || body_method) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return std::nullopt;
}

// What an ended transfer gives its caller.
HttpResult outcome(Transfer& t, CURLcode code) {
  HttpResult result;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    t.response.sent_at = t.sent_at;
    t.response.received_at = t.received_at;
    result.response = std::move(t.response);
    return result;
  }
  const bool sent = t.sends > 0;
  if (t.too_large)
    return failure(HttpError::Kind::TooLarge, "response body exceeds " + std::to_string(t.max_body) + " bytes", sent);
  if (!t.refused.empty()) return failure(HttpError::Kind::BadUrl, t.refused, sent);
  if (t.resend_refused)
    return failure(HttpError::Kind::Connect,
                   "the connection closed after the request was sent; it is not sent a second time", true);
  // libcurl's text may quote what the peer sent (a status line, a name).
  std::string msg = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  return failure(kind_of(code), lossy_utf8(msg), sent);
}

// Headers and bodies carry keys, tokens and signatures: wipe every copy we made.
void wipe_copies(Transfer& t) {
  wipe(t.header_text);
  for (auto& h : t.owned.headers) wipe(h.value);
  wipe(t.owned.body);
}

// A multi handle with one easy handle and its transfer record, driven by the thread
// that holds it through curl's socket interface: curl names the sockets to watch and
// when it wants to be called next, the thread waits for them in one poll() (with the
// client's stop descriptor) and tells curl which socket is ready, so that curl reads
// or writes at once rather than polling the socket again first. The handle is set up
// once; its connections stay open between transfers.
struct Driver {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Transfer transfer;
  // What curl watches, as it last said (kept from one transfer to the next, as curl
  // keeps its own view), and when it wants to be called without a socket event.
  std::vector<pollfd> watches;
  std::optional<std::chrono::steady_clock::time_point> due;
  std::vector<pollfd> fds;  // one wait's descriptors (storage kept)
  // How long the last wait that ended with a ready descriptor took (see kSpinBudget).
  std::chrono::steady_clock::duration last_wait = std::chrono::steady_clock::duration::max();

  Driver(const HttpOptions& options, CURLSH* share) {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) {
      release();
      throw std::runtime_error("curl handle initialisation failed");
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    set_up_handle(easy, transfer, options, share);
  }
  ~Driver() { release(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void release() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);  // closes its connections
    easy = nullptr;
    multi = nullptr;
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto& w = static_cast<Driver*>(userp)->watches;
    auto it = std::find_if(w.begin(), w.end(), [s](const pollfd& p) { return p.fd == s; });
    if (what == CURL_POLL_REMOVE) {
      if (it != w.end()) w.erase(it);
      return 0;
    }
    short events = 0;
    if (what & CURL_POLL_IN) events |= POLLIN;
    if (what & CURL_POLL_OUT) events |= POLLOUT;
    if (it == w.end())
      w.push_back(pollfd{s, events, 0});
    else
      it->events = events;
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* d = static_cast<Driver*>(userp);
    if (timeout_ms < 0)
      d->due.reset();
    else
      d->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }
};

}  // namespace

// ---------------------------------------------------------------------------

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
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

  Share share;  // first in, last out: every handle below uses it
  Runtime& runtime;
  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  HttpOptions options;
  VenueClock clock;  // of options.clock_host

  // The blocking callers' drivers.
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Driver>> idle;  // the most recently used last
  std::atomic<bool> stopped{false};
  std::atomic<bool> spinning{false};  // a blocking caller polls without sleeping (kSpinBudget)
  std::string stop_why;  // under pool_mu, set once with `stopped`
  // Readable from the moment the client stops (never read): every blocking wait
  // watches it, so that each ends at once.
  int stop_fd = -1;

  // The event loop's transfers (touched only on the strand).
  CURLM* multi = nullptr;
  bool closed = false;
  uint64_t hook = 0;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;

  ~Impl() {
    // Released without its close having run on the event loop (the loop stopped
    // first, dropping the close posted by the client's destructor): nothing else can
    // touch the client now, and the connections curl pools must still go.
    if (!closed) {
      for (auto& [easy, t] : transfers) {
        if (multi) curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        t->easy = nullptr;
        wipe_copies(*t);
      }
      transfers.clear();
      release_connections();
    }
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void init() {
    stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) throw std::runtime_error("eventfd failed");
    multi = curl_multi_init();
    if (!multi) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // --- stopping (any thread) ---

  // Ends every transfer in flight with a Shutdown error saying `why`, and every later one.
  void stop(const std::string& why) {
    std::vector<std::unique_ptr<Driver>> closing;
    {
      std::lock_guard<std::mutex> lk(pool_mu);
      if (!stopped.load()) {
        stop_why = why;
        stopped.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_fd, &one, sizeof one);  // wakes every blocking wait
      }
      closing.swap(idle);
    }
    closing.clear();
    // A stopped client never sends again: its pooled connections go too.
    std::weak_ptr<Impl> weak = weak_from_this();
    asio::post(strand, [weak] {
      if (auto me = weak.lock()) me->close(me->stop_reason());
    });
  }

  std::string stop_reason() {
    std::lock_guard<std::mutex> lk(pool_mu);
    return stop_why;
  }

  // --- blocking sends, driven by the calling thread ---

  HttpResult perform(const HttpRequest& request) {
    interrupt::Wait wait;
    if (interrupt::Reason why = wait.check(); why != interrupt::Reason::None)
      return failure(HttpError::Kind::Interrupted, interrupt::describe(why));
    if (runtime.stopping()) return failure(HttpError::Kind::Shutdown, "the runtime is shutting down");
    std::unique_ptr<Driver> d = take_driver();
    if (!d) return failure(HttpError::Kind::Shutdown, stop_reason());
    Transfer& t = d->transfer;
    t.deadline = call_deadline();
    HttpResult result;
    if (auto refused = set_up_request(t, request, options))
      result = std::move(*refused);
    else
      result = drive(*d, t, wait);
    measure(t, result);
    wipe_copies(t);
    t.request = nullptr;
    return_driver(std::move(d));
    return result;
  }

  // An answer from the host whose clock the client measures, measured.
  void measure(const Transfer& t, const HttpResult& result) {
    if (result.response && !options.clock_host.empty() && t.traits.parsed &&
        ascii_lower(t.traits.host) == options.clock_host)
      clock.observe(*result.response);
  }

  // An idle driver (the most recently used: its connection is the warmest) or a new
  // one; null once the client is stopped.
  std::unique_ptr<Driver> take_driver() {
    {
      std::lock_guard<std::mutex> lk(pool_mu);
      if (stopped.load()) return nullptr;
      if (!idle.empty()) {
        std::unique_ptr<Driver> d = std::move(idle.back());
        idle.pop_back();
        return d;
      }
    }
    return std::make_unique<Driver>(options, share.handle);
  }

  void return_driver(std::unique_ptr<Driver> d) {
    std::unique_ptr<Driver> closing;
    {
      std::lock_guard<std::mutex> lk(pool_mu);
      if (stopped.load() || idle.size() >= kMaxIdleDrivers)
        closing = std::move(d);
      else
        idle.push_back(std::move(d));
    }
  }

  HttpResult drive(Driver& d, Transfer& t, interrupt::Wait& wait) {
    CURLMcode rc = curl_multi_add_handle(d.multi, d.easy);
    if (rc != CURLM_OK) return failure(HttpError::Kind::Other, curl_multi_strerror(rc));
    std::optional<CURLcode> done;
    interrupt::Reason why = interrupt::Reason::None;
    bool aborted = false;
    int running = 0;
    rc = curl_multi_socket_action(d.multi, CURL_SOCKET_TIMEOUT, 0, &running);  // added: due at once
    for (;;) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(d.multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == d.easy) done = m->data.result;
      if (done || rc != CURLM_OK) break;
      if (stopped.load()) {
        aborted = true;
        break;
      }
      why = wait.check();
      // A request that places or cancels, already on its way when interpreter exit
      // begins, is given the exit's grace to be answered: the exit's cancel-all then
      // follows what the venue did with it, rather than crossing it.
      if (why == interrupt::Reason::Exit && t.once && t.sends > 0 && !interrupt::exit_grace_over())
        why = interrupt::Reason::None;
      if (why != interrupt::Reason::None) break;
      // Wait for a socket, curl's timer or the stop, at most one slice.
      auto timeout = interrupt::kSlice;
      if (d.due) {
        auto until = std::chrono::ceil<std::chrono::milliseconds>(*d.due - std::chrono::steady_clock::now());
        timeout = std::clamp(until, std::chrono::milliseconds(0), timeout);
      }
      d.fds.assign(d.watches.begin(), d.watches.end());
      d.fds.push_back(pollfd{stop_fd, POLLIN, 0});
      const auto wait_start = std::chrono::steady_clock::now();
      int ready = 0;
      if (timeout.count() > 0 && d.last_wait <= kSpinBudget && !spinning.exchange(true)) {
        const auto spin_end = wait_start + kSpinBudget;
        while ((ready = ::poll(d.fds.data(), d.fds.size(), 0)) == 0 && std::chrono::steady_clock::now() < spin_end) {
        }
        spinning.store(false);
      }
      if (ready == 0) ready = ::poll(d.fds.data(), d.fds.size(), int(timeout.count()));
      if (ready < 0 && errno != EINTR) {
        rc = CURLM_INTERNAL_ERROR;
        break;
      }
      if (ready > 0) d.last_wait = std::chrono::steady_clock::now() - wait_start;
      bool acted = false;
      for (std::size_t i = 0; i + 1 < d.fds.size() && rc == CURLM_OK; ++i) {
        const short re = d.fds[i].revents;
        if (!re) continue;
        int ev = 0;
        if (re & (POLLIN | POLLHUP)) ev |= CURL_CSELECT_IN;
        if (re & POLLOUT) ev |= CURL_CSELECT_OUT;
        if (re & (POLLERR | POLLNVAL)) ev |= CURL_CSELECT_ERR;
        rc = curl_multi_socket_action(d.multi, d.fds[i].fd, ev, &running);
        acted = true;
      }
      if (!acted && rc == CURLM_OK && d.due && std::chrono::steady_clock::now() >= *d.due)
        rc = curl_multi_socket_action(d.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    // Taken out before it ended, the transfer's connection is closed, not reused.
    curl_multi_remove_handle(d.multi, d.easy);
    if (done) return outcome(t, *done);
    const bool sent = t.sends > 0;
    if (aborted) return failure(HttpError::Kind::Shutdown, stop_reason(), sent);
    if (why != interrupt::Reason::None) return failure(HttpError::Kind::Interrupted, interrupt::describe(why), sent);
    return failure(HttpError::Kind::Other, curl_multi_strerror(rc), sent);
  }

  // --- the event loop's curl callbacks (all called from inside multi calls, on the strand) ---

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
    using Direction = asio::posix::descriptor_base;
    if (want & POLLIN) wait_for(sock, Direction::wait_read, sock->read_waiting, CURL_CSELECT_IN);
    if (want & POLLOUT) wait_for(sock, Direction::wait_write, sock->write_waiting, CURL_CSELECT_OUT);
  }

  // Waits for one direction of a socket, then hands it to curl as `ev`. `waiting` (a
  // member of *sock, which the handler keeps alive) is set while the wait is pending.
  void wait_for(const std::shared_ptr<Sock>& sock, asio::posix::descriptor_base::wait_type direction, bool& waiting,
                int ev) {
    waiting = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto handler = [weak, sock, &waiting, ev](const boost::system::error_code& ec) {
      waiting = false;
      auto me = weak.lock();
      if (!me || sock->gone) return;
      if (!ec) me->action(sock->fd, ev);
      else me->arm(sock);
    };
    sock->sd.async_wait(direction, asio::bind_executor(strand, std::move(handler)));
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
      HttpResult result = outcome(*t, code);
      measure(*t, result);
      complete(std::move(t), std::move(result));
    }
  }

  void complete(std::unique_ptr<Transfer> t, HttpResult result) {
    if (t->easy) curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    wipe_copies(*t);
    auto done = std::move(t->done);
    t.reset();
    if (done) asio::post(ioc, [done = std::move(done), r = std::move(result)]() mutable { done(std::move(r)); });
  }

  void abort_all(const std::string& why) {
    std::vector<std::unique_ptr<Transfer>> all;
    for (auto& [easy, t] : transfers) all.push_back(std::move(t));
    transfers.clear();
    for (auto& t : all) {
      if (multi && t->easy) curl_multi_remove_handle(multi, t->easy);
      const bool sent = t->sends > 0;
      complete(std::move(t), failure(HttpError::Kind::Shutdown, why, sent));
    }
  }

  // Ends every transfer with a Shutdown error saying `why` and closes the pooled
  // connections; the client sends nothing more.
  void close(const std::string& why) {
    if (closed) return;
    abort_all(why);
    closed = true;
    release_connections();
    timer.cancel();
  }

  // Takes every socket out of the reactor without closing it (the descriptors are
  // curl's), then lets curl close its connections, so that a descriptor number is
  // never given up while the reactor still watches it.
  void release_connections() {
    for (auto& [s, sock] : socks) {
      sock->gone = true;
      boost::system::error_code ec;
      sock->sd.cancel(ec);
      sock->sd.release();
    }
    socks.clear();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
  }

  // --- one event-loop transfer ---

  void start(std::unique_ptr<Transfer> t) {
    if (stopped.load()) {
      complete(std::move(t), failure(HttpError::Kind::Shutdown, stop_reason()));
      return;
    }
    if (closed || runtime.stopping()) {
      complete(std::move(t), failure(HttpError::Kind::Shutdown, "the runtime is shutting down"));
      return;
    }
    CURL* e = curl_easy_init();
    if (!e) {
      complete(std::move(t), failure(HttpError::Kind::Other, "curl_easy_init failed"));
      return;
    }
    set_up_handle(e, *t, options, share.handle);
    if (auto refused = set_up_request(*t, *t->request, options)) {
      complete(std::move(t), std::move(*refused));
      return;
    }
    CURLMcode rc = curl_multi_add_handle(multi, e);
    if (rc != CURLM_OK) {
      complete(std::move(t), failure(HttpError::Kind::Other, curl_multi_strerror(rc)));
      return;
    }
    transfers.emplace(e, std::move(t));
  }
};

// ---------------------------------------------------------------------------

const TrustLocations& trust_locations() {
  static const TrustLocations locations = [] {
    global_init();
    TrustLocations out;
#if LIBCURL_VERSION_NUM >= 0x075400
    CURL* e = curl_easy_init();
    if (!e) throw std::bad_alloc();
    char* file = nullptr;
    char* dir = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &file) == CURLE_OK && file) out.ca_file = file;
    if (curl_easy_getinfo(e, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) out.ca_dir = dir;
    curl_easy_cleanup(e);
#else
    // A libcurl that cannot tell its own: OpenSSL's built-in locations (not its
    // environment variables).
    out.ca_file = X509_get_default_cert_file();
    out.ca_dir = X509_get_default_cert_dir();
#endif
    return out;
  }();
  return locations;
}

HttpClient::HttpClient(std::shared_ptr<Runtime> runtime, HttpOptions options)
    : runtime_(std::move(runtime)), options_(std::move(options)) {
  if (!runtime_) throw std::invalid_argument("HttpClient needs a runtime");
  if (!header_value_ok(options_.user_agent))
    throw std::invalid_argument("the user agent holds a control character");
  options_.clock_host = ascii_lower(options_.clock_host);
  impl_ = std::make_shared<Impl>(*runtime_, options_);
  impl_->init();
  std::weak_ptr<Impl> weak = impl_;
  impl_->hook = add_shutdown_hook(*runtime_, [weak] {
    if (auto me = weak.lock()) me->stop("the runtime is shutting down");
  });
}

HttpClient::~HttpClient() {
  remove_shutdown_hook(*runtime_, impl_->hook);
  auto impl = impl_;
  {
    std::lock_guard<std::mutex> lk(impl->pool_mu);
    impl->idle.clear();  // closes the blocking callers' connections
  }
  if (on_runtime_worker()) {
    asio::post(impl->strand, [impl] { impl->close("the runtime is shutting down"); });
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  asio::post(impl->strand, [&, impl] {
    impl->close("the runtime is shutting down");
    std::lock_guard<std::mutex> lk(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return done; });
}

void HttpClient::send_async(HttpRequest request, std::function<void(HttpResult)> done) {
  auto t = std::make_unique<Transfer>();
  t->owned = std::move(request);
  t->request = &t->owned;
  t->done = std::move(done);
  t->deadline = call_deadline();
  auto impl = impl_;
  asio::post(impl->strand, [impl, t = std::move(t)]() mutable { impl->start(std::move(t)); });
}

std::vector<HttpResult> send_side_by_side(HttpClient& client, std::vector<HttpRequest> requests) {
  if (on_runtime_worker()) throw std::logic_error("send_side_by_side: a blocking wait on a runtime worker thread");
  // Shared with the transfers' completions, which may come after this call gave up on
  // them (an interrupted wait): they then write into a state nobody reads.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<HttpResult>> results;
    size_t left = 0;
  };
  auto shared = std::make_shared<Shared>();
  const size_t n = requests.size();
  shared->results.resize(n);
  shared->left = n;
  // Each transfer ends by this thread's deadline or the client's time-out: the wait
  // gives up on one that has not reported a while after both (it never should).
  const auto limit = std::chrono::steady_clock::now() + client.options().timeout + std::chrono::seconds(2);
  const std::optional<SteadyTime> deadline = call_deadline();
  const auto give_up = deadline ? std::min(limit, *deadline + std::chrono::seconds(2)) : limit;
  for (size_t i = 0; i < n; ++i)
    client.send_async(std::move(requests[i]), [shared, i](HttpResult r) {
      {
        std::lock_guard<std::mutex> lk(shared->mu);
        if (shared->results[i]) return;
        shared->results[i] = std::move(r);
        --shared->left;
      }
      shared->cv.notify_all();
    });
  interrupt::Wait wait;
  std::unique_lock<std::mutex> lk(shared->mu);
  while (shared->left > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) break;
    if (shared->cv.wait_until(lk, std::min(give_up, now + interrupt::kSlice), [&] { return shared->left == 0; })) break;
    lk.unlock();
    const interrupt::Reason why = wait.check();
    lk.lock();
    if (why != interrupt::Reason::None) {
      for (auto& r : shared->results)
        if (!r) r = failure(HttpError::Kind::Interrupted, interrupt::describe(why), true);
      shared->left = 0;
    }
  }
  std::vector<HttpResult> out;
  out.reserve(n);
  for (auto& r : shared->results)
    out.push_back(r ? std::move(*r) : failure(HttpError::Kind::Timeout, "no answer by the call's deadline", true));
  // Those taken here are done with: a late completion finds its slot filled.
  for (auto& r : shared->results)
    if (!r) r = HttpResult{};
  shared->left = 0;
  return out;
}

HttpResult HttpClient::send(const HttpRequest& request) {
  if (on_runtime_worker())
    throw std::logic_error("HttpClient::send: a blocking request on a runtime worker thread");
  return impl_->perform(request);
}

const VenueClock& HttpClient::venue_clock() const { return impl_->clock; }

std::function<void()> HttpClient::stopper(std::string why) const {
  std::weak_ptr<Impl> weak = impl_;
  return [weak, why = std::move(why)] {
    if (auto me = weak.lock()) me->stop(why);
  };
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
