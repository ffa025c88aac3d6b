// A fill page read entry by entry within the bounds of one poll: which list is read,
// what is kept beside it, which entries cannot be read (counted, one line a page), and
// where a bound stops the poll.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchanges/live/fill_dedup.h"
#include "exchanges/live/fill_pages.h"
#include "log_capture.h"
#include "net/venue_json.h"

using json = vt::net::AnswerJson;
using vt::live::FillPageShape;
using vt::live::FillPoll;

namespace {

const FillPageShape kShape{{"data", "trades"}, true, {"next_cursor"}};

FillPoll new_poll() { return FillPoll("venue", "_vantrel::exchanges::venue"); }

struct Read {
  std::optional<vt::live::FillPage<json>> page;
  std::vector<std::string> entries;  // each entry given, as compact text
  std::string error;
};

Read read(const std::string& body, FillPoll& poll, const FillPageShape& shape = kShape) {
  Read r;
  r.page = vt::live::read_fill_page<json>(
      body, shape, poll, [&](const json& e) { r.entries.push_back(e.dump()); }, r.error);
  return r;
}

Read read(const std::string& body, const FillPageShape& shape = kShape) {
  FillPoll poll = new_poll();
  poll.next_page();
  return read(body, poll, shape);
}

vt::Fill fill_with_id(std::string id) {
  vt::Fill f;
  f.fill_id = std::move(id);
  return f;
}

// The log's lines holding `text`, colour codes taken out.
std::vector<std::string> lines_with(const std::string& coloured, const std::string& text) {
  const std::string log = vt::test_support::without_colours(coloured);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(text) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST(FillPage, TheListIsTheFirstOfItsMembersThatHoldsAnArray) {
  struct Case {
    const char* body;
    std::vector<std::string> entries;  // empty with has_list false: no list
    bool has_list;
  };
  const Case cases[] = {
      {R"({"trades":[{"a":1}],"data":[{"b":2},{"c":3}],"next_cursor":"x"})", {R"({"a":1})"}, true},
      {R"({"data":{},"trades":[{"b":1}]})", {R"({"b":1})"}, true},         // not an array: the next member
      {R"({"data":[{"a":1}],"data":7})", {R"({"a":1})"}, true},          // a later member of the name is passed over
      {R"({"data":[{"a":1}],"data":[{"z":9}]})", {R"({"a":1})"}, true},
      {R"({"data":7,"data":[{"a":2}]})", {R"({"a":2})"}, true},
      {R"({"d\u0061ta":[{"a":3}]})", {R"({"a":3})"}, true},              // a name written with an escape
      {"\xEF\xBB\xBF \n[ {\"a\":4} ,\t{\"b\":[1,{\"c\":\"]}\"}]} ]\r\n", {R"({"a":4})", R"({"b":[1,{"c":"]}"}]})"}, true},
      {R"({"data":[]})", {}, true},
      {R"({"data":[{"z":1,"a":{"y":2,"b":3}}]})", {R"({"z":1,"a":{"y":2,"b":3}})"}, true},  // members as listed
      {R"({"data":[{"a":1,"a":{"b":2}}]})", {R"({"a":{"b":2}})"}, true},  // in an entry, the last of a name
      {R"({"skip":[{"x":[[[{"y":"]"}]]]}],"data":[{"a":5}]})", {R"({"a":5})"}, true},
      {R"("text")", {}, false},
      {R"({"other":[{"a":1}]})", {}, false},
  };
  for (const Case& c : cases) {
    Read r = read(c.body);
    ASSERT_TRUE(r.page) << c.body << ": " << r.error;
    EXPECT_EQ(r.page->has_list, c.has_list) << c.body;
    EXPECT_EQ(r.entries, c.entries) << c.body;
    EXPECT_TRUE(r.page->complete) << c.body;
    EXPECT_EQ(r.page->listed, c.entries.size()) << c.body;
  }
  // The body is the list only where the venue lists so.
  EXPECT_FALSE(read(R"([{"a":1}])", FillPageShape{{"fills"}, false, {}}).page->has_list);
}

TEST(FillPage, KeptMembersAreTheLastOfTheirNameAndBounded) {
  Read r = read(R"({"next_cursor":"a","data":[],"next_cursor":{"deep":[1,2]},"skip":"x"})");
  ASSERT_TRUE(r.page);
  EXPECT_EQ(r.page->members, json::parse(R"({"next_cursor":{"deep":[1,2]}})"));
  EXPECT_TRUE(read(R"({"data":[]})").page->members.empty());
  const std::string at_bound(vt::live::kFillPageMemberBytes - 2, 'c');
  EXPECT_EQ(read(R"({"next_cursor":")" + at_bound + R"("})").page->members["next_cursor"], at_bound);
  EXPECT_EQ(read(R"({"next_cursor" : )" + json(at_bound).dump() + "}").page->members["next_cursor"], at_bound);
  // One byte longer: the page is refused. The entries before it were read (their fills are
  // the poll's), but the page counts as not read, so its venue stays on it.
  Read over = read(R"({"data":[{"a":1}],"next_cursor":")" + at_bound + R"(c"})");
  EXPECT_FALSE(over.page);
  EXPECT_EQ(over.error, "the page's \"next_cursor\" is longer than 4096 bytes");
  EXPECT_EQ(over.entries, (std::vector<std::string>{R"({"a":1})"}));
  // Of a name given twice, only the last is bounded and kept.
  Read later = read(R"({"next_cursor":")" + at_bound + R"(c","data":[],"next_cursor":"b"})");
  ASSERT_TRUE(later.page) << later.error;
  EXPECT_EQ(later.page->members["next_cursor"], "b");
  std::string ones = "[1";
  for (int i = 0; i < 2100; ++i) ones += ",1";
  EXPECT_FALSE(read(R"({"next_cursor":)" + ones + "]}").page);  // a long value of any kind
  // Nested too deep (though short): refused, and the error says so.
  Read deep = read(R"({"data":[],"next_cursor":)" + std::string(600, '[') + std::string(600, ']') + "}");
  EXPECT_FALSE(deep.page);
  EXPECT_EQ(deep.error, "the page's \"next_cursor\" is nested deeper than 512 levels");
}

TEST(FillPage, ABodyThatIsNoJsonIsRefusedAsTheParserRefusesIt) {
  // Broken before any entry: nothing is read. Broken after some: those were read, one
  // pass over the page, and the page is refused all the same.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"<html>", {}},
      {"", {}},
      {R"({"data":[1,2 x)", {}},
      {R"({"data":[{"a":1}]} x)", {R"({"a":1})"}},
      {R"({"data":[{"a":1},)", {R"({"a":1})"}},
      {R"({"data":[{"a":1},{"b":)", {R"({"a":1})"}},
      {R"({"data":[{"a":1}],"next_cursor":"x)", {R"({"a":1})"}},
  };
  for (const auto& [body, entries] : cases) {
    Read r = read(body);
    EXPECT_FALSE(r.page) << body;
    EXPECT_EQ(r.entries, entries) << body;
    std::string expected;
    EXPECT_FALSE(vt::net::parse_text<json>(body, expected));
    EXPECT_EQ(r.error, expected) << body;
  }
}

TEST(FillPage, AnEntryNestedTooDeepIsCountedAndTheOthersRead) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string at_limit = std::string(509, '[') + std::string(509, ']');  // with the list and its entry: 512
  FillPoll poll = new_poll();
  vt::test_support::capture_log();
  ASSERT_TRUE(poll.next_page());
  Read r = read(R"({"data":[{"a":1},{"x":)" + deep + R"(},{"y":)" + at_limit + R"(},)" + deep + R"(]})", poll);
  ASSERT_TRUE(r.page) << r.error;
  EXPECT_TRUE(r.page->complete);
  EXPECT_EQ(r.page->listed, 4u);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0], R"({"a":1})");
  EXPECT_EQ(json::parse(r.entries[1])["y"], json::parse(at_limit));
  const auto lines = lines_with(vt::test_support::captured_log(), "venue: unreadable fill entries skipped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(count=2 first="entry nested deeper than 512 levels")"), std::string::npos) << lines[0];
  // Nesting outside the list is passed over.
  Read beside = read(R"({"skip":)" + deep + R"(,"data":[{"a":2}]})");
  ASSERT_TRUE(beside.page) << beside.error;
  EXPECT_EQ(beside.entries, (std::vector<std::string>{R"({"a":2})"}));
}

TEST(FillPage, AnEntrysPartsAreHandedOverOneByOneAndBoundedEachAlone) {
  const FillPageShape shape{{"results"}, false, {"next"}, "executions"};
  struct Seen {
    std::vector<std::string> events;  // "part <json>", "drop", "entry <json>"
  } seen;
  vt::live::FillParts<json> parts{[&](const json& p) { seen.events.push_back("part " + p.dump()); },
                                  [&] { seen.events.push_back("drop"); }};
  auto read_parts = [&](const std::string& body, FillPoll& poll) {
    std::string error;
    seen.events.clear();
    auto page = vt::live::read_fill_page<json>(
        body, shape, poll, [&](const json& e) { seen.events.push_back("entry " + e.dump()); }, error, &parts);
    EXPECT_TRUE(page) << error;
    return page;
  };
  // Parts of more than an entry's bound in all: read, since each is within it.
  std::string many = "[";
  const std::string one = R"({"q":")" + std::string(100, 'x') + R"("})";
  const size_t count = vt::live::kFillEntryBytes / one.size() + 10;
  for (size_t i = 0; i < count; ++i) many += (i ? "," : "") + one;
  many += "]";
  const std::string big_part = R"({"q":")" + std::string(vt::live::kFillEntryBytes, 'y') + R"("})";
  const std::string body = R"({"results":[{"id":"o1","executions":)" + many + R"(,"state":"filled"},)" +
                           R"({"id":"o2","executions":[{"q":"a"},)" + big_part + R"(,7,{"q":"b"}]},)" +
                           R"({"id":"o3","executions":[{"q":"c"}],"pad":")" + std::string(vt::live::kFillEntryBytes, 'z') +
                           R"("},{"id":"o4","executions":{"not":"a list"}}],"next":null})";
  FillPoll poll = new_poll();
  ASSERT_TRUE(poll.next_page());
  vt::test_support::capture_log();
  auto page = read_parts(body, poll);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->complete);
  EXPECT_EQ(page->listed, 4u);
  std::vector<std::string> expected(count, "part " + one);
  expected.push_back(R"(entry {"id":"o1","state":"filled"})");
  for (const char* e : {R"(part {"q":"a"})", "part 7", R"(part {"q":"b"})", R"(entry {"id":"o2"})",
                        R"(part {"q":"c"})", "drop", R"(entry {"id":"o4","executions":{"not":"a list"}})"})
    expected.push_back(e);
  EXPECT_EQ(seen.events, expected);
  const auto lines = lines_with(vt::test_support::captured_log(), "venue: unreadable fill entries skipped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(count=2 first="part of an entry longer than 262144 bytes")"), std::string::npos)
      << lines[0];
}

TEST(FillPage, EntriesThatCannotBeReadAreCountedAndToldOfOncePerPage) {
  const std::string big = R"({"pad":")" + std::string(vt::live::kFillEntryBytes, 'x') + R"("})";
  const std::string body = R"({"data":[{"ok":1},1,"s",[{"a":1}],null,)" + big + R"(,{"ok":2},true]})";
  FillPoll poll = new_poll();
  vt::test_support::capture_log();
  ASSERT_TRUE(poll.next_page());
  Read r = read(body, poll);
  ASSERT_TRUE(r.page);
  EXPECT_EQ(r.entries, (std::vector<std::string>{R"({"ok":1})", R"({"ok":2})"}));
  EXPECT_TRUE(r.page->complete);
  EXPECT_EQ(r.page->listed, 8u);
  EXPECT_FALSE(r.page->last);  // the list ends in an entry that is no object
  // The venue says an entry is no fill of its; a fill with a text past the bound is none either.
  ASSERT_TRUE(poll.next_page());
  Read second = read(R"([{"a":1},{"b":2}])", poll);
  poll.add(vt::live::EntryFill::bad("price is not a number"));
  poll.take(fill_with_id(std::string(vt::live::kFillTextBytes + 1, 'i')));
  poll.take(fill_with_id(std::string(vt::live::kFillTextBytes, 'i')));
  poll.add(vt::live::EntryFill::passed());
  poll.end_page();
  ASSERT_TRUE(second.page->last);
  EXPECT_EQ(*second.page->last, json::parse(R"({"b":2})"));
  EXPECT_EQ(poll.fills().size(), 1u);
  const std::string log = vt::test_support::captured_log();
  const auto lines = lines_with(log, "venue: unreadable fill entries skipped");
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos);
  EXPECT_NE(lines[0].find(R"(page=1 count=6 first="entry is not an object")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"(page=2 count=2 first="price is not a number")"), std::string::npos) << lines[1];
}

TEST(FillPoll, EachBoundCutsThePollOnceAndSaysWhich) {
  {
    FillPoll poll = new_poll();
    for (int i = 0; i < vt::live::kFillPagesPerPoll; ++i) ASSERT_TRUE(poll.next_page());
    EXPECT_FALSE(poll.cut());
    vt::test_support::capture_log();
    EXPECT_FALSE(poll.next_page());
    EXPECT_FALSE(poll.next_page());
    EXPECT_FALSE(poll.next_entry());
    EXPECT_STREQ(poll.cut_by(), "pages");
    const auto lines = lines_with(vt::test_support::captured_log(), "venue: fill poll stopped at its bound");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"(bound="pages" pages=50 fills=0 entries=0)"), std::string::npos) << lines[0];
  }
  {
    // A page of more fills than the poll takes: it stops inside the page.
    FillPoll poll = new_poll();
    ASSERT_TRUE(poll.next_page());
    std::string body = "[";
    for (size_t i = 0; i < vt::live::kFillsPerPoll + 10; ++i) body += (i ? "," : "") + std::string(R"({"n":1})");
    body += "]";
    std::string error;
    auto page = vt::live::read_fill_page<json>(
        body, kShape, poll, [&](const json&) { poll.take(fill_with_id("f")); }, error);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->complete);
    EXPECT_FALSE(page->last);
    EXPECT_EQ(poll.fills().size(), vt::live::kFillsPerPoll);
    EXPECT_STREQ(poll.cut_by(), "fills");
    EXPECT_FALSE(poll.next_page());  // no further page is asked for
  }
  {
    // Entries that give no fill count too.
    FillPoll poll = new_poll();
    ASSERT_TRUE(poll.next_page());
    std::string body = "[";
    for (size_t i = 0; i < vt::live::kFillEntriesPerPoll + 5; ++i) body += i ? ",1" : "1";
    body += "]";
    Read r = read(body, poll);
    ASSERT_TRUE(r.page);
    EXPECT_FALSE(r.page->complete);
    EXPECT_STREQ(poll.cut_by(), "entries");
  }
}

TEST(FillPoll, AnEntryOfSeveralFillsIsCutAtTheBoundAndItsPageLeftIncomplete) {
  // Each entry gives "n" fills; the poll has room for four more when the page starts.
  FillPoll poll = new_poll();
  ASSERT_TRUE(poll.next_page());
  for (size_t i = 0; i + 4 < vt::live::kFillsPerPoll; ++i) poll.take(fill_with_id("f"));
  size_t refused = 0;
  vt::test_support::capture_log();
  std::string error;
  auto page = vt::live::read_fill_page<json>(
      R"([{"n":3},{"n":3}])", kShape, poll,
      [&](const json& e) {
        for (int i = 0; i < e["n"].get<int>(); ++i) {
          if (!poll.next_fill()) {
            ++refused;
            break;
          }
          poll.take(fill_with_id("f"));
        }
      },
      error);
  ASSERT_TRUE(page);
  // The bound fell inside the last entry: the page is not complete, so that its venue reads it again.
  EXPECT_FALSE(page->complete);
  EXPECT_FALSE(page->last);
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(poll.fills().size(), vt::live::kFillsPerPoll);
  EXPECT_STREQ(poll.cut_by(), "fills");
  EXPECT_FALSE(poll.next_fill());
  EXPECT_FALSE(poll.next_page());
  const auto lines = lines_with(vt::test_support::captured_log(), "venue: fill poll stopped at its bound");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(bound="fills" pages=1 fills=5000 entries=2)"), std::string::npos) << lines[0];
  // With room left, every fill of the entries is taken and the page is complete.
  FillPoll fresh = new_poll();
  ASSERT_TRUE(fresh.next_page());
  page = vt::live::read_fill_page<json>(
      R"([{"n":3},{"n":3}])", kShape, fresh,
      [&](const json& e) {
        for (int i = 0; i < e["n"].get<int>(); ++i)
          if (fresh.next_fill()) fresh.take(fill_with_id("f"));
      },
      error);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->complete);
  EXPECT_EQ(fresh.fills().size(), 6u);
  EXPECT_FALSE(fresh.cut());
}

TEST(FillDeduper, AKeyPastTheBoundIsHeldAsItsDigest) {
  vt::FillDeduper d(3);
  const std::string long_key(vt::kFillKeyBytes + 1, 'k');
  std::string other = long_key;
  other.back() = 'j';
  EXPECT_TRUE(d.insert(long_key));
  EXPECT_TRUE(d.contains(long_key));
  EXPECT_FALSE(d.insert(long_key));
  EXPECT_FALSE(d.contains(other));
  EXPECT_TRUE(d.insert(other));
  EXPECT_TRUE(d.insert(std::string(vt::kFillKeyBytes, 'k')));
  EXPECT_EQ(d.size(), 3u);
  EXPECT_FALSE(d.insert(std::string(vt::kFillKeyBytes, 'k')));
}

namespace {

// A random JSON value of at most `depth` levels (fixed seed: the same values every run).
json random_value(std::mt19937& rng, int depth) {
  const int kind = static_cast<int>(rng() % (depth > 0 ? 7 : 4));
  switch (kind) {
    case 0: return json(static_cast<int64_t>(rng() % 2000) - 1000);
    case 1: return json(static_cast<double>(rng() % 100000) / 7.0);
    case 2: return json(std::string(rng() % 12, static_cast<char>('a' + rng() % 26)) + "\"\\]}");
    case 3: return rng() % 2 ? json(nullptr) : json(rng() % 2 == 0);
    case 4:
    case 5: {
      json o = json::object();
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) o["k" + std::to_string(rng() % 8)] = random_value(rng, depth - 1);
      return o;
    }
    default: {
      json a = json::array();
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth - 1));
      return a;
    }
  }
}

}  // namespace

// Random pages, whole and cut short or with a byte changed: the reader hands over exactly
// the list's objects of a page that parses, each as the parser builds it, the kept member
// as the parser reads it, and never more than the objects before the break of one that
// does not. 3,000 pages of each kind, seed 7.
TEST(FillPage, RandomPagesAreReadAsTheParserReadsThem) {
  std::mt19937 rng(7);
  const FillPageShape shape{{"data"}, true, {"next_cursor"}, "parts"};
  for (int round = 0; round < 3000; ++round) {
    json page = json::object();
    json list = json::array();
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) list.push_back(random_value(rng, 4));
    const int order = static_cast<int>(rng() % 3);
    if (order == 0) page["other"] = random_value(rng, 3);
    page["data"] = list;
    if (rng() % 2) page["next_cursor"] = random_value(rng, 2);
    if (order == 1) page["other"] = random_value(rng, 3);
    const std::string body = rng() % 5 == 0 ? list.dump() : page.dump();
    // What the reader should hand over: each object of the list, its "parts" list apart.
    std::vector<std::string> expected;
    std::vector<std::string> expected_parts;
    for (const json& e : list) {
      if (!e.is_object()) continue;
      json rest = e;
      auto it = rest.find("parts");
      if (it != rest.end() && it->is_array()) {
        for (const json& p : *it) expected_parts.push_back(p.dump());
        rest.erase("parts");
      }
      expected.push_back(rest.dump());
    }
    std::vector<std::string> parts_seen;
    vt::live::FillParts<json> parts{[&](const json& p) { parts_seen.push_back(p.dump()); }, [] {}};
    FillPoll poll = new_poll();
    ASSERT_TRUE(poll.next_page());
    std::vector<std::string> entries;
    std::string error;
    auto read_page = [&](const std::string& text) {
      entries.clear();
      parts_seen.clear();
      error.clear();
      FillPoll p = new_poll();
      p.next_page();
      return vt::live::read_fill_page<json>(
          text, shape, p, [&](const json& e) { entries.push_back(e.dump()); }, error, &parts);
    };
    auto whole = read_page(body);
    ASSERT_TRUE(whole) << body << ": " << error;
    EXPECT_TRUE(whole->complete);
    EXPECT_EQ(entries, expected) << body;
    EXPECT_EQ(parts_seen, expected_parts) << body;
    if (body[0] == '{' && page.contains("next_cursor"))
      EXPECT_EQ(whole->members["next_cursor"], page["next_cursor"]) << body;
    // Cut short, or a byte changed: refused as the parser refuses it, and a page cut short
    // hands over the list's first objects, those that end before the cut, and no more.
    std::string broken = body;
    const bool cut = rng() % 2 == 0;
    if (cut) broken.resize(rng() % body.size());
    else broken[rng() % body.size()] = "{}[],:\"x1 "[rng() % 10];
    auto got = read_page(broken);
    std::string parse_error;
    const bool parses = vt::net::parse_text<json>(broken, parse_error).has_value();
    EXPECT_EQ(got.has_value(), parses) << broken;
    if (!got) EXPECT_EQ(error, parse_error) << broken;
    if (cut) {
      ASSERT_LE(entries.size(), expected.size()) << broken;
      for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], expected[i]) << broken;
    }
  }
}

TEST(FillPoll, APollSaysWhyItFellShortAndItsThreadsWatchHearsIt) {
  using vt::live::PollWatch;
  struct Case {
    const char* what;
    std::vector<const char*> pages;  // the bodies read, one per page asked for (null: no answer came)
    const char* shortfall;
  };
  const Case cases[] = {
      {"every page read whole", {R"({"data":[{"a":1}],"next_cursor":"x"})", R"({"data":[]})"}, nullptr},
      {"a page's request failed or was refused", {R"({"data":[{"a":1}]})", nullptr},
       "a request of the venue's fill listing failed or was refused"},
      {"a 200 that is no JSON", {"<html>maintenance</html>"}, "an answer of the venue's fill listing could not be read"},
      {"cut JSON", {R"({"data":[{"a":1})"}, "an answer of the venue's fill listing could not be read"},
  };
  for (const auto& c : cases) {
    PollWatch watch;
    {
      FillPoll poll("probe", "_vantrel::probe");
      for (const char* body : c.pages) {
        ASSERT_TRUE(poll.next_page());
        if (body) read(body, poll);
      }
      if (c.shortfall) EXPECT_STREQ(poll.shortfall(), c.shortfall) << c.what;
      else EXPECT_EQ(poll.shortfall(), nullptr) << c.what;
    }
    if (c.shortfall) EXPECT_STREQ(watch.shortfall(), c.shortfall) << c.what;
    else EXPECT_EQ(watch.shortfall(), nullptr) << c.what;
  }
  // A poll cut at its bound fell short too; a poll with no watch on its thread tells no one.
  PollWatch watch;
  {
    FillPoll poll("probe", "_vantrel::probe");
    for (int i = 0; i < vt::live::kFillPagesPerPoll; ++i) {
      ASSERT_TRUE(poll.next_page());
      read(R"({"data":[]})", poll);
    }
    EXPECT_FALSE(poll.next_page());
  }
  EXPECT_STREQ(watch.shortfall(), "the poll was cut at its bound");
}
