#pragma once
// The ids of the fills the engine has seen, oldest first, up to a bound: once more than
// `max` are held, the `evict` oldest go at once (a fill under one of those ids books again
// unless the store knows it).
//
// Built for one insert per fill at a steady size: the ids' texts lie end to end in one
// buffer, each id's record (its hash, the place and length of its text) in a ring in the
// order seen, and the look-up table's slots hold the low half of an id's hash and its
// place in the ring. Once warm, an insert allocates nothing, touches one run of slots and
// writes the ends of the ring and the buffer; an eviction reads the ring in order and
// finds each slot by its hash and place, without reading a text. Not synchronised.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vt {

class SeenFillIds {
 public:
  explicit SeenFillIds(std::size_t max = 50000, std::size_t evict = 10000) : max_(max), evict_(evict) {}
  SeenFillIds(const SeenFillIds&) = delete;
  SeenFillIds& operator=(const SeenFillIds&) = delete;

  // True when `id` was not seen before (it is held now, the newest).
  bool insert(std::string_view id);
  bool contains(std::string_view id) const;
  // Applies the bound: past `max` ids, the `evict` oldest (all, when fewer) go.
  void trim();
  std::size_t size() const { return count_; }

 private:
  struct Record {
    uint64_t hash;
    uint32_t offset;  // of its text in text_
    uint32_t length;
  };
  static constexpr uint32_t kEmpty = 0;

  static uint64_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }
  std::string_view text_of(const Record& r) const { return {text_.get() + r.offset, r.length}; }
  std::size_t slot_mask() const { return slots_.size() - 1; }
  std::size_t ring_mask() const { return ring_.size() - 1; }
  // The slot that holds `id` (of hash `h`), or slots_.size().
  std::size_t locate(std::string_view id, uint64_t h) const;
  void put_slot(uint64_t h, std::size_t place);
  void erase_slot(std::size_t i);
  // Room for a text of `length` bytes at the end of text_: the live texts move to its
  // start, into a larger buffer when they fill half of it.
  void make_room(std::size_t length);
  // A ring of `capacity` records holding the live ones from its start, and the slots
  // rebuilt for it.
  void regrow(std::size_t capacity);

  std::size_t max_, evict_;
  // Ring of records: the live ones are head_ .. head_ + count_ (modulo its size, a power of
  // 2), sized from the first id on to hold the bound.
  std::vector<Record> ring_;
  std::size_t head_ = 0, count_ = 0;
  // Each slot: the low half of the id's hash in its high half, place in the ring + 1 in its
  // low half (0: empty). As many as the ring's records, of which at most 7 in 8 are held:
  // a smaller table stays in the caches, and a run of slots lies in one or two lines.
  std::vector<uint64_t> slots_;
  // The live texts lie from the oldest's offset to text_end_, in the order seen.
  std::unique_ptr<char[]> text_;
  std::size_t text_capacity_ = 0, text_end_ = 0;
};

}  // namespace vt
