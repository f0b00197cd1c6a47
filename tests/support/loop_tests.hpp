// The tests of a shell with a real event loop: every test runs on a thread of its own while the
// loop runs on the main thread, and the loop ends once the tests have.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "app/shell.hpp"

namespace dovrel::testkit {

// Runs every test beside `s`'s event loop; main's exit status (1 when the loop failed).
inline int runTestsBesideLoop(app::Shell& s) {
  int status = 1;
  std::thread tests([&] {
    status = RUN_ALL_TESTS();
    s.Quit();
  });
  const auto run = s.Run();
  tests.join();
  return run ? status : 1;
}

}  // namespace dovrel::testkit
