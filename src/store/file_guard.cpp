#include "store/file_guard.h"

#include <curl/curl.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/db.h"

namespace vt {

namespace {

using OpenCall = int (*)(const char*, int, int);

// SQLite's own "open", called for every file the guard leaves alone and, with
// O_NOFOLLOW, for the guarded ones.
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

// The store this thread is opening. (The library's static TLS is small: one pointer.)
thread_local StoreOpening* t_opening = nullptr;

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

int checked_open(const char* path, int flags, int mode) {
  const OpenCall original = g_original_open.load(std::memory_order_acquire);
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
  const int fd = original(path, flags | O_NOFOLLOW, main ? 0600 : mode);
  if (fd < 0) return -1;
  bool refused = true;
  try {
    struct stat st {};
    refused = ::fstat(fd, &st) != 0 || store_file_refusal(path, st);
  } catch (...) {
  }
  if (refused) {
    ::close(fd);
    errno = EACCES;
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
  static const bool installed = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return false;
    auto original = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
    if (!original) return false;
    g_original_open.store(original, std::memory_order_release);
    return vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guarded_open)) == SQLITE_OK;
  }();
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

std::optional<std::string> store_file_refusal(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "store file " + path + " is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "store file " + path + " is not a regular file";
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "store file " + path + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  return std::nullopt;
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
