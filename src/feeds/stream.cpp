/*
 * Takes a streaming feed from connecting to typed fields: open_stream gives a connection,
 * next_event and read_until_end turn its messages and errors into StreamEvent values,
 * parse_stream_json builds a value from a text, and Record picks the fields out of it. A WsError
 * is caught here and becomes a result, while a RecordError goes to the caller. Message data is a
 * view into the connection's buffer, so it must be parsed or copied before the next read. A Record
 * holds pointers into the parsed value, which has to outlive it.
 */
#include "feeds/stream.h"

#include <algorithm>

namespace vt::feeds {

// ---------------------------------------------------------------------------
// The connection

asio::awaitable<StreamOpen> open_stream(FeedTask& task, const std::string& url) {
  StreamOpen out;
  net::WsOptions options;
  options.stop = task.stop_handle();
  try {
    out.ws = co_await net::WebSocket::connect(task.runtime(), url, {}, options);
  } catch (const net::WsError& e) {
    if (e.kind == net::WsError::Kind::Stopped) out.stopped = true;
    else out.error = e.what();
  }
  // A stop can also come just as the attempt succeeds or fails. The connection is then dropped,
  // but an error text may remain, so callers should look at stopped first.
  if (task.stopping()) {
    out.ws.reset();
    out.stopped = true;
  }
  co_return out;
}

namespace {

// The event that a read's WsError stands for.
StreamEvent event_of(const net::WsError& e) {
  StreamEvent ev;
  switch (e.kind) {
    case net::WsError::Kind::Stopped: ev.kind = StreamEvent::Kind::Stopped; break;
    case net::WsError::Kind::Timeout: ev.kind = StreamEvent::Kind::Idle; break;
    case net::WsError::Kind::Closed: ev.kind = StreamEvent::Kind::Closed; break;
    default:
      ev.kind = StreamEvent::Kind::Failed;
      ev.error = e.what();
  }
  return ev;
}

// Zero or less is passed on as 0. A positive limit stays at 1 ms or more, so scaling it down
// cannot turn it into that 0.
std::chrono::milliseconds idle_limit(std::chrono::milliseconds idle) {
  if (idle.count() <= 0) return std::chrono::milliseconds(0);
  return std::max(std::chrono::milliseconds(1), net::scaled(idle));
}

}  // namespace

asio::awaitable<StreamEvent> next_event(FeedTask& task, net::WebSocket& ws, std::chrono::milliseconds idle) {
  StreamEvent ev;
  try {
    net::WsView m = co_await ws.read_view(idle_limit(idle));
    ev.kind = m.binary ? StreamEvent::Kind::Binary : StreamEvent::Kind::Text;
    ev.data = m.data;
  } catch (const net::WsError& e) {
    ev = event_of(e);
  }
  // A stop that came while the read was completing wins over what it read.
  if (ev.kind != StreamEvent::Kind::Stopped && task.stopping()) ev.kind = StreamEvent::Kind::Stopped;
  co_return ev;
}

asio::awaitable<StreamEvent> read_until_end(FeedTask& task, net::WebSocket& ws, std::chrono::milliseconds idle,
                                            std::function<void(std::string_view)> on_text) {
  // The messages are handed over by the client's read loop, in place, without a
  // return to this coroutine per message.
  StreamEvent ev;
  bool stopped = false;
  // Only WsError is caught, so another exception thrown by on_text is not turned into an event
  // here.
  try {
    co_await ws.read_each(idle_limit(idle), [&](const net::WsView& m) {
      // A stop that came while the read was completing wins over what it read.
      if (task.stopping()) {
        stopped = true;
        return false;
      }
      if (!m.binary) on_text(m.data);
      return true;
    });
    stopped = true;  // read_each returns only when told to stop
  } catch (const net::WsError& e) {
    ev = event_of(e);
  }
  // A stop also replaces an error that came with it: a close seen while the feed is stopping is
  // reported as Stopped.
  if (stopped || task.stopping()) ev.kind = StreamEvent::Kind::Stopped;
  co_return ev;
}

// The text is taken by value so that the coroutine owns it while the send is suspended.
asio::awaitable<std::optional<std::string>> send_text(net::WebSocket& ws, std::string text) {
  std::optional<std::string> error;
  try {
    co_await ws.send(std::move(text));
  } catch (const net::WsError& e) {
    error = e.what();
  }
  co_return error;
}

// ---------------------------------------------------------------------------
// Stream messages as JSON

namespace {

// Escapes a member name for a JSON pointer: "a/b~c" becomes "a~1b~0c". Going through it once,
// character by character, keeps the added "~" from being escaped again.
void escape_pointer_token(std::string& out, const std::string& token) {
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
}

// An object's identity is the address of its member storage, not of the json value. The library
// keeps that storage behind a pointer, so the address survives a move of the value, as when an
// array grows or the StreamJson is returned.
const void* storage_of(const json& object) { return &object.get_ref<const json::object_t&>(); }

}  // namespace

// Builds the value from the parser's events, as the library's own builder does,
// while counting the depth and noting each object that meets a key it already
// holds. Nothing is done per object beyond the object itself: no key sets, no
// path text.
struct StreamJsonBuilder {
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The container pointer holds while the entry is open, because the parent gets no new element or
  // key until this container has closed.
  struct Open {
    json* container;
    bool noted;  // objects: already noted for a repeated key
  };

  StreamJson& out;
  size_t max_depth;
  std::vector<Open> open;  // the containers being filled, innermost last
  json* member = nullptr;  // in an object: the value slot of the key just read
  bool too_deep = false;
  std::string error;

  // Stores a value where the parser stands and returns its place: the root when nothing is open, a
  // new last element in an array, or the slot that key() prepared in an object.
  template <class V>
  json* put(V&& v) {
    if (open.empty()) {
      out.value = json(std::forward<V>(v));
      return &out.value;
    }
    json& top = *open.back().container;
    if (top.is_array()) {
      auto& a = top.get_ref<json::array_t&>();
      a.emplace_back(std::forward<V>(v));
      return &a.back();
    }
    *member = json(std::forward<V>(v));
    return member;
  }
  bool start(json::value_t kind) {
    // With max_depth 2, "[[" is accepted and a third "[" finds two open containers and is refused.
    // Returning false stops the parser there.
    if (open.size() >= max_depth) {
      too_deep = true;
      return false;
    }
    // put() runs before the push, so the new container is stored in its parent and not in itself.
    open.push_back(Open{put(kind), false});
    return true;
  }

  bool null() { return put(nullptr), true; }
  bool boolean(bool v) { return put(v), true; }
  bool number_integer(number_integer_t v) { return put(v), true; }
  bool number_unsigned(number_unsigned_t v) { return put(v), true; }
  bool number_float(number_float_t v, const string_t&) { return put(v), true; }
  bool string(string_t& v) { return put(std::move(v)), true; }
  bool binary(binary_t&) {  // never met in JSON text
    error = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) { return start(json::value_t::object); }
  bool start_array(std::size_t) { return start(json::value_t::array); }
  bool end_object() { return open.pop_back(), true; }
  bool end_array() { return open.pop_back(), true; }
  bool key(string_t& k) {
    Open& o = open.back();
    auto& object = o.container->get_ref<json::object_t&>();
    // try_emplace leaves an existing member in place. In {"a":1,"a":2,"a":3} the second "a" notes
    // the object, the third does not note it again, and 3 remains.
    auto [it, fresh] = object.try_emplace(std::move(k));
    if (!fresh) {
      // The last value wins; the object is noted once.
      if (!o.noted) out.repeating_.push_back(&object);
      o.noted = true;
      it->second = nullptr;
    }
    member = &it->second;
    return true;
  }
  // repeats_keys() searches by halves, so the list must be sorted before the value is handed out.
  void finish() { std::sort(out.repeating_.begin(), out.repeating_.end()); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
};

bool StreamJson::repeats_keys(const json& v) const {
  // The type is tested first because storage_of() throws for a value that is not an object.
  return v.is_object() && !repeating_.empty() &&
         std::binary_search(repeating_.begin(), repeating_.end(), storage_of(v));
}

std::vector<std::string> StreamJson::repeated_key_pointers() const {
  std::vector<std::string> out;
  if (repeating_.empty()) return out;
  std::string path;
  // One path string serves the whole walk: each child appends its token and the path is cut back
  // to keep afterwards. {"x":[{"k":1,"k":2}]} yields "/x/0".
  auto walk = [&](auto& self, const json& v) -> void {
    if (repeats_keys(v)) out.push_back(path);
    const size_t keep = path.size();
    if (v.is_object()) {
      for (const auto* m : v.get_ref<const json::object_t&>().by_name()) {
        path += '/';
        escape_pointer_token(path, m->first);
        self(self, m->second);
        path.resize(keep);
      }
    } else if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) {
        path += '/';
        path += std::to_string(i);
        self(self, v[i]);
        path.resize(keep);
      }
    }
  };
  walk(walk, value);
  return out;
}

std::optional<StreamJson> parse_stream_json(std::string_view text, std::string& error, size_t max_depth,
                                            bool* too_deep) {
  std::optional<StreamJson> out(std::in_place);
  StreamJsonBuilder b{*out, max_depth};
  const bool ok = json::sax_parse(text.begin(), text.end(), &b);
  if (too_deep) *too_deep = b.too_deep;
  // A refusal for depth leaves b.error empty, so its text has to come from elsewhere.
  if (!ok) {
    if (!b.too_deep) error = net::body_excerpt(b.error);  // the parser may quote the whole message
    else error = net::json_depth_error(text, max_depth).value_or("JSON nesting deeper than " + std::to_string(max_depth) + " levels");
    return std::nullopt;
  }
  b.finish();
  return out;
}

std::optional<StreamJson> read_stream_message(FeedTask& task, std::string_view text, std::string& error,
                                              size_t max_depth) {
  bool too_deep = false;
  std::optional<StreamJson> doc = parse_stream_json(text, error, max_depth, &too_deep);
  if (too_deep) task.count_error(error);
  return doc;
}

// ---------------------------------------------------------------------------
// Records

const char* json_type_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "a value of another kind";
  }
}

// Fills values_ with one pointer per field, null for an absent one. With fields "p" and "s",
// {"s":3} gives null and 3, [1,null] gives 1 and null, and [1] is refused for its length.
Record::Record(const json& value, const char* name, std::initializer_list<const char*> fields, bool repeats)
    : name_(std::string("struct ") + name), fields_(fields), values_(fields.size(), nullptr) {
  if (value.is_object()) {
    if (repeats) throw RecordError(name_ + " holds a key more than once");
    for (size_t i = 0; i < fields_.size(); ++i) {
      auto it = value.find(fields_[i]);
      if (it != value.end() && !it->is_null()) values_[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() != fields_.size())
      throw RecordError("expected " + name_ + " with " + std::to_string(fields_.size()) +
                        (fields_.size() == 1 ? " element" : " elements") + ", found an array of " +
                        std::to_string(value.size()));
    for (size_t i = 0; i < fields_.size(); ++i)
      if (!value[i].is_null()) values_[i] = &value[i];
  } else {
    throw RecordError("expected " + name_ + ", found " + json_type_text(value));
  }
}

// A field number past the list throws std::out_of_range, which is not a RecordError.
const json* Record::get(size_t field) const { return values_.at(field); }

// Reads the value's type through its pointer, so it may be called only for a field that is
// present.
void Record::wrong_type(size_t field, const char* expected) const {
  throw RecordError("field \"" + std::string(fields_[field]) + "\" of " + name_ + ": expected " + expected +
                    ", found " + json_type_text(*values_[field]));
}

const json& Record::need(size_t field) const {
  const json* v = values_.at(field);
  if (!v) throw RecordError("field \"" + std::string(fields_[field]) + "\" of " + name_ + " is missing");
  return *v;
}

std::optional<std::string> Record::text(size_t field) const {
  const json* v = values_.at(field);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_type(field, "a string");
  return v->get<std::string>();
}

std::string Record::need_text(size_t field) const {
  // Called for its throw alone: once it returns, the field is present and the optional below holds
  // a value.
  need(field);
  return *text(field);
}

std::optional<double> Record::number(size_t field) const {
  const json* v = values_.at(field);
  if (!v) return std::nullopt;
  // Integers pass as well as fractions, but a string such as "0.5" is refused. An integer beyond
  // 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
  if (!v->is_number()) wrong_type(field, "a number");
  return v->get<double>();
}

double Record::need_number(size_t field) const {
  need(field);
  return *number(field);
}

std::optional<bool> Record::boolean(size_t field) const {
  const json* v = values_.at(field);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrong_type(field, "a boolean");
  return v->get<bool>();
}

// An empty array gives a pointer to it, while an absent field gives null, so callers can tell the
// two apart.
const json* Record::array(size_t field) const {
  const json* v = values_.at(field);
  if (!v) return nullptr;
  if (!v->is_array()) wrong_type(field, "an array");
  return v;
}

}  // namespace vt::feeds
