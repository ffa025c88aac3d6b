// Hooks on SQLite's opens: plant a file under a store file's name in the moment after
// the store checked the names and before SQLite's open reaches the file system, the
// window a process racing the store would aim at. They wrap the "open" system call of
// SQLite's default VFS once per process (around whatever is in place, the store's guard
// or SQLite's own); an open with no plant waiting passes through unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "py/testing/hooks.h"
#include "store/file_guard.h"

namespace vt::py::testing {

namespace {

struct Plant {
  std::string opened;   // the open that sets it off
  std::string planted;  // the name it takes
  std::string kind;     // "fifo", or "link" (a hard link to `target`)
  std::string target;
};

std::atomic<OpenCall> g_next_open{nullptr};
std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_made{0};

std::mutex& plant_mu() {
  static auto* mu = new std::mutex;  // never destroyed: SQLite may open files during exit
  return *mu;
}
std::optional<Plant>& waiting() {
  static auto* plant = new std::optional<Plant>;
  return *plant;
}

// Puts the plant in place (what was under the name goes first); false when it could not.
bool put(const Plant& p) {
  if (::unlink(p.planted.c_str()) != 0 && errno != ENOENT) return false;
  if (p.kind == "fifo") return ::mkfifo(p.planted.c_str(), 0600) == 0;
  return ::link(p.target.c_str(), p.planted.c_str()) == 0;
}

int planting_open(const char* path, int flags, int mode) {
  if (g_armed.load(std::memory_order_acquire)) {
    const int saved = errno;
    try {
      std::lock_guard<std::mutex> lk(plant_mu());
      std::optional<Plant>& p = waiting();
      if (p && p->opened == path) {
        if (put(*p)) g_made.fetch_add(1);
        p.reset();
        g_armed.store(false, std::memory_order_release);
      }
    } catch (...) {  // nothing may escape into SQLite
    }
    errno = saved;
  }
  return g_next_open.load(std::memory_order_acquire)(path, flags, mode);
}

void install() {
  static const bool installed = wrap_sqlite_open(&planting_open, g_next_open);
  if (!installed) throw vt::ValueError("SQLite's default VFS offers no way to wrap its open call");
}

void plant_at_store_open(std::string opened, std::string planted, std::string kind, std::string target) {
  if (kind != "fifo" && kind != "link") throw vt::ValueError("kind must be \"fifo\" or \"link\"");
  if (kind == "link" && target.empty()) throw vt::ValueError("a link needs a target");
  install();
  std::lock_guard<std::mutex> lk(plant_mu());
  waiting() = Plant{std::move(opened), std::move(planted), std::move(kind), std::move(target)};
  g_armed.store(true, std::memory_order_release);
}

void cancel_store_plant() {
  std::lock_guard<std::mutex> lk(plant_mu());
  waiting().reset();
  g_armed.store(false, std::memory_order_release);
}

int64_t store_plants_made() { return g_made.load(); }

}  // namespace

void add_store_hooks(Module& m) {
  m.def<&plant_at_store_open>(
      "plant_at_store_open", {arg("opened"), arg("planted"), arg("kind"), arg("target", "")},
      "When SQLite next opens the file `opened` (the name as SQLite passes it: the store's folder resolved), "
      "first puts at `planted` (what is there goes) a FIFO (kind \"fifo\") or a hard link to `target` (kind "
      "\"link\"). One plant waits at a time; a new call replaces it.");
  m.def<&cancel_store_plant>("cancel_store_plant", {}, "Drops the plant that waits, if any.");
  m.def<&store_plants_made>("store_plants_made", {}, "The number of plants put in place so far in this process.");
}

}  // namespace vt::py::testing
