// The end-to-end harness itself, exercised with /bin/sh in place of nimbrel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/pty.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;

RunOptions Shell(const Sandbox& sb, const std::string& script) { return sb.Options({"-c", script}); }

// True while the process exists and is not a zombie.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, comm, state;
  if (!(stat >> pidField >> comm >> state)) return false;
  return state != "Z" && state != "X";
}

TEST(Harness, RunsInTheSandboxWithAControlledEnvironment) {
  setenv("NIMBREL_HARNESS_LEAK", "from-test-process", 1);
  Sandbox sb;
  sb.env["EXTRA"] = "given";
  RunOptions o = Shell(sb,
                       "echo \"home=$HOME tmp=$TMPDIR tz=$TZ lang=$LANG extra=$EXTRA\"; "
                       "echo \"unset=${SSL_CERT_FILE-u}${SSL_CERT_DIR-u}${NO_COLOR-u}${NIMBREL_HARNESS_LEAK-u}\"; "
                       "echo \"pwd=$(pwd)\"; cat; echo oops >&2; exit 7");
  o.stdinData = "typed input\n";
  RunResult r = RunProgram("/bin/sh", o);
  unsetenv("NIMBREL_HARNESS_LEAK");

  EXPECT_EQ(r.exitCode, 7) << r;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "home=" + sb.home().string() + " tmp=" + sb.tmp().string() +
                       " tz=UTC lang=C.UTF-8 extra=given\n"
                       "unset=uuuu\n"
                       "pwd=" + sb.work().string() + "\n"
                       "typed input\n");
  EXPECT_EQ(r.err, "oops\n");

  // Without input data, standard input is at end of file at once.
  EXPECT_EQ(RunProgram("/bin/sh", Shell(sb, "cat; echo done")).out, "done\n");
}

TEST(Harness, LargeOutputOnBothStreamsDoesNotDeadlock) {
  Sandbox sb;
  RunOptions o = Shell(sb, "head -c 3000000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero | tr '\\0' b >&2; "
                           "wc -c");
  o.stdinData = std::string(1'000'000, 'x');
  RunResult r = RunProgram("/bin/sh", o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.size(), 3'000'000u + 8u);  // the a's, then "1000000\n"
  EXPECT_EQ(r.err.size(), 2'000'000u);
  EXPECT_TRUE(r.out.ends_with("1000000\n"));
}

TEST(Harness, TimeoutKillsTheWholeProcessGroup) {
  Sandbox sb;
  RunOptions o = Shell(sb, "sleep 30 & echo $!; sleep 30");
  o.timeout = 500ms;
  RunResult r = RunProgram("/bin/sh", o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  const pid_t background = std::stoi(r.out);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(background); }, 1s)) << "background child " << background << " survived";
}

TEST(Harness, BackgroundProcessTakesInputAndSignals) {
  Sandbox sb;
  // Even when the test process ignores SIGINT (as under `cmd &`), the child
  // gets the default handling back.
  auto old = std::signal(SIGINT, SIG_IGN);
  Process p = Process::Start("/bin/sh", Shell(sb, "read line; echo \"got $line\"; "
                                                  "trap 'echo interrupted; exit 3' INT; "
                                                  "echo ready; while :; do sleep 0.05; done"));
  std::signal(SIGINT, old);
  p.WriteStdin("hello\n");
  ASSERT_TRUE(p.WaitForOutput("ready")) << p.Out();
  EXPECT_EQ(p.Out(), "got hello\nready\n");
  p.Signal(SIGINT);
  RunResult r = p.Wait(10s);
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_EQ(r.out, "got hello\nready\ninterrupted\n");
}

TEST(Harness, PseudoTerminalTypesKeysAndReadsTheScreen) {
  Sandbox sb;
  PtyProcess p = PtyProcess::Start(
      "/bin/sh",
      Shell(sb, "stty size; [ -t 0 ] && [ -t 1 ] && echo on-a-tty; "
                "printf '\\033[1;31mName:\\033[0m '; read name; echo \"hello $name\"; "
                "printf '\\033[1;31mName:\\033[0m '; read again; echo \"bye $again\"; "
                "trap 'echo interrupted; exit 4' INT; echo ready; while :; do sleep 0.05; done"),
      TerminalSize{30, 100});
  ASSERT_TRUE(p.WaitFor("Name: ")) << p.Output();
  p.Type("Ada");
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("hello Ada")) << p.Output();
  ASSERT_TRUE(p.WaitFor("Name: ")) << p.Output();  // the second prompt, not the first again
  p.Type("Bob");
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("ready")) << p.Output();
  p.Press(Key::CtrlC);
  RunResult r = p.Wait(10s);
  EXPECT_EQ(r.exitCode, 4) << r;  // Ctrl-C became SIGINT for the program
  const std::string screen = StripAnsi(r.out);
  EXPECT_NE(screen.find("30 100\r\non-a-tty\r\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Name: Ada\r\nhello Ada\r\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("bye Bob\r\nready\r\n^Cinterrupted"), std::string::npos) << screen;
}

TEST(Harness, StripAnsiRemovesEscapeSequences) {
  const std::pair<const char*, const char*> cases[] = {
      {"\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"a\x1b[2K\rb\x1b[?25l", "a\rb"},
      {"\x1b]0;title\x07text\x1b]8;;http://x\x1b\\link", "textlink"},
      {"\x1b(Bx\x1b" "7y", "xy"},
      {"cut\x1b[", "cut"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripAnsi(in), want) << in;
}

}  // namespace
}  // namespace nimbrel::testing
