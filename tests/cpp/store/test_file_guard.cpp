// The store's files are checked on the descriptors SQLite opens, not only by name
// before it: a link planted between the check and SQLite's open, and a -wal or -shm
// file of another user that SQLite itself would take, are refused where SQLite opens
// them. (tests/engine/test_store_guard.py covers what an engine and a collector do.)
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace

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
