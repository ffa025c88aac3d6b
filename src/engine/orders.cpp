#include "engine/orders.h"

#include <algorithm>
#include <cstdint>

#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::orders";
constexpr char kKeySep = OrderManager::kKeySep;
// The venue and the id an order key holds.
std::string_view venue_in_key(std::string_view k) { return k.substr(0, k.find(kKeySep)); }
std::string_view id_in_key(std::string_view k) { return k.substr(k.find(kKeySep) + 1); }
}  // namespace

OrderManager::OrderManager(std::size_t finished_kept, std::size_t retired_kept)
    : finished_kept_(std::max<std::size_t>(finished_kept, 1)), retired_kept_(retired_kept) {
  finished_head_.prev = finished_head_.next = &finished_head_;
}

void OrderManager::count_change(bool was_open, bool now_open) {
  if (was_open == now_open) return;
  if (now_open) {
    open_count_.fetch_add(1, std::memory_order_relaxed);
  } else {
    // Never wraps below zero.
    uint32_t cur = open_count_.load(std::memory_order_relaxed);
    while (cur > 0 && !open_count_.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
    }
  }
}

std::string OrderManager::key(const std::string& exchange, const std::string& id) {
  // A venue's name never holds the separator (names are fixed words), so the key reads
  // back one way only.
  std::string k(exchange.size() + 1 + id.size(), kKeySep);
  exchange.copy(k.data(), exchange.size());
  id.copy(k.data() + exchange.size() + 1, id.size());
  return k;
}

void OrderManager::note_venue(const std::string& exchange) {
  const std::size_t listed = venue_count_.load(std::memory_order_acquire);
  // Every submission comes here with a venue met before: its sizes tell most apart.
  for (std::size_t i = 0; i < listed; ++i)
    if (venues_[i].size() == exchange.size() && venues_[i] == exchange) return;
  if (listed == kVenuesListed) {
    std::shared_lock lk(venues_mu_);
    if (std::find(venues_more_.begin(), venues_more_.end(), exchange) != venues_more_.end()) return;
  }
  std::unique_lock lk(venues_mu_);
  const std::size_t n = venue_count_.load(std::memory_order_relaxed);
  if (std::find(venues_.begin(), venues_.begin() + n, exchange) != venues_.begin() + n) return;
  if (n < kVenuesListed) {
    venues_[n] = exchange;
    venue_count_.store(n + 1, std::memory_order_release);
  } else if (std::find(venues_more_.begin(), venues_more_.end(), exchange) == venues_more_.end()) {
    venues_more_.push_back(exchange);
  }
}

std::size_t OrderManager::venue_rank(const std::string& exchange) const {
  const std::size_t listed = venue_count_.load(std::memory_order_acquire);
  const auto at = std::find(venues_.begin(), venues_.begin() + listed, exchange);
  if (at != venues_.begin() + listed) return std::size_t(at - venues_.begin());
  std::shared_lock lk(venues_mu_);
  return kVenuesListed + std::size_t(std::find(venues_more_.begin(), venues_more_.end(), exchange) - venues_more_.begin());
}

std::vector<std::string> OrderManager::venues_of(const std::string& id) const {
  // Every venue's order of the id lies in the probe run of the id's hash.
  std::vector<std::string> out;
  const std::size_t h = id_hash(id);
  for (const Map* map : {&orders_, &provisional_}) {
    const auto& shard = map->shard_for_hash(h);
    std::shared_lock slk(shard.mu);
    shard.map.for_each_hashed(h, [&](const auto& kv) {
      if (id_in_key(kv.first) != id) return;
      const std::string_view venue = venue_in_key(kv.first);
      if (std::find(out.begin(), out.end(), venue) == out.end()) out.emplace_back(venue);
    });
  }
  if (out.size() > 1)
    std::stable_sort(out.begin(), out.end(),
                     [&](const std::string& a, const std::string& b) { return venue_rank(a) < venue_rank(b); });
  return out;
}

std::optional<std::string> OrderManager::key_of(const std::string& id) const {
  const std::vector<std::string> venues = venues_of(id);
  if (venues.size() > 1) return std::nullopt;
  return key(venues.empty() ? std::string() : venues.front(), id);
}

OrderManager::MutRef::MutRef(MutRef&& o) noexcept
    : mgr_(o.mgr_),
      lk_(std::move(o.lk_)),
      order_(o.order_),
      entry_(o.entry_),
      index_(o.index_),
      was_open_(o.was_open_) {
  o.mgr_ = nullptr;
  o.order_ = nullptr;
  o.entry_ = nullptr;
}

OrderManager::MutRef::~MutRef() {
  if (!mgr_ || !entry_) return;
  Entry& e = *entry_;
  if (was_open_ && e.ringed && !e.order.is_open() && lk_.owns_lock()) {
    // It finished: it leaves its ring and joins the finished list, and the order that
    // finished first may leave, all under the shard lock held.
    mgr_->count_change(true, false);
    unlink(e);
    mgr_->finish_and_evict(e);
  } else {
    mgr_->open_changed(*index_, e, was_open_);
  }
  if (lk_.owns_lock()) lk_.unlock();  // the trim takes shard locks of its own
  mgr_->trim_finished();
}

void OrderManager::link(OpenIndex& index, Entry& e) {
  Ring& ring = index.by_market.try_emplace(e.order.market_id).first->second;
  OpenLink& l = e.link;
  l.prev = ring.head.prev;
  l.next = &ring.head;
  ring.head.prev->next = &l;
  ring.head.prev = &l;
}

void OrderManager::unlink(Entry& e) {
  OpenLink& l = e.link;
  if (!l.prev) return;
  l.prev->next = l.next;
  l.next->prev = l.prev;
  l.prev = l.next = nullptr;
}

void OrderManager::link_done(Entry& e) {
  std::lock_guard lk(finished_mu_);
  link_done_locked(e);
}

void OrderManager::link_done_locked(Entry& e) {
  OpenLink& l = e.done;
  l.prev = finished_head_.prev;
  l.next = &finished_head_;
  finished_head_.prev->next = &l;
  finished_head_.prev = &l;
  e.in_done = true;
  finished_count_.fetch_add(1, std::memory_order_relaxed);
}

void OrderManager::unlink_done(Entry& e) {
  if (!e.in_done) return;
  std::lock_guard lk(finished_mu_);
  unlink_done_locked(e);
}

void OrderManager::unlink_done_locked(Entry& e) {
  if (!e.in_done) return;
  OpenLink& l = e.done;
  l.prev->next = l.next;
  l.next->prev = l.prev;
  l.prev = l.next = nullptr;
  e.in_done = false;
  finished_count_.fetch_sub(1, std::memory_order_relaxed);
}

void OrderManager::open_changed(OpenIndex& index, Entry& e, bool was_open) {
  const bool now_open = e.order.is_open();
  count_change(was_open, now_open);
  if (!e.ringed) return;
  if (now_open) {
    if (!e.link.prev) link(index, e);
    unlink_done(e);
  } else {
    if (e.link.prev) unlink(e);
    if (!e.in_done) link_done(e);
  }
}

void OrderManager::trim_finished() {
  while (finished_count_.load(std::memory_order_relaxed) > finished_kept_) {
    // A linked entry stays stored until it is unlinked (under finished_mu_), and its key
    // and hash do not change: the head's shard is read under finished_mu_ alone. Its
    // shard's lock comes first (finished_mu_ is taken after a shard lock, never before):
    // tried under finished_mu_, else taken after it and the head looked at again.
    std::unique_lock<std::shared_mutex> lk;
    Map::Shard* shard = nullptr;
    Entry* e = nullptr;
    {
      std::lock_guard g(finished_mu_);
      if (finished_count_.load(std::memory_order_relaxed) <= finished_kept_) return;
      shard = &orders_.shard_for_hash(finished_head_.next->entry->hash);
      lk = std::unique_lock(shard->mu, std::try_to_lock);
      if (lk.owns_lock()) e = evict_head_locked(*shard);
    }
    if (!lk.owns_lock()) {
      lk = std::unique_lock(shard->mu);
      std::lock_guard g(finished_mu_);
      if (finished_count_.load(std::memory_order_relaxed) <= finished_kept_) return;
      // Evicted, removed or opened meanwhile, the list has another head: it goes now if
      // it lies in the shard held, else the next round takes its shard.
      if (&orders_.shard_for_hash(finished_head_.next->entry->hash) != shard) continue;
      e = evict_head_locked(*shard);
    }
    erase_evicted(*shard, *e);
  }
}

void OrderManager::erase_evicted(Map::Shard& shard, Entry& e) {
  shard.map.erase(shard.map.find_hashed_if(e.hash, [&](const std::string& k) { return &k == e.key; }));
}

void OrderManager::finish_and_evict(Entry& e) {
  Map::Shard& own = orders_.shard_for_hash(e.hash);
  std::unique_lock<std::shared_mutex> other;
  Map::Shard* shard = &own;
  Entry* gone = nullptr;
  {
    std::lock_guard g(finished_mu_);
    link_done_locked(e);
    if (finished_count_.load(std::memory_order_relaxed) <= finished_kept_) return;
    // The head is another entry (e is the newest of at least two). Its shard is the one
    // held, or one free now: a lock only tried never waits while others are held. Else
    // the trim after the shard lock is released evicts it.
    shard = &orders_.shard_for_hash(finished_head_.next->entry->hash);
    if (shard != &own) {
      other = std::unique_lock(shard->mu, std::try_to_lock);
      if (!other.owns_lock()) return;
    }
    gone = evict_head_locked(*shard);
  }
  erase_evicted(*shard, *gone);
}

namespace {
// Loads [p, p + bytes) into the cache ahead of its use.
void prefetch_range(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(c + at);
}
}  // namespace

OrderManager::Entry* OrderManager::evict_head_locked(Map::Shard& shard) {
  Entry* e = const_cast<Entry*>(finished_head_.next->entry);
  unlink_done_locked(*e);
  shard.map.prefetch_hashed(e->hash);  // its slot loads while what it leaves is kept
  // Long finished, the orders next in line are read from memory ahead, a step further each
  // the earlier its address is known: the next to go (whose entry was loaded a round ago)
  // its key's and its strings' storage, which its eviction reads and frees; the one after
  // it (whose link was loaded a round ago) whole, with its key; and the link of the third.
  const OpenLink* next = finished_head_.next;
  if (next == &finished_head_) {
    retire(*e);
    return e;
  }
  const Entry* n = next->entry;
  retire(*e, n->hash);
  __builtin_prefetch(n->key->data());
  __builtin_prefetch(n->order.id.data());
  __builtin_prefetch(n->order.market_id.data());
  const OpenLink* after = next->next;
  if (after == &finished_head_) return e;
  const Entry* a = after->entry;
  prefetch_range(a->key, sizeof(std::string));
  prefetch_range(a, sizeof(Entry));
  prefetch_range(after->next, sizeof(OpenLink) + sizeof(const std::string*) + sizeof(std::size_t));
  return e;
}

bool OrderManager::evict_if_finished(Map& map, const std::string& k) {
  const std::size_t h = Map::hash(k);
  auto& shard = map.shard_for_hash(h);
  std::unique_lock lk(shard.mu);
  auto it = shard.map.find_hashed(k, h);
  if (it == shard.map.end() || it->second.order.is_open()) return false;
  Entry& e = it->second;
  {
    std::lock_guard g(finished_mu_);
    unlink_done_locked(e);
    retire(e);
  }
  shard.map.erase(it);
  return true;
}

std::size_t OrderManager::evict_finished_created_before(double cutoff) {
  // The whole list is collected before anything is evicted.
  std::vector<std::string> ids;
  auto pick = [&](const std::string& id, const Entry& e) {
    if (!e.order.is_open() && e.order.created_at < cutoff) ids.push_back(id);
  };
  orders_.for_each(pick);
  provisional_.for_each(pick);
  for (const std::string& id : ids)
    if (!evict_if_finished(orders_, id)) evict_if_finished(provisional_, id);
  return ids.size();
}

void OrderManager::retire(const Entry& e, std::optional<std::size_t> next_hash) {
  if (retired_kept_ == 0) return;
  const Order& o = e.order;
  const Retired r{o.remaining_size, o.size,          o.price, std::hash<std::string>{}(o.market_id),
                  o.order_side,     o.order_type,    o.side,  o.amendment_count > 0};
  if (next_hash) retired_.prefetch_hashed(*next_hash);
  const std::string_view k(*e.key);
  if (auto it = retired_.find_hashed(k, e.hash); it != retired_.end()) {
    // Evicted before (a key stored again since): what it leaves now replaces that.
    it->second = r;
    return;
  }
  std::pair<std::string, std::size_t>* slot;
  if (retired_ring_.size() < retired_kept_) {
    // Sized once: the map's keys view the ring's strings, which never move.
    if (retired_ring_.empty()) retired_ring_.reserve(retired_kept_);
    slot = &retired_ring_.emplace_back(k, e.hash);
  } else {
    // The oldest goes; its place in the ring takes the new key.
    slot = &retired_ring_[retired_oldest_];
    if (auto gone = retired_.find_hashed(std::string_view(slot->first), slot->second); gone != retired_.end())
      retired_.erase(gone);
    slot->first.assign(k);
    slot->second = e.hash;
    if (++retired_oldest_ == retired_ring_.size()) retired_oldest_ = 0;
    // The next to go, long retired, is read from memory meanwhile.
    const auto& next = retired_ring_[retired_oldest_];
    retired_.prefetch_hashed(next.second);
    __builtin_prefetch(next.first.data());
  }
  retired_.try_emplace_hashed(e.hash, std::string_view(slot->first), r);
}

bool OrderManager::fill_retired(const std::string& k, double fill_size) {
  std::lock_guard lk(finished_mu_);
  auto it = retired_.find(std::string_view(k));
  if (it == retired_.end()) return false;
  Retired& r = it->second;
  const double rem = r.remaining - fill_size;
  r.remaining = rem > size_tolerance(r.size) ? rem : 0.0;
  return true;
}

std::size_t OrderManager::retired_count() const {
  std::lock_guard lk(finished_mu_);
  return retired_.size();
}

template <class Name>
OrderManager::MutRef OrderManager::find_mut(OrderManager* self, Map& map, const Name& n) {
  auto& shard = map.shard_for_hash(n.hash);
  std::unique_lock lk(shard.mu);
  auto it = shard.map.find_hashed_if(n.hash, n);
  if (it == shard.map.end()) return MutRef();
  return MutRef(self, std::move(lk), &it->second, &shard.extra);
}

template <class Name>
OrderManager::MutRef OrderManager::get_mut_at(const Name& n) {
  if (MutRef o = find_mut(this, orders_, n)) return o;
  return find_mut(this, provisional_, n);
}

OrderManager::MutRef OrderManager::get_mut(const std::string& exchange, const std::string& id) {
  return get_mut_at(ByVenueId(exchange, id));
}

OrderManager::MutRef OrderManager::get_mut(const std::string& id) {
  const std::optional<std::string> k = key_of(id);
  return k ? get_mut_at(ByKey(*k)) : MutRef();
}

template <class Name, class F>
auto OrderManager::read(const Name& n, F&& f) const -> std::optional<decltype(f(std::declval<const Order&>()))> {
  for (const Map* map : {&orders_, &provisional_}) {
    const auto& shard = map->shard_for_hash(n.hash);
    std::shared_lock lk(shard.mu);
    auto it = shard.map.find_hashed_if(n.hash, n);
    if (it != shard.map.end()) return f(it->second.order);
  }
  return std::nullopt;
}

namespace {
Order copy_of(const Order& o) { return o; }
std::pair<double, double> rest_and_size(const Order& o) { return {o.remaining_size, o.size}; }
}  // namespace

std::optional<Order> OrderManager::get(const std::string& exchange, const std::string& id) const {
  return read(ByVenueId(exchange, id), copy_of);
}

std::optional<Order> OrderManager::get(const std::string& id) const {
  const std::optional<std::string> k = key_of(id);
  return k ? read(ByKey(*k), copy_of) : std::nullopt;
}

std::optional<std::pair<double, double>> OrderManager::rest_of(const std::string& exchange,
                                                               const std::string& id) const {
  return read(ByVenueId(exchange, id), rest_and_size);
}

std::optional<std::pair<double, double>> OrderManager::rest_of(const std::string& id) const {
  const std::optional<std::string> k = key_of(id);
  return k ? read(ByKey(*k), rest_and_size) : std::nullopt;
}

std::optional<OrderStatus> OrderManager::status_of(const std::string& exchange, const std::string& id) const {
  return read(ByVenueId(exchange, id), [](const Order& o) { return o.status; });
}

std::optional<std::string> OrderManager::exchange_of(const std::string& id) const {
  const std::optional<std::string> k = key_of(id);
  if (!k) return std::nullopt;
  return read(ByKey(*k), [](const Order& o) { return o.exchange; });
}

std::optional<OrderManager::FillTerms> OrderManager::fill_terms(const std::string& exchange, const std::string& id,
                                                                const std::string& market_id, Side side) const {
  const ByVenueId n(exchange, id);
  if (auto terms = read(n, [&](const Order& o) { return FillTerms::of(o, market_id, side); })) return terms;
  std::lock_guard lk(finished_mu_);
  auto it = retired_.find_hashed_if(n.hash, n);
  if (it == retired_.end()) return std::nullopt;
  const Retired& r = it->second;
  return FillTerms{r.remaining, r.size, r.price, r.order_side, r.order_type, r.amended,
                   r.market_hash == std::hash<std::string>{}(market_id) && r.side == side, r.side};
}

std::optional<OrderManager::FillTerms> OrderManager::fill_terms(const std::string& id, const std::string& market_id,
                                                                Side side) const {
  const std::optional<std::string> k = key_of(id);
  if (!k) return std::nullopt;
  return fill_terms(std::string(venue_in_key(*k)), id, market_id, side);
}

namespace {
// Copies the orders linked in a ring.
template <class Ring, class Out>
void copy_ring(const Ring& ring, Out& out) {
  for (auto* l = ring.head.next; l != &ring.head; l = l->next) out.push_back(l->entry->order);
}
}  // namespace

std::vector<Order> OrderManager::open_orders() const {
  std::vector<Order> out;
  orders_.for_each_shard([&](const Map::Shard& shard) {
    for (const auto& [market, ring] : shard.extra.by_market) copy_ring(ring, out);
  });
  provisional_.for_each([&](const std::string&, const Entry& e) {
    if (e.order.is_open()) out.push_back(e.order);
  });
  return out;
}

std::vector<Order> OrderManager::open_orders_for_market(const std::string& market_id) const {
  std::vector<Order> out;
  std::lock_guard lk(venue_mu_);  // no order moves between the tables meanwhile
  orders_.for_each_shard([&](const Map::Shard& shard) {
    auto it = shard.extra.by_market.find(market_id);
    if (it != shard.extra.by_market.end()) copy_ring(it->second, out);
  });
  provisional_.for_each([&](const std::string&, const Entry& e) {
    if (e.order.is_open() && e.order.market_id == market_id) out.push_back(e.order);
  });
  return out;
}

std::vector<Order> OrderManager::all_orders() const {
  std::vector<Order> out;
  auto add = [&](const std::string&, const Entry& e) { out.push_back(e.order); };
  orders_.for_each(add);
  provisional_.for_each(add);
  return out;
}

std::size_t OrderManager::size() const { return orders_.size() + provisional_.size(); }

std::optional<Order> OrderManager::insert(Order order) {
  note_venue(order.exchange);
  // A key is held in one table only.
  std::optional<Order> old = take(this, provisional_, ByVenueId(order.exchange, order.id));
  std::optional<Order> replaced = store(std::move(order));
  return replaced ? std::move(replaced) : std::move(old);
}

std::optional<Order> OrderManager::put(Map& map, std::string&& k, std::size_t h, Order&& order, bool ringed,
                                       bool counted) {
  // Every order enters through insert or insert_provisional, which note its venue; put
  // also moves orders between the tables, under their venue.
  std::optional<Order> replaced;
  {
    auto& shard = map.shard_for_hash(h);
    std::unique_lock lk(shard.mu);
    // The order is moved into the table only when its key is new.
    auto [it, inserted] = shard.map.try_emplace_hashed(h, std::move(k), std::move(order));
    Entry& e = it->second;
    if (inserted) {
      e.key = &it->first;
      e.hash = h;
      e.ringed = ringed;
      open_changed(shard.extra, e, counted);
    } else {
      const bool was_open = e.order.is_open();
      unlink(e);       // the replacement may belong to another market
      unlink_done(e);  // and counts as finished (if it is) from now on
      e.ringed = ringed;
      replaced.emplace(std::move(e.order));
      e.order = std::move(order);
      count_change(was_open, false);
      open_changed(shard.extra, e, counted);
    }
  }
  trim_finished();
  return replaced;
}

void OrderManager::insert_provisional(Order&& order) {
  note_venue(order.exchange);
  put(provisional_, std::move(order), false);
}

template <class Name>
std::optional<Order> OrderManager::take(OrderManager* self, Map& map, const Name& n, bool* counted) {
  // One result object on every path, so the order is moved out of the table once.
  std::optional<Order> old;
  auto& shard = map.shard_for_hash(n.hash);
  std::unique_lock lk(shard.mu);
  auto it = shard.map.find_hashed_if(n.hash, n);
  if (it == shard.map.end()) return old;
  Entry& e = it->second;
  const bool was_open = e.order.is_open();
  unlink(e);
  self->unlink_done(e);
  old.emplace(std::move(e.order));
  shard.map.erase(it);
  if (counted) *counted = was_open;
  else self->count_change(was_open, false);
  return old;
}

std::optional<Order> OrderManager::remove(const std::string& exchange, const std::string& id) {
  const ByVenueId n(exchange, id);
  if (auto o = take(this, orders_, n)) return o;
  return take(this, provisional_, n);
}

std::optional<Order> OrderManager::remove(const std::string& id) {
  const std::optional<std::string> k = key_of(id);
  if (!k) return std::nullopt;
  const ByKey n(*k);
  if (auto o = take(this, orders_, n)) return o;
  return take(this, provisional_, n);
}

bool OrderManager::rekey(const std::string& old_id, const std::string& new_id, bool* finished) {
  std::lock_guard lk(venue_mu_);  // as every move between the tables
  const std::optional<std::string> old_key = key_of(old_id);
  if (!old_key) return false;
  // The venue id's slot in the table of every order (a cache miss once that
  // table is large) loads while the provisional order is taken out.
  const std::size_t h = id_hash(new_id);
  {
    const auto& shard = orders_.shard_for_hash(h);
    std::shared_lock slk(shard.mu);
    shard.map.prefetch_hashed(h);
  }
  return move_order(ByKey(*old_key), new_id, h, finished);
}

template <class Name>
bool OrderManager::move_order(const Name& old, const std::string& new_id, std::size_t new_hash, bool* finished) {
  // An open order stays in the open count throughout its move.
  bool counted = false;
  std::optional<Order> o = take(this, provisional_, old, &counted);
  if (!o) o = take(this, orders_, old, &counted);
  if (!o) return false;
  o->id = new_id;
  // A finished order is not reopened: what ended it (a cancel) stands.
  const bool ended = !o->is_open();
  if (!ended) o->status = OrderStatus::Submitted;
  if (finished) *finished = ended;
  // A venue id never names a provisional order.
  std::string new_key = key(o->exchange, new_id);
  put(orders_, std::move(new_key), new_hash, std::move(*o), true, counted);
  return true;
}

uint64_t OrderManager::begin_venue_call() {
  std::lock_guard lk(venue_mu_);
  calls_in_flight_.push_back(++last_call_);
  return last_call_;
}

void OrderManager::drop_unclaimable() {
  // A kept fill belongs to a call begun before it was kept (the venue id exists
  // only once the call has reached the venue). Once every such call has ended,
  // its order was re-keyed and took its fills: what is left is no call's.
  uint64_t oldest = UINT64_MAX;
  for (uint64_t c : calls_in_flight_) oldest = std::min(oldest, c);
  while (!kept_order_.empty() && kept_order_.front().first < oldest) {
    kept_fills_.erase(kept_order_.front().second);
    kept_order_.pop_front();
  }
  while (!kept_cancel_order_.empty() && kept_cancel_order_.front().first < oldest) {
    kept_cancels_.erase(kept_cancel_order_.front().second);
    kept_cancel_order_.pop_front();
  }
}

void OrderManager::end_venue_call(uint64_t call, const std::string& provisional_id) {
  std::lock_guard lk(venue_mu_);
  if (!provisional_id.empty()) cancel_notes_.erase(provisional_id);
  auto it = std::find(calls_in_flight_.begin(), calls_in_flight_.end(), call);
  if (it != calls_in_flight_.end()) calls_in_flight_.erase(it);
  drop_unclaimable();
}

OrderManager::CancelMark OrderManager::cancel_covered(const std::string& id, const std::string& reason,
                                                      bool confirmed, const std::string& exchange,
                                                      bool provisional_only) {
  // Under the calls' lock, which every re-key holds: an order is provisional or re-keyed
  // throughout, never moving in between.
  std::lock_guard lk(venue_mu_);
  std::string k;
  if (!exchange.empty()) {
    k = key(exchange, id);
  } else if (std::optional<std::string> found = key_of(id)) {
    k = std::move(*found);
  } else {
    return CancelMark::Unchanged;
  }
  const std::size_t h = Map::hash(k);
  {
    auto& shard = provisional_.shard_for_hash(h);
    std::shared_lock slk(shard.mu);
    auto it = shard.map.find_hashed(k, h);
    if (it != shard.map.end()) {
      if (!it->second.order.is_open()) return CancelMark::Unchanged;
      cancel_notes_[id] = reason;
      return CancelMark::Noted;
    }
  }
  {
    MutRef o = find_mut(this, orders_, ByKey(k));
    if (o) {
      if (!o->is_open() || provisional_only) return CancelMark::Unchanged;
      o->status = OrderStatus::Canceled;
      o->status_reason = reason;
      return CancelMark::Marked;
    }
  }
  if (confirmed && !calls_in_flight_.empty()) {
    kept_cancels_.insert_or_assign(k, KeptCancel{exchange, reason});
    kept_cancel_order_.emplace_back(last_call_, k);
  }
  return CancelMark::Unchanged;
}

bool OrderManager::rekey(const std::string& old_id, const std::string& new_id, uint64_t call,
                         std::vector<Order>* copies, RekeyNote* note) {
  std::lock_guard lk(venue_mu_);
  // The venue's id names an order of the provisional order's own venue.
  const std::string old_key = key_of(old_id).value_or(std::string());
  const ByKey old(old_key);
  const std::optional<std::string> exchange = read(old, [](const Order& o) { return o.exchange; });
  const std::string venue = exchange.value_or(std::string());
  const ByVenueId at_new(venue, new_id);
  bool taken = false;
  if (exchange && old_id != new_id) {
    const std::optional<bool> open = read(at_new, [](const Order& o) { return o.is_open(); });
    taken = open && *open;
  }
  return rekey_locked(old, at_new, taken, old_id, call, copies, note);
}

bool OrderManager::rekey(const std::string& exchange, const std::string& old_id, const std::string& new_id,
                         uint64_t call, std::vector<Order>* copies, RekeyNote* note, bool ended_takes) {
  std::lock_guard lk(venue_mu_);
  const ByVenueId old(exchange, old_id);
  const ByVenueId at_new(exchange, new_id);
  bool taken = false, by_ended = false;
  if (old_id != new_id) {
    RekeyNote found;
    if (move_provisional(old, at_new, found.finished)) {
      take_over_locked(at_new, call, true, found, copies);
      if (!cancel_notes_.empty()) {
        auto noted = cancel_notes_.find(old_id);
        if (noted != cancel_notes_.end() && !found.finished) found.cancel = noted->second;
        cancel_notes_.erase(old_id);
      }
      if (note) *note = found;
      return true;
    }
    // Its look-up also loads the venue id's slot in the table of every order (a cache
    // miss once that table is large) before the order moves there.
    const std::optional<bool> open = read(at_new, [](const Order& o) { return o.is_open(); });
    by_ended = open && !*open;
    // An order gone meanwhile is not re-keyed whatever holds the venue's id.
    taken = open && (*open || ended_takes) && read(old, [](const Order&) { return true; });
  }
  const bool moved = rekey_locked(old, at_new, taken, old_id, call, copies, note);
  if (note && taken) note->taken_by_ended = by_ended;
  return moved;
}

bool OrderManager::move_provisional(const ByVenueId& old, const ByVenueId& at_new, bool& finished) {
  // No order of the venue may hold the venue's id: a provisional one is looked for first,
  // as the two provisional shards are never held at once.
  {
    const auto& shard = provisional_.shard_for_hash(at_new.hash);
    std::shared_lock lk(shard.mu);
    if (shard.map.find_hashed_if(at_new.hash, at_new) != shard.map.end()) return false;
  }
  auto& dst = orders_.shard_for_hash(at_new.hash);
  std::unique_lock dlk(dst.mu);
  if (dst.map.find_hashed_if(at_new.hash, at_new) != dst.map.end()) return false;
  auto& src = provisional_.shard_for_hash(old.hash);
  std::unique_lock slk(src.mu);
  auto it = src.map.find_hashed_if(old.hash, old);
  if (it == src.map.end()) return false;
  // The order moves from its node into the new one once; it stays in the open count.
  Entry& from = it->second;
  const bool was_open = from.order.is_open();
  // The key is new (looked for above, under the same lock).
  auto to = dst.map.try_emplace_hashed(at_new.hash, key(at_new.exchange, at_new.id), std::move(from.order)).first;
  src.map.erase(it);  // unlinked: a provisional entry is in no ring and not in the finished list
  slk.unlock();
  Entry& e = to->second;
  e.key = &to->first;
  e.hash = at_new.hash;
  e.order.id = at_new.id;
  // A finished order is not reopened: what ended it (a cancel) stands.
  finished = !was_open;
  if (was_open) e.order.status = OrderStatus::Submitted;
  open_changed(dst.extra, e, was_open);
  dlk.unlock();
  trim_finished();
  return true;
}

template <class Name>
bool OrderManager::rekey_locked(const Name& old, const ByVenueId& at_new, bool taken, const std::string& old_id,
                                uint64_t call, std::vector<Order>* copies, RekeyNote* note) {
  RekeyNote found;
  if (taken) {
    // The call ends; its cancel note stays for what the caller does with the order.
    found.taken = true;
    auto it = std::find(calls_in_flight_.begin(), calls_in_flight_.end(), call);
    if (it != calls_in_flight_.end()) calls_in_flight_.erase(it);
    drop_unclaimable();
    if (note) *note = found;
    return false;
  }
  const bool moved = move_order(old, at_new.id, at_new.hash, &found.finished);
  // Fills kept for the venue's id go to the order moved there, and to no other.
  const std::string no_venue;
  take_over_locked(moved ? at_new : ByVenueId(no_venue, at_new.id, at_new.hash), call, moved, found, copies);
  if (!cancel_notes_.empty()) {
    auto noted = cancel_notes_.find(old_id);
    if (moved && noted != cancel_notes_.end() && !found.finished) found.cancel = noted->second;
    cancel_notes_.erase(old_id);
  }
  if (note) *note = found;
  return moved;
}

void OrderManager::take_over_locked(const ByVenueId& at, uint64_t call, bool moved, RekeyNote& found,
                                    std::vector<Order>* copies) {
  if (moved && copies)
    if (auto o = read(at, copy_of)) copies->push_back(std::move(*o));
  // Its fills first, then what its venue said of its end: an order its fills completed
  // is Filled, whatever ended it at its venue.
  if (!kept_fills_.empty() || !kept_cancels_.empty()) {
    const std::string new_key = key(at.exchange, at.id);
    auto kept = kept_fills_.find(new_key);
    if (kept != kept_fills_.end()) {
      std::vector<double> sizes = std::move(kept->second);
      kept_fills_.erase(kept);
      for (double size : sizes) {
        MutRef o = get_mut_at(at);
        if (!o) break;
        apply_fill(o, size);
        if (copies) copies->push_back(*o);
      }
    }
    if (moved) {
      auto ended = kept_cancels_.find(new_key);
      if (ended != kept_cancels_.end()) {
        MutRef o = get_mut_at(at);
        if (o && o->is_open()) {
          // Its venue canceled it before the engine knew its id.
          o->status = OrderStatus::Canceled;
          o->status_reason = ended->second.reason;
          found.finished = found.by_venue = true;
          kept_cancels_.erase(ended);
          if (copies) copies->push_back(*o);
        }
      }
    }
  }
  auto it = std::find(calls_in_flight_.begin(), calls_in_flight_.end(), call);
  if (it != calls_in_flight_.end()) calls_in_flight_.erase(it);
  drop_unclaimable();
}

template <class Name>
bool OrderManager::mark_finished(const Name& n, OrderStatus status, const std::string& reason) {
  bool provisional;
  {
    MutRef o = get_mut_at(n);
    if (!o || !o->is_open()) return false;
    o->status = status;
    o->status_reason = reason;
    provisional = !o.entry_->ringed;
  }
  // A finished provisional order leaves the table of submissions in flight, under the
  // calls' lock, which every re-key holds: a re-key finds the order in one table or the
  // other, never in neither.
  if (provisional) {
    std::lock_guard lk(venue_mu_);
    if (std::optional<Order> done = take(this, provisional_, n)) put(orders_, std::move(*done), true);
  }
  return true;
}

std::optional<Order> OrderManager::settle_unanswered(const std::string& id, const std::string& reason,
                                                     bool* covered) {
  std::optional<Order> o;
  {
    // Under the calls' lock, as every move between the tables.
    std::lock_guard lk(venue_mu_);
    if (covered) *covered = cancel_notes_.count(id) > 0;
    cancel_notes_.erase(id);
    const std::optional<std::string> k = key_of(id);
    bool counted = false;  // an open order stays in the open count throughout its move
    if (k) o = take(this, provisional_, ByKey(*k), &counted);
    if (!o) return std::nullopt;
    if (o->is_open()) o->status_reason = reason;
    Order kept = *o;
    put(orders_, std::move(kept), true, counted);
  }
  if (!o->is_open()) return std::nullopt;
  return o;
}

bool OrderManager::mark_rejected(const std::string& exchange, const std::string& id, const std::string& reason) {
  return mark_finished(ByVenueId(exchange, id), OrderStatus::Rejected, reason);
}

bool OrderManager::mark_rejected(const std::string& id, const std::string& reason) {
  const std::optional<std::string> k = key_of(id);
  return k && mark_finished(ByKey(*k), OrderStatus::Rejected, reason);
}

bool OrderManager::mark_canceled(const std::string& exchange, const std::string& id, const std::string& reason) {
  return mark_finished(ByVenueId(exchange, id), OrderStatus::Canceled, reason);
}

bool OrderManager::mark_canceled(const std::string& id, const std::string& reason) {
  const std::optional<std::string> k = key_of(id);
  return k && mark_finished(ByKey(*k), OrderStatus::Canceled, reason);
}

void add_fill(Order& o, double fill_size) {
  o.filled_size += fill_size;
  const double rem = o.size - o.filled_size;
  o.remaining_size = rem > size_tolerance(o.size) ? rem : 0.0;
  if (o.status != OrderStatus::Canceled && o.status != OrderStatus::Rejected)
    o.status = o.remaining_size <= kEpsilon ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
}

bool OrderManager::apply_fill(MutRef& o, double fill_size) {
  add_fill(*o, fill_size);
  return true;
}

bool OrderManager::record_unheld_fill(const std::string& k, double fill_size) {
  // Not stored: it may be an order whose venue call has not re-keyed it yet. Look
  // again under the calls' lock, which every re-key holds.
  std::lock_guard lk(venue_mu_);
  if (MutRef o = get_mut_at(ByKey(k))) return apply_fill(o, fill_size);
  // An evicted order: its fill is the venue's to report, not a call's to claim.
  if (fill_retired(k, fill_size)) return false;
  if (!calls_in_flight_.empty()) {
    kept_fills_[k].push_back(fill_size);
    kept_order_.emplace_back(last_call_, k);
  }
  return false;
}

bool OrderManager::record_fill(const std::string& exchange, const std::string& id, double fill_size) {
  if (MutRef o = get_mut_at(ByVenueId(exchange, id))) return apply_fill(o, fill_size);
  return record_unheld_fill(key(exchange, id), fill_size);
}

bool OrderManager::record_fill(const std::string& id, double fill_size) {
  const std::optional<std::string> k = key_of(id);
  if (!k) return false;
  if (MutRef o = get_mut_at(ByKey(*k))) return apply_fill(o, fill_size);
  return record_unheld_fill(*k, fill_size);
}

template <class Name>
bool OrderManager::amend_at(const Name& n, std::optional<double> new_price, std::optional<double> new_size) {
  std::string id;
  {
    MutRef o = get_mut_at(n);
    if (!o) return false;
    if (new_price) o->price = *new_price;
    if (new_size) {
      o->size = *new_size;
      double rem = *new_size - o->filled_size;
      o->remaining_size = rem > 0.0 ? rem : 0.0;
    }
    o->amendment_count += 1;
    id = o->id;
  }
  VT_DEBUG(kTarget, "order amended in-place", log::kv("order_id", id));
  return true;
}

bool OrderManager::amend_in_place(const std::string& exchange, const std::string& id,
                                  std::optional<double> new_price, std::optional<double> new_size) {
  return amend_at(ByVenueId(exchange, id), new_price, new_size);
}

bool OrderManager::amend_in_place(const std::string& id, std::optional<double> new_price,
                                  std::optional<double> new_size) {
  const std::optional<std::string> k = key_of(id);
  return k && amend_at(ByKey(*k), new_price, new_size);
}

bool OrderManager::replace_amended(const std::string& old_id, const std::string& new_id,
                                   std::optional<double> new_price, std::optional<double> new_size,
                                   std::optional<uint64_t> call, std::vector<Order>* copies, RekeyNote* note) {
  const std::optional<std::string> exchange = exchange_of(old_id);
  if (!exchange) {
    if (note) *note = RekeyNote();
    if (call) end_venue_call(*call);
    return false;
  }
  return replace_amended(*exchange, old_id, new_id, new_price, new_size, call, copies, note);
}

bool OrderManager::replace_amended(const std::string& exchange, const std::string& old_id,
                                   const std::string& new_id, std::optional<double> new_price,
                                   std::optional<double> new_size, std::optional<uint64_t> call,
                                   std::vector<Order>* copies, RekeyNote* note) {
  RekeyNote found;
  if (note) *note = found;
  // A venue that answers with the same id amended the order where it stands.
  if (old_id == new_id) {
    const bool amended = amend_in_place(exchange, old_id, new_price, new_size);
    if (call) end_venue_call(*call);
    return amended;
  }
  std::optional<Order> old = get(exchange, old_id);
  if (old) {
    Order& copy = *old;
    copy.id = new_id;
    copy.amendment_count += 1;
    if (new_price) copy.price = *new_price;
    if (new_size) {
      copy.size = *new_size;
      copy.remaining_size = *new_size;
      copy.filled_size = 0.0;
    }
    // A new order its venue accepted, whatever the old one had filled or whatever ended
    // it meanwhile: Submitted with nothing of it filled (the fills its venue reported for
    // it meanwhile apply as it takes over).
    copy.status = copy.filled_size > 0.0 ? OrderStatus::PartiallyFilled : OrderStatus::Submitted;
    copy.status_reason.reset();
  }
  {
    std::lock_guard lk(venue_mu_);
    if (old) insert(std::move(*old));
    if (call) take_over_locked(ByVenueId(exchange, new_id), *call, old.has_value(), found, copies);
  }
  if (!old) return false;
  if (!mark_canceled(exchange, old_id, "amended") && !found.finished) {
    // Ended meanwhile by another call: the new order goes the same way.
    const std::optional<Order> ended = get(exchange, old_id);
    found.cancel = ended && ended->status == OrderStatus::Canceled && ended->status_reason
                       ? *ended->status_reason
                       : std::string("amended");
  }
  if (note) *note = found;
  VT_DEBUG(kTarget, "order amended via cancel+resubmit", log::kv("old_id", old_id), log::kv("new_id", new_id));
  return true;
}

}  // namespace vt
