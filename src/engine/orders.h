#pragma once
// The engine's order store: every open order it has sent and its most recently
// finished ones, under their venue and id, with a running count of the ones still open.
// Two venues may give their orders the same id: those are two orders, each found by its
// venue and id. Every look-up and change has a form that takes the venue (`exchange`)
// and one that takes the id alone, which acts on the one order that holds the id on
// whatever venue; where several venues hold it, that form finds nothing and changes
// nothing (venues_of says which hold it), and an id no order holds is taken as one of
// no venue (an order whose exchange is empty).
// Every operation keeps the count equal to the number of open orders held
// (inserts, removals, replacements and status changes included), so callers
// never adjust it themselves.
//
// Finished orders (filled, canceled, rejected) are kept up to a bound: past it,
// the order that finished first leaves the store, one eviction for each order
// that finishes, so the store holds the open orders and the newest finished
// ones however long a run goes. An evicted order leaves behind what a late fill
// of it is checked against (its rest, size, limit and direction), for the newest
// evicted orders up to a second bound, so such a fill is refused as it would be
// while the order was stored.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/sharded_map.h"
#include "trading/types.h"

namespace vt {

// Adds a fill's size to an order: its filled and remaining sizes and, unless it is
// canceled or rejected, its status (filled once nothing is left, else partly filled).
void add_fill(Order& order, double fill_size);

// The finished orders the order store keeps; past them, the one that finished
// first is evicted.
inline constexpr std::size_t kFinishedOrdersKept = 10000;
// The evicted orders whose fill terms the order store remembers, newest first.
inline constexpr std::size_t kRetiredOrdersKept = 50000;

class OrderManager {
  // Open orders are linked, per shard and market, into rings threaded through
  // the stored entries, so listings of open orders walk open orders only.
  // Finished orders of the main table are linked, in the order they finished,
  // into one list across the shards, whose head is the next to be evicted. The
  // provisional table holds only the submissions in flight (a refused or
  // canceled provisional order moves to the main table): it is listed by a walk
  // and its entries are not linked.
  struct Entry;
  struct OpenLink {
    OpenLink* prev = nullptr;  // null: not linked
    OpenLink* next = nullptr;
    const Entry* entry = nullptr;
  };
  struct Entry {
    explicit Entry(Order&& o) : order(std::move(o)) { link.entry = done.entry = this; }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Order order;
    OpenLink link;
    OpenLink done;         // its place in the finished list (guarded by finished_mu_)
    // Its key in its table (nodes never move) and the hash of its id: both fixed while
    // it is stored, so the eviction reads them under finished_mu_ alone.
    const std::string* key = nullptr;
    std::size_t hash = 0;
    bool in_done = false;  // linked into the finished list (guarded by the shard's lock)
    bool ringed = true;    // linked into its shard's ring while open, into the finished list once finished
  };
  // A market's ring: a sentinel linked to itself when the market has no open order.
  struct Ring {
    Ring() { head.prev = head.next = &head; }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    OpenLink head;
  };
  struct OpenIndex {
    FlatMap<std::string, Ring> by_market;
  };

 public:
  // Between an order key's venue and id (a venue's name never holds it).
  static constexpr char kKeySep = '\x1f';
  // Orders are hashed by the id part of their key alone: the orders of one id on several
  // venues share a shard and a probe run, so a look-up by venue and id needs no key built,
  // and one by id alone finds every venue's order of the id in one probe per table.
  struct IdHash {
    std::size_t operator()(std::string_view k) const noexcept {
      return std::hash<std::string_view>{}(k.substr(k.find(kKeySep) + 1));
    }
  };
  using Map = ShardedMap<std::string, Entry, IdHash, OpenIndex>;

  // Write access to one stored order, holding its shard's write lock until
  // destroyed. A status change made through it (open <-> finished) is reflected
  // in the open count when the reference is released. Its holder calls nothing else of
  // the store meanwhile (a re-key holds a shard of each table at once).
  class MutRef {
   public:
    MutRef() = default;
    MutRef(MutRef&& o) noexcept;
    MutRef& operator=(MutRef&&) = delete;
    ~MutRef();
    explicit operator bool() const { return order_ != nullptr; }
    Order* operator->() const { return order_; }
    Order& operator*() const { return *order_; }

   private:
    friend class OrderManager;
    MutRef(OrderManager* m, std::unique_lock<std::shared_mutex> lk, Entry* e, OpenIndex* index)
        : mgr_(m), lk_(std::move(lk)), order_(&e->order), entry_(e), index_(index), was_open_(e->order.is_open()) {}
    OrderManager* mgr_ = nullptr;
    std::unique_lock<std::shared_mutex> lk_;
    Order* order_ = nullptr;
    Entry* entry_ = nullptr;
    OpenIndex* index_ = nullptr;
    bool was_open_ = false;
  };

  // `finished_kept` finished orders are kept (at least 1), and the fill terms of
  // `retired_kept` evicted ones.
  explicit OrderManager(std::size_t finished_kept = kFinishedOrdersKept,
                        std::size_t retired_kept = kRetiredOrdersKept);
  OrderManager(const OrderManager&) = delete;
  OrderManager& operator=(const OrderManager&) = delete;

  // What a fill of an order is checked against: the order's rest and size, its limit
  // price, direction and type, whether it was amended (a fill made before an amendment
  // may carry the old price) and whether it trades the fill's market and side; and the
  // order's side (outcome).
  struct FillTerms {
    double remaining = 0.0;
    double size = 0.0;
    double price = 0.0;
    OrderSide order_side = OrderSide::Buy;
    OrderType order_type = OrderType::Limit;
    bool amended = false;
    bool same_instrument = false;
    Side side = Side::Yes;
    double created_at = 0.0;  // when the engine made the order
    static FillTerms of(const Order& o, const std::string& market_id, Side side) {
      return {o.remaining_size, o.size,       o.price, o.order_side, o.order_type, o.amendment_count > 0,
              o.market_id == market_id && o.side == side, o.side, o.created_at};
    }
  };

  // The composite key of an order: its venue and id.
  static std::string key(const std::string& exchange, const std::string& id);
  static std::size_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

  std::optional<Order> get(const std::string& exchange, const std::string& id) const;
  std::optional<Order> get(const std::string& id) const;
  // The venues on which an order is stored under `id` (several when venues gave their
  // orders the same id), in the order the store first met them.
  std::vector<std::string> venues_of(const std::string& id) const;
  // The stored order's remaining size and size, read in place (no copy of the order).
  std::optional<std::pair<double, double>> rest_of(const std::string& exchange, const std::string& id) const;
  std::optional<std::pair<double, double>> rest_of(const std::string& id) const;
  // The stored order's status, read in place.
  std::optional<OrderStatus> status_of(const std::string& exchange, const std::string& id) const;
  // The stored order's exchange (by id alone: nothing when several venues hold the id).
  std::optional<std::string> exchange_of(const std::string& id) const;
  // The terms a fill on `market_id` and `side` meets in the stored order, read in
  // place, or in what an evicted order left behind.
  std::optional<FillTerms> fill_terms(const std::string& exchange, const std::string& id,
                                      const std::string& market_id, Side side) const;
  std::optional<FillTerms> fill_terms(const std::string& id, const std::string& market_id, Side side) const;
  MutRef get_mut(const std::string& exchange, const std::string& id);
  MutRef get_mut(const std::string& id);
  std::vector<Order> open_orders() const;
  // The market's open orders in one cut: no order moves between the tables meanwhile (a
  // re-key takes an order out of one and stores it in the other), so none is missed or
  // listed twice.
  std::vector<Order> open_orders_for_market(const std::string& market_id) const;
  // Every stored order, open or finished (for eviction and diagnostics).
  std::vector<Order> all_orders() const;

  // Stores the order under its id; an order already there is replaced (and the
  // count corrected for it). Returns the replaced order.
  std::optional<Order> insert(Order order);
  // Stores a submission's order under its provisional id until `rekey` moves it
  // under the venue's id. It is visible to every lookup and listing meanwhile;
  // keeping it apart spares the table of every order ever placed one insert and
  // one removal per submission.
  void insert_provisional(Order&& order);
  // Takes the order out (the count drops if it was open).
  std::optional<Order> remove(const std::string& exchange, const std::string& id);
  std::optional<Order> remove(const std::string& id);
  // Evicts every finished order created before `cutoff` (seconds since the Unix
  // epoch; NaN evicts none), as the bound evicts: its fill terms are remembered.
  // Returns how many left.
  std::size_t evict_finished_created_before(double cutoff);
  // After a venue accepted a provisional order: moves it from `old_id` to `new_id` (on
  // the order's own venue) with status Submitted. An order that finished while its
  // submission was on its way keeps its status and reason (a re-key never reopens it),
  // and `finished` (when given) says so. False when `old_id` is no longer stored.
  bool rekey(const std::string& old_id, const std::string& new_id, bool* finished = nullptr);

  // A venue call of a submission, from before the venue sees the order until the
  // order is re-keyed under the venue's id (or refused). A fill can reach the
  // engine in that interval, from another thread, for an id not stored yet: such
  // fills are kept and applied by the re-key of the call that placed the order.
  // Kept fills that no call in flight can claim any more are dropped.
  uint64_t begin_venue_call();
  // Ends a call that did not re-key (the venue refused the order `provisional_id`).
  void end_venue_call(uint64_t call, const std::string& provisional_id = {});
  // A venue call for as long as it lives: ended as a refusal of the order
  // `*provisional_id` (when given; it outlives the call) when it goes, unless its re-key
  // ends it (`rekeyed`, which gives the call's number to the re-key).
  class VenueCall {
   public:
    explicit VenueCall(OrderManager& orders, const std::string* provisional_id = nullptr)
        : orders_(orders), provisional_id_(provisional_id), id_(orders.begin_venue_call()) {}
    VenueCall(const VenueCall&) = delete;
    VenueCall& operator=(const VenueCall&) = delete;
    ~VenueCall() {
      if (open_) orders_.end_venue_call(id_, provisional_id_ ? *provisional_id_ : std::string());
    }
    uint64_t rekeyed() {
      open_ = false;
      return id_;
    }

   private:
    OrderManager& orders_;
    const std::string* const provisional_id_;
    const uint64_t id_;
    bool open_ = true;
  };
  // What a re-key found besides the move.
  struct RekeyNote {
    bool finished = false;  // the order had ended before its re-key: it keeps that status
    bool by_venue = false;  // ...by a cancel its venue confirmed: nothing is left to cancel there
    // A cancel covered the order while its submission was on its way (its status reason
    // when it ends): it is to be canceled at the venue, now that its id is known.
    std::optional<std::string> cancel;
    // The venue's id names another open order already: nothing moved (the order stays
    // under its provisional id, its venue call ended), the other order stays as it is.
    bool taken = false;
    // ...an order that had ended (a re-key whose ended orders take the venue's id).
    bool taken_by_ended = false;
  };
  // The re-key that ends a call: moves the order as `rekey` does, ends it as a
  // cancel its venue confirmed meanwhile ended it, then applies the fills kept for
  // `new_id`. With `copies`, appends a copy of the re-keyed order and one after each
  // kept fill; with `note`, says what else the re-key found. False when `old_id` is no
  // longer stored, and when `new_id` names another open order (`note`'s `taken`): a venue
  // that answers a submission with the id of an order it placed before has not said what
  // it did with this one, and the order it holds under that id stays as it is. Only an
  // order of the same venue holds the id: another venue's order of that id is another order.
  bool rekey(const std::string& old_id, const std::string& new_id, uint64_t call, std::vector<Order>* copies,
             RekeyNote* note = nullptr);
  // The same for the provisional order `old_id` of `exchange` (a submission knows its
  // venue): its key is found without a look-up by id alone. With `ended_takes`, an ended
  // order of the venue under `new_id` takes the id as an open one does (`note`'s `taken`
  // and `taken_by_ended`): the venue has not said what it did with this order either.
  bool rekey(const std::string& exchange, const std::string& old_id, const std::string& new_id, uint64_t call,
             std::vector<Order>* copies, RekeyNote* note = nullptr, bool ended_takes = false);

  // What a cancel that covered an order (a cancel-all, a market's cancel, a lifecycle
  // cancel) does to it. Marked: an open order now Canceled with `reason`. Noted: a
  // provisional order (its submission on its way, its venue id unknown) is left open
  // and its re-key says to cancel it at the venue, so that it is listed Canceled only
  // once its venue has canceled it. An id not stored while submissions are on their way
  // is kept when the venue `confirmed` its cancel (it named the id among those it
  // canceled, `exchange` being the venue): the re-key that brings it in ends it
  // Canceled. Unchanged otherwise (a finished order keeps its status). With
  // `provisional_only`, an order stored under its venue id is Unchanged too (its venue
  // did not say it canceled it).
  enum class CancelMark { Marked, Noted, Unchanged };
  CancelMark cancel_covered(const std::string& id, const std::string& reason, bool confirmed = false,
                            const std::string& exchange = {}, bool provisional_only = false);

  // A submission whose outcome is unknown (its request went out, no answer came): the
  // order leaves the table of submissions in flight and stays open under its provisional
  // id, status New, with `reason` as its status reason; `covered` (when given) says
  // whether a cancel covered it on its way. The order as it now stands, or nothing when
  // it is no longer open (it ended meanwhile) or not stored.
  std::optional<Order> settle_unanswered(const std::string& id, const std::string& reason, bool* covered = nullptr);

  // Status changes apply only to open orders: a finished order keeps its status
  // and reason. Each returns whether the order changed.
  bool mark_rejected(const std::string& exchange, const std::string& id, const std::string& reason);
  bool mark_rejected(const std::string& id, const std::string& reason);
  bool mark_canceled(const std::string& exchange, const std::string& id, const std::string& reason);
  bool mark_canceled(const std::string& id, const std::string& reason);
  // Adds a fill's size to the order `exchange` holds under `id`; false when it is not
  // stored (a fill of an evicted order lowers the rest remembered of it; one that may
  // belong to a venue call in flight is kept for its re-key on that venue).
  bool record_fill(const std::string& exchange, const std::string& id, double fill_size);
  bool record_fill(const std::string& id, double fill_size);
  bool amend_in_place(const std::string& exchange, const std::string& id, std::optional<double> new_price,
                      std::optional<double> new_size);
  bool amend_in_place(const std::string& id, std::optional<double> new_price, std::optional<double> new_size);
  // The order `old_id` goes on as `new_id` (an amendment by cancel and resubmit): a copy
  // under the new id, Submitted with nothing filled when it has `new_size`, and the old one
  // Canceled ("amended"). With `call` (the venue call that placed the new order) the
  // new order takes over what its venue did meanwhile, as a re-key does: a cancel its
  // venue confirmed ends it, the fills kept for `new_id` apply (`copies` gets a copy of
  // it and one after each), and the call ends.
  // `note`'s `cancel` says that the old order had ended meanwhile (another call's cancel,
  // with its reason): the new one is then to be canceled at the venue. False when
  // `old_id` is not stored.
  // The new order is of the old one's venue.
  bool replace_amended(const std::string& exchange, const std::string& old_id, const std::string& new_id,
                       std::optional<double> new_price, std::optional<double> new_size,
                       std::optional<uint64_t> call = std::nullopt, std::vector<Order>* copies = nullptr,
                       RekeyNote* note = nullptr);
  bool replace_amended(const std::string& old_id, const std::string& new_id, std::optional<double> new_price,
                       std::optional<double> new_size, std::optional<uint64_t> call = std::nullopt,
                       std::vector<Order>* copies = nullptr, RekeyNote* note = nullptr);

  uint32_t open_count() const { return open_count_.load(std::memory_order_relaxed); }
  std::size_t size() const;
  // Finished orders held, and evicted orders whose fill terms are remembered.
  std::size_t finished_count() const { return finished_count_.load(std::memory_order_relaxed); }
  std::size_t retired_count() const;

 private:
  // How a look-up names an order: by its key (`k`, an order's key(exchange, id)), or by
  // its venue and id, which builds no key. Each carries the hash of the id.
  struct ByKey {
    explicit ByKey(const std::string& key) : k(key), hash(IdHash{}(key)) {}
    bool operator()(std::string_view key) const { return key == k; }
    const std::string& k;
    const std::size_t hash;
  };
  struct ByVenueId {
    ByVenueId(const std::string& ex, const std::string& order_id) : ByVenueId(ex, order_id, id_hash(order_id)) {}
    ByVenueId(const std::string& ex, const std::string& order_id, std::size_t h) : exchange(ex), id(order_id), hash(h) {}
    bool operator()(std::string_view key) const {
      // The sizes checked first, the parts are compared in place.
      const std::size_t n = exchange.size();
      return key.size() == n + 1 + id.size() && key[n] == kKeySep &&
             std::char_traits<char>::compare(key.data() + n + 1, id.data(), id.size()) == 0 &&
             std::char_traits<char>::compare(key.data(), exchange.data(), n) == 0;
    }
    const std::string& exchange;
    const std::string& id;
    const std::size_t hash;
  };

  // The key of the order that `id` names by id alone: the one order of the id on any
  // venue (re-keyed or provisional); a key of no venue when none holds it; nothing when
  // several venues hold it.
  std::optional<std::string> key_of(const std::string& id) const;
  // Records a venue the store holds orders of (for look-ups by id alone).
  void note_venue(const std::string& exchange);
  template <class Name>
  bool mark_finished(const Name& n, OrderStatus status, const std::string& reason);
  // Keeps the open count and the shard's open rings in step with a change of
  // the entry's open state (caller holds the shard's write lock).
  void open_changed(OpenIndex& index, Entry& e, bool was_open);
  static void link(OpenIndex& index, Entry& e);
  static void unlink(Entry& e);
  // Adds the entry at the end of the finished list / takes it out (caller holds
  // the entry's shard write lock; these take finished_mu_, the _locked form expects it held).
  void link_done(Entry& e);
  void link_done_locked(Entry& e);
  void unlink_done(Entry& e);
  void unlink_done_locked(Entry& e);
  // Unlinks the head of the finished list and retires it, to be erased from `shard`, its
  // shard (caller holds its write lock and finished_mu_).
  Entry* evict_head_locked(Map::Shard& shard);
  // Evicts finished orders, oldest first, while more than the bound are held
  // (caller holds no shard lock).
  void trim_finished();
  // Links the entry, just finished and out of its ring, into the finished list and, past
  // the bound, evicts the head where its shard is the entry's (whose write lock the caller
  // holds) or free; what is left over is the next trim_finished's.
  void finish_and_evict(Entry& e);
  // Erases the entry evict_head_locked gave (caller holds its shard's write lock).
  void erase_evicted(Map::Shard& shard, Entry& e);
  // Remembers an evicted order's fill terms (caller holds its shard's write lock and
  // finished_mu_); `next_hash`: the hash of the order to be evicted next, whose place is
  // loaded ahead.
  void retire(const Entry& e, std::optional<std::size_t> next_hash = std::nullopt);
  // Adds a fill to what an evicted order left behind; false when nothing is
  // remembered of it.
  bool fill_retired(const std::string& k, double fill_size);
  // Evicts the order stored under `k` in `map` if it is finished.
  bool evict_if_finished(Map& map, const std::string& k);
  // f(order) on the order `n` names (re-keyed or provisional), under its shard's read
  // lock; nothing when no order is stored under it.
  template <class Name, class F>
  auto read(const Name& n, F&& f) const -> std::optional<decltype(f(std::declval<const Order&>()))>;
  // Stores into `map` under the key `k` (key(order.exchange, order.id), of IdHash `h`),
  // replacing what is there; returns the replaced order. `counted`: the order is in the
  // open count already (taken out of the other table with its count kept).
  std::optional<Order> put(Map& map, std::string&& k, std::size_t h, Order&& order, bool ringed,
                           bool counted = false);
  std::optional<Order> put(Map& map, Order&& order, bool ringed, bool counted = false) {
    const std::size_t h = id_hash(order.id);
    return put(map, key(order.exchange, order.id), h, std::move(order), ringed, counted);
  }
  template <class Name>
  static MutRef find_mut(OrderManager* self, Map& map, const Name& n);
  template <class Name>
  MutRef get_mut_at(const Name& n);
  // rekey(old_id, new_id, finished) of the order `old` names, to `new_id` (of hash
  // `new_hash`) on its venue.
  template <class Name>
  bool move_order(const Name& old, const std::string& new_id, std::size_t new_hash, bool* finished);
  // The re-key of a call's order (caller holds venue_mu_): the provisional order `old` moves
  // to `at_new` in the table of every order, in one step under both shards' locks (the main
  // table's first: no one waits for a main table shard while holding a provisional one).
  // False (nothing changed) when `old` is not provisional or an order holds `at_new` already
  // (the full re-key decides then); `finished`: it had ended.
  bool move_provisional(const ByVenueId& old, const ByVenueId& at_new, bool& finished);
  // The re-key of a call (caller holds venue_mu_) of the order `old` names to `at_new` (its
  // venue and the venue's id); `taken`: an open order of its venue holds that id already.
  template <class Name>
  bool rekey_locked(const Name& old, const ByVenueId& at_new, bool taken, const std::string& old_id, uint64_t call,
                    std::vector<Order>* copies, RekeyNote* note);
  // Takes the order out of `map`; with `counted`, an open order stays in the open count
  // (it moves to the other table: put with counted = *counted).
  template <class Name>
  static std::optional<Order> take(OrderManager* self, Map& map, const Name& n, bool* counted = nullptr);
  // Stores into the table of re-keyed orders, replacing what is there.
  std::optional<Order> store(Order&& order) { return put(orders_, std::move(order), true); }
  void count_change(bool was_open, bool now_open);
  bool apply_fill(MutRef& o, double fill_size);
  // A fill of an order not found stored under `k`: looked for again under venue_mu_,
  // then kept for a call's re-key or added to what an evicted order left.
  bool record_unheld_fill(const std::string& k, double fill_size);
  template <class Name>
  bool amend_at(const Name& n, std::optional<double> new_price, std::optional<double> new_size);
  // Drops kept fills that no call in flight can claim (caller holds venue_mu_).
  void drop_unclaimable();

  Map orders_;
  Map provisional_;  // submissions not re-keyed yet (and refused ones)
  std::atomic<uint32_t> open_count_{0};
  // The venues of the orders stored, in the order met. venues_mu_ is never held with a
  // shard lock. The first kVenuesListed are read without a lock (every submission notes
  // its venue): each is written once, under venues_mu_, before the count that shows it;
  // the others are in venues_more_, under venues_mu_.
  static constexpr std::size_t kVenuesListed = 16;
  mutable std::shared_mutex venues_mu_;
  std::array<std::string, kVenuesListed> venues_;
  std::atomic<std::size_t> venue_count_{0};
  std::vector<std::string> venues_more_;
  // Where a venue is in the order met (past every venue held when it is none).
  std::size_t venue_rank(const std::string& exchange) const;

  // The finished list (sentinel: oldest at head.next) and its length, and what evicted
  // orders leave behind (retired_ and its ring below: an order leaves the list and is
  // retired in one hold). Taken after a shard lock or venue_mu_, never before.
  mutable std::mutex finished_mu_;
  OpenLink finished_head_;
  std::atomic<std::size_t> finished_count_{0};
  const std::size_t finished_kept_;

  // What evicted orders leave behind for their late fills, by key; the keys in the
  // order they were evicted (guarded by finished_mu_).
  struct Retired {
    double remaining = 0.0;
    double size = 0.0;
    double price = 0.0;
    std::size_t market_hash = 0;  // std::hash of the market id
    OrderSide order_side = OrderSide::Buy;
    OrderType order_type = OrderType::Limit;
    Side side = Side::Yes;
    bool amended = false;
  };
  FlatMap<std::string_view, Retired, IdHash> retired_;  // keys view retired_ring_'s keys
  // The keys (and IdHash of each) in the order they were evicted: a ring that grows to
  // retired_kept_, then the newest takes the oldest's place (its string's storage reused).
  std::vector<std::pair<std::string, std::size_t>> retired_ring_;
  std::size_t retired_oldest_ = 0;  // where the oldest is once the ring is full
  const std::size_t retired_kept_;

  // Under venue_mu_, the end of the venue call `call`, whose order is now stored as `at`
  // (its venue and the venue's id; when `moved`): the fills kept for it apply, then a cancel
  // its venue confirmed meanwhile ends it unless they completed it (`found`; with `copies`,
  // a copy of the order, one after each fill and one after the cancel), and the call ends.
  void take_over_locked(const ByVenueId& at, uint64_t call, bool moved, RekeyNote& found,
                        std::vector<Order>* copies);

  // Venue calls in flight and the fills kept for them; every move of an order between the
  // tables is made under it. Taken before any shard lock.
  mutable std::mutex venue_mu_;
  uint64_t last_call_ = 0;
  std::vector<uint64_t> calls_in_flight_;
  std::unordered_map<std::string, std::vector<double>> kept_fills_;
  // By order key; (last call begun when the fill was kept, order key), oldest first.
  std::deque<std::pair<uint64_t, std::string>> kept_order_;
  // Cancels confirmed by a venue for orders not re-keyed yet (order key -> venue and
  // reason), with (last call begun when kept, key) oldest first as for kept fills; and
  // the cancels noted on provisional orders.
  struct KeptCancel {
    std::string exchange;
    std::string reason;
  };
  std::unordered_map<std::string, KeptCancel> kept_cancels_;
  std::deque<std::pair<uint64_t, std::string>> kept_cancel_order_;
  std::unordered_map<std::string, std::string> cancel_notes_;  // provisional id -> reason
};

}  // namespace vt
