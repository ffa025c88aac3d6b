// The store's files are checked on the descriptors SQLite opens, not only by name
// before it: a link planted between the check and SQLite's open, and a -wal or -shm
// file of another user that SQLite itself would take, are refused where SQLite opens
// them. (tests/engine/test_store_guard.py covers what an engine and a collector do.)
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "store/db.h"
#include "store/file_guard.h"
#include "temp_dir.h"

using namespace vt;
using vt::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUid = 65534;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A store of this process's user, made and closed.
std::string made_store(const TempDir& tmp) {
  const std::string path = tmp.file("store.db");
  auto db = Database::open(path);
  Fill f;
  f.fill_id = "f1";
  f.order_id = "o1";
  f.market_id = "m1";
  db->insert_fill(f);
  return path;
}

// One query on a connection of its own (not a Database): SQLite opens the -wal and
// -shm files as it needs them.
int raw_query(const std::string& path, std::string& error) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    char* err = nullptr;
    rc = sqlite3_exec(db, "SELECT COUNT(*) FROM fills", nullptr, nullptr, &err);
    error = err ? err : "";
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return rc;
}

// Runs `body` in a child process, which an alarm ends after a minute should it hang:
// its exit code, or 128 + the signal that ended it.
int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// SQLite's "open" system call as the guard installed it.
OpenCall sqlite_open_call() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
}

}  // namespace

// What is under a store file's name is refused unless it is a regular file of this
// user with one link, and opening it never blocks: a FIFO's read-only open would wait
// for a writer. A file that is taken is read and written as asked (no O_NONBLOCK left).
TEST(StoreFileGuard, OpenStoreFileNeitherBlocksNorTakesWhatIsPlanted) {
  TempDir tmp;
  const std::string victim = tmp.file("victim");
  { std::ofstream(victim, std::ios::binary) << "the victim's bytes"; }
  ::mkfifo(tmp.file("fifo").c_str(), 0600);
  ASSERT_EQ(::link(victim.c_str(), tmp.file("hard").c_str()), 0);
  fs::create_symlink(victim, tmp.file("soft"));
  struct Case {
    const char* name;
    int flags;
    int err;
    std::string why;
  };
  const Case cases[] = {
      {"fifo", O_RDONLY, EACCES, " is not a regular file"},
      {"fifo", O_RDWR | O_CREAT, EACCES, " is not a regular file"},
      {"hard", O_RDWR | O_CREAT, EACCES, " has 2 links"},
      {"soft", O_RDWR | O_CREAT, ELOOP, " is a symbolic link"},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.file(c.name);
    const int code = in_child([&] {
      std::optional<std::string> why;
      const int fd = open_store_file(path, c.flags, 0600, why);
      if (fd >= 0) return 1;
      if (errno != c.err) return 2;
      return why == "store file " + path + c.why ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << c.name << " flags " << c.flags;
  }
  EXPECT_EQ(contents(victim), "the victim's bytes");
  for (const int asked : {0, O_NONBLOCK}) {
    std::optional<std::string> why;
    const int fd = open_store_file(tmp.file("store.db"), O_RDWR | O_CREAT | asked, 0600, why);
    ASSERT_GE(fd, 0) << why.value_or("");
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, asked);
    ::close(fd);
  }
  EXPECT_EQ(mode_of(tmp.file("store.db")), 0600u);
}

// SQLite opens a file it could not open read-write once more, read-only. After the
// guard refused a file, that try is refused too, even when a file the guard would take
// is in place by then; later opens, and opens on other threads, are checked as usual.
TEST(StoreFileGuard, RefusalIsFinalForSqlitesReadOnlyRetry) {
  TempDir tmp;
  const std::string path = made_store(tmp);
  const std::string file = *guarded_store_file(path, false);
  const std::string shm = file + "-shm";
  StoreFileGuard guard(file);
  const OpenCall open_call = sqlite_open_call();
  auto swap_in_own_file = [&] {
    fs::remove(shm);
    std::ofstream(shm, std::ios::binary).put('x');
  };
  auto opens = [&](int flags) {
    const int fd = open_call(shm.c_str(), flags, 0600);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  ASSERT_EQ(::mkfifo(shm.c_str(), 0600), 0);
  EXPECT_FALSE(opens(O_RDWR | O_CREAT));
  swap_in_own_file();
  EXPECT_FALSE(opens(O_RDONLY));  // the retry
  EXPECT_TRUE(opens(O_RDONLY));
  EXPECT_TRUE(opens(O_RDWR | O_CREAT));
  // Only the same thread's next open is the retry.
  ASSERT_EQ(::link(shm.c_str(), tmp.file("elsewhere").c_str()), 0);
  EXPECT_FALSE(opens(O_RDWR | O_CREAT));
  ASSERT_EQ(::unlink(tmp.file("elsewhere").c_str()), 0);
  bool other_thread = false;
  std::thread([&] { other_thread = opens(O_RDONLY); }).join();
  EXPECT_TRUE(other_thread);
  EXPECT_FALSE(opens(O_RDONLY));
}

// A link planted under the store's name after the check: SQLite resolves it, and the
// open it would make elsewhere is refused, so nothing is created where the link leads.
TEST(StoreFileGuard, LinkPlantedAfterTheCheckIsRefusedWhereSqliteOpens) {
  TempDir tmp;
  fs::create_directory(tmp.path / "elsewhere");
  const std::string path = tmp.file("store.db");
  for (const bool existing : {false, true}) {
    const std::string target = tmp.file(existing ? "elsewhere/app.db" : "elsewhere/new.db");
    if (existing) Database::open(target).reset();
    const std::string before = existing ? contents(target) : "";
    const std::optional<std::string> file = guarded_store_file(path, false);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, fs::canonical(tmp.path).string() + "/store.db");
    check_store_files(*file, true);  // nothing there yet
    fs::create_symlink(target, path);
    sqlite3* db = nullptr;
    int rc;
    {
      StoreOpening opening(*file);
      rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    sqlite3_close(db);
    EXPECT_EQ(rc & 0xff, SQLITE_CANTOPEN);
    EXPECT_EQ(fs::exists(target), existing);
    if (existing) EXPECT_EQ(contents(target), before);
    // Database::open refuses it by its name at once, naming the reason.
    try {
      Database::open(path);
      ADD_FAILURE() << "open through a link succeeded";
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), "store file " + *file + " is a symbolic link");
    }
    fs::remove(path);
  }
}

// A -wal or -shm file of another user, which SQLite would open as it is: refused where
// SQLite opens it while the store is guarded, taken without the guard.
TEST(StoreFileGuard, SideFileOfAnotherUserIsRefusedWhenSqliteOpensIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  for (const char* suffix : {"-wal", "-shm"}) {
    TempDir tmp;
    const std::string path = made_store(tmp);
    const std::string side = path + suffix;
    { std::ofstream(side, std::ios::binary | std::ios::trunc); }
    ASSERT_EQ(::chown(side.c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(::chmod(side.c_str(), 0666), 0);
    const std::string file = *guarded_store_file(path, false);
    std::string error;
    {
      StoreFileGuard guard(file);
      EXPECT_EQ(raw_query(path, error) & 0xff, SQLITE_CANTOPEN) << suffix << ": " << error;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(side.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << suffix;  // untouched
    // The same connection without the guard: SQLite itself takes the file.
    EXPECT_EQ(raw_query(path, error), SQLITE_OK) << suffix << ": " << error;
  }
}

// A process of another user than root: root's files are accepted, another user's are not.
TEST(StoreFileGuard, RootFilesAreAcceptedForAnyUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0777), 0);
  const std::string roots = made_store(tmp), others = tmp.file("others.db");
  Database::open(others).reset();
  for (const auto& [p, uid] : {std::pair{roots, uid_t(0)}, std::pair{others, uid_t(65533)}}) {
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(10);
    try {
      Database::open(roots).reset();
    } catch (const StoreError& e) {
      std::fprintf(stderr, "root's store refused: %s\n", e.what());
      code |= 1;
    }
    try {
      Database::open(others).reset();
      std::fprintf(stderr, "another user's store opened\n");
      code |= 2;
    } catch (const StoreError& e) {
      const std::string want = "store file " + fs::canonical(tmp.path).string() +
                               "/others.db is owned by another user (uid 65533)";
      if (e.what() != want) {
        std::fprintf(stderr, "unexpected refusal: %s\n", e.what());
        code |= 4;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A new store is made 0600 by the open itself, whatever the umask: no moment at
// another mode. Its -wal and -shm files follow it.
TEST(StoreFileGuard, NewStoreIsOwnerOnlyUnderAnyUmask) {
  TempDir tmp;
  const mode_t old = ::umask(0);
  for (const std::string& path : {tmp.file("plain.db"), "file:" + tmp.file("uri.db") + "?cache=private"}) {
    auto db = Database::open(path);
    const std::string file = path.rfind("file:", 0) == 0 ? tmp.file("uri.db") : path;
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(file + suffix), 0600u) << file << suffix;
  }
  ::umask(old);
}
