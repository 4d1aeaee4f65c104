// The emulator's job runs: the uploaded workdir is unpacked and really run,
// the answer streams the launch stages, "Job N:" output lines as they happen
// and the final status; hostile archives are refused; jobs end with their
// process group on a time-out or when the client hangs up.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <fstream>
#include <sstream>
#include <re2/re2.h>
#include <thread>

#include "tests/support/ncp_emulator.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Index of the first line containing text at or after from; npos when none.
size_t findLine(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  // A start beyond the last line gives npos at once, so a caller may go on from the line after its
  // last match without checking the end.
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

// A newline at the end of the body adds no empty last line, so the result can be compared directly
// with the lines handed to an upload's callback.
std::vector<std::string> splitLines(const std::string& body) {
  std::vector<std::string> lines;
  std::stringstream ss(body);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// Fetches the record anew on each call, which lets a test poll it until the status changes.
nlohmann::json jobDetails(const EmulatorProcess& emu, const std::string& token, int64_t id) {
  return emu.Call("GET", "/api/v1/users/jobs/" + std::to_string(id) + "/", "", token).Json();
}

// Digits and a colon must follow "Job ", so stage lines such as "Job submitted" are passed over.
// The result is -1 when no line carries an id.
int64_t jobIdOf(const std::vector<std::string>& lines) {
  std::string id;
  for (const auto& line : lines) {
    if (RE2::PartialMatch(line, R"(Job (\d+):)", &id)) return std::stoll(id);
  }
  return -1;
}

// Follows one successful run from the first streamed line to the stored record, the collected
// output and the clean-up.
TEST(EmulatorRun, StreamsStagesAndOutputLinesAsTheyHappen) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path(), {"--job-timeout", "60s"});
  std::string token = emu.SignupAndLogin("run@example.com");
  // The marker file lies beside the workdir and not in it, so it is not packed; the command refers
  // to it by its full path.
  fs::path go = tmp.path() / "go";
  tmp.Write("wd/hello.sh", "echo first\n");
  fs::path zip = tmp.path() / "wd.zip";
  ZipDirectory(tmp.path() / "wd", zip);

  // The job waits until the test has seen its first line: only a stream that
  // delivers lines as they are printed lets it finish before its time limit.
  std::string command = "sh hello.sh; while [ ! -f '" + go.string() +
                        "' ]; do sleep 0.05; done; echo second >&2; "
                        "mkdir -p nimbrel_output/sub && echo result > nimbrel_output/sub/out.txt";
  std::vector<std::string> seen;
  HttpReply r = emu.Upload("/api/v1/run/", token,
                           {{"run", command}, {"setup", "echo preparing"}, {"stores", ""}, {"num_nodes", "1"}}, zip,
                           [&](const std::string& line) {
                             seen.push_back(line);
                             // Creating the marker ends the job's waiting loop, and this happens
                             // while the upload call is still in progress.
                             if (line.ends_with(": first")) std::ofstream(go) << "go";
                             // True keeps the connection open; returning false hangs up.
                             return true;
                           });
  ASSERT_EQ(r.status, 200) << r.body << r.error << emu.Log();
  std::vector<std::string> lines = splitLines(r.body);
  // The lines delivered one at a time must add up to the complete body, with none lost, repeated
  // or cut in two.
  EXPECT_EQ(lines, seen);

  size_t at = 0;
  for (const char* stage : {"Creating temporary cluster nimbrel-org-1-clst-", "Syncing files.", "Syncing workdir",
                            "Job submitted", "Waiting for task resources", "Job started. Streaming logs..."}) {
    size_t found = findLine(lines, stage, at);
    ASSERT_NE(found, std::string::npos) << stage << " missing or out of order in:\n" << r.body;
    // Each search starts after the previous match, so the stages must appear in this order and not
    // merely somewhere.
    at = found + 1;
  }
  for (const auto& line : lines) {
    if (line.find("<sky-payload>") != std::string::npos) {
      // A full match leaves no room for stray text around the payload, so a client can parse the
      // line as a unit.
      EXPECT_TRUE(RE2::FullMatch(line, R"(<sky-payload>"<(rich_\w+)>\[bold cyan\][^"]*\[/\]</(rich_\w+)>"</sky-payload>)"))
          << line;
    }
  }
  int64_t job = jobIdOf(lines);
  ASSERT_GT(job, 0);
  std::string prefix = "Job " + std::to_string(job) + ": ";
  size_t preparing = findLine(lines, prefix + "preparing");
  size_t first = findLine(lines, prefix + "first");
  size_t second = findLine(lines, prefix + "second");
  // npos is the largest size_t, so a missing "second" would satisfy the comparisons by itself; the
  // last condition rules that out and, through the ordering, covers the other two. "second" was
  // written to stderr, so this also shows both streams arriving in one log.
  EXPECT_TRUE(preparing < first && first < second && second != std::string::npos) << r.body;
  size_t done = findLine(lines, "Job finished (status: SUCCEEDED)");
  EXPECT_GT(done, second) << r.body;

  nlohmann::json details = jobDetails(emu, token, job);
  EXPECT_EQ(details["status"], "SUCCEEDED");
  EXPECT_EQ(details["exit_code"], 0);
  EXPECT_FALSE(details["completed_at"].is_null());
  std::string bucket = details["bucket_name"];
  EXPECT_EQ(details["storage_url"], "s3://" + bucket + "/" + std::to_string(job) + "/");
  // Files are collected without the nimbrel_output level: nimbrel_output/sub/out.txt is found as
  // sub/out.txt below the bucket and job number.
  std::ifstream out(emu.DataDir() / "outputs" / bucket / std::to_string(job) / "sub" / "out.txt");
  std::string result;
  std::getline(out, result);
  EXPECT_EQ(result, "result");

  // The run's own cluster was torn down afterwards; the job list shows the job.
  auto clusters = emu.Call("GET", "/api/v1/users/clusters/", "", token).Json();
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0]["status"], "DELETED");
  // The bucket carries the name of the cluster that ran the job.
  EXPECT_EQ(clusters[0]["name"], bucket);
  auto jobs = emu.Call("GET", "/api/v1/users/jobs/?since=2000-01-01T00:00:00.000Z", "", token).Json();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["cluster_id"], clusters[0]["id"]);
  // A start date in the distant future hides the job that the early date above let through, so the
  // filter has an effect in both directions.
  EXPECT_TRUE(emu.Call("GET", "/api/v1/users/jobs/?since=2999-01-01T00:00:00.000Z", "", token).Json().empty());
  // The emulator was started without --keep-scratch, so the job's directory and the uploaded
  // archive must both be gone.
  EXPECT_TRUE(fs::is_empty(emu.DataDir() / "scratch"));
  EXPECT_TRUE(fs::is_empty(emu.DataDir() / "uploads"));
}

// A failed job still answers with HTTP 200, because the outcome is part of the streamed text. The
// cases are a failing command, a failing setup that keeps the command from running, and a command
// killed by a signal.
TEST(EmulatorRun, FailuresStreamTheFailedStatusWithTheExitCode) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path());
  std::string token = emu.SignupAndLogin("fail@example.com");
  fs::path zip = tmp.path() / "wd.zip";
  WriteZip(zip, {{"README", "nothing here"}});
  struct Case {
    std::string setup, command, finalLine, status, notRun;
    // A value of -1 means that the record must hold null, as a process ended by a signal has no
    // exit code.
    int exitCode;
  } cases[] = {
      {"", "echo about to fail; exit 7", "Job finished (status: FAILED, exit code 7)", "FAILED", "", 7},
      {"echo setting up; exit 4", "echo never printed", "Job finished (status: FAILED_SETUP, setup exit code 4)",
       "FAILED_SETUP", "never printed", 4},
      {"", "kill -9 $$", "Job finished (status: FAILED, killed by signal 9", "FAILED", "", -1},
  };
  for (const auto& c : cases) {
    Fields fields = {{"run", c.command}};
    if (!c.setup.empty()) fields.push_back({"setup", c.setup});
    HttpReply r = emu.Upload("/api/v1/run/", token, fields, zip);
    ASSERT_EQ(r.status, 200) << r.body;
    auto lines = splitLines(r.body);
    EXPECT_NE(findLine(lines, c.finalLine), std::string::npos) << r.body;
    EXPECT_EQ(findLine(lines, "SUCCEEDED"), std::string::npos) << r.body;
    if (!c.notRun.empty()) {
      // The leading colon looks for an output line of the job and not for the command's own text.
      EXPECT_EQ(findLine(lines, ": " + c.notRun), std::string::npos) << r.body;
    }
    auto details = jobDetails(emu, token, jobIdOf(lines));
    EXPECT_EQ(details["status"], c.status) << c.command;
    if (c.exitCode >= 0) {
      EXPECT_EQ(details["exit_code"], c.exitCode);
    } else {
      EXPECT_TRUE(details["exit_code"].is_null());
    }
  }
}

// Each archive holds one entry that would end up outside the job's directory, by a relative path,
// an absolute path or a link target. "sub/../../evil" goes down one level and up two, so it ends
// one level above the start.
TEST(EmulatorRun, RefusesArchivesThatWouldWriteOutsideTheJobDirectory) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path());
  std::string token = emu.SignupAndLogin("safe@example.com");
  using T = ZipEntry::Type;
  struct Case {
    ZipEntry bad;
    // Entry name that the error must quote; for links this is the link itself and not its target.
    std::string named;
  } cases[] = {
      {{"../evil", "bad"}, "../evil"},
      {{"sub/../../evil", "bad"}, "sub/../../evil"},
      {{"/tmp/evil", "bad"}, "/tmp/evil"},
      {{"link", "", T::kLink, 0777, "../../evil"}, "link"},
      {{"sub/link", "", T::kLink, 0777, "/etc"}, "sub/link"},
      {{"dotlink", "", T::kLink, 0777, "sub/../../evil"}, "dotlink"},
  };
  for (const auto& c : cases) {
    fs::path zip = tmp.path() / "evil.zip";
    // The bad entry stands between valid ones, so the whole archive has to be refused and not just
    // that entry skipped.
    WriteZip(zip, {{"ok.txt", "fine"}, {"sub/", "", T::kDir}, c.bad, {"after.txt", "x"}});
    HttpReply r = emu.Upload("/api/v1/run/", token, {{"run", "echo ran > ran.txt"}}, zip);
    EXPECT_EQ(r.status, 400) << c.named << ": " << r.body;
    // A missing "error" member gives an empty string, which fails the check below with a message
    // where a direct lookup could throw.
    std::string error = r.Json().value("error", "");
    EXPECT_NE(error.find("\"" + c.named + "\""), std::string::npos) << error;
  }
  // Nothing ran, nothing was recorded, nothing was left behind.
  EXPECT_TRUE(emu.Call("GET", "/api/v1/users/jobs/", "", token).Json().empty());
  EXPECT_TRUE(emu.Call("GET", "/api/v1/users/clusters/", "", token).Json().empty());
  EXPECT_TRUE(fs::is_empty(emu.DataDir() / "scratch"));
  EXPECT_TRUE(fs::is_empty(emu.DataDir() / "uploads"));
  // Searches at any depth, since the place an entry would reach depends on where its job directory
  // was.
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    EXPECT_NE(entry.path().filename(), "evil") << entry.path();
  }
  // The absolute path lies outside the temporary directory and needs its own check, which assumes
  // that no such file existed beforehand.
  EXPECT_FALSE(fs::exists("/tmp/evil"));
}

// A job that starts a background process and records its pid.
const char* kLingering = "sleep 120 & echo $! > bg.pid; echo started; sleep 120";

// Signal 0 delivers nothing and tests whether the process exists. A killed process stays visible
// until its parent collects it, hence the wait of up to ten seconds.
bool processGone(const fs::path& pidFile) {
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  // A missing or empty pid file counts as a failure, so a job that never started its background
  // process cannot pass. It also keeps kill from being called with 0 or a negative number, which
  // would address process groups.
  if (pid <= 0) return false;
  return WaitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(10));
}

TEST(EmulatorRun, TimeLimitKillsTheWholeProcessGroup) {
  TempDir tmp;
  // Two seconds are far below the job's 120-second sleeps, so the limit is what ends it. The
  // scratch directory is kept because bg.pid is read from it afterwards.
  EmulatorProcess emu(tmp.path(), {"--job-timeout", "2s", "--keep-scratch"});
  std::string token = emu.SignupAndLogin("slow@example.com");
  fs::path zip = tmp.path() / "wd.zip";
  WriteZip(zip, {{"README", "x"}});
  HttpReply r = emu.Upload("/api/v1/run/", token, {{"run", kLingering}}, zip);
  ASSERT_EQ(r.status, 200);
  auto lines = splitLines(r.body);
  EXPECT_NE(findLine(lines, "Job finished (status: FAILED, time limit of 2s reached)"), std::string::npos) << r.body;
  auto details = jobDetails(emu, token, jobIdOf(lines));
  EXPECT_EQ(details["status"], "FAILED");
  EXPECT_TRUE(processGone(fs::path(details["scratch_dir"].get<std::string>()) / "bg.pid"));
}

TEST(EmulatorRun, HangingUpCancelsTheJobAndKillsItsProcesses) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path(), {"--keep-scratch"});
  std::string token = emu.SignupAndLogin("gone@example.com");
  fs::path zip = tmp.path() / "wd.zip";
  WriteZip(zip, {{"README", "x"}});
  int64_t job = -1;
  emu.Upload("/api/v1/run/", token, {{"run", kLingering}}, zip, [&](const std::string& line) {
    // Keeps the first id seen; it is needed after the hang-up, when no more of the answer can be
    // read.
    if (job < 0) job = jobIdOf({line});
    // The command writes bg.pid before it prints "started", so the pid file is there by the time
    // the connection is dropped.
    return line.find(": started") == std::string::npos;  // hang up once it runs
  });
  ASSERT_GT(job, 0);
  nlohmann::json details;
  // The job is cancelled some time after the connection drops, so the record is polled. The result
  // of the wait is not used: the check below prints the last record if the status never changed.
  WaitUntil(
      [&] {
        details = jobDetails(emu, token, job);
        return details["status"] == "CANCELLED";
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  EXPECT_EQ(details["status"], "CANCELLED") << details.dump();
  EXPECT_TRUE(processGone(fs::path(details["scratch_dir"].get<std::string>()) / "bg.pid"));
}

TEST(EmulatorRun, ShutdownStopsRunningJobsAndSavesTheirEnd) {
  TempDir tmp;
  fs::path stateFile = tmp.path() / "state.json";
  auto emu = std::make_unique<EmulatorProcess>(
      tmp.path(), std::vector<std::string>{"--keep-scratch", "--state-file", stateFile.string()});
  std::string token = emu->SignupAndLogin("stop@example.com");
  fs::path zip = tmp.path() / "wd.zip";
  WriteZip(zip, {{"README", "x"}});
  std::promise<void> running;
  HttpReply reply;
  // The upload blocks until the job ends, so it needs its own thread while this one stops the
  // emulator.
  std::thread client([&] {
    bool told = false;
    reply = emu->Upload("/api/v1/run/", token, {{"run", kLingering}}, zip, [&](const std::string& line) {
      // A promise can be fulfilled once; a second set_value would throw, which the flag prevents.
      if (!told && line.find(": started") != std::string::npos) {
        told = true;
        running.set_value();
      }
      return true;
    });
    // If the upload ends without the job having started, this releases the main thread, which
    // would otherwise wait forever.
    if (!told) running.set_value();
  });
  running.get_future().wait();
  EXPECT_EQ(emu->Stop(), 0);
  // The client thread writes the reply, so it must have finished before the reply is read.
  client.join();
  // The client still receives a final line, so the emulator has to end the stream properly before
  // it exits.
  EXPECT_NE(reply.body.find("Job finished (status: CANCELLED, emulator shutting down)"), std::string::npos)
      << reply.body;

  std::ifstream in(stateFile);
  // With the emulator gone, the job's end and its scratch directory are taken from the state file
  // instead of the API.
  auto state = nlohmann::json::parse(in);
  ASSERT_EQ(state["jobs"].size(), 1u);
  EXPECT_EQ(state["jobs"][0]["status"], "CANCELLED");
  EXPECT_TRUE(processGone(fs::path(state["jobs"][0]["scratchDir"].get<std::string>()) / "bg.pid"));
}

}  // namespace
}  // namespace nimbrel::testing
