#include "engine/seen_fills.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vt {

namespace {
constexpr uint64_t kPlaceBits = 0xffffffffULL;
uint64_t slot_of(uint64_t hash, std::size_t place) { return (hash << 32) | (static_cast<uint64_t>(place) + 1); }
}  // namespace

std::size_t SeenFillIds::locate(std::string_view id, uint64_t h) const {
  if (slots_.empty()) return slots_.size();
  const uint64_t tag = h & kPlaceBits;
  for (std::size_t i = h & slot_mask(); slots_[i] != kEmpty; i = (i + 1) & slot_mask()) {
    if ((slots_[i] >> 32) != tag) continue;
    const Record& r = ring_[(slots_[i] & kPlaceBits) - 1];
    if (r.hash == h && text_of(r) == id) return i;
  }
  return slots_.size();
}

bool SeenFillIds::contains(std::string_view id) const { return locate(id, hash_of(id)) != slots_.size(); }

void SeenFillIds::put_slot(uint64_t h, std::size_t place) {
  std::size_t i = h & slot_mask();
  while (slots_[i] != kEmpty) i = (i + 1) & slot_mask();
  slots_[i] = slot_of(h, place);
}

// Empties slot i and closes the gap: later slots of its run move back unless that would
// put them before their home slot.
void SeenFillIds::erase_slot(std::size_t i) {
  slots_[i] = kEmpty;
  for (std::size_t j = i;;) {
    j = (j + 1) & slot_mask();
    if (slots_[j] == kEmpty) return;
    const std::size_t home = (slots_[j] >> 32) & slot_mask();
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    slots_[j] = kEmpty;
    i = j;
  }
}

void SeenFillIds::regrow(std::size_t capacity) {
  // A slot keeps the low half of a hash, which must cover the slots' mask.
  if (capacity > (std::size_t{1} << 31)) throw std::length_error("too many fill ids held");
  std::vector<Record> ring(capacity);
  for (std::size_t k = 0; k < count_; ++k) ring[k] = ring_[(head_ + k) & ring_mask()];
  ring_.swap(ring);
  head_ = 0;
  slots_.assign(capacity, kEmpty);
  for (std::size_t k = 0; k < count_; ++k) put_slot(ring_[k].hash, k);
}

void SeenFillIds::make_room(std::size_t length) {
  if (text_end_ + length <= text_capacity_) return;
  const std::size_t begin = count_ ? ring_[head_].offset : text_end_;
  const std::size_t live = text_end_ - begin;
  const std::size_t need = live + length;
  // At most a third of the buffer live: the texts move once per two thirds of it written.
  if (need * 3 > text_capacity_) {
    std::size_t capacity = std::max<std::size_t>(text_capacity_ * 2, 4096);
    while (capacity < need * 3) capacity *= 2;
    if (capacity > std::numeric_limits<uint32_t>::max()) throw std::length_error("fill ids too long to hold");
    std::unique_ptr<char[]> text(new char[capacity]);
    if (live) std::memcpy(text.get(), text_.get() + begin, live);
    text_.swap(text);
    text_capacity_ = capacity;
  } else if (live) {
    std::memmove(text_.get(), text_.get() + begin, live);
  }
  for (std::size_t k = 0; k < count_; ++k) ring_[(head_ + k) & ring_mask()].offset -= static_cast<uint32_t>(begin);
  text_end_ = live;
}

bool SeenFillIds::insert(std::string_view id) {
  const uint64_t h = hash_of(id);
  if (locate(id, h) != slots_.size()) return false;
  // Sized for the bound from the first id on; grown when a batch seen between two trims
  // goes past it.
  if (count_ >= ring_.size() / 8 * 7) regrow(ring_.empty() ? std::bit_ceil((max_ + 1) * 8 / 7 + 8) : ring_.size() * 2);
  make_room(id.size());
  const std::size_t place = (head_ + count_) & ring_mask();
  if (!id.empty()) std::memcpy(text_.get() + text_end_, id.data(), id.size());
  ring_[place] = Record{h, static_cast<uint32_t>(text_end_), static_cast<uint32_t>(id.size())};
  text_end_ += id.size();
  ++count_;
  put_slot(h, place);
  return true;
}

void SeenFillIds::trim() {
  if (count_ <= max_) return;
  // The oldest go in the order seen, each slot found by its hash and place (no text read);
  // the slots of those a few places on load meanwhile.
  constexpr std::size_t kAhead = 8;
  const std::size_t evict = std::min(evict_, count_);
  for (std::size_t k = 0; k < evict; ++k) {
    if (k + kAhead < evict) __builtin_prefetch(&slots_[ring_[(head_ + kAhead) & ring_mask()].hash & slot_mask()]);
    const uint64_t want = static_cast<uint64_t>(head_) + 1;
    std::size_t i = ring_[head_].hash & slot_mask();
    while ((slots_[i] & kPlaceBits) != want) i = (i + 1) & slot_mask();
    erase_slot(i);
    head_ = (head_ + 1) & ring_mask();
    --count_;
  }
  if (count_ == 0) text_end_ = 0;
}

}  // namespace vt
