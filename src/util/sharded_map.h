#pragma once
// A concurrent hash map split into shards, each a hash table behind its own
// reader-writer lock. Every operation locks only its key's shard, and only for
// its own length; iteration visits one shard at a time under its read lock, so
// a listing is not a snapshot across shards.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "util/flat_map.h"

namespace vt {

struct NoShardExtra {};

// `Extra` is further state kept in each shard and guarded by the shard's lock.
//
// The shard of a key follows from Hash{}(key), unless Hash names a coarser
// `static std::size_t shard_hash(const K&)`: keys that share it share a shard,
// so one lock covers a group of related keys.
template <class K, class V, class Hash = std::hash<K>, class Extra = NoShardExtra>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;

  struct Shard {
    mutable std::shared_mutex mu;
    FlatMap<K, V, Hash> map;
    Extra extra;
  };

  Shard& shard_for(const K& key) { return shards_[index(shard_hash(key, Hash{}(key)))]; }
  const Shard& shard_for(const K& key) const { return shards_[index(shard_hash(key, Hash{}(key)))]; }
  // For callers that hash a key once (`raw_hash` = Hash{}(key), or Hash's
  // `shard_hash` of the key where it names one) and then use the shard's
  // `find_hashed` / `try_emplace_hashed` with Hash{}(key).
  static std::size_t hash(const K& key) { return Hash{}(key); }
  Shard& shard_for_hash(std::size_t raw_hash) { return shards_[index(raw_hash)]; }
  const Shard& shard_for_hash(std::size_t raw_hash) const { return shards_[index(raw_hash)]; }

  // A copy of the value under `key`, read under the shard's read lock.
  std::optional<V> get(const K& key) const {
    const std::size_t h = hash(key);
    const Shard& s = shard_for_hash(shard_hash(key, h));
    std::shared_lock lk(s.mu);
    auto it = s.map.find_hashed(key, h);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const std::size_t h = hash(key);
    const Shard& s = shard_for_hash(shard_hash(key, h));
    std::shared_lock lk(s.mu);
    return s.map.find_hashed(key, h) != s.map.end();
  }

  // Calls f(V&) under the shard's write lock; false when the key is absent.
  template <class F>
  bool update(const K& key, F&& f) {
    const std::size_t h = hash(key);
    Shard& s = shard_for_hash(shard_hash(key, h));
    std::unique_lock lk(s.mu);
    auto it = s.map.find_hashed(key, h);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  // Stores the value, returning the one it replaced.
  std::optional<V> insert(const K& key, V value) {
    const std::size_t h = hash(key);
    Shard& s = shard_for_hash(shard_hash(key, h));
    std::unique_lock lk(s.mu);
    auto it = s.map.find_hashed(key, h);
    if (it == s.map.end()) {
      s.map.try_emplace_hashed(h, key, std::move(value));
      return std::nullopt;
    }
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  std::optional<V> remove(const K& key) {
    const std::size_t h = hash(key);
    Shard& s = shard_for_hash(shard_hash(key, h));
    std::unique_lock lk(s.mu);
    auto it = s.map.find_hashed(key, h);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Calls f(const K&, const V&) for every entry, one shard's read lock at a time.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      for (const auto& kv : s.map) f(kv.first, kv.second);
    }
  }

  // Calls f(const Shard&) for every shard, under its read lock, one at a time.
  template <class F>
  void for_each_shard(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      f(s);
    }
  }

  // Removes every entry for which pred(const K&, const V&) holds, one shard at a time.
  template <class F>
  std::size_t remove_if(F&& pred) {
    std::size_t n = 0;
    std::vector<K> doomed;
    for (Shard& s : shards_) {
      std::unique_lock lk(s.mu);
      doomed.clear();
      for (const auto& kv : s.map)
        if (pred(kv.first, kv.second)) doomed.push_back(kv.first);
      for (const K& k : doomed) s.map.erase(k);
      n += doomed.size();
    }
    return n;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  static std::size_t shard_hash(const K& key, std::size_t full) {
    if constexpr (requires { Hash::shard_hash(key); }) return Hash::shard_hash(key);
    else return full;
  }
  static std::size_t index(std::size_t raw_hash) {
    // Mixed differently from the shard's own table, so keys of one shard still
    // spread over that table's slots.
    uint64_t h = static_cast<uint64_t>(raw_hash);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h % kShards);
  }
  std::array<Shard, kShards> shards_;
};

}  // namespace vt
