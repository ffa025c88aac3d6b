#pragma once
// What the streaming kinds share beyond the task frame: opening a WebSocket
// connection that the feed's stop ends, reading the next event of it with an idle
// limit, and reading stream messages as records with strict rules (exact keys, or
// the fields by position in an array). Included only by feed .cpp files (it pulls
// in nlohmann/json, Asio and the WebSocket client).
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/venue_json.h"
#include "net/ws.h"
#include "feeds/task.h"

namespace vt::feeds {

using json = net::AnswerJson;

// --- the connection ----------------------------------------------------------

// The outcome of one connection attempt: the connection, or the error's text, or
// the feed was told to stop first.
struct StreamOpen {
  std::unique_ptr<net::WebSocket> ws;
  std::string error;
  bool stopped = false;
};
// Opens `url` with no extra headers; a stop of the feed ends the attempt.
asio::awaitable<StreamOpen> open_stream(FeedTask& task, const std::string& url);

// What ended one wait on an open connection.
struct StreamEvent {
  enum class Kind {
    Text,     // a text message (`data`)
    Binary,   // a binary message (`data`)
    Closed,   // the peer closed the connection with a close frame
    Idle,     // nothing, not even a ping, for the idle time
    Stopped,  // the feed was told to stop
    Failed,   // reading failed (`error`); the connection is gone
  };
  Kind kind = Kind::Failed;
  std::string_view data;  // the message, in the connection's buffer: valid until its next read
  std::string error;
};
// Waits for the next message. `idle` runs on the runtime's clock (the test-only
// wait scale shortens it like every other wait of the feeds); a ping or pong from
// the peer starts it afresh.
asio::awaitable<StreamEvent> next_event(FeedTask& task, net::WebSocket& ws, std::chrono::milliseconds idle);

// Reads messages until the connection ends, handing each text message to
// `on_text` (binary messages are passed over; pings are answered by the client).
// The text lies in the connection's read buffer, valid during the call only, with
// net::kWsViewPadding readable bytes after it; the messages that one network read
// brought are handed over one after another on the task's thread, without a
// return to the caller in between. Returns the event that ended it: Stopped,
// Closed, Idle or Failed (a stop seen before a message is handed over wins).
asio::awaitable<StreamEvent> read_until_end(FeedTask& task, net::WebSocket& ws, std::chrono::milliseconds idle,
                                            std::function<void(std::string_view)> on_text);

// Sends one text message: nothing, or the error's text.
asio::awaitable<std::optional<std::string>> send_text(net::WebSocket& ws, std::string text);

// --- stream messages as records ------------------------------------------------

// How deep stream messages may nest arrays and objects, unless a kind sets its own
// limit (the limit of all remote text): deeper text is refused as soon as the
// parser reaches it.
inline constexpr size_t kStreamMaxDepth = net::kMaxJsonDepth;

// One stream message read as JSON, remembering which objects held a key more than
// once (the generic value keeps the last of them), for the records that refuse that.
// Those objects are known by identity, so the value is not to be copied (a copy
// forgets them); it may be moved.
class StreamJson {
 public:
  json value;

  StreamJson() = default;
  StreamJson(StreamJson&&) = default;
  StreamJson& operator=(StreamJson&&) = default;
  StreamJson(const StreamJson&) = delete;
  StreamJson& operator=(const StreamJson&) = delete;

  // Whether `v`, an object of `value`, held a key more than once.
  bool repeats_keys(const json& v) const;
  // The JSON pointers of those objects ("" for the top), in the order of a walk of
  // the value (elements by index, members by key): computed on demand.
  std::vector<std::string> repeated_key_pointers() const;

 private:
  friend struct StreamJsonBuilder;
  std::vector<const void*> repeating_;  // sorted: the objects' storage
};

// Reads `text` as one JSON value, after which only blanks (space, tab, line feed,
// carriage return) may follow; arrays and objects nested deeper than `max_depth`
// are refused (with net::json_depth_error's text, and `too_deep` set when given).
// The work is linear in the text. Nothing, with `error` set (valid UTF-8), when the
// text is refused.
std::optional<StreamJson> parse_stream_json(std::string_view text, std::string& error,
                                            size_t max_depth = kStreamMaxDepth, bool* too_deep = nullptr);

// parse_stream_json for a feed task: a message refused for its depth also counts
// as an error of the feed (error_count, last_error), since it can only come from a
// broken or hostile peer; other refusals are left to the kind.
std::optional<StreamJson> read_stream_message(FeedTask& task, std::string_view text, std::string& error,
                                              size_t max_depth = kStreamMaxDepth);

// Why a message could not be read as a record; the text names the record.
struct RecordError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A record read from a JSON value: an object whose keys are matched exactly
// (other keys skipped), or an array holding exactly one element per field, in
// field order. Anything else, and an array of another length, is a RecordError.
// A field given as JSON null counts as absent.
class Record {
 public:
  // `repeats`: whether the object held a key twice, which the record refuses.
  Record(const json& value, const char* name, std::initializer_list<const char*> fields, bool repeats = false);

  // The field's value, or null when absent.
  const json* get(size_t field) const;
  // Typed readers: a value of another JSON type is a RecordError; the `need_`
  // forms also refuse an absent field.
  std::optional<std::string> text(size_t field) const;
  std::string need_text(size_t field) const;
  std::optional<double> number(size_t field) const;
  double need_number(size_t field) const;
  std::optional<bool> boolean(size_t field) const;
  // An array field: its elements, or nothing.
  const json* array(size_t field) const;
  const json& need(size_t field) const;

 private:
  [[noreturn]] void wrong_type(size_t field, const char* expected) const;
  std::string name_;
  std::vector<const char*> fields_;
  std::vector<const json*> values_;
};

// The name of a JSON value's type, for error texts ("a string", "a number", ...).
const char* json_type_text(const json& v);

// --- small helpers -------------------------------------------------------------

// The whole milliseconds of a delay, for the "delay_ms" field of the log.
inline uint64_t delay_ms(std::chrono::milliseconds d) { return uint64_t(d.count()); }

}  // namespace vt::feeds
