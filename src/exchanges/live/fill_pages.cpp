#include "exchanges/live/fill_pages.h"

#include <malloc.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/frame.h"
#include "net/http.h"
#include "net/venue_json.h"
#include "util/log.h"

namespace vt::live {

static_assert(kFillTextBytes == 256 && kFillEntryBytes == 262144, "the texts of unreadable entries name the bounds");

// ---------------------------------------------------------------------------
// The poll's budget

FillPoll::FillPoll(const char* venue, const char* log_target) : venue_(venue), target_(log_target) {}

FillPoll::FillPoll(const VenueTable& venue) : FillPoll(venue.name, venue.log_target) {}

FillPoll::~FillPoll() {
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

// Checks that the whole body is one JSON value, building nothing.
struct Validator {
  using json = nlohmann::json;
  std::string error;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    // The parser quotes the last token it read, which may be the whole page and may end
    // inside a character.
    error = net::body_excerpt(e.what());
    return false;
  }
};

// Walks text that is known to be one JSON value: where its values begin and end.
class Walk {
 public:
  explicit Walk(std::string_view text) : t_(text) {}

  std::size_t size() const { return t_.size(); }
  char at(std::size_t p) const { return p < t_.size() ? t_[p] : '\0'; }
  std::string_view slice(std::size_t begin, std::size_t end) const { return t_.substr(begin, end - begin); }

  std::size_t skip_ws(std::size_t p) const {
    while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t' || t_[p] == '\n' || t_[p] == '\r')) ++p;
    return p;
  }
  // The start of the value, past a byte-order mark and blanks (as the parser reads it).
  std::size_t start() const { return skip_ws(t_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0); }

  // Past the string that opens at p.
  std::size_t end_of_string(std::size_t p) const {
    for (++p; p < t_.size(); ++p) {
      if (t_[p] == '\\') ++p;
      else if (t_[p] == '"') return p + 1;
    }
    return t_.size();
  }
  // Past the value that starts at p.
  std::size_t end_of_value(std::size_t p) const {
    const char c = at(p);
    if (c == '"') return end_of_string(p);
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (p < t_.size()) {
        const char d = t_[p];
        if (d == '"') {
          p = end_of_string(p);
          continue;
        }
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return p + 1;
        }
        ++p;
      }
      return p;
    }
    while (p < t_.size() && t_[p] != ',' && t_[p] != ']' && t_[p] != '}' && t_[p] != ' ' && t_[p] != '\t' &&
           t_[p] != '\n' && t_[p] != '\r')
      ++p;
    return p;
  }

 private:
  std::string_view t_;
};

struct Span {
  std::size_t begin = 0, end = 0;
};

// The text of a member name (quotes included), when it may be one of ours (they are short).
std::optional<std::string> name_of(std::string_view quoted) {
  if (quoted.size() > 2 + 6 * 64) return std::nullopt;
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return net::AnswerJson::parse(quoted).get<std::string>();
}

}  // namespace

template <class Json>
std::optional<FillPage<Json>> read_fill_page(std::string_view body, const FillPageShape& shape, FillPoll& poll,
                                             const std::function<void(const Json&)>& entry, std::string& error) {
  poll.read_page(body.size());
  if (auto deep = net::json_depth_error(body)) {
    error = std::move(*deep);
    return std::nullopt;
  }
  {
    Validator v;
    if (!nlohmann::json::sax_parse(body, &v)) {
      error = v.error.empty() ? std::string("not JSON") : std::move(v.error);
      return std::nullopt;
    }
  }
  const Walk w(body);
  const std::size_t root = w.start();
  FillPage<Json> page;
  page.members = Json::object();
  std::optional<Span> list;
  if (w.at(root) == '{') {
    // Of a member named twice the last counts, as for the parser.
    std::vector<std::optional<Span>> lists(shape.lists.size()), kept(shape.members.size());
    std::size_t p = w.skip_ws(root + 1);
    while (w.at(p) == '"') {
      const std::size_t name_end = w.end_of_string(p);
      const std::optional<std::string> name = name_of(w.slice(p, name_end));
      p = w.skip_ws(w.skip_ws(name_end) + 1);  // past the colon
      const Span value{p, w.end_of_value(p)};
      if (name) {
        for (std::size_t i = 0; i < shape.lists.size(); ++i)
          if (*name == shape.lists[i]) lists[i] = value;
        for (std::size_t i = 0; i < shape.members.size(); ++i)
          if (*name == shape.members[i]) kept[i] = value;
      }
      p = w.skip_ws(value.end);
      if (w.at(p) != ',') break;
      p = w.skip_ws(p + 1);
    }
    for (const auto& l : lists) {
      if (l && w.at(l->begin) == '[') {
        list = l;
        break;
      }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (!kept[i]) continue;
      if (kept[i]->end - kept[i]->begin > kFillPageMemberBytes) {
        error = fmt::format("the page's \"{}\" is longer than {} bytes", shape.members[i], kFillPageMemberBytes);
        return std::nullopt;
      }
      page.members[std::string(shape.members[i])] = Json::parse(w.slice(kept[i]->begin, kept[i]->end));
    }
  } else if (w.at(root) == '[' && shape.bare) {
    list = Span{root, w.end_of_value(root)};
  }
  if (!list) {
    page.complete = true;  // no entries, so none left unread
    return page;
  }
  page.has_list = true;
  std::size_t p = w.skip_ws(list->begin + 1);
  std::size_t index = 0;
  std::optional<Json> last;
  std::size_t last_index = 0;
  bool complete = w.at(p) == ']';
  while (!complete) {
    if (!poll.next_entry()) break;
    const Span e{p, w.end_of_value(p)};
    const std::string_view text = w.slice(e.begin, e.end);
    if (text.size() > kFillEntryBytes) {
      poll.unreadable("entry longer than 262144 bytes");
    } else if (w.at(e.begin) != '{') {
      poll.unreadable("entry is not an object");
    } else {
      // The whole body passed the parser and the depth check: its entries parse alone.
      Json value = Json::parse(text);
      entry(value);
      if (poll.cut()) break;  // inside the entry (FillPoll::next_fill): the page is not complete
      last = std::move(value);
      last_index = index;
    }
    ++index;
    p = w.skip_ws(e.end);
    if (w.at(p) != ',') {
      complete = true;
      break;
    }
    p = w.skip_ws(p + 1);
  }
  poll.end_page();
  page.complete = complete;
  if (complete) {
    page.listed = index;
    if (last && last_index + 1 == index) page.last = std::move(last);
  }
  return page;
}

template std::optional<FillPage<net::AnswerJson>> read_fill_page<net::AnswerJson>(
    std::string_view, const FillPageShape&, FillPoll&, const std::function<void(const net::AnswerJson&)>&,
    std::string&);

}  // namespace vt::live
