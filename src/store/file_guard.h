#pragma once
// The store's files are opened without following links and only when they belong to
// this process's user or to root: a store path in a folder that others may write to
// (a link planted under the store's name, its -wal, -shm, -journal or -lock file made
// by another user) must neither redirect the store into another file nor let another
// user read or change the journal.
//
// The check runs on the descriptor that SQLite itself opens, not on the name before
// it: SQLite's unix VFS opens every file through its "open" system call, which this
// guard replaces once per process with one that opens the file as open_store_file
// does, creates a new store file with mode 0600, and refuses (EACCES or ELOOP) a file
// that fails the check. A refusal is final: SQLite tries a file it could not open
// read-write once more read-only, and that try is refused at once. The guard acts
// only on the files of the stores it guards; every other open of SQLite in the
// process (another program's database, Python's sqlite3 on other files) goes to the
// original call unchanged. A refused open fails in SQLite as "unable to open database
// file"; the store then names the reason from the files (store_files_refusal).
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <string>

namespace vt {

// The "open" system call of SQLite's unix VFS: open(2)'s path, flags and mode.
using OpenCall = int (*)(const char*, int, int);

// Puts `wrapper` in place of the "open" system call of SQLite's default VFS, after
// storing the call in place in `wrapped` (for `wrapper` to call on). False when this
// SQLite library offers no way to.
bool wrap_sqlite_open(OpenCall wrapper, std::atomic<OpenCall>& wrapped);

// Why the store file `path` with these attributes (lstat or fstat) must not be used:
// it is a symbolic link, not a regular file, owned by another user than this
// process's effective one (files of root are accepted), or has more than one link (a
// hard link planted under the name would have the store write into its target).
// Nothing when it may.
std::optional<std::string> store_file_refusal(const std::string& path, const struct stat& st);

// Opens the store file `path` with open(2)'s `flags` and `mode` so that the open can
// neither follow a link nor block: O_NOFOLLOW, and O_NONBLOCK until the descriptor is
// known to be a regular file (a FIFO under the name would otherwise wait for a
// writer). Returns the descriptor, or -1 with errno: ELOOP for a link, EACCES for a
// file that store_file_refusal refuses, with the reason in `why` for both.
int open_store_file(const std::string& path, int flags, mode_t mode, std::optional<std::string>& why);

// The store file of an open path (a file name, or a "file:" URI when `uri`) as SQLite
// names it: the folder with its links resolved, then the file's own name as given.
// Nothing for a store in memory. Throws StoreError when the path names no file or the
// guard cannot be installed.
std::optional<std::string> guarded_store_file(const std::string& path, bool uri);

// The reason of the first of the store file `file` and its -wal, -shm and -journal
// files (and its -lock file when `lock`) that exists and fails store_file_refusal, by
// their names; nothing when none does. It also names what an open that the guard
// refused ran into.
std::optional<std::string> store_files_refusal(const std::string& file, bool lock);
// Throws StoreError with store_files_refusal's reason, so that a planted file is
// refused before SQLite opens anything.
void check_store_files(const std::string& file, bool lock);

// While alive, SQLite's opens of `file`, `file`-wal, -shm and -journal, on any thread,
// are checked (nested guards of one file count).
class StoreFileGuard {
 public:
  explicit StoreFileGuard(std::string file);
  ~StoreFileGuard();
  StoreFileGuard(const StoreFileGuard&) = delete;
  StoreFileGuard& operator=(const StoreFileGuard&) = delete;
  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

// The opening of the store file `file` on this thread (the sqlite3_open_v2 call): an
// open of `file` is checked and creates it with mode 0600; an open that would create
// any other file (SQLite resolved a link planted under the name) is refused, and so
// is any later open of that file. `seen` tells whether SQLite opened the file through
// the guard (not when it reused a shared cache that had it open already).
class StoreOpening {
 public:
  explicit StoreOpening(const std::string& file);
  ~StoreOpening();
  StoreOpening(const StoreOpening&) = delete;
  StoreOpening& operator=(const StoreOpening&) = delete;
  bool seen() const { return seen_; }
  const std::string& file() const { return file_; }
  void mark_seen() { seen_ = true; }
  // The file a link leads to, once an open of it was refused (SQLite tries it again
  // read-only).
  std::string elsewhere;

 private:
  const std::string& file_;
  StoreOpening* outer_;
  bool seen_ = false;
};

}  // namespace vt
