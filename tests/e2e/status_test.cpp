// `nimbrel status` as users meet it: the cards once (plain and coloured)
// against a recording fake control plane and against the emulator, the error
// line in place of the cards, and the watch mode on a pseudo-terminal (redraws,
// resizes, every way out leaving the terminal as it was).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "pkg/config/timefmt.h"
#include "tests/e2e/cluster_support.h"
#include "tests/support/ncp_emulator.h"
#include "tests/support/pty.h"

namespace nimbrel::testing {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kClusters = "/api/v1/users/clusters/";
const char* const kJobs = "/api/v1/users/jobs/";

std::string deletedAgo(std::chrono::minutes ago) {
  return config::FormatRFC3339(std::chrono::system_clock::now() - ago);
}

// Clusters in every state the cards colour differently, and two deleted ones
// on either side of the 20-minute window.
json cannedClusters() {
  return json::array({
      {{"id", 11}, {"short_name", "train"}, {"status", "INUSE"}, {"num_nodes", 2}},
      {{"id", 12}, {"short_name", "infer"}, {"status", "READY"}, {"num_nodes", "3"}},
      {{"id", 13}, {"short_name", nullptr}, {"status", "pending"}, {"num_nodes", 1}},
      {{"id", 14}, {"short_name", "old"}, {"status", "DELETED"}, {"deleted_at", deletedAgo(std::chrono::minutes(5))}},
      {{"id", 15}, {"short_name", "gone"}, {"status", "DELETED"}, {"deleted_at", deletedAgo(std::chrono::minutes(40))}},
  });
}

json cannedJobs() {
  return json::array({{{"id", 1}, {"cluster_id", 11}},
                      {{"id", 2}, {"cluster_id", 11}},
                      {{"id", 3}, {"cluster_id", 11}},
                      {{"id", 4}, {"cluster_id", 12}},
                      {{"id", 5}}});
}

// The lines of the last whole frame a watch drew (up to its footer), escape
// sequences removed.
std::vector<std::string> lastFrame(const std::string& raw) {
  std::size_t footer = raw.rfind("Press Esc or Q to quit.");
  if (footer == std::string::npos) return {};
  std::size_t start = raw.rfind("\x1b[H\x1b[2J", footer);
  if (start == std::string::npos) start = 0;
  std::string text = StripAnsi(raw.substr(start, footer - start));
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

int cardsOnFirstRow(const std::string& raw) {
  for (const auto& line : lastFrame(raw)) {
    if (line.find("╭") == std::string::npos) continue;
    int n = 0;
    for (std::size_t p = line.find("╭"); p != std::string::npos; p = line.find("╭", p + 1)) ++n;
    return n;
  }
  return 0;
}

// Waits for frames until one shows `n` cards on its first row: a frame the
// ticker drew just before a resize still has the old width.
bool waitForCardsPerRow(PtyProcess& p, int n) {
  for (int i = 0; i < 5; ++i) {
    if (!p.WaitFor("Press Esc or Q to quit.", std::chrono::seconds(5))) return false;
    if (cardsOnFirstRow(p.Output()) == n) return true;
  }
  return false;
}

class Status : public clustertest::ClusterTest {
 protected:
  void ServeCanned() {
    ncp.Always("GET", kClusters, Reply::JSON(200, cannedClusters()));
    ncp.Always("GET", kJobs, Reply::JSON(200, cannedJobs()));
  }

  // A shell on the terminal records its modes before and after nimbrel and
  // then reads one line, so a test sees that the terminal is cooked again and
  // that nothing of nimbrel is left reading it.
  PtyProcess StartWatchInShell(const std::string& args, TerminalSize size = {}) {
    RunOptions o = sb.Options(
        {"-c",
         "trap true INT TERM HUP; stty -a > before.txt; \"$0\" status " + args +
             "; echo \"status=$?\"; stty -a > after.txt; IFS= read -r line; echo \"got=[$line]\"",
         NimbrelBinary()});
    return PtyProcess::Start("/bin/sh", o, size);
  }

  void ExpectSameTerminalModes(const std::string& context) {
    std::string before = sb.ReadFile("work/before.txt");
    EXPECT_THAT(before, HasSubstr("echo")) << context;
    EXPECT_EQ(sb.ReadFile("work/after.txt"), before) << context;
  }
};

TEST_F(Status, CardsOnceWithoutColour) {
  ServeCanned();
  // Progress from the user's progress files: the in-use cluster's latest job,
  // the ready one's own value; the pending one keeps its default.
  sb.WriteFile("../home/.nimbrel/nimbrel-cluster-11", "CLUSTER_11_JOB_2_PROGRESS=90\nCLUSTER_11_JOB_10_PROGRESS=40\n");
  sb.WriteFile("../home/.nimbrel/nimbrel-cluster-12", "CLUSTER_12_PROGRESS=75\n");
  RunResult r = sb.Run("status", "--no-colour");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "╭── 11/train INUSE ───────────────────╮ ╭── 12/infer READY ───────────────────╮\r\n"
            "│     Status: •••••••••               │ │     Status: •••••••••••••••••       │\r\n"
            "│  Jobs (03): ⏺⏺⏺                     │ │  Jobs (01): ⏺                       │\r\n"
            "│ Nodes (02): ⏺⏺                      │ │ Nodes (03): ⏺⏺⏺                     │\r\n"
            "╰─────────────────────────────────────╯ ╰─────────────────────────────────────╯\r\n"
            "\r\n"
            "╭── 13/None PENDING ──────────────────╮ ╭── 14/old DELETED ───────────────────╮\r\n"
            "│     Status: •••••••••••             │ │     Status:                         │\r\n"
            "│  Jobs (00):                         │ │  Jobs (00):                         │\r\n"
            "│ Nodes (01): ⏺                       │ │ Nodes (00):                         │\r\n"
            "╰─────────────────────────────────────╯ ╰─────────────────────────────────────╯\r\n");

  auto reqs = ncp.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, kClusters);
  EXPECT_EQ(reqs[1].target, kJobs);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.Header("Authorization"), "Bearer " + token);
    EXPECT_EQ(req.Header("X-Request-ID").size(), 11u);
  }
}

TEST_F(Status, ColourUnlessTurnedOff) {
  ServeCanned();
  RunResult colored = sb.Run("status", "ignored", "words");  // arguments are accepted and ignored
  ASSERT_EQ(colored.exitCode, 0) << colored;
  // The in-use card: cyan frame, yellow id, white short name.
  EXPECT_THAT(colored.out, StartsWith("\x1b[36m╭── \x1b[0m\x1b[33m11\x1b[0m\x1b[36m/\x1b[0m\x1b[37mtrain\x1b[0m"));
  std::string plain = StripAnsi(colored.out);

  for (const auto& c : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"status", "--no-color"}, false}, {{"status", "--no-colour"}, false}, {{"status"}, true}}) {
    RunOptions o = sb.Options(c.first);
    o.noColor = c.second;  // NO_COLOR
    RunResult r = sb.Run(o);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, plain) << ::testing::PrintToString(c.first);
  }
}

TEST_F(Status, TraceLinesComeBeforeTheCards) {
  ncp.Always("GET", kClusters, Reply::JSON(200, json::array({{{"id", 3}, {"status", "READY"}}})));
  ncp.Always("GET", kJobs, Reply::JSON(200, json::array()));
  RunOptions o = sb.Options({"status", "--no-colour"});
  o.env["LOG_LEVEL"] = "DEBUG";
  RunResult r = sb.Run(o);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("[DEBUG] Cluster 3: No cluster file value found, using default 100% for status READY\n"
                               "[DEBUG] generateBar: 100% of 23 chars = 23 chars filled\n"
                               "╭── 3/None READY"));

  // Only the exact upper-case value turns them on; the log's own debug lines follow LOG_LEVEL as usual.
  o.env["LOG_LEVEL"] = "debug";
  RunResult lower = sb.Run(o);
  EXPECT_THAT(lower.out, HasSubstr("Running status command"));
  EXPECT_THAT(lower.out, Not(HasSubstr("[DEBUG]")));
}

// The error line stands in place of the cards and the command fails.
TEST_F(Status, FailuresReplaceTheCards) {
  struct Case {
    std::string name;
    bool session;
    std::optional<Reply> clusters, jobs;
    std::string line;  // the output's last line
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"no session: the server refuses the list", false, Reply::JSON(401, {{"detail", "Not authenticated."}}),
       std::nullopt,
       "ERROR: Failed to get clusters: Failed to retrieve clusters: status=401, response="
       "{\"detail\":\"Not authenticated.\"}\r\n",
       {kClusters}},
      {"no session: the job counts are not asked for", false, Reply::JSON(200, cannedClusters()), std::nullopt,
       "ERROR: Failed to get job counts: please log in to get job counts\r\n", {kClusters}},
      {"job list refused", true, Reply::JSON(200, cannedClusters()), Reply::JSON(500, {{"detail", "boom"}}),
       "ERROR: Failed to get job counts: failed to get jobs: status 500\r\n", {kClusters, kJobs}},
      {"job list not a list of objects", true, Reply::JSON(200, cannedClusters()), Reply::JSON(200, json::array({1})),
       "ERROR: Failed to get job counts: cannot read jobs: expected an array of objects, found number\r\n",
       {kClusters, kJobs}},
      {"control characters in an answer stay on one line", true,
       Reply::Raw(203, "line one\n\x1b]0;title\x07"), std::nullopt,
       "ERROR: Failed to get clusters: Failed to retrieve clusters: status=203, response=line one\\x0a\\x1b]0;"
       "title\\x07\r\n",
       {kClusters}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    FakeNCP server;
    if (c.session) box.WriteConfig(json{{"access_token", token}}.dump());
    box.env["NCP_URL"] = server.URL();
    if (c.clusters) server.Once("GET", kClusters, *c.clusters);
    if (c.jobs) server.Once("GET", kJobs, *c.jobs);
    RunResult r = box.Run("status");
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_TRUE(r.out.ends_with(c.line)) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("╭"))) << r;
    std::vector<std::string> paths;
    for (const auto& req : server.Requests()) paths.push_back(req.path);
    EXPECT_EQ(paths, c.paths);
  }

  // Nothing listening at all.
  Sandbox box;
  RunResult r = box.Run("status");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.out, StartsWith("ERROR: Failed to get clusters: error fetching clusters: GET \"http://127.0.0.1:"));
  EXPECT_TRUE(r.out.ends_with("\r\n")) << r;
}

TEST_F(Status, NoClustersShowsTheEmptyCard) {
  ncp.Always("GET", kClusters, Reply::JSON(200, json::array()));
  ncp.Always("GET", kJobs, Reply::JSON(200, json::array()));
  RunResult r = sb.Run("status");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "╭──[ 0 NONE ]─────────────────────────╮\r\n"
            "│ No clusters.                        │\r\n"
            "╰─────────────────────────────────────╯\r\n"
            "\r\n");
}

TEST_F(Status, WatchNeedsAPositiveIntervalAndATerminal) {
  ServeCanned();
  for (const auto& flag : {"-w=0", "--watch=-3"}) {
    RunResult r = sb.Run("status", flag);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_THAT(r.err, StartsWith("Error: invalid --watch interval ")) << r;
    EXPECT_THAT(r.err, HasSubstr("at least 1 second")) << r;
  }
  // Standard input is not a terminal: one error line, nothing drawn, nothing asked.
  for (const auto& args : std::vector<std::vector<std::string>>{{"status", "-w"}, {"status", "--watch", "5"}}) {
    RunResult r = sb.Run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(Normalize(r.err), "ERROR: Failed to set terminal to raw mode: not a terminal (req:ID)\n") << r;
  }
  EXPECT_THAT(ncp.Requests(), IsEmpty());
}

TEST_F(Status, WatchFollowsAResizeAtOnce) {
  ServeCanned();
  // A long interval: any redraw seen within seconds comes from the resize, not the ticker.
  PtyProcess p = PtyProcess::StartNimbrel(sb.Options({"status", "--watch=600"}), {24, 80});
  ASSERT_TRUE(p.WaitFor("Updating Cluster Info every 600 Seconds: Press Esc or Q to quit.")) << p.PlainOutput();
  EXPECT_EQ(cardsOnFirstRow(p.Output()), 2);
  std::size_t requestsBefore = ncp.Requests().size();

  p.Resize({30, 120});
  ASSERT_TRUE(p.WaitFor("Press Esc or Q to quit.", std::chrono::seconds(5))) << p.PlainOutput();
  EXPECT_EQ(cardsOnFirstRow(p.Output()), 3) << p.PlainOutput();
  p.Resize({30, 60});
  ASSERT_TRUE(p.WaitFor("Press Esc or Q to quit.", std::chrono::seconds(5))) << p.PlainOutput();
  EXPECT_EQ(cardsOnFirstRow(p.Output()), 1) << p.PlainOutput();
  // A resize redraws what is on screen; it does not ask the server again.
  EXPECT_EQ(ncp.Requests().size(), requestsBefore);

  p.Type("q");
  RunResult r = p.Wait(std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 0) << r;
}

// The done-when road against the emulator: clusters in several states with a
// few jobs, redrawn every second, and q gives the terminal back as it was.
TEST_F(Status, WatchAgainstTheEmulator) {
  std::filesystem::create_directories(sb.root() / "emulator");
  EmulatorProcess emu(sb.root() / "emulator");
  const std::string session = emu.SignupAndLogin("ada@example.com");
  const std::filesystem::path zip = sb.root() / "work.zip";
  WriteZip(zip, {{"hello.txt", "hello\n"}});

  std::vector<std::string> ids;
  for (const char* name : {"train", "infer", "etl", "spare"}) {
    HttpReply created = emu.Upload("/api/v1/cluster/", session,
                                   {{"cloud", "aws"}, {"region", "us-west-2"}, {"instance_type", "t2.medium"},
                                    {"setup", "echo ready"}, {"stores", ""}, {"num_nodes", "2"}, {"short_name", name}},
                                   zip);
    ASSERT_EQ(created.status, 200) << created.body;
    std::string id;
    ASSERT_TRUE(RE2::PartialMatch(created.body, R"(nimbrel-org-\d+-clst-(\d+))", &id)) << created.body;
    ids.push_back(id);
  }
  HttpReply job = emu.Upload("/api/v1/run/", session, {{"run", "true"}, {"cluster_id", ids[0]}}, zip);
  ASSERT_EQ(job.status, 200) << job.body;
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {ids[0], "INUSE"}, {ids[1], "PENDING"}, {ids[2], "DELETED"}}) {
    HttpReply patched = emu.Call("PATCH", "/api/v1/clusters/" + id + "/status/", json{{"status", status}}, session);
    ASSERT_EQ(patched.status, 200) << patched.body;
  }
  sb.WriteConfig(json{{"access_token", session}}.dump());
  sb.env["NCP_URL"] = emu.Url();
  sb.WriteFile("../home/.nimbrel/nimbrel-cluster-" + ids[1], "CLUSTER_" + ids[1] + "_PROGRESS=30\n");

  RunResult once = sb.Run("status", "--no-color");
  ASSERT_EQ(once.exitCode, 0) << once << emu.Log();
  // Setup jobs count: two jobs on the first cluster, one on each other.
  for (const std::string& want : std::vector<std::string>{"╭── " + ids[0] + "/train INUSE ", "│  Jobs (02): ⏺⏺ ",
                                  "╭── " + ids[1] + "/infer PENDING ", "│     Status: ••••••      ",
                                  "╭── " + ids[2] + "/etl DELETED ", "╭── " + ids[3] + "/spare READY ",
                                  "│     Status: ••••••••••••••••••••••• │", "│ Nodes (02): ⏺⏺ "}) {
    EXPECT_THAT(once.out, HasSubstr(want)) << once;
  }

  PtyProcess p = StartWatchInShell("-w=1", {24, 80});
  ASSERT_TRUE(p.WaitFor("Updating Cluster Info every 1 Seconds: Press Esc or Q to quit.")) << p.PlainOutput();
  ASSERT_TRUE(p.WaitFor("Updating Cluster Info every 1 Seconds: Press Esc or Q to quit.")) << p.PlainOutput();
  EXPECT_EQ(cardsOnFirstRow(p.Output()), 2);
  p.Resize({24, 120});
  EXPECT_TRUE(waitForCardsPerRow(p, 3)) << p.PlainOutput();
  p.Resize({24, 80});  // back, so the modes compare equal
  EXPECT_TRUE(waitForCardsPerRow(p, 2)) << p.PlainOutput();

  p.Type("q");
  ASSERT_TRUE(p.WaitFor("status=0")) << p.PlainOutput();
  p.Type("hello\r");
  ASSERT_TRUE(p.WaitFor("got=[hello]")) << p.PlainOutput();
  RunResult r = p.Wait(std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 0) << r;
  // After the farewell line nothing but the shell: the typed line echoed by
  // the cooked terminal and read whole by the shell.
  std::string shown = Normalize(StripAnsi(r.out));
  EXPECT_TRUE(shown.ends_with("INFO: Exiting status watch mode.\r\nstatus=0\r\nhello\r\ngot=[hello]\r\n")) << shown;
  ExpectSameTerminalModes("q");
}

TEST_F(Status, EveryWayOutOfWatchRestoresTheTerminal) {
  ServeCanned();
  struct Case {
    std::string name;
    std::function<void(PtyProcess&)> leave;
    std::string farewell;
  };
  const std::string quit = "INFO: Exiting status watch mode.";
  const std::string interrupted = "INFO: Received interrupt signal. Exiting status watch mode.";
  const std::vector<Case> cases = {
      {"Q", [](PtyProcess& p) { p.Type("Q"); }, quit},
      {"Esc", [](PtyProcess& p) { p.Press(Key::Esc); }, quit},
      {"an arrow key", [](PtyProcess& p) { p.Press(Key::Up); }, quit},
      {"other keys first", [](PtyProcess& p) { p.Type("x1 \rq"); }, quit},
      {"Ctrl+C", [](PtyProcess& p) { p.Press(Key::CtrlC); }, interrupted},
      {"SIGINT", [](PtyProcess& p) { p.Signal(SIGINT); }, interrupted},
      {"SIGTERM", [](PtyProcess& p) { p.Signal(SIGTERM); }, interrupted},
      {"SIGHUP", [](PtyProcess& p) { p.Signal(SIGHUP); }, interrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyProcess p = StartWatchInShell("--watch=600");
    ASSERT_TRUE(p.WaitFor("Press Esc or Q to quit.")) << p.PlainOutput();
    c.leave(p);
    ASSERT_TRUE(p.WaitFor("status=")) << p.PlainOutput();
    p.Type("done\r");
    RunResult r = p.Wait(std::chrono::seconds(20));
    std::string shown = Normalize(StripAnsi(r.out));
    EXPECT_THAT(shown, HasSubstr(c.farewell + "\r\nstatus=0\r\ndone\r\ngot=[done]\r\n")) << shown;
    ExpectSameTerminalModes(c.name);
  }
}

// Standard input that ends (the terminal goes away) ends the watch cleanly
// instead of spinning on a dead descriptor.
TEST_F(Status, EndOfInputEndsTheWatch) {
  ServeCanned();
  int master = -1, slave = -1;
  winsize ws{24, 80, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  RunOptions o = sb.Options({"status", "-w=600", "--no-color"});
  std::vector<std::string> envStrings = detail::BuildEnvironment(o, /*terminal=*/true);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = NimbrelBinary();
  std::vector<std::string> argStrings = {bin, "status", "-w=600", "--no-color"};
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string workDir = sb.work().string();

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    detail::ResetSignalsInChild();
    close(master);  // only the test may hold the terminal's other end, or it never hangs up
    dup2(slave, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (chdir(workDir.c_str()) != 0) _exit(126);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(slave);
  close(out[1]);

  std::string output;
  auto readFor = [&](std::chrono::seconds limit, const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      pollfd pfd{out[0], POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) return;
      output.append(buf, static_cast<std::size_t>(n));
    }
  };
  readFor(std::chrono::seconds(20), [&] { return output.find("Press Esc or Q to quit.") != std::string::npos; });
  ASSERT_THAT(output, HasSubstr("Press Esc or Q to quit."));
  close(master);  // the terminal goes away
  readFor(std::chrono::seconds(20), [] { return false; });  // until the program closes its output
  close(out[0]);

  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "still running after the terminal went away\n" << output;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
  EXPECT_THAT(Normalize(output), HasSubstr("INFO: Input ended. Exiting status watch mode.\n"));
}

}  // namespace
}  // namespace nimbrel::testing
