#pragma once
// Order bookkeeping shared by the simulated venues (the paper exchange and the
// order-book simulator): accepting, canceling, amending in place, applying a
// tick's fills and expiring what the time in force ends.
//
// Finished orders can no longer be reached through any operation of a venue
// (cancels, amendments and ticks act on open orders only), so their records are
// reused for new orders once no list refers to them: the records stay as many as
// the orders open at once, not as many as were ever accepted. The operations that
// run per order or per tick only reach open orders: open orders are indexed by id
// and, in acceptance order, by market. A tick of one market therefore costs the
// open orders of that market, never the history.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exchanges/exchange.h"
#include "trading/types.h"
#include "util/flat_map.h"

namespace vt::sim {

// A venue id: the prefix followed by the number in decimal ("p12", "paper_fill_7").
std::string numbered_id(std::string_view prefix, uint64_t n);

// An accepted order of a simulated venue built from a request.
Order accepted_order(const OrderRequest& r, std::string id, const char* exchange, double created_at);

// A fill of a simulated venue, numbered `fill_prefix` + `fill_number`, added to the end
// of `out`; the caller sets maker/taker and the fee.
Fill& add_tick_fill(std::vector<Fill>& out, const Order& o, std::string_view fill_prefix, uint64_t fill_number,
                    double price, double size, double timestamp, const char* exchange);

// Whether the order's time in force ends with the tick of its market (market,
// FOK and FAK orders).
bool ends_with_tick(const Order& o);

// The venue's order records in blocks of fixed size: positions never move, and
// the records are kept in large allocations of their own rather than among the
// short-lived ones.
class OrderRecords {
 public:
  OrderRecords() = default;
  OrderRecords(const OrderRecords&) = delete;
  OrderRecords& operator=(const OrderRecords&) = delete;
  OrderRecords(OrderRecords&& o) noexcept : blocks_(std::move(o.blocks_)), size_(o.size_) {
    o.blocks_.clear();
    o.size_ = 0;
  }
  OrderRecords& operator=(OrderRecords&& o) noexcept;
  ~OrderRecords() { clear(); }

  std::size_t size() const { return size_; }
  Order& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const Order& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  void push_back(Order&& o);
  void clear() noexcept;

 private:
  static constexpr std::size_t kBlock = 2048;
  std::vector<Order*> blocks_;  // each kBlock records, from slab::map
  std::size_t size_ = 0;
};

class SimOrders {
 public:
  // Keeps an accepted (open) order; it joins the end of its market's open list.
  void add(Order&& order);
  // The same for the accepted order made from the request (Order::from_request, status
  // Accepted), numbered `prefix` + `number`, built in a record kept for reuse where there
  // is one.
  const Order& add_accepted(const OrderRequest& r, std::string_view prefix, uint64_t number, const char* exchange,
                            double created_at);

  // The open order with the id, or null.
  Order* find_open(const std::string& id);

  // Cancels the open order with the id ("canceled"); false when there is none.
  bool cancel_one(const std::string& id);
  // Cancels every open order (of one market): the report counts and names them.
  CancelAllReport cancel_all(const char* reason);
  CancelAllReport cancel_market(const std::string& market_id, const char* reason);

  // The open orders of one market: the record positions, in acceptance order. The
  // list may still hold orders finished since the market's last settling; callers
  // check `is_open`.
  struct MarketOpen {
    std::vector<size_t> positions;
    std::size_t finished = 0;  // entries known to be finished, dropped lazily
  };
  // The market's open orders, or null when it has none.
  MarketOpen* market_open(const std::string& market_id);
  // The record positions of the market's open orders, or null when it has none.
  const std::vector<size_t>* open_in_market(const std::string& market_id) const;
  Order& at(size_t i) { return records_[i]; }
  const Order& at(size_t i) const { return records_[i]; }

  // Adds each (record position, size) to its order and sets its status.
  void apply_fills(const std::vector<std::pair<size_t, double>>& applied);
  // Ends the market's open orders whose time in force ends with the tick
  // ("tif_expired", their ids go to `expired`), then drops every finished order
  // from the market's open list and the id index.
  void expire_and_settle(const std::string& market_id, std::vector<std::string>& expired);
  void expire_and_settle(MarketOpen& market, std::vector<std::string>& expired);

  // The in-place amendment of the simulated venues (`venue` names the messages:
  // "paper" or "book_sim"). Validates first, then amends the open order with the
  // id; returns the id. A new size that leaves nothing to fill (the filled size or
  // below) ends the order: filled when it is the filled size, canceled ("amended")
  // when it is below.
  std::string amend_in_place(const std::string& id, std::optional<double> new_price,
                             std::optional<double> new_size, const char* venue);

  // Drops the records of orders that are no longer open.
  void drop_finished();

  // Records held, open or kept for reuse (positions 0 to record_count() - 1).
  std::size_t record_count() const { return records_.size(); }
  std::size_t open_count() const { return open_ids_.size(); }

 private:
  // Notes that an open order left the open state outside a tick of its market.
  void finished_outside_tick(const Order& o);
  // Drops the finished orders from the market's list; their records are reused.
  void compact(MarketOpen& m);
  // Empties a list whose orders are all finished; their records are reused.
  void release_all(MarketOpen& m);
  // Cancels the list's open orders (`reason`), adding them to `out`, and empties it.
  void cancel_open(MarketOpen& m, const char* reason, CancelAllReport& out);

  // A record for a new order: one kept for reuse, else a new one, kept for reuse until
  // index_spare indexes the order made in it (a failure on the way leaves it there,
  // reached by nothing else).
  size_t spare_record();
  void index_spare(size_t pos);

  OrderRecords records_;
  std::vector<size_t> id_hash_;   // per record, std::hash of its order's id (erasing without rehashing)
  std::vector<size_t> reusable_;  // records of finished orders no list refers to
  FlatMap<std::string, size_t> open_ids_;
  // A market's entry stays once made (its list empties and refills), so the
  // markets traded, not the orders, bound the map.
  FlatMap<std::string, MarketOpen> open_by_market_;
};

}  // namespace vt::sim
