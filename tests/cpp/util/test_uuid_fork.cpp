#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "util/uuid.h"

using namespace vt;

// Random bytes are drawn ahead a block at a time; a forked child must not repeat
// the ids its parent goes on to draw from the same block.
TEST(Uuid, ForkedChildDoesNotRepeatTheParentsIds) {
  (void)uuid_v4();  // the block is now partly used
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += uuid_v4();
    ssize_t w = write(fds[1], ids.data(), ids.size());
    _exit(w == ssize_t(ids.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string parent;
  for (int i = 0; i < 4; ++i) parent += uuid_v4();
  std::string child(4 * 36, '\0');
  size_t got = 0;
  while (got < child.size()) {
    ssize_t r = read(fds[0], child.data() + got, child.size() - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, child.size());
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NE(parent.substr(36 * i, 36), child.substr(36 * j, 36));
}
