// Output that cannot be written is a failure: a full disk or a pipe whose
// reader went away (with SIGPIPE ignored, so the process lives on) must not
// end in exit status 0 with the output silently lost.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run.h"

namespace nimbrel {
namespace {

using testing::RunResult;
using testing::Sandbox;

TEST(OutputFailure, AFailedWriteToStandardOutputIsReportedOnceAndExitsOne) {
  Sandbox sb;
  struct Case {
    const char* name;
    const char* script;  // $0 is the binary, $1 a scratch directory
    const char* cause;
  } cases[] = {
      {"full disk", "exec \"$0\" --help >/dev/full", "No space left on device"},
      // The reader closes its end before the writer starts; SIGPIPE is ignored.
      {"closed pipe",
       "trap '' PIPE; { while [ ! -e \"$1/closed\" ]; do sleep 0.05; done; \"$0\" --help; echo $? > \"$1/status\"; } "
       "| { exec 0<&-; : > \"$1/closed\"; }; exit \"$(cat \"$1/status\")\"",
       "Broken pipe"},
  };
  for (const auto& c : cases) {
    auto options = sb.Options();
    options.args = {"-c", c.script, testing::NimbrelBinary(), sb.tmp().string()};
    RunResult r = testing::RunProgram("/bin/sh", options);
    EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r;
    EXPECT_EQ(r.err, std::string("Error: could not write to standard output: ") + c.cause + "\n") << c.name;
  }
}

}  // namespace
}  // namespace nimbrel
