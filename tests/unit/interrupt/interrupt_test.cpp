// The interrupt scope, in child processes (a signal test must not hit the
// test runner): inside a scope an interrupt is recorded, not fatal; the
// innermost scope gets it; a handler scope cleans up and the process ends by
// the signal; outside every scope a signal ends the process as usual.
#include "lib/interrupt/interrupt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/tempdir.h"

namespace nimbrel::interrupt {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process and returns its wait status.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);  // SIGQUIT would leave a core file
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(InterruptScope, AnInterruptInsideIsRecordedForTheOperation) {
  int status = InChild([] {
    Scope scope;
    if (scope.Interrupted()) return 2;
    raise(SIGTERM);
    pollfd p{scope.Fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return 3;
    return scope.Interrupted() && scope.Signal() == SIGTERM ? 0 : 4;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InterruptScope, TheInnermostScopeReceivesAndClosingHandsBack) {
  int status = InChild([] {
    Scope outer;
    {
      Scope inner;
      raise(SIGINT);
      if (!inner.Interrupted() || outer.Interrupted()) return 2;
    }
    raise(SIGHUP);
    return outer.Interrupted() && outer.Signal() == SIGHUP ? 0 : 3;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InterruptScope, OutsideEveryScopeASignalEndsTheProcess) {
  int status = InChild([] {
    { Scope gone; }
    raise(SIGTERM);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// A handler removes the file and the process dies by the signal, SIGQUIT
// included when the scope takes it; a second interrupt ends a scope that asks
// for it at once.
TEST(InterruptScope, AHandlerCleansUpAndTheProcessEndsByTheSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "staged";
    std::ofstream(file) << "x";
    int status = InChild([&] {
      Scope scope({.quit = true, .onInterrupt = [&](int s) {
                     ::unlink(file.c_str());
                     Die(s);
                   }});
      raise(sig);
      std::this_thread::sleep_for(10s);
      return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(std::filesystem::exists(file)) << sig;
  }

  int status = InChild([] {
    Scope scope({.secondEndsProcess = true});
    raise(SIGINT);
    if (!scope.Interrupted()) return 2;
    raise(SIGINT);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(InterruptScope, QuitIsLeftAloneUnlessTheScopeTakesIt) {
  int status = InChild([] {
    Scope scope;
    raise(SIGQUIT);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
}

}  // namespace
}  // namespace nimbrel::interrupt
