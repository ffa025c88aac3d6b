// The C++ tests' main. Tests that read their own process's log lines (log_capture.h) expect
// the logger's default filter, warn: the logger reads VANTREL_LOG once per process, before the
// first line, so the filter is set here, before anything logs, whatever the shell holds
// (VANTREL_LOG=off would leave those tests nothing to read). NO_COLOR and PYTHONPATH change
// nothing the tests read: captured lines are read with or without their colours.
#include <gtest/gtest.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  setenv("VANTREL_LOG", "warn", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
