#include "feeds/stream.h"

#include <algorithm>
#include <unordered_set>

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
  if (task.stopping()) {
    out.ws.reset();
    out.stopped = true;
  }
  co_return out;
}

asio::awaitable<StreamEvent> next_event(FeedTask& task, net::WebSocket& ws, std::chrono::milliseconds idle) {
  StreamEvent ev;
  std::chrono::milliseconds limit{0};
  if (idle.count() > 0) limit = std::max(std::chrono::milliseconds(1), net::scaled(idle));
  try {
    net::WsMessage m = co_await ws.read(limit);
    ev.kind = m.binary ? StreamEvent::Kind::Binary : StreamEvent::Kind::Text;
    ev.data = std::move(m.data);
  } catch (const net::WsError& e) {
    switch (e.kind) {
      case net::WsError::Kind::Stopped: ev.kind = StreamEvent::Kind::Stopped; break;
      case net::WsError::Kind::Timeout: ev.kind = StreamEvent::Kind::Idle; break;
      case net::WsError::Kind::Closed: ev.kind = StreamEvent::Kind::Closed; break;
      default:
        ev.kind = StreamEvent::Kind::Failed;
        ev.data = e.what();
    }
  }
  // A stop that came while the read was completing wins over what it read.
  if (ev.kind != StreamEvent::Kind::Stopped && task.stopping()) ev.kind = StreamEvent::Kind::Stopped;
  co_return ev;
}

asio::awaitable<StreamEvent> read_until_end(FeedTask& task, net::WebSocket& ws, std::chrono::milliseconds idle,
                                            std::function<void(const std::string&)> on_text) {
  for (;;) {
    StreamEvent ev = co_await next_event(task, ws, idle);
    if (ev.kind == StreamEvent::Kind::Text) {
      on_text(ev.data);
      continue;
    }
    if (ev.kind == StreamEvent::Kind::Binary) continue;
    co_return ev;
  }
}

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

bool StreamJson::repeats_keys(const std::string& pointer) const {
  return std::find(repeated_keys_in.begin(), repeated_keys_in.end(), pointer) != repeated_keys_in.end();
}

namespace {

struct TooDeep {};

// One open array or object of the document being read.
struct Open {
  bool object = false;
  std::unordered_set<std::string> keys;  // objects: the keys read so far
  std::string key;                       // objects: the member being read
  long index = -1;                       // arrays: the element being read
};

void escape_pointer_token(std::string& out, const std::string& token) {
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
}

// The JSON pointer of the innermost open container.
std::string pointer_of(const std::vector<Open>& open) {
  std::string out;
  for (size_t i = 0; i + 1 < open.size(); ++i) {
    out += '/';
    if (open[i].object) escape_pointer_token(out, open[i].key);
    else out += std::to_string(open[i].index);
  }
  return out;
}

}  // namespace

std::optional<StreamJson> parse_stream_json(std::string_view text, std::string& error, size_t max_depth) {
  StreamJson out;
  std::vector<Open> open;
  auto element_begins = [&] {
    if (!open.empty() && !open.back().object) ++open.back().index;
  };
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        element_begins();
        if (max_depth > 0 && open.size() + 1 > max_depth) throw TooDeep{};
        open.push_back(Open{});
        open.back().object = event == json::parse_event_t::object_start;
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        Open& o = open.back();
        o.key = parsed.get<std::string>();
        if (!o.keys.insert(o.key).second) {
          std::string at = pointer_of(open);
          if (!out.repeats_keys(at)) out.repeated_keys_in.push_back(std::move(at));
        }
        break;
      }
      case json::parse_event_t::value:
        element_begins();
        break;
    }
    return true;
  };
  try {
    out.value = json::parse(text.begin(), text.end(), watch);
  } catch (const TooDeep&) {
    error = "JSON nested more than " + std::to_string(max_depth) + " levels deep";
    return std::nullopt;
  } catch (const json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  return out;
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

const json* Record::get(size_t field) const { return values_.at(field); }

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
  need(field);
  return *text(field);
}

std::optional<double> Record::number(size_t field) const {
  const json* v = values_.at(field);
  if (!v) return std::nullopt;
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

const json* Record::array(size_t field) const {
  const json* v = values_.at(field);
  if (!v) return nullptr;
  if (!v->is_array()) wrong_type(field, "an array");
  return v;
}

}  // namespace vt::feeds
