#pragma once
// A hash map for tables that grow large (hundreds of thousands of keys and more):
// open addressing with linear probing over a slot array of (hash, node pointer)
// pairs, each key and value in a node of its own. A lookup or an insert touches
// one slot run and at most the node it finds, so its cost stays flat as the table
// outgrows the caches, where a chained table walks scattered nodes. Nodes never
// move: a reference to a value stays valid until its key is erased.
//
// Nodes come from slabs the map owns and go back to its free list when erased,
// so a table that keeps many entries for long does not interleave them with the
// short-lived allocations of the rest of the process (which would leave the
// general heap fragmented and every allocation slower as the table grows).
//
// Iteration order is the slot order, unrelated to insertion order. Not
// synchronised: callers lock around it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <algorithm>
#include <iterator>
#include <new>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/slab.h"

namespace vt {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;

 private:
  struct Slot {
    uint64_t hash = 0;
    value_type* node = nullptr;  // null: empty
  };

  // Fixed-size cells for the nodes, carved from slabs that double in size up to
  // kMaxSlab cells; erased cells are reused first.
  class NodePool {
   public:
    NodePool() = default;
    NodePool(NodePool&& o) noexcept
        : slabs_(std::move(o.slabs_)), free_(o.free_), next_slab_(o.next_slab_), used_(o.used_), end_(o.end_) {
      o.slabs_.clear();
      o.free_ = nullptr;
      o.used_ = o.end_ = nullptr;
      o.next_slab_ = kFirstSlab;
    }
    NodePool& operator=(NodePool&& o) noexcept {
      if (this == &o) return *this;
      release();
      slabs_ = std::move(o.slabs_);
      free_ = o.free_;
      next_slab_ = o.next_slab_;
      used_ = o.used_;
      end_ = o.end_;
      o.slabs_.clear();
      o.free_ = nullptr;
      o.used_ = o.end_ = nullptr;
      o.next_slab_ = kFirstSlab;
      return *this;
    }
    ~NodePool() { release(); }
    void* take() {
      if (free_) {
        Cell* c = free_;
        free_ = c->next;
        return c;
      }
      if (used_ == end_) {
        // Small slabs from the heap; once a table is large, whole mapped slabs.
        Cell* cells;
        if (next_slab_ * sizeof(Cell) >= kMappedSlabBytes) cells = static_cast<Cell*>(slab::map(next_slab_ * sizeof(Cell)));
        else cells = static_cast<Cell*>(::operator new(next_slab_ * sizeof(Cell)));
        slabs_.push_back({cells, next_slab_});
        used_ = cells;
        end_ = cells + next_slab_;
        next_slab_ = std::min<std::size_t>(next_slab_ * 2, kMaxSlab);
      }
      return used_++;
    }
    void give_back(void* p) {
      Cell* c = static_cast<Cell*>(p);
      c->next = free_;
      free_ = c;
    }

   private:
    union Cell {
      Cell* next;
      alignas(value_type) unsigned char bytes[sizeof(value_type)];
    };
    struct Slab {
      Cell* cells;
      std::size_t count;
    };
    void release() {
      for (const Slab& s : slabs_) {
        if (s.count * sizeof(Cell) >= kMappedSlabBytes) slab::unmap(s.cells, s.count * sizeof(Cell));
        else ::operator delete(s.cells);
      }
      slabs_.clear();
    }
    static constexpr std::size_t kFirstSlab = 8;
    static constexpr std::size_t kMaxSlab = 8192;
    static constexpr std::size_t kMappedSlabBytes = 256 * 1024;
    std::vector<Slab> slabs_;
    Cell* free_ = nullptr;
    std::size_t next_slab_ = kFirstSlab;
    Cell* used_ = nullptr;
    Cell* end_ = nullptr;
  };

  struct At {};
  template <bool Const>
  class Iter {
    using Map = std::conditional_t<Const, const FlatMap, FlatMap>;
    using Entry = std::pair<const K, V>;
    using Ref = std::conditional_t<Const, const Entry&, Entry&>;
    using Ptr = std::conditional_t<Const, const Entry*, Entry*>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = Entry;
    using reference = Ref;
    using pointer = Ptr;

    Iter() = default;
    Iter(Map* m, std::size_t i) : m_(m), i_(i) { skip(); }
    // At slot i, which holds an entry or is the end (nothing to skip).
    Iter(Map* m, std::size_t i, At) : m_(m), i_(i) {}
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : m_(o.m_), i_(o.i_) {}
    Ref operator*() const { return *m_->slots_[i_].node; }
    Ptr operator->() const { return m_->slots_[i_].node; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }
    bool operator!=(const Iter& o) const { return i_ != o.i_; }

   private:
    friend class FlatMap;
    void skip() {
      while (i_ < m_->slots_.size() && !m_->slots_[i_].node) ++i_;
    }
    Map* m_ = nullptr;
    std::size_t i_ = 0;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  FlatMap() = default;
  FlatMap(const FlatMap&) = delete;
  FlatMap& operator=(const FlatMap&) = delete;
  FlatMap(FlatMap&& o) noexcept : slots_(std::move(o.slots_)), size_(o.size_), pool_(std::move(o.pool_)) {
    o.size_ = 0;
  }
  FlatMap& operator=(FlatMap&& o) noexcept {
    if (this != &o) {
      clear();
      slots_ = std::move(o.slots_);
      size_ = o.size_;
      pool_ = std::move(o.pool_);
      o.size_ = 0;
    }
    return *this;
  }
  ~FlatMap() { clear(); }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, slots_.size(), At{}); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, slots_.size(), At{}); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator find(const K& key) { return iterator(this, locate(key, spread(Hash{}(key))), At{}); }
  const_iterator find(const K& key) const { return const_iterator(this, locate(key, spread(Hash{}(key))), At{}); }
  std::size_t count(const K& key) const { return find(key) != end() ? 1 : 0; }
  // The same, for a caller that already has Hash{}(key) (`raw_hash`).
  iterator find_hashed(const K& key, std::size_t raw_hash) {
    return iterator(this, locate(key, spread(raw_hash)), At{});
  }
  const_iterator find_hashed(const K& key, std::size_t raw_hash) const {
    return const_iterator(this, locate(key, spread(raw_hash)), At{});
  }

  // Calls f(value_type&) for every entry whose key hashes to `raw_hash`, in slot order,
  // for a Hash that leaves part of the key out (keys that differ only there share a
  // hash): the entries of one hash all lie in the probe run that starts at its slot.
  // The caller tells apart keys of another hash that happen to spread alike.
  template <class F>
  void for_each_hashed(std::size_t raw_hash, F&& f) {
    if (size_ == 0) return;
    const uint64_t h = spread(raw_hash);
    for (std::size_t i = h & mask(); slots_[i].node; i = (i + 1) & mask())
      if (slots_[i].hash == h) f(*slots_[i].node);
  }
  template <class F>
  void for_each_hashed(std::size_t raw_hash, F&& f) const {
    if (size_ == 0) return;
    const uint64_t h = spread(raw_hash);
    for (std::size_t i = h & mask(); slots_[i].node; i = (i + 1) & mask())
      if (slots_[i].hash == h) f(static_cast<const value_type&>(*slots_[i].node));
  }
  // The entry of hash `raw_hash` whose key satisfies `is_key(const K&)`, or end(): a
  // lookup that builds no key.
  template <class Pred>
  iterator find_hashed_if(std::size_t raw_hash, Pred&& is_key) {
    return iterator(this, probe(spread(raw_hash), is_key), At{});
  }
  template <class Pred>
  const_iterator find_hashed_if(std::size_t raw_hash, Pred&& is_key) const {
    return const_iterator(this, probe(spread(raw_hash), is_key), At{});
  }

  // Inserts (key, value) unless the key is present; returns the entry and
  // whether it was inserted.
  template <class KK, class... Args>
  std::pair<iterator, bool> try_emplace(KK&& key, Args&&... args) {
    const std::size_t raw = Hash{}(key);
    return try_emplace_hashed(raw, std::forward<KK>(key), std::forward<Args>(args)...);
  }
  template <class KK, class... Args>
  std::pair<iterator, bool> try_emplace_hashed(std::size_t raw_hash, KK&& key, Args&&... args) {
    const uint64_t h = spread(raw_hash);
    if (size_ != 0)
      if (const std::size_t at = locate(key, h); at != slots_.size()) return {iterator(this, at, At{}), false};
    if ((size_ + 1) * 2 > slots_.size()) grow();
    void* cell = pool_.take();
    value_type* node;
    try {
      node = ::new (cell) value_type(std::piecewise_construct, std::forward_as_tuple(std::forward<KK>(key)),
                                     std::forward_as_tuple(std::forward<Args>(args)...));
    } catch (...) {
      pool_.give_back(cell);
      throw;
    }
    Slot* const slots = slots_.data();
    const std::size_t m = mask();
    std::size_t i = h & m;
    while (slots[i].node) i = (i + 1) & m;
    slots[i] = Slot{h, node};
    ++size_;
    return {iterator(this, i, At{}), true};
  }
  template <class KK, class VV>
  std::pair<iterator, bool> emplace(KK&& key, VV&& value) {
    return try_emplace(std::forward<KK>(key), std::forward<VV>(value));
  }
  std::pair<iterator, bool> insert(const K& key) { return try_emplace(key); }
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  void erase(iterator it) { erase_slot(it.i_); }
  std::size_t erase(const K& key) {
    std::size_t i = locate(key, spread(Hash{}(key)));
    if (i == slots_.size()) return 0;
    erase_slot(i);
    return 1;
  }

  void clear() {
    for (Slot& s : slots_) {
      if (s.node) destroy(s.node);
      s.node = nullptr;
    }
    size_ = 0;
  }

  void reserve(std::size_t n) {
    while (n * 2 > slots_.size()) grow();
  }

  // Starts loading the slot where a lookup with Hash{}(key) == raw_hash begins.
  void prefetch_hashed(std::size_t raw_hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[spread(raw_hash) & mask()]);
  }

 private:
  // For integer keys under std::hash the stored hash is a one-to-one function of
  // the key, so equal hashes mean equal keys and the node need not be read.
  static constexpr bool kHashIsKey =
      std::is_integral_v<K> && std::is_same_v<Hash, std::hash<K>> && sizeof(K) <= sizeof(uint64_t);

  // Spreads the hash over all bits (std::hash of an integer is the integer).
  static uint64_t spread(std::size_t raw) {
    uint64_t h = static_cast<uint64_t>(raw);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }
  std::size_t mask() const { return slots_.size() - 1; }

  std::size_t locate(const K& key, uint64_t h) const {
    if constexpr (kHashIsKey) return probe(h, [](const K&) { return true; });
    else return probe(h, [&](const K& k) { return Eq{}(k, key); });
  }
  // The slot of the entry of spread hash `h` whose key satisfies `is_key`, or the end. The
  // slot array and its mask are read once: the predicate cannot change them.
  template <class Pred>
  std::size_t probe(uint64_t h, Pred&& is_key) const {
    const std::size_t n = slots_.size();
    if (size_ == 0) return n;
    const Slot* const slots = slots_.data();
    const std::size_t m = n - 1;
    for (std::size_t i = h & m; slots[i].node; i = (i + 1) & m)
      if (slots[i].hash == h && is_key(static_cast<const K&>(slots[i].node->first))) return i;
    return n;
  }

  void grow() {
    SlotArray old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (!s.node) continue;
      std::size_t i = s.hash & mask();
      while (slots_[i].node) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  // Removes the entry in slot i and closes the gap: later entries of the probe
  // run move back unless that would put them before their home slot.
  void destroy(value_type* node) {
    node->~value_type();
    pool_.give_back(node);
  }

  void erase_slot(std::size_t i) {
    destroy(slots_[i].node);
    slots_[i] = Slot{};
    --size_;
    std::size_t j = i;
    for (;;) {
      j = (j + 1) & mask();
      if (!slots_[j].node) break;
      const std::size_t home = slots_[j].hash & mask();
      // Movable into the gap at i when home is not within (i, j] cyclically.
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      slots_[j] = Slot{};
      i = j;
    }
  }

  using SlotArray = std::vector<Slot, slab::TableAllocator<Slot>>;
  SlotArray slots_;
  std::size_t size_ = 0;
  NodePool pool_;
};

// A set of keys on the same table.
template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class FlatSet {
 public:
  // True when the key was not there before.
  bool insert(const K& key) { return map_.try_emplace(key).second; }
  std::size_t erase(const K& key) { return map_.erase(key); }
  std::size_t count(const K& key) const { return map_.count(key); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void reserve(std::size_t n) { map_.reserve(n); }
  void clear() { map_.clear(); }
  // The same for a caller that already has Hash{}(key) (`raw_hash`).
  bool insert_hashed(std::size_t raw_hash, const K& key) { return map_.try_emplace_hashed(raw_hash, key).second; }
  bool contains_hashed(const K& key, std::size_t raw_hash) const {
    return map_.find_hashed(key, raw_hash) != map_.end();
  }
  // Erases the key of hash `raw_hash` that satisfies `is_key(const K&)`; false when none does.
  template <class Pred>
  bool erase_hashed_if(std::size_t raw_hash, Pred&& is_key) {
    auto it = map_.find_hashed_if(raw_hash, std::forward<Pred>(is_key));
    if (it == map_.end()) return false;
    map_.erase(it);
    return true;
  }
  void prefetch_hashed(std::size_t raw_hash) const { map_.prefetch_hashed(raw_hash); }

 private:
  struct Empty {};
  FlatMap<K, Empty, Hash, Eq> map_;
};

}  // namespace vt
