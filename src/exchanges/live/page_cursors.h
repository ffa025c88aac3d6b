#pragma once
// The cursors one walk of a paged listing has asked for. A venue whose "next page" names
// a page the walk has read already (A -> A, or A -> B -> A) would keep a walk inside that
// loop until its page bound, poll after poll, and never reach a new entry on the first
// page again: the walk ends at the repeat instead, and its connector starts the next walk
// from the first page (forgetting where the loop left it).
#include <string>
#include <string_view>
#include <unordered_set>

#include "util/siphash.h"

namespace vt::live {

class PageCursors {
 public:
  // `first`: the cursor the walk starts from (the venue's first-page cursor, or where a
  // cut walk goes on); empty when the first request names none.
  explicit PageCursors(std::string_view first = {}) {
    if (!first.empty()) asked_.emplace(first);
  }

  // Whether the walk may ask for `cursor`: true for a cursor it has not asked for (which
  // it now has), false for one it asked for already (the listing loops).
  bool fresh(std::string_view cursor) { return asked_.emplace(cursor).second; }

 private:
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> asked_;
};

}  // namespace vt::live
