// `nimbrel run`: the job's streamed log as users see it, how the job's
// outcome becomes the exit status, and the archive's removal when the stream
// breaks or the user interrupts it.

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "tests/e2e/run_support.h"
#include "tests/support/pty.h"
#include "tests/support/silent_server.h"
#include "tests/support/wait.h"

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A launch as the platform streams it: status payloads, launch stages, the
// job id, the job's own output with its severities, and the final status.
const std::vector<std::string> kLaunch = {
    R"(<sky-payload>"<rich_init>[bold cyan]Launching[/]</rich_init>"</sky-payload>)",
    "Creating cluster nimbrel-org-3-clst-17 in us-west-2",
    R"(<sky-payload>"<rich_update>Instance is up.</rich_update>"</sky-payload>)",
    R"(<sky-payload>"<rich_update>[bold cyan]Syncing workdir[/]</rich_update>"</sky-payload>)",
    R"(<sky-payload>"<rich_exit></rich_exit>"</sky-payload>)",
    "Job 42: submitted\r",
    "INFO: Job started. Streaming logs...",
    "",
    "epoch 1\tloss=0.51",
    "  WARNING: low disk space",
    "ValueError: ignored by the script",
    "  \xE2\x9C\x93 Saved model",
    "Job finished (status: SUCCEEDED)",
};

// What plain mode writes for kLaunch, byte for byte.
const std::string kLaunchRendered =
    "| Launching"
    "\rCreating cluster nimbrel-org-3-clst-17 in us-west-2\n"
    "+ Instance is up."
    "\r+ Syncing workdir\x1b[K"
    "\rJob 42: submitted\n"
    "I  Job started. Streaming logs...\n"
    "epoch 1\tloss=0.51\n"
    "W WARNING: low disk space\n"
    "! ValueError: ignored by the script\n"
    "\xE2\x9C\x93 Saved model\n"
    "Job finished (status: SUCCEEDED)\n";

// The part of standard output between the "Streaming job output:" line and
// the next log line.
std::string StreamedPart(const std::string& out) {
  std::string marker = "Streaming job output:\n";
  std::size_t start = out.find(marker);
  if (start == std::string::npos) return "<no stream>";
  start += marker.size();
  std::size_t end = out.find("INFO: ", start);
  return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class RunStreamTest : public RunTest {};

TEST_F(RunStreamTest, PlainModeRendersTheStreamByteForByte) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(kLaunch));

  RunResult r = sb.Run("run", "python3", "train.py");

  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(StreamedPart(r.out), kLaunchRendered);
  EXPECT_THAT(r.out, HasSubstr("Download the nimbrel_output directory for this job with `nimbrel job download 42`\n"
                               "INFO: "));
  EXPECT_THAT(r.out, HasSubstr("Job completed successfully\n"));
  EXPECT_EQ(r.err, "");  // no upload bar, no colour when nothing is a terminal
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunStreamTest, UnsuccessfulJobsExitOne) {
  // The final status said how the job ended; the log has shown it all.
  const std::vector<std::vector<std::string>> streams = {
      {"Job 43: submitted", "Traceback (most recent call last):", "Job finished (status: FAILED)"},
      // The job's own output cannot fake success: the last final status decides.
      {"Job 48: submitted", "echo Job finished (status: SUCCEEDED)", "Job finished (status: FAILED)"},
      {"Job 49: submitted", "Job finished (status: SUCCEEDED)", "Job finished (status: CANCELLED)"},
  };
  for (const auto& lines : streams) {
    ncp.Once("POST", "/api/v1/run/", Reply::Lines(lines));
    RunResult r = sb.Run("run", "python3", "train.py");
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.out, HasSubstr("Streaming job output:\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Job completed successfully")));
    EXPECT_THAT(r.out, Not(HasSubstr("nimbrel job download")));
    EXPECT_EQ(r.err, "") << "the streamed log tells what happened";
    EXPECT_TRUE(LeftoverArchives().empty());
  }
  ncp.ExpectAllUsed();
}

TEST_F(RunStreamTest, ALogThatEndsWithoutAFinalStatusSaysSo) {
  struct Case {
    Reply reply;
    std::string job;
  };
  const Case cases[] = {
      {Reply::Lines({"Job 44: submitted", "still running when the server closed the stream"}), "job 44"},
      {Reply::Raw(200, "Job 50: submitted\nepoch 1\nepo"), "job 50"},  // closed mid-line
      {Reply::Raw(200, ""), "the job"},
  };
  for (const auto& c : cases) {
    ncp.Once("POST", "/api/v1/run/", c.reply);
    RunResult r = sb.Run("run", "python3", "train.py");
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("Job completed successfully")));
    EXPECT_THAT(r.err, HasSubstr("the job's log ended without a final status: the connection closed before "
                                 "the platform reported how " +
                                 c.job + " ended; `nimbrel job list` shows its state"))
        << r;
    EXPECT_TRUE(LeftoverArchives().empty());
  }
  ncp.ExpectAllUsed();
}

TEST_F(RunStreamTest, AnHTMLPageInsteadOfTheLogIsNamed) {
  ncp.Once("POST", "/api/v1/run/",
           Reply::Raw(200, "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n<body>portal</body></html>\n",
                      "text/html"));
  RunResult r = sb.Run("run", "python3", "train.py");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("error streaming response: the answer is an HTML page, not a live log (is NCP_URL the "
                               "platform's address?)"))
      << r;
  EXPECT_THAT(r.out, Not(HasSubstr("portal")));  // the page is not dumped on the screen
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunStreamTest, DroppedConnectionIsAnError) {
  Reply reply = Reply::Lines({"Job 45: submitted", "epoch 1", "epoch 2", "Job finished (status: SUCCEEDED)"});
  reply.dropAfter = 2;
  ncp.Once("POST", "/api/v1/run/", reply);

  RunResult r = sb.Run("run", "python3", "train.py");

  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(StreamedPart(r.out), "Job 45: submitted\nepoch 1\n");
  EXPECT_THAT(r.err, HasSubstr("ERROR: "));
  EXPECT_THAT(r.err, HasSubstr("error streaming response: "));
  EXPECT_THAT(r.out, Not(HasSubstr("Job completed successfully")));
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunStreamTest, TooLongLineIsShownInPiecesAndTheJobGoesOn) {
  std::string longLine = std::string(65535, 'x') + std::string(4465, 'y');
  ncp.Once("POST", "/api/v1/run/",
           Reply::Lines({"Job 46: submitted", longLine, "more", "Job finished (status: SUCCEEDED)"}));
  RunResult r = sb.Run("run", "true");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(StreamedPart(r.out), HasSubstr("Job 46: submitted\n" + std::string(65535, 'x') + "\n" +
                                             std::string(4465, 'y') + "\nmore\n"));
  EXPECT_THAT(r.out, HasSubstr("Job completed successfully"));
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunStreamTest, TerminalShowsUploadBarProgressBarAndColours) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(kLaunch, 20ms));

  PtyProcess p = PtyProcess::StartNimbrel(sb.Options({"run", "python3", "train.py"}), {24, 100});
  RunResult r = p.Wait();

  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string& raw = r.out;
  std::string plain = StripAnsi(raw);
  EXPECT_THAT(plain, HasSubstr("Uploading "));
  EXPECT_THAT(plain, HasSubstr("100%"));
  EXPECT_THAT(raw, HasSubstr("█"));
  EXPECT_THAT(raw, HasSubstr("\x1b[1;36mSyncing workdir\x1b[0m"));                       // payload: bold cyan
  EXPECT_THAT(raw, HasSubstr("\x1b[31m! ValueError: ignored by the script\x1b[0m"));    // error: red
  EXPECT_THAT(raw, HasSubstr("\x1b[33mW WARNING: low disk space\x1b[0m"));               // warning: yellow
  EXPECT_THAT(plain, HasSubstr("Job completed successfully"));
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunStreamTest, NoColorKeepsTheTerminalPlain) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(kLaunch));
  sb.noColor = true;

  PtyProcess p = PtyProcess::StartNimbrel(sb.Options({"run", "true"}), {24, 100});
  RunResult r = p.Wait();

  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[31m")));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[1;36m")));
  EXPECT_THAT(r.out, HasSubstr("! ValueError: ignored by the script"));
}

// A stream that would take minutes: the user gives up half-way.
std::vector<std::string> SlowStream() {
  std::vector<std::string> lines = {"Job 47: submitted", "Job started. Streaming logs..."};
  for (int i = 0; i < 600; ++i) lines.push_back(fmt::format("step {}", i));
  return lines;
}

TEST_F(RunStreamTest, CtrlCOnTheTerminalRemovesTheArchiveAndExitsOne) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(SlowStream(), 100ms));

  PtyProcess p = PtyProcess::StartNimbrel(sb.Options({"run", "python3", "train.py"}));
  ASSERT_TRUE(p.WaitFor("step 2", 30s)) << p.PlainOutput();
  EXPECT_EQ(LeftoverArchives().size(), 1u);
  p.Press(Key::CtrlC);
  RunResult r = p.Wait(30s);

  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(StripAnsi(r.out), Not(HasSubstr("step 599")));
  // One line says what was stopped and where to look.
  EXPECT_THAT(StripAnsi(r.out), HasSubstr("\nInterrupted: stopped following the job's log. `nimbrel job list` and "
                                          "`nimbrel status` show what happened to the job.\r\n"));
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunStreamTest, InterruptWhilePipedRemovesTheArchive) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(SlowStream(), 100ms));

  Process p = sb.Start({"run", "python3", "train.py"});
  ASSERT_TRUE(p.WaitForOutput("step 2", 30s)) << p.Out() << p.Err();
  EXPECT_EQ(LeftoverArchives().size(), 1u);
  p.Signal(SIGINT, /*wholeGroup=*/true);
  RunResult r = p.Wait(30s);

  EXPECT_FALSE(r.timedOut) << r;
  EXPECT_NE(r.exitCode, 0) << r;
  EXPECT_TRUE(LeftoverArchives().empty());
}

// Ctrl+C before the log streams says what was stopped: an upload that a
// server never reads stalls once the socket buffers are full, and SIGINT
// then ends `run` with status 1, one line, and no archive left behind.
TEST_F(RunStreamTest, InterruptDuringTheUploadSaysNoJobWasCreatedAndExitsOne) {
  SilentServer silent;
  sb.env["NCP_URL"] = silent.URL();
  // 48 MiB that deflate cannot shrink: more than loopback buffers hold.
  std::string noise(48 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  sb.WriteFile("data.bin", noise);

  Process p = sb.Start({"run", "python3", "train.py"});
  // Packed once the archive holds the file; the upload then starts at once.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(sb.tmp(), ec))
          if (std::filesystem::file_size(e.path(), ec) >= noise.size() && !ec) return true;
        return false;
      },
      60s));
  std::this_thread::sleep_for(1s);
  p.Signal(SIGINT, /*wholeGroup=*/true);
  RunResult r = p.Wait(30s);

  EXPECT_FALSE(r.timedOut) << r;
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err,
            "Interrupted while uploading the working directory: the upload was stopped, so no job was created "
            "(`nimbrel job list` shows your jobs).\n")
      << r;
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunStreamTest, InterruptWhileWaitingForTheAnswerRemovesTheArchive) {
  // The server holds its answer back after receiving the upload.
  // Shared with the server's thread, which may outlive this test's body.
  auto received = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  ncp.Handle("POST", "/api/v1/run/", [received, release](const RecordedRequest&) {
    *received = true;
    WaitUntil([&] { return release->load(); }, 30s);
    return Reply::Lines(SucceededStream());
  });

  Process p = sb.Start({"run", "python3", "train.py"});
  ASSERT_TRUE(WaitUntil([&] { return received->load(); }, 30s));
  EXPECT_EQ(LeftoverArchives().size(), 1u);
  p.Signal(SIGTERM, /*wholeGroup=*/true);
  RunResult r = p.Wait(30s);
  *release = true;

  EXPECT_FALSE(r.timedOut) << r;
  EXPECT_EQ(r.termSignal, SIGTERM) << r;
  EXPECT_TRUE(LeftoverArchives().empty());
}

}  // namespace
}  // namespace nimbrel::testing
