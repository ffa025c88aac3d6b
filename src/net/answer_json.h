#pragma once
// AnswerObject, the object type of AnswerJson (net/answer_json_fwd.h): members kept in
// the order they were added, in one vector, and found through an open-addressing index
// of their names' hashes once the object holds more than a few dozen of them. The hash is
// SipHash-1-3 under this process's random key (util/siphash.h), so a peer cannot pick
// names that collide. Adding a member, or looking one up, takes constant time on
// average; nlohmann's ordered_map looks names up one by one, which makes reading an
// object of n members cost n^2.
//
// As in ordered_map, adding a name that is already there keeps the first place and
// (through operator[], which the parser uses) takes the later value; erasing a member
// costs time linear in the object's size. Equality and ordering ignore member order,
// as a JSON object's meaning does (they compare as nlohmann::json's sorted map does).
// The members are pairs of a non-const name and value: code must never write a
// member's name through an iterator (the index would no longer find it).
//
// Include it from .cpp files only: it brings in nlohmann/json.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/answer_json_fwd.h"
#include "util/siphash.h"

namespace vt::net {

template <class Key, class T, class IgnoredLess, class Allocator>
class AnswerObject {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;
  using allocator_type = typename std::allocator_traits<Allocator>::template rebind_alloc<value_type>;

 private:
  using Members = std::vector<value_type, allocator_type>;

 public:
  // Names compare with any text type (std::string, string_view, C strings), which lets
  // nlohmann look members up without making a std::string.
  using key_compare = std::equal_to<>;
  using iterator = typename Members::iterator;
  using const_iterator = typename Members::const_iterator;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;

  // Objects of up to this many members (most answers' objects) are searched member
  // by member, which at that size costs no more than hashing the name; a larger one
  // gets its index. Either way a lookup costs at most this many name comparisons.
  static constexpr size_type kScanMembers = 32;

  AnswerObject() = default;
  explicit AnswerObject(const Allocator&) {}
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  AnswerObject(It first, It last, const Allocator& = Allocator()) {
    insert(first, last);
  }
  AnswerObject(std::initializer_list<value_type> init, const Allocator& = Allocator()) {
    insert(init.begin(), init.end());
  }

  iterator begin() noexcept { return members_.begin(); }
  iterator end() noexcept { return members_.end(); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }
  const_iterator cbegin() const noexcept { return members_.cbegin(); }
  const_iterator cend() const noexcept { return members_.cend(); }

  bool empty() const noexcept { return members_.empty(); }
  size_type size() const noexcept { return members_.size(); }
  size_type max_size() const noexcept { return std::min<size_type>(members_.max_size(), kMaxMembers); }
  void clear() noexcept {
    members_.clear();
    slots_.clear();
  }

  template <class K>
  iterator find(const K& name) {
    return begin() + static_cast<difference_type>(probe(view(name)).index);
  }
  template <class K>
  const_iterator find(const K& name) const {
    return begin() + static_cast<difference_type>(probe(view(name)).index);
  }
  template <class K>
  size_type count(const K& name) const {
    return probe(view(name)).index < size() ? 1 : 0;
  }
  template <class K>
  bool contains(const K& name) const {
    return count(name) != 0;
  }

  template <class K>
  T& at(const K& name) {
    const size_type i = probe(view(name)).index;
    if (i == size()) throw std::out_of_range("key not found");
    return members_[i].second;
  }
  template <class K>
  const T& at(const K& name) const {
    const size_type i = probe(view(name)).index;
    if (i == size()) throw std::out_of_range("key not found");
    return members_[i].second;
  }

  // The value under `name`, added (null) when absent.
  template <class K>
  T& operator[](K&& name) {
    return emplace(std::forward<K>(name)).first->second;
  }
  template <class K>
  const T& operator[](const K& name) const {
    return at(name);
  }

  // Adds the member made of `name` and `args` unless `name` is there already (then
  // nothing changes and the present member is returned).
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& name, Args&&... args) {
    const Probe p = probe(view(name));
    if (p.index < size()) return {begin() + static_cast<difference_type>(p.index), false};
    append(p.hash, std::forward<K>(name), std::forward<Args>(args)...);
    return {std::prev(end()), true};
  }
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& name, Args&&... args) {
    return emplace(std::forward<K>(name), std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(value_type&& member) {
    return emplace(std::move(member.first), std::move(member.second));
  }
  std::pair<iterator, bool> insert(const value_type& member) { return emplace(member.first, member.second); }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  template <class K, class = std::enable_if_t<std::is_convertible_v<const K&, std::string_view>>>
  size_type erase(const K& name) {
    const size_type i = probe(view(name)).index;
    if (i == size()) return 0;
    erase_members(i, 1);
    return 1;
  }
  iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(const_iterator first, const_iterator last) {
    const auto at = static_cast<size_type>(first - cbegin());
    erase_members(at, static_cast<size_type>(last - first));
    return begin() + static_cast<difference_type>(at);
  }

  friend bool operator==(const AnswerObject& a, const AnswerObject& b) {
    if (a.size() != b.size()) return false;
    for (const value_type& m : a.members_) {
      const size_type i = b.probe(m.first).index;
      if (i == b.size() || !(b.members_[i].second == m.second)) return false;
    }
    return true;
  }

  // Member by member in name order, as two sorted maps compare (nlohmann's C++20
  // comparisons of values ask for <=>; the others follow from it).
  friend std::partial_ordering operator<=>(const AnswerObject& a, const AnswerObject& b) {
    const std::vector<const value_type*> x = a.by_name(), y = b.by_name();
    for (size_type i = 0; i < x.size() && i < y.size(); ++i) {
      if (auto c = x[i]->first <=> y[i]->first; c != 0) return c;
      if (auto c = x[i]->second <=> y[i]->second; c != 0) return c;
    }
    return x.size() <=> y.size();
  }

  // The members ordered by name (bytewise), for what must not depend on member order.
  std::vector<const value_type*> by_name() const {
    std::vector<const value_type*> out;
    out.reserve(size());
    for (const value_type& m : members_) out.push_back(&m);
    std::sort(out.begin(), out.end(), [](const value_type* p, const value_type* q) { return p->first < q->first; });
    return out;
  }

 private:
  // A slot of the index: the member's position plus one (0: an empty slot) and 32 bits
  // of its name's hash, which place it in the table and spare most name comparisons.
  struct Slot {
    uint32_t member = 0;
    uint32_t hash = 0;
  };
  static constexpr size_type kMaxMembers = std::numeric_limits<uint32_t>::max() - 1;

  // Where a name is (its member's position, or size() when absent) and its hash (when
  // the object has an index).
  struct Probe {
    size_type index;
    uint32_t hash;
  };

  template <class K>
  static std::string_view view(const K& name) {
    return std::string_view(name);
  }
  static uint32_t hash_of(std::string_view name) {
    const uint64_t h = siphash13_process_keyed(name);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  size_type mask() const { return slots_.size() - 1; }

  Probe probe(std::string_view name) const {
    if (slots_.empty()) {
      for (size_type i = 0; i < members_.size(); ++i)
        if (members_[i].first == name) return {i, 0};
      return {size(), 0};
    }
    const uint32_t h = hash_of(name);
    for (size_type at = h & mask();; at = (at + 1) & mask()) {
      const Slot s = slots_[at];
      if (s.member == 0) return {size(), h};
      if (s.hash == h && members_[s.member - 1].first == name) return {s.member - 1, h};
    }
  }

  // Puts member `i` (hash `h`) into `table` (a power of two in size, with room).
  static void place(std::vector<Slot>& table, size_type i, uint32_t h) {
    const size_type m = table.size() - 1;
    size_type at = h & m;
    while (table[at].member != 0) at = (at + 1) & m;
    table[at] = Slot{static_cast<uint32_t>(i + 1), h};
  }

  static size_type table_size(size_type members) {
    size_type n = 32;
    while (n < 2 * members) n *= 2;
    return n;
  }

  // Adds a member known to be absent; `h` is its name's hash when there is an index.
  template <class K, class... Args>
  void append(uint32_t h, K&& name, Args&&... args) {
    if (size() >= kMaxMembers) throw std::length_error("JSON object has too many members");
    // The index grows before the member is added, so that a failure leaves both as
    // they were; beyond three quarters full, it doubles.
    if (!slots_.empty() && (size() + 1) * 4 > slots_.size() * 3) {
      std::vector<Slot> table(slots_.size() * 2);
      for (const Slot& s : slots_)
        if (s.member != 0) place(table, s.member - 1, s.hash);
      slots_.swap(table);
    }
    members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(name)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    if (!slots_.empty()) {
      place(slots_, size() - 1, h);
    } else if (size() > kScanMembers) {
      // Without the index (if making it fails) the object is still whole, only slower.
      std::vector<Slot> table(table_size(size()));
      for (size_type i = 0; i < size(); ++i) place(table, i, hash_of(members_[i].first));
      slots_.swap(table);
    }
  }

  // Removes `count` members from position `at`, and renumbers the index (from the
  // hashes it holds: no name is hashed again).
  void erase_members(size_type at, size_type count) {
    if (count == 0) return;
    if (slots_.empty() || size() - count <= kScanMembers) {
      members_.erase(members_.begin() + static_cast<difference_type>(at),
                     members_.begin() + static_cast<difference_type>(at + count));
      std::vector<Slot>().swap(slots_);
      return;
    }
    std::vector<uint32_t> hashes(size());
    for (const Slot& s : slots_)
      if (s.member != 0) hashes[s.member - 1] = s.hash;
    members_.erase(members_.begin() + static_cast<difference_type>(at),
                   members_.begin() + static_cast<difference_type>(at + count));
    std::fill(slots_.begin(), slots_.end(), Slot{});
    for (size_type i = 0; i < size(); ++i) place(slots_, i, hashes[i < at ? i : i + count]);
  }

  Members members_;
  std::vector<Slot> slots_;  // empty while the object is small
};

}  // namespace vt::net
