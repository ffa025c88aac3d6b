#pragma once
// The bounds of one fill poll, and the reading of a venue's fill page one entry at a time,
// in one pass of the parser over the page.
//
// A venue decides what its fill listing holds; whatever it sends, one poll of one
// connector asks for at most kFillPagesPerPoll pages, looks at no more than
// kFillEntriesPerPoll listed entries, and hands at most kFillsPerPoll new fills to the
// engine. While it reads, it keeps one page's body (no more than the client's answer
// limit, net::kDefaultMaxBody), the one entry it is reading (whose text is at most
// kFillEntryBytes) and the fills it has taken, each text of which is at most
// kFillTextBytes long. The members read beside the list (a cursor) are at most
// kFillPageMemberBytes long.
//
// A poll that one of these bounds stops is cut: its connector keeps its place, the page
// it stopped in or the one after the last it read, and the next poll goes on from there
// (a FillSweep is not finished, so its mark stays). A page cut in the middle is read again
// from its start, and the de-duplicator drops what the cut poll took from it: it keeps
// the keys of more fills than two polls take. So a venue that pages honestly loses
// nothing to the bounds; a listing larger than one poll takes several.
//
// An entry that gives no fill because it cannot be read (no object, longer than
// kFillEntryBytes, nested deeper than net::kMaxJsonDepth, numbers that are no fill's, a text
// longer than kFillTextBytes) is counted; the count of each page is logged once, at warn,
// with the reason of the first.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges/live/fill_dedup.h"
#include "net/answer_json_fwd.h"
#include "trading/types.h"

namespace vt::live {

struct VenueTable;

inline constexpr int kFillPagesPerPoll = 50;
inline constexpr std::size_t kFillsPerPoll = 5000;
inline constexpr std::size_t kFillEntriesPerPoll = 100000;
inline constexpr std::size_t kFillEntryBytes = 256 * 1024;
inline constexpr std::size_t kFillTextBytes = kFillKeyBytes;  // 256
inline constexpr std::size_t kFillPageMemberBytes = 4096;
// The pages of a poll that make it give freed memory back (~FillPoll).
inline constexpr std::size_t kFillTrimBytes = 1 << 20;

static_assert(2 * kFillsPerPoll <= kFillDedupCapacity,
              "a page cut in the middle is read again: the de-duplicator must still hold what the cut poll took");

// What a venue made of one listed entry: a new fill; nothing, for an entry its rules
// pass over (reported already, before the mark, of another account); or an entry that
// cannot be read, with why (a fixed text of ours).
struct EntryFill {
  std::optional<Fill> fill;
  const char* unreadable = nullptr;

  static EntryFill of(Fill f) { return EntryFill{std::move(f), nullptr}; }
  static EntryFill passed() { return EntryFill{}; }
  static EntryFill bad(const char* why) { return EntryFill{std::nullopt, why}; }
};

// One poll's budget and tally. Not thread-safe: a poll is read on one thread.
class FillPoll {
 public:
  FillPoll(const char* venue, const char* log_target);
  explicit FillPoll(const VenueTable& venue);
  // A poll whose pages came to kFillTrimBytes or more hands the memory freed since back
  // to the system (on glibc, which otherwise keeps freed blocks of that size in its
  // arenas, so that the process would stay as large as its largest poll). The venues
  // free their answers before their poll ends.
  ~FillPoll();
  FillPoll(const FillPoll&) = delete;
  FillPoll& operator=(const FillPoll&) = delete;

  // Before a page request: false once kFillPagesPerPoll pages were asked for, or the
  // poll has no room for another entry (the poll is then cut, and the cut is logged).
  bool next_page();
  int pages() const { return pages_; }

  // Before an entry: false once the fills or the entries of the poll are spent (cut).
  bool next_entry();
  // Before each further fill of the current entry, for a venue whose entry gives several
  // (an order and its executions): false once the fills of the poll are spent. The poll
  // is then cut inside the entry, and the entry's page is not complete (read_fill_page):
  // its venue reads it again at the next poll, the de-duplicator dropping what this one
  // took of it.
  bool next_fill();
  // A page's body of `bytes` came to be read.
  void read_page(std::size_t bytes) {
    bytes_ += bytes;
    ++pages_read_;
  }
  // The page's answer could not be read.
  void page_broken() { page_broken_ = true; }

  // A new fill of the current entry: kept, or counted unreadable when one of its texts
  // (fill id, order id, market id, token id) is longer than kFillTextBytes. A former id
  // longer than that is dropped (no earlier version took a fill under it).
  void take(Fill fill);
  // The current entry cannot be read; `why` is a fixed text of ours.
  void unreadable(const char* why);
  // What the venue made of the current entry: take() its fill, or count it unreadable.
  void add(EntryFill entry);
  // The end of a page: its unreadable entries are logged once, with their count.
  void end_page();

  // A bound stopped the poll: "pages", "fills" or "entries"; null while none has.
  const char* cut_by() const { return cut_by_; }
  bool cut() const { return cut_by_ != nullptr; }

  const std::vector<Fill>& fills() const { return fills_; }
  std::vector<Fill> take_fills() { return std::move(fills_); }

  // Why the poll did not read all the venue listed, or null when it did: a bound cut it,
  // a page it asked for (next_page) never came to be read (the request failed, or the
  // venue answered another status than 2xx), or a page's answer could not be read. A
  // poll ends (its destructor) by telling the PollWatch of its thread why it fell short.
  const char* shortfall() const;

 private:
  bool room();
  void stop(const char* bound);

  const char* venue_;
  const char* target_;
  int pages_ = 0;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
  const char* cut_by_ = nullptr;
  std::size_t page_unreadable_ = 0;
  const char* page_first_reason_ = nullptr;
  std::vector<Fill> fills_;
  int pages_read_ = 0;        // pages whose answer came to be read (read_fill_page)
  bool page_broken_ = false;  // a page's answer could not be read
};

// Watches the fill polls made on this thread while it lives (a connector's poll, which
// runs on its caller's thread): the first of them that fell short (FillPoll::shortfall)
// is kept. Watches nest; the innermost one is told.
class PollWatch {
 public:
  PollWatch();
  ~PollWatch();
  PollWatch(const PollWatch&) = delete;
  PollWatch& operator=(const PollWatch&) = delete;
  // Why a poll of this thread fell short since the watch began, or null.
  const char* shortfall() const { return shortfall_; }
  // Why the venue's word on the ends of some orders was left for a later poll since the
  // watch began (ends_left_for_next_poll), or null: a shortfall of the poll that leaves
  // its fill listing read whole.
  const char* ends_short() const { return ends_short_; }

 private:
  friend class FillPoll;
  friend void ends_left_for_next_poll(const char* why);
  PollWatch* outer_;
  const char* shortfall_ = nullptr;
  const char* ends_short_ = nullptr;
};

// During a fill poll on this thread: what the venue says of some orders' ends could not
// be learnt by the poll's deadline (look-ups that went unanswered) and is asked again by
// the next poll. The innermost PollWatch of the thread is told (the first reason stays).
void ends_left_for_next_poll(const char* why);

// Where a venue's fill page keeps its list of entries, and what else is read of it.
struct FillPageShape {
  // Members of a body that is an object: the first of them (in the body's order) that
  // holds an array is the list; a later one is passed over.
  std::vector<std::string_view> lists;
  // A body that is itself an array is the list.
  bool bare = false;
  // Members kept beside the list, such as a cursor (of a member named twice, the last).
  std::vector<std::string_view> members;
  // A member of each entry that lists the entry's parts (an order's executions): when it
  // holds an array, its elements are read one at a time and handed over as parts
  // (FillParts), and the entry is read without that member, its bound counting the rest
  // of it only. A part that is an object or an array is bounded as an entry is (past a
  // bound it is counted unreadable and not handed over); one that is a single value is
  // handed over as it stands. So an entry of very many parts is read whole, within the
  // page's bound, without a copy of each part kept at once.
  std::string_view parts;
};

// What read_fill_page found.
template <class Json>
struct FillPage {
  bool has_list = false;   // the body holds the list
  bool complete = false;   // no bound stopped the page: every entry of the list (if any) was read
  std::size_t listed = 0;  // entries in the list (when complete)
  std::optional<Json> last;  // the list's last entry, when complete and it is a readable object
  Json members;            // the kept members that the body has (an object)
};

// How a venue takes the parts of an entry (FillPageShape::parts): `take` gets each part of
// the entry being read, in order, before the entry itself is handed over; `drop` says that
// the parts taken since the last entry handed over are not the entry's: they belong to one
// that cannot be read, or to a parts member the entry names again (of a member named
// twice, the last counts, as for every other member).
template <class Json>
struct FillParts {
  std::function<void(const Json&)> take;
  std::function<void()> drop;
};

// Reads a fill page in one pass: `entry` is called with each entry of the list that is a
// JSON object of at most kFillEntryBytes nested no deeper than net::kMaxJsonDepth, as soon
// as it has been read (the others are counted unreadable and skipped), while `poll` has
// room (the page is then not complete). Nothing, with `error` set, when the body is not
// JSON (the parser's text, as net::parse_text gives it) or a kept member is longer than
// kFillPageMemberBytes or nested deeper than net::kMaxJsonDepth: the entries before the point where the body breaks have been
// handed over already (their fills are in `poll`), and the page counts as not read to its
// end, so its venue keeps them and does not move past the page.
template <class Json>
std::optional<FillPage<Json>> read_fill_page(std::string_view body, const FillPageShape& shape, FillPoll& poll,
                                             const std::function<void(const Json&)>& entry, std::string& error,
                                             const FillParts<Json>* parts = nullptr);

extern template std::optional<FillPage<net::AnswerJson>> read_fill_page<net::AnswerJson>(
    std::string_view, const FillPageShape&, FillPoll&, const std::function<void(const net::AnswerJson&)>&,
    std::string&, const FillParts<net::AnswerJson>*);

}  // namespace vt::live
