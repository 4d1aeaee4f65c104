// The live display: bar frames rendered with a fake clock, and the whole
// display mode run against buffers that claim to be a terminal.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "pkg/iostreams/iostreams.h"
#include "pkg/richstreamer/progress.h"
#include "pkg/richstreamer/richstreamer.h"

#include "tests/support/wait.h"

namespace nimbrel::richstreamer {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string bar(int filled, int empty, std::string_view percent) {
  return repeat("\u2588", filled) + repeat("\u2591", empty) + std::string(percent);
}

TEST(ProgressView, BarIsFortyColumnsWithThePercentage) {
  ProgressView v({.width = 40, .color = false});
  EXPECT_EQ(v.Bar(80), bar(0, 35, "   0%"));
  v.SetTarget(0.5);
  v.Snap();
  EXPECT_EQ(v.Bar(80), bar(18, 17, "  50%"));  // 17.5 cells round up
  v.SetTarget(1.0);
  v.Snap();
  EXPECT_EQ(v.Bar(80), bar(35, 0, " 100%"));
  v.SetTarget(0.05);
  v.Snap();
  EXPECT_EQ(v.Bar(80), bar(2, 33, "   5%"));
  v.SetTarget(7);  // out of range is clamped
  v.Snap();
  EXPECT_EQ(v.Bar(80), bar(35, 0, " 100%"));
  // A narrow terminal gets a narrower bar that does not wrap.
  v.SetTarget(0.5);
  v.Snap();
  EXPECT_EQ(v.Bar(21), bar(8, 7, "  50%"));
}

TEST(ProgressView, ColourGreenFilledGreyEmpty) {
  setenv("COLORTERM", "truecolor", 1);
  ProgressView v({.width = 40, .color = true});
  v.SetTarget(0.2);
  v.Snap();
  EXPECT_EQ(v.Bar(80), "\x1b[32m" + repeat("\u2588", 7) + "\x1b[0m\x1b[38;2;96;96;96m" +
                           repeat("\u2591", 28) + "\x1b[0m  20%");
  unsetenv("COLORTERM");
}

TEST(ProgressView, AnimatesSmoothlyTowardTheTargetAndSettles) {
  ProgressView v({});
  v.SetTarget(0.5);
  double previous = 0;
  int frames = 0;
  while (v.Animating() && frames < 600) {
    v.Advance(1.0 / 60);
    ++frames;
    EXPECT_GE(v.Shown(), previous);  // no wobble
    EXPECT_LE(v.Shown(), 0.5);       // no overshoot
    previous = v.Shown();
  }
  EXPECT_FALSE(v.Animating());
  EXPECT_EQ(v.Shown(), 0.5);
  EXPECT_GT(frames, 10);  // visibly animated...
  EXPECT_LT(frames, 90);  // ...and done within about a second and a half
  // Halfway through it shows something in between.
  v.SetTarget(0.9);
  v.Advance(0.05);
  EXPECT_GT(v.Shown(), 0.5);
  EXPECT_LT(v.Shown(), 0.9);
  // Moving back works the same way.
  v.Snap();
  v.SetTarget(0.1);
  v.Advance(0.05);
  EXPECT_LT(v.Shown(), 0.9);
  EXPECT_GT(v.Shown(), 0.1);
}

TEST(ProgressView, FramePrintsLinesAboveTheBar) {
  ProgressView v({});
  v.SetTarget(0.25);
  v.Snap();
  EXPECT_EQ(v.Frame({"first", "| open\r+ rewritten\x1b[K"}, 80),
            "\r\x1b[Kfirst\n\r\x1b[K| open\r+ rewritten\x1b[K\n\r" + bar(9, 26, "  25%") + "\x1b[K");
  EXPECT_EQ(v.Frame({}, 80), "\r" + bar(9, 26, "  25%") + "\x1b[K");
}

// Removes every bar redraw ("\r" + bar + "\x1b[K"), leaving the printed lines.
std::string withoutBars(std::string s) {
  static const RE2 re("\r(?:\xe2\x96\x88|\xe2\x96\x91)* +[0-9]+%\x1b\\[K");
  RE2::GlobalReplace(&s, re, "");
  return s;
}

struct TerminalStreams {
  iostreams::TestStreams ts;
  TerminalStreams() {
    ts.io.OutTTY = true;
    setenv("COLUMNS", "100", 1);
  }
  ~TerminalStreams() { unsetenv("COLUMNS"); }
};

TEST(DisplayStream, PrintsFinishedLinesAboveTheBarAndEndsOnTheLastFrame) {
  TerminalStreams t;
  std::string body =
      "Creating cluster nimbrel-org-1-clst-2\n"
      "<sky-payload>\"<rich_init>Launching</rich_init>\"</sky-payload>\n"
      "<sky-payload>\"<rich_update>Instance is up.</rich_update>\"</sky-payload>\n"
      "ERROR: something\n"
      "Job 4: Job started. Streaming logs...\n"
      "Job finished (status: SUCCEEDED)\n";
  std::istringstream in(body);
  auto result = StreamRealtime(t.ts.io, in, {});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (JobResult{.Success = true, .ClusterID = "2", .JobID = "4", .FinalStatus = "SUCCEEDED"}));
  const std::string out = t.ts.out.str();
  // The open status line reaches the screen as one line once a log line
  // closes it; the log line erases what is left of the status line.
  EXPECT_EQ(withoutBars(out),
            "\r\x1b[KCreating cluster nimbrel-org-1-clst-2\n"
            "\r\x1b[K| Launching\r+ Instance is up.\x1b[K\r\x1b[K! ERROR: something\n"
            "\r\x1b[KJob 4: Job started. Streaming logs...\n"
            "\r\x1b[KJob finished (status: SUCCEEDED)\n"
            "\n");
  // First frame: the empty bar; last frame: the full bar, then a line feed.
  EXPECT_TRUE(out.starts_with("\r" + bar(0, 35, "   0%") + "\x1b[K"));
  EXPECT_TRUE(out.ends_with("\r" + bar(35, 0, " 100%") + "\x1b[K\n")) << ::testing::PrintToString(out);
}

TEST(DisplayStream, NoColourWhenColourIsOff) {
  TerminalStreams t;
  t.ts.io.Color = false;
  std::istringstream in("Failed: x\n<sky-payload>\"<rich_init>[bold cyan]A[/]</rich_init>\"</sky-payload>\n");
  ASSERT_TRUE(StreamRealtime(t.ts.io, in, {}).has_value());
  EXPECT_EQ(t.ts.out.str().find("\x1b[3"), std::string::npos);
  EXPECT_EQ(t.ts.out.str().find("\x1b[1"), std::string::npos);
}

TEST(DisplayStream, DumbTerminalGetsThePlainRendering) {
  TerminalStreams t;
  setenv("TERM", "dumb", 1);
  std::istringstream in("hello\n");
  auto r = StreamRealtime(t.ts.io, in, {});
  unsetenv("TERM");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(t.ts.out.str(), "hello\n");
}

TEST(DisplayStream, ManyLinesKeepTheirOrderThroughTheQueue) {
  TerminalStreams t;
  std::string body, want;
  for (int i = 0; i < 500; ++i) {
    body += "line " + std::to_string(i) + "\n";
    want += "\r\x1b[Kline " + std::to_string(i) + "\n";
  }
  std::istringstream in(body);
  ASSERT_TRUE(StreamRealtime(t.ts.io, in, {}).has_value());
  EXPECT_EQ(withoutBars(t.ts.out.str()), want + "\n");
}

// A pipe standing in for the keyboard of the terminal.
struct PipeKeyboard {
  int fds[2];
  PipeKeyboard() { EXPECT_EQ(pipe(fds), 0); }
  ~PipeKeyboard() {
    close(fds[0]);
    close(fds[1]);
  }
  void Type(std::string_view s) { EXPECT_EQ(write(fds[1], s.data(), s.size()), (ssize_t)s.size()); }
};

TEST(DisplayStream, CtrlCWhileOpenCleansUpAndEndsWithStatusOne) {
  TerminalStreams t;
  PipeKeyboard kb;
  t.ts.io.InTTY = true;
  t.ts.io.InFd = kb.fds[0];
  std::atomic<int> cleanups{0};
  std::atomic<int> exitStatus{-1};
  LiveStream stream(t.ts.io, {.ClusterID = "",
                              .OnInterrupt = [&] { cleanups++; },
                              .ExitProcess = [&](int status) { exitStatus = status; },
                              .InterruptNotice = "Stopped following the log."});
  EXPECT_TRUE(stream.Feed("Launching on aws\n"));
  kb.Type("q\x1b[A");  // other keys do nothing
  kb.Type("\x03");
  nimbrel::testing::WaitUntil([&] { return exitStatus.load() >= 0; }, std::chrono::seconds(1));
  ASSERT_EQ(exitStatus.load(), 1);
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_FALSE(stream.Feed("more\n"));
  auto r = stream.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "interrupted");
  EXPECT_EQ(cleanups.load(), 1);
  // The display ended on its last frame, the line before it kept.
  EXPECT_NE(t.ts.out.str().find("Launching on aws\n"), std::string::npos);
  EXPECT_TRUE(t.ts.out.str().ends_with("%\x1b[K\n"));
  // One line on standard error says what was stopped.
  EXPECT_EQ(t.ts.err.str(), "Stopped following the log.\n");
}

TEST(DisplayStream, CtrlCAfterTheStreamEndedChangesNothing) {
  TerminalStreams t;
  PipeKeyboard kb;
  t.ts.io.InTTY = true;
  t.ts.io.InFd = kb.fds[0];
  int cleanups = 0, exits = 0;
  auto r = [&] {
    LiveStream stream(t.ts.io, {.OnInterrupt = [&] { cleanups++; },
                                .ExitProcess = [&](int) { exits++; },
                                .InterruptNotice = "Stopped."});
    stream.Feed("Job 3: x\n");
    auto result = stream.Finish();
    kb.Type("\x03");
    usleep(20000);
    return result;
  }();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->JobID, "3");
  EXPECT_EQ(t.ts.err.str(), "");
  EXPECT_EQ(cleanups, 0);
  EXPECT_EQ(exits, 0);
}

}  // namespace
}  // namespace nimbrel::richstreamer
