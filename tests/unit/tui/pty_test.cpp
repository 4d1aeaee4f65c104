// The terminal layer on a real pseudo-terminal: what the user sees and types,
// and that the terminal always gets its mode back.

#include "tests/support/pty.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/support/run.h"
#include "tests/support/tempdir.h"

namespace nimbrel::testing {
namespace {

const std::string kProbe = std::string(NIMBREL_TEST_PROGRAMS_DIR) + "/tui_probe";
// Raw input switches these modes off, so finding this text in the output shows that normal echo,
// line input and signal keys are back.
const std::string kModeRestored = "MODE echo=on icanon=on isig=on";

// Home and temporary directory both point into tmp, which the caller must keep alive until the
// program has ended. The timeout bounds a probe that hangs.
RunOptions probe(std::vector<std::string> args, const TempDir& tmp) {
  RunOptions o;
  o.args = std::move(args);
  o.home = tmp.path();
  o.tmpDir = tmp.path();
  o.timeout = std::chrono::seconds(20);
  return o;
}

TEST(TerminalEditor, EditsAndSubmitsOnARealTerminal) {
  TempDir tmp;
  auto p = PtyProcess::Start(kProbe, probe({"editor", "Enter your email"}, tmp));
  // Waiting for the placeholder means the editor is already drawing before the first key is sent;
  // earlier bytes could meet the terminal's own echo and line editing.
  ASSERT_TRUE(p.WaitFor("Enter your email"));
  p.Type("a@example");
  p.Press(Key::Left);
  p.Type("X");
  p.Type("\x7f");  // Backspace
  p.Type("\x1b[F.org");
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("RESULT submitted [a@example.org]")) << p.PlainOutput();
  auto r = p.Wait();
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(r.out.find(kModeRestored), std::string::npos) << r;
  // The placeholder is dimmed while the line is empty.
  EXPECT_NE(r.out.find("\x1b[2mEnter your email\x1b[0m"), std::string::npos) << r;
}

TEST(TerminalEditor, RejectedAnswerShowsTheCorrectionAndKeepsEditing) {
  TempDir tmp;
  auto p = PtyProcess::Start(kProbe, probe({"editor", "Region"}, tmp));
  ASSERT_TRUE(p.WaitFor("Region"));
  p.Type("bad\r");
  ASSERT_TRUE(p.WaitFor("Invalid input. Try again"));
  p.Type("us-east-1\r");
  // The brackets hold only the second answer, so the refused "bad" was removed from the line and
  // not kept in front of it.
  ASSERT_TRUE(p.WaitFor("RESULT submitted [us-east-1]")) << p.PlainOutput();
  EXPECT_EQ(p.Wait().exitCode, 0);
}

TEST(TerminalEditor, EscAndCtrlCCancelAndGiveTheTerminalBack) {
  // Cancelling ends the probe, so each key gets a fresh process and directory. For Ctrl-C the
  // result line also shows that it arrived as a key instead of killing the program.
  for (Key key : {Key::Esc, Key::CtrlC}) {
    TempDir tmp;
    auto p = PtyProcess::Start(kProbe, probe({"editor", "Name"}, tmp));
    ASSERT_TRUE(p.WaitFor("Name"));
    p.Type("abc");
    p.Press(key);
    ASSERT_TRUE(p.WaitFor("RESULT cancelled")) << p.PlainOutput();
    auto r = p.Wait();
    EXPECT_NE(r.out.find(kModeRestored), std::string::npos) << r;
  }
}

TEST(TerminalEditor, NoColourMeansNoDimming) {
  TempDir tmp;
  auto opts = probe({"editor", "Enter your email"}, tmp);
  opts.noColor = true;
  auto p = PtyProcess::Start(kProbe, opts);
  ASSERT_TRUE(p.WaitFor("Enter your email"));
  p.Press(Key::Enter);
  auto r = p.Wait();
  EXPECT_NE(r.out.find("RESULT submitted []"), std::string::npos) << r;
  // This means something only because the placeholder was awaited above: it was drawn, and without
  // the dim code.
  EXPECT_EQ(r.out.find("\x1b[2m"), std::string::npos) << r;
}

TEST(TerminalEditor, DumbTerminalRefusesSoCallersFallBack) {
  TempDir tmp;
  auto opts = probe({"editor", "Name"}, tmp);
  opts.env["TERM"] = "dumb";
  // No key is typed: the probe has to report the refusal and end by itself.
  auto r = PtyProcess::Start(kProbe, opts).Wait();
  EXPECT_NE(r.out.find("RESULT error: the terminal cannot move the cursor (TERM=dumb)"), std::string::npos)
      << r;
}

TEST(HiddenInput, TypedSecretIsNotEchoedAndEchoComesBack) {
  TempDir tmp;
  auto p = PtyProcess::Start(kProbe, probe({"hidden"}, tmp));
  ASSERT_TRUE(p.WaitFor("Password: "));
  p.Type("Sup3r-secret\r");
  auto r = p.Wait();
  EXPECT_NE(r.out.find("GOT [Sup3r-secret]"), std::string::npos) << r;
  // The first place the secret appears must be right behind "GOT [", which is five characters
  // long. With "GOT [" at 30 the first match has to be 35; an echo while typing would come earlier
  // and give a smaller position.
  EXPECT_EQ(r.out.find("Sup3r-secret"), r.out.find("GOT [") + 5) << "the secret was echoed: " << r;
  EXPECT_NE(r.out.find(kModeRestored), std::string::npos) << r;
}

TEST(TerminalRestore, KilledWhileHoldingTheTerminalStillRestoresIt) {
  struct Case {
    std::string what;
    int sig;
  };
  // The probe is told how to hold the terminal and which signal to use, so both ways of changing
  // the mode are tried with more than one signal.
  for (const Case& c :
       {Case{"raw", SIGTERM}, Case{"raw", SIGHUP}, Case{"echo", SIGINT}, Case{"echo", SIGTERM}}) {
    TempDir tmp;
    auto r = PtyProcess::Start(kProbe, probe({"killed", c.what, std::to_string(c.sig)}, tmp)).Wait();
    // Shows that the terminal had been taken; without it, a restored mode at the end would prove
    // nothing.
    EXPECT_NE(r.out.find("TAKEN"), std::string::npos) << r;
    // The child still dies by the signal, as it would without our handler.
    EXPECT_NE(r.out.find("CHILD signal=" + std::to_string(c.sig)), std::string::npos) << c.what << " " << r;
    EXPECT_NE(r.out.find(kModeRestored), std::string::npos) << c.what << " " << c.sig << ": " << r;
  }
}

}  // namespace
}  // namespace nimbrel::testing
