/*
 * Keeps stop-loss and take-profit orders from creation to the end of their child order. Each order
 * lives in orders_, with a small copy of its trigger rule in waiting_ while it waits. due scans
 * those rules, begin_trigger claims one order, and complete_trigger, abort_trigger or withdraw
 * settles the claim; child_ended may later send a fired exit back to waiting. Bracket legs also
 * follow their entry order through entry_update and replace_entry. Claims and bracket changes run
 * under claim_mu_, which is taken before waiting_mu_. Separately, the turn classes make orders
 * that close the same position wait for one another under turns_mu_.
 */
#include "engine/contingent.h"

#include <algorithm>

#include "engine/orders.h"
#include "util/interrupt.h"
#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::contingent";
}

namespace {
bool fires(TriggerType type, OrderSide order_side, double t, const std::optional<double>& trigger_pnl, double p,
           double market_pnl) {
  const bool sell = order_side == OrderSide::Sell;
  if (type == TriggerType::StopLoss) return sell ? p <= t : p >= t;
  const bool price_hit = sell ? p >= t : p <= t;
  // The P&L threshold is an alternative to the price, not an extra condition, and applies to
  // take-profits alone: a stop-loss has returned above.
  return price_hit || (trigger_pnl && market_pnl >= *trigger_pnl);
}
}  // namespace

bool contingent_fires(const ContingentOrder& o, double p, double market_pnl) {
  return fires(o.trigger_type, o.order_side, o.trigger_price, o.trigger_pnl, p, market_pnl);
}

// Overwrites a rule already stored under the id. A held rule stays listed by pending but is passed
// over by due.
void ContingentManager::add_waiting(const ContingentOrder& o, bool held) {
  std::lock_guard lk(waiting_mu_);
  waiting_[o.market_id][o.id] = Rule{o.trigger_type, o.order_side, o.trigger_price, o.trigger_pnl, held, o.exchange};
}

// A leg already claimed or canceled has no rule here, so releasing it does nothing. Releasing
// twice is harmless, which entry_update relies on when it reports fill after fill.
void ContingentManager::release_waiting(const std::string& market_id, const std::string& id) {
  std::lock_guard lk(waiting_mu_);
  auto m = waiting_.find(market_id);
  if (m == waiting_.end()) return;
  auto r = m->second.find(id);
  if (r != m->second.end()) r->second.held = false;
}

void ContingentManager::drop_waiting(const std::string& market_id, const std::string& id) {
  std::lock_guard lk(waiting_mu_);
  auto m = waiting_.find(market_id);
  if (m == waiting_.end()) return;
  m->second.erase(id);
  // The market's map goes with its last order, so waiting_ does not collect empty markets.
  if (m->second.empty()) waiting_.erase(m);
}

std::size_t ContingentManager::waiting_count() const {
  std::lock_guard lk(waiting_mu_);
  std::size_t n = 0;
  for (auto& [market, orders] : waiting_) n += orders.size();
  return n;
}

// Relaxed order is enough: the ids must be unique, but they order no other memory. The first is
// "contingent_1".
std::string ContingentManager::next_id() {
  uint64_t n = next_id_.fetch_add(1, std::memory_order_relaxed);
  return "contingent_" + std::to_string(n);
}

std::string ContingentManager::add(TriggerType type, const std::string& market_id, Side side, OrderSide order_side,
                                   double size, double trigger_price, std::optional<double> trigger_pnl,
                                   const std::string& exchange, const ChildTerms& terms, const char* message,
                                   const std::string* entry_id) {
  ContingentOrder o;
  o.id = next_id();
  o.trigger_type = type;
  o.market_id = market_id;
  o.side = side;
  o.order_side = order_side;
  o.size = size;
  o.trigger_price = trigger_price;
  o.trigger_pnl = trigger_pnl;
  o.exchange = exchange;
  o.token_id = terms.token_id;
  o.neg_risk = terms.neg_risk;
  o.is_exit = terms.exit;
  if (entry_id) o.entry_order_id = *entry_id;
  // Copied first because the order is moved into the map below.
  std::string id = o.id;
  // The rule becomes visible just before its order does. A thread that sees the id in between
  // finds no order under it, and pending and begin_trigger both skip such an id. A leg with an
  // entry id starts held.
  add_waiting(o, entry_id != nullptr);
  orders_.insert(id, std::move(o));
  VT_DEBUG(kTarget, message, log::kv("id", id), log::kv("market", market_id), log::kv("trigger", trigger_price));
  return id;
}

std::string ContingentManager::add_stop_loss(const std::string& market_id, Side side, OrderSide order_side,
                                             double size, double trigger_price, const std::string& exchange,
                                             const ChildTerms& terms) {
  return add(TriggerType::StopLoss, market_id, side, order_side, size, trigger_price, std::nullopt, exchange, terms,
             "stop-loss added");
}

std::string ContingentManager::add_take_profit(const std::string& market_id, Side side, OrderSide order_side,
                                               double size, double trigger_price, std::optional<double> trigger_pnl,
                                               const std::string& exchange, const ChildTerms& terms) {
  return add(TriggerType::TakeProfit, market_id, side, order_side, size, trigger_price, trigger_pnl, exchange, terms,
             "take-profit added");
}

// links_ is stored in both directions, so that whichever leg is claimed, canceled or withdrawn
// finds the other with one lookup.
void ContingentManager::link(const std::string& a, const std::string& b) {
  orders_.update(a, [&](ContingentOrder& o) { o.linked_order_id = b; });
  orders_.update(b, [&](ContingentOrder& o) { o.linked_order_id = a; });
  links_.insert(a, b);
  links_.insert(b, a);
  VT_DEBUG(kTarget, "OCO link created", log::kv("id_a", a), log::kv("id_b", b));
}

bool ContingentManager::cancel(const std::string& id) {
  std::lock_guard claim(claim_mu_);
  return cancel_locked(id);
}

// The caller holds claim_mu_, which is not recursive; cancel is the form that takes it.
bool ContingentManager::cancel_locked(const std::string& id) {
  std::optional<ContingentOrder> removed = orders_.remove(id);
  if (!removed) return false;
  // A claimed or fired order is put back unchanged and the cancel refused, because its child may
  // already be on its way.
  if (removed->triggered) {
    orders_.insert(id, std::move(*removed));
    return false;
  }
  drop_waiting(removed->market_id, id);
  // The link goes in both directions, but the partner itself keeps waiting, now as a single order.
  if (std::optional<std::string> other = links_.remove(id)) links_.remove(*other);
  VT_DEBUG(kTarget, "contingent order canceled", log::kv("id", id));
  return true;
}

std::pair<std::string, std::string> ContingentManager::add_bracket(
    const std::string& entry_id, const std::string& market_id, Side side, OrderSide exit_side, double size,
    double stop_trigger, double take_profit_trigger, std::optional<double> take_profit_pnl,
    const std::string& exchange, ChildTerms terms) {
  // Set before either leg is made, because add copies the terms into each order.
  terms.exit = true;
  // One critical section: no update of the entry finds the bracket without its legs.
  std::lock_guard claim(claim_mu_);
  std::string sl = add(TriggerType::StopLoss, market_id, side, exit_side, size, stop_trigger, std::nullopt, exchange,
                       terms, "stop-loss added", &entry_id);
  std::string tp = add(TriggerType::TakeProfit, market_id, side, exit_side, size, take_profit_trigger,
                       take_profit_pnl, exchange, terms, "take-profit added", &entry_id);
  link(sl, tp);
  brackets_[entry_id] = Bracket{market_id, sl, tp, 0.0, 0.0};
  // Mirrors brackets_.size() after each change to the map, so that has_entries can answer without
  // taking claim_mu_.
  entry_count_.store(brackets_.size(), std::memory_order_relaxed);
  return {sl, tp};
}

bool ContingentManager::is_entry(const std::string& order_id) const {
  // Spares the lock when no bracket waits on an entry. The lookup below gives the real answer.
  if (!has_entries()) return false;
  std::lock_guard claim(claim_mu_);
  return brackets_.count(order_id) > 0;
}

namespace {
// What a leg of `size` sells once its entry filled `filled`: the fill, or its own
// size when the fill reaches it (within the rounding of summed fill sizes).
double leg_size(double size, double filled) { return filled >= size - size_tolerance(size) ? size : filled; }
}  // namespace

std::optional<ContingentManager::EntryChange> ContingentManager::entry_update(const std::string& order_id,
                                                                              double order_filled, bool open) {
  std::lock_guard claim(claim_mu_);
  auto it = brackets_.find(order_id);
  if (it == brackets_.end()) return std::nullopt;
  Bracket& b = it->second;
  // order_filled is the order's running total, so it replaces the former value instead of being
  // added to it. With 3 carried from a replaced order and 2 filled by the present one, the entry
  // has filled 5.
  b.filled = b.base + order_filled;
  EntryChange change;
  change.stop_loss = b.stop_loss;
  change.take_profit = b.take_profit;
  change.filled = b.filled;
  const bool filled_some = b.filled > kEpsilon;
  if (filled_some) {
    release_waiting(b.market_id, b.stop_loss);
    release_waiting(b.market_id, b.take_profit);
  }
  // While the entry is open the stored leg sizes stay whole; begin_trigger and child_size cut them
  // to b.filled when asked.
  if (open) return change;
  if (!filled_some) {
    change.kind = EntryChange::Kind::Canceled;
    // cancel_locked refuses a leg already triggered, so the list holds just the legs that were
    // really canceled.
    for (const std::string& leg : {b.stop_loss, b.take_profit})
      if (cancel_locked(leg)) change.canceled.push_back(leg);
  } else {
    change.kind = EntryChange::Kind::Sized;
    for (const std::string& leg : {b.stop_loss, b.take_profit}) {
      // A leg being claimed is sized too: should its order fail, it waits again
      // (abort_trigger) no longer tied to the entry, with the size it keeps here.
      orders_.update(leg, [&](ContingentOrder& o) {
        // Once untied, the leg's own size is what begin_trigger and child_size return, so it has
        // to be fixed in the same update.
        o.entry_order_id.reset();
        // A leg of 10 becomes 4 when the entry ended with 4 filled, and keeps 10 when the fill
        // reaches 10 within the tolerance.
        const double sized = leg_size(o.size, b.filled);
        if (sized != o.size && !o.triggered) change.resized = true;
        o.size = sized;
      });
    }
  }
  // b refers into this element, so the erase comes after its last use. Later updates for the same
  // entry id then return nothing.
  brackets_.erase(it);
  entry_count_.store(brackets_.size(), std::memory_order_relaxed);
  return change;
}

// Moves the bracket to the new id under one lock, so no update finds it under neither. An old id
// without a bracket is ignored.
void ContingentManager::replace_entry(const std::string& old_id, const std::string& new_id, double carried) {
  std::lock_guard claim(claim_mu_);
  auto it = brackets_.find(old_id);
  if (it == brackets_.end()) return;
  Bracket b = std::move(it->second);
  brackets_.erase(it);
  // Adds up over repeated amendments: carrying 3 and then 2 leaves a base of 5, to which
  // entry_update adds the current order's fill.
  b.base += carried;
  for (const std::string& leg : {b.stop_loss, b.take_profit})
    orders_.update(leg, [&](ContingentOrder& o) {
      if (o.entry_order_id) o.entry_order_id = new_id;
    });
  brackets_[new_id] = std::move(b);
  entry_count_.store(brackets_.size(), std::memory_order_relaxed);
}

std::vector<ContingentOrder> ContingentManager::pending() const {
  // The ids are collected first because waiting_mu_ must not be held together with a shard lock of
  // orders_. Orders claimed or removed between the two steps are dropped below, so the result is
  // not a snapshot of one instant.
  std::vector<std::string> ids;
  {
    std::lock_guard lk(waiting_mu_);
    for (auto& [market, orders] : waiting_)
      for (auto& [id, rule] : orders) ids.push_back(id);
  }
  std::vector<ContingentOrder> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    std::optional<ContingentOrder> o = orders_.get(id);
    if (o && !o->triggered) out.push_back(std::move(*o));
  }
  return out;
}

// Only selects, claiming nothing. Another thread may take an id before the caller does, so each
// must go through begin_trigger.
std::vector<std::string> ContingentManager::due(const std::string& market_id, double price, double market_pnl) const {
  std::vector<std::string> out;
  std::lock_guard lk(waiting_mu_);
  auto m = waiting_.find(market_id);
  if (m == waiting_.end()) return out;
  for (auto& [id, r] : m->second)
    if (!r.held && fires(r.type, r.order_side, r.trigger_price, r.trigger_pnl, price, market_pnl)) out.push_back(id);
  return out;
}

// venue_pnl runs while waiting_mu_ is held, so it must not call back into methods that take that
// mutex, such as pending, due or begin_trigger.
std::vector<std::string> ContingentManager::due(const std::string& market_id, double price,
                                                const std::function<double(const std::string&)>& venue_pnl) const {
  std::vector<std::string> out;
  std::unordered_map<std::string, double> pnl_of;  // asked once per venue
  std::lock_guard lk(waiting_mu_);
  auto m = waiting_.find(market_id);
  if (m == waiting_.end()) return out;
  for (auto& [id, r] : m->second) {
    if (r.held) continue;
    // The zero is never compared: fires looks at the P&L only when the order has a trigger P&L,
    // and then the venue's value replaces it.
    double pnl = 0.0;
    if (r.trigger_pnl) {
      // try_emplace reports whether the venue is new, so three take-profits on one venue cost one
      // call.
      auto [at, fresh] = pnl_of.try_emplace(r.exchange, 0.0);
      if (fresh) at->second = venue_pnl(r.exchange);
      pnl = at->second;
    }
    if (fires(r.type, r.order_side, r.trigger_price, r.trigger_pnl, price, pnl)) out.push_back(id);
  }
  return out;
}

std::optional<ContingentOrder> ContingentManager::begin_trigger(const std::string& id) {
  std::lock_guard claim(claim_mu_);
  if (std::optional<std::string> other = links_.get(id)) {
    std::optional<ContingentOrder> p = orders_.get(*other);
    // This leg's rule is left in waiting_, so it can still fire if the partner's trigger is
    // aborted.
    if (p && p->triggered) return std::nullopt;
  }
  std::optional<ContingentOrder> out;
  orders_.update(id, [&](ContingentOrder& o) {
    if (o.triggered) return;
    o.triggered = true;
    // Copied after the flag is set, and left empty when the order is unknown or already triggered.
    // That makes one caller the winner.
    out = o;
  });
  if (!out) return out;
  drop_waiting(out->market_id, id);
  if (out->entry_order_id) {
    auto b = brackets_.find(*out->entry_order_id);
    // Cuts the returned copy only. A stored leg of 10 claimed when the entry has filled 4 comes
    // back as 4, and child_size can still report 7 once the entry has filled 7.
    if (b != brackets_.end()) out->size = leg_size(out->size, b->second.filled);
  }
  return out;
}

// Reads the fill under claim_mu_, so the leg is seen either still tied to its entry or already
// sized by entry_update, not halfway.
std::optional<double> ContingentManager::child_size(const std::string& id) const {
  std::lock_guard claim(claim_mu_);
  std::optional<ContingentOrder> o = orders_.get(id);
  if (!o) return std::nullopt;
  if (o->entry_order_id) {
    auto b = brackets_.find(*o->entry_order_id);
    if (b != brackets_.end()) return leg_size(o->size, b->second.filled);
  }
  return o->size;
}

void ContingentManager::complete_trigger(const std::string& id, const std::optional<std::string>& child_order_id) {
  std::string market;
  bool exit = false;
  bool found = orders_.update(id, [&](ContingentOrder& o) {
    o.triggered = true;
    o.child_order_id = child_order_id;
    // Copied out so that waiting_mu_ is taken only after the update has let go of its shard lock.
    market = o.market_id;
    exit = o.is_exit;
  });
  if (found) drop_waiting(market, id);
  // Only an exit with a known child is indexed, since the indexes exist to match the end of that
  // child to its exit. Both are written under one lock and must agree; drop_fired clears both.
  if (found && exit && child_order_id) {
    std::lock_guard lk(waiting_mu_);
    fired_[market].insert(id);
    fired_by_child_[*child_order_id].insert(id);
  }
  if (found)
    VT_DEBUG(kTarget, "contingent order triggered", log::kv("id", id),
             log::kv("child", child_order_id ? *child_order_id : std::string()));
}

std::optional<std::string> ContingentManager::withdraw(const std::string& id) {
  std::lock_guard claim(claim_mu_);
  // Removes the order whether or not it is triggered, unlike cancel, because the caller normally
  // holds the claim on it.
  std::optional<ContingentOrder> removed = orders_.remove(id);
  if (!removed) return std::nullopt;
  drop_waiting(removed->market_id, id);
  drop_fired(*removed);
  std::optional<std::string> partner = links_.remove(id);
  if (partner) links_.remove(*partner);
  // Both legs of a bracket whose entry is open are gone: nothing is left to follow it.
  if (removed->entry_order_id && brackets_.erase(*removed->entry_order_id))
    entry_count_.store(brackets_.size(), std::memory_order_relaxed);
  VT_DEBUG(kTarget, "contingent order withdrawn", log::kv("id", id));
  // The links are already gone, so cancel_locked handles the partner as a lone order. A partner
  // that has itself triggered is refused, and no id is returned.
  if (partner && cancel_locked(*partner)) return partner;
  return std::nullopt;
}

namespace {
// Must build the same tuple as the CloseTurn constructor, or lookups in replacing_ and growing_
// would miss. The 'c' keeps these keys apart from the 'e' keys of ExitTurn in the shared list.
ContingentManager::TurnKey close_turn_key(const ContingentManager::CloseKey& k) {
  return ContingentManager::TurnKey('c', k.exchange, k.instrument, k.direction);
}
}  // namespace

// then() runs under the same lock as the last busy() test, so no other thread can take the turn
// between the two.
template <class Busy, class Then>
void ContingentManager::wait_turns(Busy busy, Then then) {
  // Another thread holds what is waited for (it may be on a venue call): its thread may
  // need what this one holds to end, which is given up meanwhile (declared before the
  // lock, so that it is taken back after the lock is let go).
  interrupt::Blocking others_run;
  interrupt::Wait waiting;
  std::unique_lock lk(turns_mu_);
  WaiterCount::Scope counted(turn_waiters_, lk);
  while (busy()) {
    // Waits in slices, so that an interrupt is noticed even when nobody gives a turn back.
    turns_cv_.wait_for(lk, interrupt::kSlice);
    // A turn that has come free is taken before the interrupt check can throw.
    if (!busy()) break;
    lk.unlock();  // the check may run the embedding's handlers: no lock held
    const interrupt::Reason why = waiting.check();
    lk.lock();
    if (why != interrupt::Reason::None) throw interrupt::Interrupted(why);
  }
  then();
}

void ContingentManager::take_turn(const TurnKey& key) {
  {
    std::lock_guard lk(turns_mu_);
    // A free turn is taken at once, without the setup for blocking that wait_turns does.
    if (!turn_busy(key)) {
      // Stores the key's address, not a copy. The key must stay in place until give_turn, which is
      // why the turn classes cannot be copied.
      turns_busy_.push_back(&key);
      return;
    }
  }
  wait_turns([&] { return turn_busy(key); }, [&] { turns_busy_.push_back(&key); });
}

void ContingentManager::give_turn(const TurnKey& key) noexcept {
  bool waited = false;
  {
    std::lock_guard lk(turns_mu_);
    // Compares addresses, whereas turn_busy compares values: a holder removes its own entry and no
    // other.
    auto it = std::find(turns_busy_.begin(), turns_busy_.end(), &key);
    if (it != turns_busy_.end()) {
      *it = turns_busy_.back();
      turns_busy_.pop_back();
    }
    waited = turn_waiters_.any();
  }
  // Wakes all waiters, because they share one condition variable while waiting for different keys;
  // waking one could pick a thread whose turn is still taken.
  if (waited) turns_cv_.notify_all();
}

ContingentManager::ExitTurn::ExitTurn(ContingentManager& manager, const std::string& exchange,
                                      const std::string& market_id, Side side)
    : manager_(manager), key_('e', exchange, market_id, static_cast<int>(side)) {
  // If the wait is interrupted this throws out of the constructor, the destructor does not run,
  // and a turn never taken is not given back.
  manager_.take_turn(key_);
}

ContingentManager::ExitTurn::~ExitTurn() { manager_.give_turn(key_); }

ContingentManager::CloseTurn::CloseTurn(ContingentManager& manager, CloseKey&& key)
    : manager_(manager), turn_('c', std::move(key.exchange), std::move(key.instrument), key.direction) {
  manager_.take_turn(turn_);
}

// The kind is not compared, as it is 'c' in each CloseTurn. The integer goes first because it is
// the cheapest to tell apart.
bool ContingentManager::CloseTurn::of(const CloseKey& key) const {
  return std::get<3>(turn_) == key.direction && std::get<2>(turn_) == key.instrument &&
         std::get<1>(turn_) == key.exchange;
}

void ContingentManager::CloseTurn::release() noexcept {
  if (!held_) return;
  // Cleared first, so the destructor after an explicit release does not give the turn back again.
  held_ = false;
  manager_.give_turn(turn_);
}

// Copies the key, so the record stays valid after the caller releases the turn. Several
// replacements may run on one way, hence a count.
ContingentManager::Replacing::Replacing(const CloseTurn& turn) : manager_(turn.manager_), key_(turn.turn_) {
  std::lock_guard lk(manager_.turns_mu_);
  ++manager_.replacing_[key_];
}

ContingentManager::Replacing::~Replacing() {
  bool waited = false;
  {
    std::lock_guard lk(manager_.turns_mu_);
    auto it = manager_.replacing_.find(key_);
    // The entry is erased at zero because replacing and await_replacements test for its presence,
    // not its value.
    if (it != manager_.replacing_.end() && --it->second <= 0) manager_.replacing_.erase(it);
    waited = manager_.turn_waiters_.any();
  }
  if (waited) manager_.turns_cv_.notify_all();
}

// A zero, negative or NaN size becomes 0 and registers nothing. The destructor repeats the same
// test, so each addition is matched by one subtraction.
ContingentManager::Growing::Growing(const CloseTurn& turn, double size)
    : manager_(turn.manager_), key_(turn.turn_), size_(size > 0.0 ? size : 0.0) {
  if (!(size_ > 0.0)) return;
  std::lock_guard lk(manager_.turns_mu_);
  auto& [sum, count] = manager_.growing_[key_];
  sum += size_;
  ++count;
}

ContingentManager::Growing::~Growing() {
  if (!(size_ > 0.0)) return;
  std::lock_guard lk(manager_.turns_mu_);
  auto it = manager_.growing_.find(key_);
  if (it == manager_.growing_.end()) return;
  it->second.first -= size_;
  // The last one out takes what the sums' roundings left with it.
  if (--it->second.second <= 0) manager_.growing_.erase(it);
}

double ContingentManager::growing(const CloseKey& key) const {
  std::lock_guard lk(turns_mu_);
  if (growing_.empty()) return 0.0;
  auto it = growing_.find(close_turn_key(key));
  // Repeated adding and subtracting can leave a sum slightly below zero, which is reported as 0.
  return it == growing_.end() ? 0.0 : std::max(it->second.first, 0.0);
}

bool ContingentManager::replacing(const CloseKey& key) const {
  std::lock_guard lk(turns_mu_);
  return replacing_.count(close_turn_key(key)) > 0;
}

// Must be called without the turn. Nothing is held on return, so another replacement may start at
// once; the caller has to take the turn and ask replacing again.
void ContingentManager::await_replacements(const CloseKey& key) {
  const TurnKey k = close_turn_key(key);
  wait_turns([&] { return replacing_.count(k) > 0; }, [] {});
}

void ContingentManager::abort_trigger(const std::string& id) {
  std::lock_guard claim(claim_mu_);
  rearm_locked(id);
}

// Both callers hold claim_mu_, so no claim or cancel sees the order partly reset.
void ContingentManager::rearm_locked(const std::string& id, double filled) {
  std::optional<ContingentOrder> fired;  // as it was: its child names its place in the fired index
  orders_.update(id, [&](ContingentOrder& o) {
    fired = o;
    o.triggered = false;
    o.child_order_id.reset();
    // A leg of 10 whose child filled 4 waits again with 6. A fill of zero, or one that reaches the
    // whole size, leaves the size as it was.
    if (filled > 0.0 && filled < o.size) o.size -= filled;
  });
  if (!fired) return;
  // Uses the copy taken before the reset, since the stored order no longer names its child. The
  // rule is added back unheld, so the order can be due at the next price check.
  drop_fired(*fired);
  add_waiting(*fired);  // reads its trigger rule only
}

void ContingentManager::drop_fired(const ContingentOrder& o) {
  // An order without a child id was not put in the fired indexes by complete_trigger.
  if (!o.child_order_id) return;
  std::lock_guard lk(waiting_mu_);
  auto drop = [&](auto& index, const std::string& key) {
    auto m = index.find(key);
    if (m == index.end()) return;
    m->second.erase(o.id);
    if (m->second.empty()) index.erase(m);
  };
  drop(fired_, o.market_id);
  drop(fired_by_child_, *o.child_order_id);
}

// Copies the ids under waiting_mu_ and reads the orders after letting it go, as pending does. The
// filter below drops those that were removed or re-armed in between.
std::vector<ContingentOrder> ContingentManager::fired_in(const FiredIndex& index, const std::string& key) const {
  std::set<std::string> ids;
  {
    std::lock_guard lk(waiting_mu_);
    auto m = index.find(key);
    if (m == index.end()) return {};
    ids = m->second;
  }
  std::vector<ContingentOrder> out;
  for (const std::string& id : ids)
    if (std::optional<ContingentOrder> o = orders_.get(id); o && o->triggered && o->child_order_id)
      out.push_back(std::move(*o));
  return out;
}

std::vector<ContingentOrder> ContingentManager::fired_exits(const std::string& market_id) const {
  return fired_in(fired_, market_id);
}

std::vector<ContingentOrder> ContingentManager::exits_of_child(const std::string& child_order_id) const {
  return fired_in(fired_by_child_, child_order_id);
}

bool ContingentManager::child_ended(const std::string& id, const std::string& child_order_id, bool rearm,
                                    double filled) {
  std::lock_guard claim(claim_mu_);
  std::optional<ContingentOrder> o = orders_.get(id);
  // Comparing the child id rejects a late report about an earlier child when the exit has since
  // been re-armed and fired again. An exit without a child id fails the comparison too.
  if (!o || !o->triggered || o->child_order_id != child_order_id) return false;
  if (rearm)
    rearm_locked(id, filled);
  else
    drop_fired(*o);
  return true;
}

}  // namespace vt
