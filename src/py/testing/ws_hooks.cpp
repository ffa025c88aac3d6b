// Hook of the WebSocket client: connects, runs a short script of actions, and
// reports what each gave.
#include "net/ws.h"
#include "py/testing/hooks.h"

namespace vt::py::testing {

namespace {

// Plays a list of (action, argument) pairs over one WebSocket connection and records what each
// gave. ws_probe prepares the runtime, the options and an optional stop timer, then block_on
// drives a coroutine that connects and takes the actions in order. Entries are appended as steps
// complete, so when a WsError ends the script the earlier results are kept and the error comes
// last, prefixed with the word from kind_name.
const char* kind_name(net::WsError::Kind k) {
  switch (k) {
    case net::WsError::Kind::BadUrl: return "bad_url";
    case net::WsError::Kind::Connect: return "connect";
    case net::WsError::Kind::Tls: return "tls";
    case net::WsError::Kind::Handshake: return "handshake";
    case net::WsError::Kind::Timeout: return "timeout";
    case net::WsError::Kind::Closed: return "closed";
    case net::WsError::Kind::Stopped: return "stopped";
    case net::WsError::Kind::TooLarge: return "too_large";
    case net::WsError::Kind::Other: return "other";
  }
  return "other";
}

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Out = std::vector<std::tuple<std::string, std::string>>;

// Actions: ("send", text), ("send_binary", bytes as latin-1 text), ("read", idle ms),
// ("read_each", "count:idle ms"), ("ping", payload), ("close", code). Results:
// ("connected", ""), ("text"|"binary", data) (one per message read), ("ok", ""),
// then ("error", "<kind>: <message>") ends the script.
Out ws_probe(std::string url, std::optional<Pairs> headers, Pairs actions, int64_t connect_timeout_ms,
             int64_t stop_after_ms, uint64_t max_message) {
  // The lock stays released for the whole session, so everything inside works on C++ copies of the
  // arguments. Capturing by reference holds because block_on waits for the coroutine before this
  // function returns.
  return without_gil([&] {
    Out out;
    auto rt = net::Runtime::create(2);
    net::WsOptions opt;
    opt.connect_timeout = std::chrono::milliseconds(connect_timeout_ms);
    // 0 means not given: the limit already set in WsOptions stays.
    if (max_message) opt.max_message = max_message;
    opt.stop = net::StopSignal::create(*rt);
    std::vector<net::Header> hs;
    if (headers)
      for (auto& [k, v] : *headers) hs.push_back({k, v});
    // The clock starts before the connection is attempted, so the stop can also land during
    // connect. Zero or a negative value sets no timer, and then nothing here fires the signal.
    if (stop_after_ms > 0) {
      auto stop = opt.stop;
      auto timer = std::make_shared<net::asio::steady_timer>(net::io(*rt), std::chrono::milliseconds(stop_after_ms));
      // The handler holds the timer's shared pointer to keep it alive; without that, the timer
      // would be destroyed at the end of this block and its wait cancelled.
      timer->async_wait([stop, timer](const boost::system::error_code& ec) {
        // A cancelled wait also runs the handler, with an error code, and must not count as a
        // stop.
        if (!ec) stop->fire();
      });
    }
    // The closure must stay a named local until the coroutine ends: the coroutine reaches its
    // captures through the closure object, so calling a temporary lambda would leave them dangling
    // once it suspends.
    auto task = [&]() -> net::asio::awaitable<void> {
      std::unique_ptr<net::WebSocket> ws;
      try {
        ws = co_await net::WebSocket::connect(*rt, url, hs, opt);
        out.emplace_back("connected", "");
        for (auto& [what, arg] : actions) {
          if (what == "send") {
            co_await ws->send(arg);
            out.emplace_back("ok", "");
          } else if (what == "send_binary") {
            co_await ws->send_binary(arg);
            out.emplace_back("ok", "");
          } else if (what == "ping") {
            co_await ws->ping(arg);
            out.emplace_back("ok", "");
          } else if (what == "close") {
            // The argument must be a decimal code that fits 16 bits, such as "1000".
            co_await ws->close(uint16_t(std::stoi(arg)));
            out.emplace_back("ok", "");
          } else if (what == "read") {
            net::WsMessage m = co_await ws->read(std::chrono::milliseconds(std::stoll(arg)));
            out.emplace_back(m.binary ? "binary" : "text", m.data);
          } else if (what == "read_each") {
            // "COUNT:IDLE_MS": COUNT messages through one read_each, which the callback
            // then ends.
            const size_t colon = arg.find(':');
            // "3:500" gives count 3 and an idle time of 500 ms. Without a colon, substr takes the
            // whole string as the count and the idle time is 0.
            const size_t count = std::stoull(arg.substr(0, colon));
            const auto idle =
                std::chrono::milliseconds(colon == std::string::npos ? 0 : std::stoll(arg.substr(colon + 1)));
            size_t seen = 0;
            // The callback can end the loop only after a message has arrived, so a count of 0 has
            // to skip read_each altogether.
            if (count > 0) {
              co_await ws->read_each(idle, [&](const net::WsView& m) {
                out.emplace_back(m.binary ? "binary" : "text", std::string(m.data));
                // Counts first, then compares: with count 3 it returns true, true, false, so the
                // third message is recorded and ends the read.
                return ++seen < count;
              });
            }
          } else {
            // Later actions are not run; the results gathered so far are still returned.
            out.emplace_back("error", "unknown action " + what);
            co_return;
          }
        }
      } catch (const net::WsError& e) {
        out.emplace_back("error", std::string(kind_name(e.kind)) + ": " + e.what());
      }
    };
    net::block_on(*rt, task());
    return out;
  });
}

}  // namespace

void add_ws_hooks(Module& m) {
  m.def<&ws_probe>("ws_probe",
                   {arg("url"), arg_none("headers"), arg("actions", Pairs{}, "[]"),
                    arg("connect_timeout_ms", int64_t(10000)), arg("stop_after_ms", int64_t(0)),
                    arg("max_message", uint64_t(0))},
                   "A WebSocket session through the core's client; a list of (what, data).");
}

}  // namespace vt::py::testing
