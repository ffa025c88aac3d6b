#pragma once
// An in-memory venue registered as a live connector (Engine::attach_connector) that lists
// what a test gives it: its fills on the next poll, its positions on the next listing.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exchanges/exchange.h"

namespace vt::test_support {

// A venue that lists what the test gives it: its fills on the next poll, its positions
// on the next listing; every order is placed (and stays open).
class ListedVenue : public Exchange {
 public:
  ListedVenue(const char* name, std::function<bool(const std::string&)> shorts)
      : name_(name), shorts_(std::move(shorts)) {}

  std::string submit_order(const OrderRequest& r) override {
    std::this_thread::sleep_for(submit_delay);
    std::lock_guard<std::mutex> lk(mu_);
    submitted_.push_back(r);
    return std::string(name_) + "-" + std::to_string(submitted_.size());
  }
  // What the ids of the fills it makes begin with (a venue met again by a later run of a
  // test numbers its fills apart from the earlier run's).
  std::string fill_prefix;
  // How long an order takes to be placed (the request's way to the venue and back).
  std::chrono::milliseconds submit_delay{0};
  std::vector<OrderRequest> submitted() {
    std::lock_guard<std::mutex> lk(mu_);
    return submitted_;
  }
  void cancel_order(const std::string&) override {}
  uint64_t cancel_all() override { return 0; }
  uint64_t cancel_for_market(const std::string&) override { return 0; }
  std::vector<Fill> poll_fills() override {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Fill> out;
    out.swap(fills_);
    return out;
  }
  bool lists_positions() const override { return true; }
  std::vector<Position> fetch_positions() override {
    std::lock_guard<std::mutex> lk(mu_);
    return listing_;
  }
  const char* name() const override { return name_; }
  bool shorts_allowed(const std::string& market_id) const override { return shorts_(market_id); }

  void fill(const std::string& market, OrderSide side, double size, double price, double fee, double base_fee = 0.0) {
    std::lock_guard<std::mutex> lk(mu_);
    Fill f;
    f.fill_id = fill_prefix + name_ + "-f" + std::to_string(++fill_n_);
    f.order_id = "elsewhere";  // an order of the account the engine did not send
    f.market_id = market;
    f.side = Side::Long;
    f.order_side = side;
    f.size = size;
    f.price = price;
    f.fee = fee;
    f.base_fee = base_fee;
    f.exchange = name_;
    fills_.push_back(std::move(f));
  }
  void list(std::vector<Position> positions) {
    std::lock_guard<std::mutex> lk(mu_);
    for (Position& p : positions) p.exchange = name_;
    listing_ = std::move(positions);
  }

 private:
  const char* name_;
  std::function<bool(const std::string&)> shorts_;
  std::mutex mu_;
  std::vector<OrderRequest> submitted_;
  std::vector<Fill> fills_;
  std::vector<Position> listing_;
  int fill_n_ = 0;
};

}  // namespace vt::test_support
