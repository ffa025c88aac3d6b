#pragma once
// The engine's stop-loss and take-profit orders: ids, one-cancels-the-other
// links between bracket legs, due selection and the trigger bookkeeping.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/sharded_map.h"
#include "util/waiter_count.h"
#include "trading/types.h"

namespace vt {

// Whether a contingent order fires at price `price` with the market's P&L
// `market_pnl` (a NaN makes a comparison false).
bool contingent_fires(const ContingentOrder& order, double price, double market_pnl);

// What a contingent order's child trades beside its market id, and whether the order is
// an exit (ContingentOrder::is_exit), as its maker decided when it was made.
struct ContingentChildTerms {
  std::optional<std::string> token_id;  // none: the market id names what is traded
  bool neg_risk = false;
  bool exit = false;
};

class ContingentManager {
 public:
  ContingentManager() = default;
  ContingentManager(const ContingentManager&) = delete;
  ContingentManager& operator=(const ContingentManager&) = delete;

  using ChildTerms = ContingentChildTerms;
  // What a turn (ExitTurn, CloseTurn) is taken on: its kind, venue, market or instrument,
  // and side or way.
  using TurnKey = std::tuple<char, std::string, std::string, int>;
  std::string add_stop_loss(const std::string& market_id, Side side, OrderSide order_side, double size,
                            double trigger_price, const std::string& exchange, const ChildTerms& terms = {});
  std::string add_take_profit(const std::string& market_id, Side side, OrderSide order_side, double size,
                              double trigger_price, std::optional<double> trigger_pnl, const std::string& exchange,
                              const ChildTerms& terms = {});
  void link(const std::string& a, const std::string& b);
  // True when a pending order was cancelled; a triggered or unknown one is refused.
  bool cancel(const std::string& id);

  // The two legs of a bracket whose entry order is `entry_id`: a stop-loss and a
  // take-profit of `size`, linked OCO (as add_stop_loss, add_take_profit and link
  // make them), held back from their triggers until the entry fills (entry_update).
  // Both are exits of what the entry buys (or sells), and trade the entry's token
  // (`terms`: its token id and neg_risk; `exit` is set whatever it says). Returns
  // (stop-loss id, take-profit id).
  std::pair<std::string, std::string> add_bracket(const std::string& entry_id, const std::string& market_id,
                                                  Side side, OrderSide exit_side, double size, double stop_trigger,
                                                  double take_profit_trigger, std::optional<double> take_profit_pnl,
                                                  const std::string& exchange, ChildTerms terms = {});
  // Whether some bracket waits on an open entry; whether `order_id` is such an entry.
  bool has_entries() const { return entry_count_.load(std::memory_order_relaxed) > 0; }
  bool is_entry(const std::string& order_id) const;

  // What became of a bracket when its entry changed.
  struct EntryChange {
    enum class Kind {
      Open,      // the entry is open: its legs fire (once it filled something) for what it filled
      Canceled,  // the entry ended with nothing filled: its waiting legs are canceled
      Sized,     // the entry ended with a fill: its legs sell at most that fill
    };
    Kind kind = Kind::Open;
    std::string stop_loss, take_profit;
    double filled = 0.0;           // what the entry filled in all
    std::vector<std::string> canceled;  // the legs canceled with the entry
    bool resized = false;          // a waiting leg was sized down to the fill
  };
  // The entry `order_id` has filled `order_filled` and is `open` or has ended. A leg
  // fires only once its entry filled something. An entry that ended takes its
  // waiting legs with it when it filled nothing, and otherwise leaves its legs (a
  // leg being claimed too) sized to its fill and no longer tied to it. Nothing when
  // `order_id` is no entry.
  std::optional<EntryChange> entry_update(const std::string& order_id, double order_filled, bool open);
  // The entry `old_id` goes on as the order `new_id` (an amendment by cancel and
  // resubmit): `carried` is what the old order filled that the new one does not
  // count.
  void replace_entry(const std::string& old_id, const std::string& new_id, double carried);

  std::optional<ContingentOrder> get(const std::string& id) const { return orders_.get(id); }
  std::vector<ContingentOrder> pending() const;
  std::vector<std::string> due(const std::string& market_id, double price, double market_pnl) const;
  // The same, where each order reads the P&L of its own venue's positions in the market:
  // venue_pnl(exchange), asked once per venue of an order with a trigger P&L.
  std::vector<std::string> due(const std::string& market_id, double price,
                               const std::function<double(const std::string&)>& venue_pnl) const;
  // Claims a due order: sets `triggered` and returns a copy, unless it is gone,
  // already triggered, or its OCO partner is already triggered (the legs of a
  // bracket never fire together). A bracket leg whose entry is still open comes
  // with its size cut to what the entry filled so far.
  std::optional<ContingentOrder> begin_trigger(const std::string& id);
  // What the child of the claimed order `id` trades now: a bracket leg whose entry is still
  // open, what the entry has filled so far (as begin_trigger cuts it); else its size, which
  // the entry's end sets to the entry's fill. Nothing when the order is gone.
  std::optional<double> child_size(const std::string& id) const;
  // Ends a claimed order triggered, with the id of its child (none: its child is of
  // unknown outcome and the engine holds it under no id any more).
  void complete_trigger(const std::string& id, const std::optional<std::string>& child_order_id);
  void abort_trigger(const std::string& id);
  // The exits of `market_id` that fired with an order the venue took (complete_trigger
  // with a child): each is spent once its child fills in full, and waits for its trigger
  // again when the child ends with part of its size unfilled (rearm).
  std::vector<ContingentOrder> fired_exits(const std::string& market_id) const;
  // The fired exits whose child is an order of the id `child_order_id` (on any venue).
  std::vector<ContingentOrder> exits_of_child(const std::string& child_order_id) const;
  // The fired exit `id` whose child `child_order_id` ended: filled in full it is spent
  // (rearm false), otherwise it waits for its trigger again, its size less what the child
  // filled (`filled`: what it trades next is what it was left to trade). False when it is
  // no longer that child's exit (canceled, or fired again meanwhile).
  bool child_ended(const std::string& id, const std::string& child_order_id, bool rearm, double filled = 0.0);
  // Ends a claimed order that sends nothing (the position it was to close is gone) and
  // cancels its OCO partner, which closes the same position, with it. Returns the
  // partner's id when one was canceled.
  std::optional<std::string> withdraw(const std::string& id);

  // One exit of a position (venue, market, side) at a time, for the scope: an exit is
  // sized against what its position holds and sent under it, so that the next exit of
  // that position sees what this one left (its order open, or the position it closed).
  // Waiting for another thread's exit gives up what the embedding holds for this
  // thread (the interpreter lock) and throws interrupt::Interrupted when the call is
  // interrupted.
  class ExitTurn {
   public:
    ExitTurn(ContingentManager& manager, const std::string& exchange, const std::string& market_id, Side side);
    ~ExitTurn();
    ExitTurn(const ExitTurn&) = delete;
    ExitTurn& operator=(const ExitTurn&) = delete;

   private:
    ContingentManager& manager_;
    TurnKey key_;
  };

  // The orders that trade one position one way: its venue, what is traded there (the
  // token, else the market) and the way (`direction`, the engine's code of a side and an
  // order side, or of up and down where the venue nets the outcomes).
  struct CloseKey {
    std::string exchange;
    std::string instrument;
    int direction = 0;
    bool operator==(const CloseKey& o) const {
      return direction == o.direction && instrument == o.instrument && exchange == o.exchange;
    }
  };
  class Replacing;
  class Growing;
  // The turn of the orders that close a position one way, for the scope (or until
  // release()): an exit's sizing and sending hold it, and every other order that trades
  // that way is recorded under it, so that an exit counts each such order recorded before
  // it and none is recorded between its sizing and its venue call. Orders of other
  // positions, and of the other way, never wait for it. Waiting gives up what the
  // embedding holds for this thread and throws interrupt::Interrupted when the call is
  // interrupted.
  class CloseTurn {
   public:
    CloseTurn(ContingentManager& manager, CloseKey&& key);
    CloseTurn(ContingentManager& manager, const CloseKey& key) : CloseTurn(manager, CloseKey(key)) {}
    ~CloseTurn() { release(); }
    CloseTurn(const CloseTurn&) = delete;
    CloseTurn& operator=(const CloseTurn&) = delete;
    // Ends the turn (once; later calls do nothing).
    void release() noexcept;
    // Whether this is the turn of `key`.
    bool of(const CloseKey& key) const;

   private:
    friend class Replacing;
    friend class Growing;
    ContingentManager& manager_;
    TurnKey turn_;  // made once, from the key's own strings
    bool held_ = true;
  };
  // An amendment's replacement of an order on its way to the venue, for the scope: begun
  // under the turn of the way the order trades (`turn`, held by the caller), so that an
  // exit of the position, which cannot count an order the engine records only once its
  // venue has answered, waits for it (await_replacements) and finds it recorded.
  class Replacing {
   public:
    explicit Replacing(const CloseTurn& turn);
    ~Replacing();
    Replacing(const Replacing&) = delete;
    Replacing& operator=(const Replacing&) = delete;

   private:
    ContingentManager& manager_;
    TurnKey key_;
  };
  // An amendment that may grow an order trading the way of `turn`'s key, from its risk
  // check (under the turn) until its venue's answer to the replacement is taken (or the
  // amendment ends without one): what it adds to the order's rest (`size`) counts as on its
  // way in the checks of the other orders of that way (growing), as the order's rest does.
  class Growing {
   public:
    Growing(const CloseTurn& turn, double size);
    ~Growing();
    Growing(const Growing&) = delete;
    Growing& operator=(const Growing&) = delete;

   private:
    ContingentManager& manager_;
    TurnKey key_;
    double size_;
  };
  // What the amendments begun on the way of `key` may add (Growing).
  double growing(const CloseKey& key) const;
  // Whether a replacement that trades the way of `key` is on its way (the caller holds that
  // turn, so that none begins meanwhile); waits, without the turn, until none is (giving up
  // what the embedding holds for this thread; interrupt::Interrupted when interrupted).
  bool replacing(const CloseKey& key) const;
  void await_replacements(const CloseKey& key);
  std::optional<std::string> partner(const std::string& id) const { return links_.get(id); }

  std::size_t size() const { return orders_.size(); }
  // Orders waiting for their trigger (not claimed or triggered).
  std::size_t waiting_count() const;

 private:
  // What the trigger rule of a waiting order reads; fixed once the order exists,
  // but for `held`: a bracket leg whose entry has filled nothing yet is not due.
  struct Rule {
    TriggerType type;
    OrderSide order_side;
    double trigger_price;
    std::optional<double> trigger_pnl;
    bool held = false;
    std::string exchange;
  };
  // A bracket whose entry is open: its legs, and what the entry filled (`base`:
  // what orders it replaced filled).
  struct Bracket {
    std::string market_id, stop_loss, take_profit;
    double base = 0.0;
    double filled = 0.0;
  };
  void add_waiting(const ContingentOrder& o, bool held = false);
  void drop_waiting(const std::string& market_id, const std::string& id);
  void release_waiting(const std::string& market_id, const std::string& id);
  bool cancel_locked(const std::string& id);  // claim_mu_ held

  std::string next_id();
  std::string add(TriggerType type, const std::string& market_id, Side side, OrderSide order_side, double size,
                  double trigger_price, std::optional<double> trigger_pnl, const std::string& exchange,
                  const ChildTerms& terms, const char* message, const std::string* entry_id = nullptr);

  ShardedMap<std::string, ContingentOrder> orders_;
  ShardedMap<std::string, std::string> links_;
  std::atomic<uint64_t> next_id_{1};
  // Serialises the claim of an order against the claim of its partner.
  mutable std::mutex claim_mu_;
  // The waiting orders by market, so that a trigger check walks only the orders
  // of its market still waiting (triggered ones stay in orders_ for queries).
  // Taken after claim_mu_ and never together with a shard lock.
  mutable std::mutex waiting_mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, Rule>> waiting_;
  // The fired exits whose child may still end short, by market and by child id
  // (guarded by waiting_mu_).
  using FiredIndex = std::unordered_map<std::string, std::set<std::string>>;
  FiredIndex fired_;
  FiredIndex fired_by_child_;
  void drop_fired(const ContingentOrder& o);
  // A triggered order `id` waits for its trigger again, its child forgotten and its size
  // less `filled` (the caller holds claim_mu_).
  void rearm_locked(const std::string& id, double filled = 0.0);
  std::vector<ContingentOrder> fired_in(const FiredIndex& index, const std::string& key) const;
  // The brackets whose entry is open, by entry order id (guarded by claim_mu_).
  std::unordered_map<std::string, Bracket> brackets_;
  std::atomic<std::size_t> entry_count_{0};
  // Takes the turn `key` (waiting for the thread that holds it), gives it back.
  void take_turn(const TurnKey& key);
  void give_turn(const TurnKey& key) noexcept;
  // Waits while busy() (under turns_mu_), then runs then() under it.
  template <class Busy, class Then>
  void wait_turns(Busy busy, Then then);
  // The turns held (ExitTurn, CloseTurn): a few at a time (one per order on its way), so
  // a list, which allocates nothing per turn once it has grown. Each entry is the key of
  // the turn that holds it, which gives it back before it ends (take_turn, give_turn are
  // passed the holder's own key).
  mutable std::mutex turns_mu_;
  std::condition_variable turns_cv_;
  std::vector<const TurnKey*> turns_busy_;
  // The threads waiting on turns_cv_ (wait_turns; under turns_mu_): a turn given back, or
  // a replacement ended, wakes them only when there are some.
  WaiterCount turn_waiters_;
  bool turn_busy(const TurnKey& key) const {
    return std::any_of(turns_busy_.begin(), turns_busy_.end(), [&](const TurnKey* k) { return *k == key; });
  }
  // The replacements on their way, by the turn of their way (Replacing; under turns_mu_).
  std::map<TurnKey, int> replacing_;
  // What amendments of each way may add, and how many they are (Growing; under turns_mu_).
  std::map<TurnKey, std::pair<double, int>> growing_;
};

}  // namespace vt
