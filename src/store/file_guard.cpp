#include "store/file_guard.h"

#include <curl/curl.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/db.h"

namespace vt {

namespace {

// SQLite's own "open", called for every file the guard leaves alone and, as
// open_store_file does, for the guarded ones.
std::atomic<OpenCall> g_original_open{nullptr};

constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

std::mutex& guarded_mu() {
  static auto* mu = new std::mutex;  // never destroyed: SQLite may open files during exit
  return *mu;
}
// Guarded store files with the number of guards of each.
std::unordered_map<std::string, int>& guarded_files() {
  static auto* files = new std::unordered_map<std::string, int>;
  return *files;
}

// The guard's state of a thread is two words: the library's static TLS is small.
// The store this thread is opening.
thread_local StoreOpening* t_opening = nullptr;

// The name (a hash of it; 0 for none) of the store file that this thread's last open
// refused. SQLite tries a file it could not open read-write again read-only, at once
// and on the same thread: that try is refused without opening anything, so neither
// what was refused nor a file swapped in its place is opened (a FIFO's read-only open
// would wait for a writer).
thread_local size_t t_refused = 0;

size_t name_hash(std::string_view path) { return std::hash<std::string_view>{}(path) | 1; }

// Whether `path` is a guarded store file or one of its -wal, -shm and -journal files.
bool is_guarded(std::string_view path) {
  std::lock_guard<std::mutex> lk(guarded_mu());
  const auto& files = guarded_files();
  if (files.empty()) return false;
  if (files.count(std::string(path))) return true;
  for (std::string_view suffix : kSideSuffixes)
    if (path.size() > suffix.size() && path.substr(path.size() - suffix.size()) == suffix &&
        files.count(std::string(path.substr(0, path.size() - suffix.size()))))
      return true;
  return false;
}

// open_store_file through `call`. `refused` tells whether a failure is the guard's (a
// link, or a file store_file_refusal refuses) rather than the open's own; its reason
// goes to `why` when given.
int open_checked(OpenCall call, const char* path, int flags, int mode, bool& refused,
                 std::optional<std::string>* why) {
  refused = false;
  const int fd = call(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    refused = err == ELOOP;
    if (refused && why) *why = "store file " + std::string(path) + " is a symbolic link";
    errno = err;
    return -1;
  }
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      refused = true;
      if (why) *why = "cannot read the attributes of store file " + std::string(path);
    } else if (std::optional<std::string> reason = store_file_refusal(path, st)) {
      refused = true;
      if (why) *why = std::move(reason);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (refused) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  // A regular file: it is read and written as the caller asked.
  if (!(flags & O_NONBLOCK)) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

int checked_open(const char* path, int flags, int mode) {
  const OpenCall original = g_original_open.load(std::memory_order_acquire);
  const size_t refused_before = std::exchange(t_refused, 0);
  const bool main = t_opening && t_opening->file() == path;
  if (!main) {
    // Opening the store, SQLite creates no other file: one it would create elsewhere is
    // where a link planted under the store's name leads.
    if (t_opening && ((flags & O_CREAT) || t_opening->elsewhere == path)) {
      t_opening->elsewhere = path;
      errno = ELOOP;
      return -1;
    }
    if (!is_guarded(path)) return original(path, flags, mode);
  }
  const size_t name = name_hash(path);
  if (refused_before == name && (flags & O_ACCMODE) == O_RDONLY) {
    errno = EACCES;
    return -1;
  }
  bool refused = false;
  const int fd = open_checked(original, path, flags, main ? 0600 : mode, refused, nullptr);
  if (fd < 0) {
    if (refused) t_refused = name;
    return -1;
  }
  if (main) t_opening->mark_seen();
  return fd;
}

// SQLite's unix VFS calls this for every file it opens (nothing may escape into C).
int guarded_open(const char* path, int flags, int mode) {
  try {
    return checked_open(path, flags, mode);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

// Puts guarded_open in place of the default VFS's "open", once per process.
bool install() {
  static const bool installed = wrap_sqlite_open(&guarded_open, g_original_open);
  return installed;
}

[[noreturn]] void cannot_open(const std::string& path) {
  throw StoreError(SQLITE_CANTOPEN, std::string(sqlite3_errstr(SQLITE_CANTOPEN)) + ": " + path);
}

// One part of a URL parsed by libcurl (percent-escapes decoded when `flags` ask).
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

// The file name of a "file:" URI (percent-escapes decoded), or nothing for a store in
// memory.
std::optional<std::string> uri_file_name(const std::string& uri) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, uri.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw StoreError(SQLITE_CANTOPEN, "unable to read the file name of the store URI: " + uri);
  const std::string name = url_part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  const std::string query = "&" + url_part(u.get(), CURLUPART_QUERY) + "&";
  if (name.empty() || name == ":memory:" || query.find("&mode=memory&") != std::string::npos) return std::nullopt;
  return name;
}

}  // namespace

bool wrap_sqlite_open(OpenCall wrapper, std::atomic<OpenCall>& wrapped) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return false;
  auto in_place = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
  if (!in_place) return false;
  wrapped.store(in_place, std::memory_order_release);
  return vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(wrapper)) == SQLITE_OK;
}

std::optional<std::string> store_file_refusal(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "store file " + path + " is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "store file " + path + " is not a regular file";
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "store file " + path + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_nlink > 1) return "store file " + path + " has " + std::to_string(st.st_nlink) + " links";
  return std::nullopt;
}

int open_store_file(const std::string& path, int flags, mode_t mode, std::optional<std::string>& why) {
  const OpenCall sys_open = [](const char* p, int f, int m) { return ::open(p, f, m); };
  bool refused = false;
  return open_checked(sys_open, path.c_str(), flags, int(mode), refused, &why);
}

std::optional<std::string> guarded_store_file(const std::string& path, bool uri) {
  if (!install()) throw StoreError(SQLITE_CANTOPEN, "this SQLite library offers no way to guard the store's files");
  const std::optional<std::string> name = uri ? uri_file_name(path) : std::optional<std::string>(path);
  if (!name) return std::nullopt;
  const std::filesystem::path p(*name);
  const std::string base = p.filename().string();
  if (base.empty() || base == "." || base == "..") cannot_open(path);
  // The folder as SQLite resolves it: the name SQLite opens is that folder and `base`,
  // unless `base` itself is a link, which the guard refuses.
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  std::string full(size_t(vfs->mxPathname) + 1, '\0');
  if ((vfs->xFullPathname(vfs, dir.c_str(), vfs->mxPathname + 1, full.data()) & 0xff) != SQLITE_OK) cannot_open(path);
  full.resize(std::strlen(full.c_str()));
  if (full.empty() || full.back() != '/') full.push_back('/');
  return full + base;
}

std::optional<std::string> store_files_refusal(const std::string& file, bool lock) {
  std::vector<std::string> names = {file};
  for (const char* suffix : kSideSuffixes) names.push_back(file + suffix);
  if (lock) names.push_back(file + "-lock");
  for (const std::string& name : names) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) continue;  // absent (or unreachable: the open reports it)
    if (std::optional<std::string> why = store_file_refusal(name, st)) return why;
  }
  return std::nullopt;
}

void check_store_files(const std::string& file, bool lock) {
  if (std::optional<std::string> why = store_files_refusal(file, lock)) throw StoreError(SQLITE_CANTOPEN, *why);
}

StoreFileGuard::StoreFileGuard(std::string file) : file_(std::move(file)) {
  std::lock_guard<std::mutex> lk(guarded_mu());
  ++guarded_files()[file_];
}

StoreFileGuard::~StoreFileGuard() {
  std::lock_guard<std::mutex> lk(guarded_mu());
  auto it = guarded_files().find(file_);
  if (it != guarded_files().end() && --it->second == 0) guarded_files().erase(it);
}

StoreOpening::StoreOpening(const std::string& file) : file_(file), outer_(t_opening) { t_opening = this; }
StoreOpening::~StoreOpening() { t_opening = outer_; }

}  // namespace vt
