#include "exchanges/live/fill_pages.h"

#include <malloc.h>

#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/frame.h"
#include "net/answer_json.h"
#include "net/http.h"
#include "net/venue_json.h"
#include "util/log.h"

namespace vt::live {

static_assert(kFillTextBytes == 256 && kFillEntryBytes == 262144 && kFillPageMemberBytes == 4096 &&
                  net::kMaxJsonDepth == 512,
              "the texts of unreadable entries and refused members name the bounds");

// ---------------------------------------------------------------------------
// The poll's budget

FillPoll::FillPoll(const char* venue, const char* log_target) : venue_(venue), target_(log_target) {}

FillPoll::FillPoll(const VenueTable& venue) : FillPoll(venue.name, venue.log_target) {}

namespace {
thread_local PollWatch* t_poll_watch = nullptr;
}  // namespace

PollWatch::PollWatch() : outer_(t_poll_watch) { t_poll_watch = this; }
PollWatch::~PollWatch() { t_poll_watch = outer_; }

void ends_left_for_next_poll(const char* why) {
  if (t_poll_watch && !t_poll_watch->ends_short_) t_poll_watch->ends_short_ = why;
}

const char* FillPoll::shortfall() const {
  if (cut_by_) return "the poll was cut at its bound";
  if (page_broken_) return "an answer of the venue's fill listing could not be read";
  if (pages_read_ < pages_) return "a request of the venue's fill listing failed or was refused";
  return nullptr;
}

FillPoll::~FillPoll() {
  if (t_poll_watch && !t_poll_watch->shortfall_) t_poll_watch->shortfall_ = shortfall();
#ifdef __GLIBC__
  if (bytes_ >= kFillTrimBytes) malloc_trim(0);
#endif
}

void FillPoll::stop(const char* bound) {
  cut_by_ = bound;
  VT_WARN(target_, fmt::format("{}: fill poll stopped at its bound, the next poll goes on from here", venue_),
          log::kv("bound", bound), log::kv("pages", pages_), log::kv("fills", uint64_t(fills_.size())),
          log::kv("entries", uint64_t(entries_)));
}

bool FillPoll::room() {
  if (cut_by_) return false;
  if (fills_.size() >= kFillsPerPoll) {
    stop("fills");
    return false;
  }
  if (entries_ >= kFillEntriesPerPoll) {
    stop("entries");
    return false;
  }
  return true;
}

bool FillPoll::next_page() {
  if (!room()) return false;
  if (pages_ >= kFillPagesPerPoll) {
    stop("pages");
    return false;
  }
  ++pages_;
  page_unreadable_ = 0;
  page_first_reason_ = nullptr;
  return true;
}

bool FillPoll::next_entry() {
  if (!room()) return false;
  ++entries_;
  return true;
}

bool FillPoll::next_fill() {
  if (cut_by_) return false;
  if (fills_.size() < kFillsPerPoll) return true;
  stop("fills");
  return false;
}

void FillPoll::take(Fill fill) {
  auto too_long = [](const std::string& text) { return text.size() > kFillTextBytes; };
  if (too_long(fill.fill_id) || too_long(fill.order_id) || too_long(fill.market_id) ||
      (fill.token_id && too_long(*fill.token_id))) {
    unreadable("a text of the fill is longer than 256 bytes");
    return;
  }
  // No fill was ever taken under an id past the bound: no store holds one.
  if (too_long(fill.former_id)) fill.former_id.clear();
  fills_.push_back(std::move(fill));
}

void FillPoll::unreadable(const char* why) {
  if (page_unreadable_++ == 0) page_first_reason_ = why;
}

void FillPoll::add(EntryFill entry) {
  if (entry.fill) take(std::move(*entry.fill));
  else if (entry.unreadable) unreadable(entry.unreadable);
}

void FillPoll::end_page() {
  if (page_unreadable_ == 0) return;
  VT_WARN(target_, fmt::format("{}: unreadable fill entries skipped", venue_), log::kv("page", pages_),
          log::kv("count", uint64_t(page_unreadable_)), log::kv("first", page_first_reason_));
  page_unreadable_ = 0;
  page_first_reason_ = nullptr;
}

// ---------------------------------------------------------------------------
// The page

namespace {

// The body as the parser reads it, byte by byte, leaving in `*at` where it has got to
// (one past the last byte read): the reader learns from it where the values it is told
// of begin and end, so that it measures them without a pass of its own. The end of the
// body is a cursor too (on a pointer that stays put), so that comparing them is one load.
class Cursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  explicit Cursor(const char** at) : at_(at) {}
  char operator*() const { return **at_; }
  Cursor& operator++() {
    ++*at_;
    return *this;
  }
  Cursor operator++(int) {
    Cursor before = *this;
    ++*at_;
    return before;
  }
  bool operator==(const Cursor& o) const { return *at_ == *o.at_; }
  bool operator!=(const Cursor& o) const { return *at_ != *o.at_; }

 private:
  const char** at_;
};

// One value built from the parser's events, as the parser itself builds a document.
template <class Json>
class Builder {
 public:
  void reset() {
    root_ = Json();
    stack_.clear();
    slot_ = nullptr;
  }
  template <class V>
  void value(V&& v) {
    place(Json(std::forward<V>(v)));
  }
  void open_object() { stack_.push_back(place(Json::object())); }
  void open_array() { stack_.push_back(place(Json::array())); }
  void key(const std::string& name) { slot_ = &(*stack_.back())[name]; }
  void close() { stack_.pop_back(); }
  Json& root() { return root_; }

 private:
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);  // of a name given twice in one object, the last value
    return slot_;
  }

  Json root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
};

// A value being read out of the page (an entry, a part of one, a kept member): built
// while it stays within its bounds, then only passed over.
template <class Json>
struct Piece {
  enum class State { Idle, Building, Skipping };
  Piece(std::size_t max_bytes, const char* too_long, const char* too_deep)
      : max_bytes(max_bytes), too_long(too_long), too_deep(too_deep) {}
  const std::size_t max_bytes;
  const char* const too_long;  // why it is passed over, past max_bytes
  const char* const too_deep;  // or past net::kMaxJsonDepth
  State state = State::Idle;
  int level = 0;                  // the depth at which the value itself stands
  const char* begin = nullptr;    // its first byte
  std::size_t left_out = 0;       // bytes of it that do not count (an entry's parts)
  const char* unreadable = nullptr;
  Builder<Json> built;

  bool active() const { return state != State::Idle; }
  void start(int at_level, const char* first) {
    state = State::Building;
    level = at_level;
    begin = first;
    left_out = 0;
    unreadable = nullptr;
    built.reset();
  }
  void give_up(const char* why) {
    state = State::Skipping;
    unreadable = why;
    built.reset();
  }
};

// The reader's side of the parser (nlohmann's SAX interface).
template <class Json>
class PageReader {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  PageReader(std::string_view body, const FillPageShape& shape, FillPoll& poll,
             const std::function<void(const Json&)>& entry, const FillParts<Json>* parts, FillPage<Json>& page)
      : body_(body), shape_(shape), poll_(poll), entry_fn_(entry), parts_(parts), page_(page),
        kept_(shape.members.size()) {}

  const char** at() { return &at_; }
  bool stopped() const { return stopped_; }
  bool list_ended() const { return list_ended_; }
  std::size_t index() const { return index_; }
  const std::string& error() const { return error_; }
  std::optional<Json>& last() { return last_; }

  // After the body ended: the kept members (the last of each name).
  bool keep_members() {
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      if (!kept_[i].seen) continue;
      if (kept_[i].refused) {
        error_ = fmt::format("the page's \"{}\" is {}", shape_.members[i], kept_[i].refused);
        return false;
      }
      page_.members[std::string(shape_.members[i])] = std::move(kept_[i].value);
    }
    return true;
  }

  // --- the parser's events ---------------------------------------------------------
  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(number_integer_t v) { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) { return scalar(v); }
  bool string(string_t& v) { return scalar(v); }
  bool binary(binary_t&) { return true; }  // JSON text has none

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (Piece<Json>* p = innermost()) {
      if (p->state != Piece<Json>::State::Building) return true;
      // An entry's parts member, at the entry's own level: its elements are read as parts.
      if (p == &entry_ && parts_ && !shape_.parts.empty() && depth_ == entry_.level + 1 && name == shape_.parts) {
        // Of a member named twice, the last counts: the parts of an earlier one go.
        if (parts_named_) parts_->drop();
        parts_named_ = true;
        parts_key_ = true;
        return true;
      }
      p->built.key(name);
      return true;
    }
    if (depth_ == 1 && root_object_) {
      member_ = Member::Other;
      if (!list_seen_)
        for (std::string_view l : shape_.lists)
          if (name == l) member_ = Member::List;
      for (std::size_t i = 0; i < shape_.members.size(); ++i)
        if (name == shape_.members[i]) {
          member_ = Member::Kept;
          kept_index_ = i;
        }
      if (member_ == Member::Kept) {
        // The value begins past the colon and the blanks after the name.
        const char* p = at_;
        const char* const end = body_.data() + body_.size();
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ':')) ++p;
        kept_begin_ = p;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The parser quotes the last token it read, which may be the whole page and may end
    // inside a character.
    error_ = net::body_excerpt(e.what());
    return false;
  }

 private:
  enum class Member { Other, List, Kept };
  struct Kept {
    bool seen = false;
    const char* refused = nullptr;  // past a bound: why
    Json value;
  };

  // The piece whose value the parser is in, innermost first: a part, an entry, a kept member.
  Piece<Json>* innermost() {
    if (part_.active()) return &part_;
    if (entry_.active()) return &entry_;
    if (kept_piece_.active()) return &kept_piece_;
    return nullptr;
  }

  // Bytes of the piece so far, up to the parser's place.
  std::size_t span(const Piece<Json>& p) const { return static_cast<std::size_t>(at_ - p.begin) - p.left_out; }

  // Whether the piece the parser is in, still building, has gone past its bounds (then it
  // is passed over). Pieces nest only as a part in its entry, and while an entry's parts
  // are read they are bounded one by one; the entry is not (its bound counts the rest of it).
  void check(Piece<Json>& p) {
    if (p.state != Piece<Json>::State::Building || (&p == &entry_ && parts_level_ >= 0)) return;
    if (span(p) > p.max_bytes) p.give_up(p.too_long);
    else if (depth_ > static_cast<int>(net::kMaxJsonDepth)) p.give_up(p.too_deep);
  }

  // A value begins at depth_ (before it opens, for a container): is it an entry, a
  // part, the list or a kept member?
  bool begin_value(bool container, bool object) {
    const char* first = container ? at_ - 1 : nullptr;
    if (entry_.active()) {
      if (parts_key_) {
        parts_key_ = false;
        if (container && !object) {
          parts_level_ = depth_ + 1;  // its elements stand one level in
          parts_begin_ = first;
          return true;
        }
        entry_.built.key(std::string(shape_.parts));  // not a list of parts: an ordinary member
      }
      if (parts_level_ >= 0 && depth_ == parts_level_ && !part_.active()) {
        if (!container) return true;  // handed over as a part below (scalar)
        part_.start(depth_, first);
      }
      return true;
    }
    if (list_level_ >= 0 && depth_ == list_level_) {
      // An entry of the list.
      if (!poll_.next_entry()) return stop();
      if (!container) {
        unreadable_entry("entry is not an object");
        return true;
      }
      entry_.start(depth_, first);
      parts_named_ = false;
      if (!object) entry_.give_up("entry is not an object");  // passed over to its end
      return true;
    }
    if (depth_ == 0) {
      root_object_ = container && object;
      if (container && !object && shape_.bare) list_open(1);
      return true;
    }
    if (depth_ == 1 && root_object_) {
      if (member_ == Member::List && container && !object && !list_seen_) list_open(2);
      else if (member_ == Member::Kept && !kept_piece_.active())
        kept_piece_.start(depth_, kept_begin_);
      member_ = Member::Other;
    }
    return true;
  }

  void list_open(int level) {
    list_seen_ = true;
    page_.has_list = true;
    list_level_ = level;
  }

  template <class V>
  bool scalar(V&& v) {
    if (!begin_value(false, false)) return false;
    if (parts_level_ >= 0 && depth_ == parts_level_ && !part_.active()) {
      parts_->take(Json(std::forward<V>(v)));  // a part that is a single value
      return true;
    }
    if (Piece<Json>* p = innermost()) {
      check(*p);
      if (p->state == Piece<Json>::State::Building) p->built.value(std::forward<V>(v));
      if (p == &kept_piece_ && depth_ == p->level) finish_kept();  // the member's value is this one
    }
    return true;
  }

  bool open(bool object) {
    if (!begin_value(true, object)) return false;
    ++depth_;
    if (parts_level_ >= 0 && depth_ == parts_level_) return true;  // the parts list itself
    if (Piece<Json>* p = innermost()) {
      check(*p);
      if (p->state == Piece<Json>::State::Building) {
        if (object) p->built.open_object();
        else p->built.open_array();
      }
    }
    return true;
  }

  bool close() {
    --depth_;
    if (parts_level_ >= 0 && depth_ == parts_level_ - 1) {
      // The end of an entry's parts: they do not count towards the entry's bound.
      entry_.left_out += static_cast<std::size_t>(at_ - parts_begin_);
      parts_level_ = -1;
      return true;
    }
    if (Piece<Json>* p = innermost()) {
      check(*p);
      if (p->state == Piece<Json>::State::Building) p->built.close();
      if (depth_ == p->level) {
        if (p == &part_) finish_part();
        else if (p == &entry_) return finish_entry();
        else finish_kept();
      }
      return true;
    }
    if (list_level_ >= 0 && depth_ == list_level_ - 1) {
      list_ended_ = true;
      list_level_ = -1;
    }
    return true;
  }

  void finish_part() {
    if (part_.state == Piece<Json>::State::Building) parts_->take(part_.built.root());
    else poll_.unreadable(part_.unreadable);
    part_.state = Piece<Json>::State::Idle;
    part_.built.reset();
  }

  bool finish_entry() {
    const bool readable = entry_.state == Piece<Json>::State::Building;
    entry_.state = Piece<Json>::State::Idle;
    if (!readable) {
      unreadable_entry(entry_.unreadable);
      if (parts_) parts_->drop();
      entry_.built.reset();
      return true;
    }
    ++index_;
    Json value = std::move(entry_.built.root());
    entry_.built.reset();
    entry_fn_(value);
    if (poll_.cut()) return stop();  // inside the entry (FillPoll::next_fill): the page is not complete
    last_ = std::move(value);
    return true;
  }

  // An entry of the list that gives nothing: counted, and no longer the list's last.
  void unreadable_entry(const char* why) {
    ++index_;
    last_.reset();
    poll_.unreadable(why);
  }

  void finish_kept() {
    Kept& k = kept_[kept_index_];
    k.seen = true;
    k.refused = kept_piece_.state == Piece<Json>::State::Building ? nullptr : kept_piece_.unreadable;
    k.value = k.refused ? Json() : std::move(kept_piece_.built.root());
    kept_piece_.state = Piece<Json>::State::Idle;
    kept_piece_.built.reset();
  }

  bool stop() {
    stopped_ = true;
    return false;
  }

  std::string_view body_;
  const FillPageShape& shape_;
  FillPoll& poll_;
  const std::function<void(const Json&)>& entry_fn_;
  const FillParts<Json>* parts_;
  FillPage<Json>& page_;

  const char* at_ = nullptr;
  int depth_ = 0;
  bool root_object_ = false;
  Member member_ = Member::Other;
  bool list_seen_ = false;
  bool list_ended_ = false;
  int list_level_ = -1;
  bool stopped_ = false;
  std::string error_;

  Piece<Json> entry_{kFillEntryBytes, "entry longer than 262144 bytes", "entry nested deeper than 512 levels"};
  Piece<Json> part_{kFillEntryBytes, "part of an entry longer than 262144 bytes",
                    "part of an entry nested deeper than 512 levels"};
  bool parts_key_ = false;
  bool parts_named_ = false;  // the entry being read has named its parts member
  int parts_level_ = -1;  // while the entry's parts are read (the entry still building)
  const char* parts_begin_ = nullptr;

  std::vector<Kept> kept_;
  Piece<Json> kept_piece_{kFillPageMemberBytes, "longer than 4096 bytes", "nested deeper than 512 levels"};
  std::size_t kept_index_ = 0;
  const char* kept_begin_ = nullptr;

  std::size_t index_ = 0;         // entries of the list met so far
  std::optional<Json> last_;      // the last of them, when it was handed over
};

}  // namespace

template <class Json>
std::optional<FillPage<Json>> read_fill_page(std::string_view body, const FillPageShape& shape, FillPoll& poll,
                                             const std::function<void(const Json&)>& entry, std::string& error,
                                             const FillParts<Json>* parts) {
  poll.read_page(body.size());
  FillPage<Json> page;
  page.members = Json::object();
  PageReader<Json> reader(body, shape, poll, entry, parts, page);
  *reader.at() = body.data();
  const char* end = body.data() + body.size();
  const bool parsed =
      Json::sax_parse(Cursor(reader.at()), Cursor(&end), &reader, nlohmann::json::input_format_t::json, true, false);
  poll.end_page();
  if (!parsed && !reader.stopped()) {
    error = reader.error().empty() ? std::string("not JSON") : reader.error();
    poll.page_broken();
    return std::nullopt;
  }
  if (parsed && !reader.keep_members()) {
    error = reader.error();
    poll.page_broken();
    return std::nullopt;
  }
  page.complete = parsed && (!page.has_list || reader.list_ended());
  if (page.complete) {
    page.listed = reader.index();
    page.last = std::move(reader.last());
  }
  return page;
}

template std::optional<FillPage<net::AnswerJson>> read_fill_page<net::AnswerJson>(
    std::string_view, const FillPageShape&, FillPoll&, const std::function<void(const net::AnswerJson&)>&,
    std::string&, const FillParts<net::AnswerJson>*);

}  // namespace vt::live
