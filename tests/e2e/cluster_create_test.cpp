// `cluster create`: the form it sends, the prompts it asks when flags are
// missing, the checks that stop it before anything is sent, the launch
// stream's outcome, and the temporary archive gone on every way out.

#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cloudtypes/cloudtypes.h"
#include "tests/e2e/cluster_support.h"
#include "tests/support/pty.h"
#include "tests/support/wait.h"

namespace nimbrel::testing::clustertest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const char* const kCreatePath = "/api/v1/cluster/";

std::vector<std::string> LaunchStream(const std::string& clusterName = "nimbrel-org-3-clst-42") {
  return {
      "<sky-payload>\"<rich_init>[bold cyan]Creating cluster[/]</rich_init>\"</sky-payload>",
      "Creating cluster " + clusterName,
      "Instance is up.",
      "Job finished (status: SUCCEEDED)",
  };
}

// 24 code points in 48 bytes.
const std::string kShort24 = "éééééééééééééééééééééééé";

class ClusterCreate : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    project = sb.work() / "project";
    sb.WriteFile("project/train.py", "print('training')\n");
    sb.WriteFile("project/marker-7f3a.txt", "x\n");
  }

  std::vector<RecordedRequest> CreateRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : ncp.Requests())
      if (r.path == kCreatePath) out.push_back(r);
    return out;
  }

  static std::string Field(const RecordedRequest& r, std::string_view name) {
    const FormPartRecord* p = r.Part(name);
    return p == nullptr ? "<absent>" : p->content;
  }

  /// The flags that leave nothing to ask.
  std::vector<std::string> NoPromptArgs() const {
    return {"cluster",   "create",    "--region",       "us-east-1", "--instance-type",
            "t2.medium", "--workdir", project.string(), "--setup",   "pip install -e ."};
  }

  std::filesystem::path project;
};

TEST_F(ClusterCreate, AllFlagsSendExactlyTheFormAndReportTheNewId) {
  ncp.Once("POST", kCreatePath, Reply::Lines(LaunchStream()));
  RunResult r = sb.Run({"cluster",           "create",
                        "--cloud",           "Amazon",
                        "--region",          "US-EAST-1",
                        "--instance-type",   "m5.large",
                        "--workdir",         project.string(),
                        "--setup",           "pip install -e .",
                        "--store",           "in",
                        "--store",           "https://acct.blob.core.windows.net/out,scratch",
                        "--num-nodes",       "3",
                        "--storage-size",    "1TB",
                        "--short-name",      kShort24,
                        "--nodeos-image-id", "ami-0abc"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(Normalize(r.out), HasSubstr("INFO: Cluster created successfully with ID: 42\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("press ENTER")));

  auto reqs = CreateRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& req = reqs[0];
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(req.Header("X-Request-ID").size(), 11u);
  EXPECT_THAT(req.Header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  EXPECT_THAT(req.PartNames(),
              UnorderedElementsAre("cloud", "region", "instance_type", "setup", "stores", "num_nodes",
                                   "disk_size", "short_name", "image_id", "zip_file"));
  EXPECT_EQ(req.PartNames().back(), "zip_file");
  EXPECT_EQ(Field(req, "cloud"), "aws");
  EXPECT_EQ(Field(req, "region"), "US-EAST-1");
  EXPECT_EQ(Field(req, "instance_type"), "m5.large");
  EXPECT_EQ(Field(req, "setup"), "pip install -e .");
  EXPECT_EQ(Field(req, "stores"), "in,https://acct.blob.core.windows.net/out,scratch");
  EXPECT_EQ(Field(req, "num_nodes"), "3");
  EXPECT_EQ(Field(req, "disk_size"), "931");
  EXPECT_EQ(Field(req, "short_name"), kShort24);
  EXPECT_EQ(Field(req, "image_id"), "ami-0abc");
  for (const char* plain : {"cloud", "region", "setup"}) {
    EXPECT_FALSE(req.Part(plain)->hasFileName) << plain;
    EXPECT_EQ(req.Part(plain)->contentType, "") << plain;
  }

  const FormPartRecord* zip = req.Part("zip_file");
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->contentType, "application/octet-stream");
  EXPECT_THAT(zip->fileName, StartsWith((sb.tmp() / "Nimbrel-Hubrelay-User-Workdir-").string()));
  EXPECT_THAT(zip->fileName, ::testing::EndsWith(".zip"));
  EXPECT_THAT(zip->content, StartsWith("PK"));
  EXPECT_THAT(zip->content, HasSubstr("marker-7f3a.txt"));
  EXPECT_THAT(TempFiles(), IsEmpty());
  ncp.ExpectAllUsed();
}

TEST_F(ClusterCreate, OptionalFieldsAreLeftOutAndDefaultsSent) {
  ncp.Once("POST", kCreatePath, Reply::Lines(LaunchStream()));
  RunResult r = sb.Run({"cluster", "create", "--region", "us-west-2", "--instance-type", "t2.medium",
                        "--workdir", project.string()});
  ASSERT_EQ(r.exitCode, 0) << r;
  const RecordedRequest req = CreateRequests().at(0);
  EXPECT_THAT(req.PartNames(), UnorderedElementsAre("cloud", "region", "instance_type", "setup", "stores",
                                                    "num_nodes", "zip_file"));
  EXPECT_EQ(Field(req, "cloud"), "aws");
  EXPECT_EQ(Field(req, "setup"), "");
  EXPECT_EQ(Field(req, "stores"), "");
  EXPECT_EQ(Field(req, "num_nodes"), "1");
}

TEST_F(ClusterCreate, StorageSizeIsSentInWholeGiB) {
  ncp.Always("POST", kCreatePath, Reply::Lines(LaunchStream()));
  for (auto [size, gib] : std::vector<std::pair<std::string, std::string>>{
           {"1TB", "931"}, {"500GB", "465"}, {"1MiB", "0"}, {"2GiB", "2"}, {"1.5 TiB", "1536"}}) {
    std::vector<std::string> args = NoPromptArgs();
    args.insert(args.end(), {"--storage-size", size});
    RunResult r = sb.Run(args);
    ASSERT_EQ(r.exitCode, 0) << size << r;
    EXPECT_EQ(Field(CreateRequests().back(), "disk_size"), gib) << size;
  }
}

TEST_F(ClusterCreate, CloudNamesAreNormalisedAndOthersPassThrough) {
  ncp.Always("POST", kCreatePath, Reply::Lines(LaunchStream()));
  struct Case {
    std::string cloud, region, instanceType, sent;
  };
  for (const Case& c : std::vector<Case>{
           {"Microsoft Azure", "centralus", "Standard_D4s_v3", "azure"},
           {"google", "us-central1", "n1-standard-4", "gcp"},
           {"Oracle", "us-west-2", "t2.medium", "oracle"},  // AWS rules apply to unknown clouds
       }) {
    RunResult r = sb.Run({"cluster", "create", "--cloud", c.cloud, "--region", c.region, "--instance-type",
                          c.instanceType, "--workdir", project.string()});
    ASSERT_EQ(r.exitCode, 0) << c.cloud << r;
    EXPECT_EQ(Field(CreateRequests().back(), "cloud"), c.sent);
  }
}

TEST_F(ClusterCreate, ChecksStopItBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> extra;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"--instance-type", "t3.micro"},
            "Error: Small instances have insufficient resources to function properly. You specified instance "
            "type of "
            "t3.micro for aws.\n"},
           {{"--region", "mars-1"}, "Error: Invalid region \"mars-1\" for aws. Valid regions are: "},
           {{"--storage-size", "lots"}, "Error: Invalid storage size format: "},
           {{"--short-name", kShort24 + "x"},
            "Error: Short name must be 24 UTF-8 characters or less. Current length: 25 characters\n"},
           // Checks run in a fixed order: storage size before region and type.
           {{"--storage-size", "lots", "--region", "mars-1", "--instance-type", "t3.nano"},
            "Error: Invalid storage size format: "},
           {{"--short-name", kShort24 + "x", "--region", "mars-1"}, "Error: Short name must be 24 UTF-8"},
           {{"--region", "mars-1", "--instance-type", "t3.nano"}, "Error: Invalid region \"mars-1\""},
           {{"--workdir", "does-not-exist"}, "Error: failed to create zipFile="},
       }) {
    std::vector<std::string> args = NoPromptArgs();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = sb.Run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, StartsWith(c.err)) << r;
    EXPECT_THAT(TempFiles(), IsEmpty()) << r;
  }
  EXPECT_THAT(ncp.Requests(), IsEmpty());
}

TEST_F(ClusterCreate, NoMatchingInstanceFailsBeforeAnythingIsAsked) {
  RunResult r = sb.RunWithInput("\n\n\n\n", {"cluster", "create", "--gpu", "8"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err, "Error: no instances found matching CPU=0, GPU=8, RAM=0.000000\n");
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(ncp.Requests(), IsEmpty());
}

TEST_F(ClusterCreate, SetupWarningsDoNotStopIt) {
  ncp.Once("POST", kCreatePath, Reply::Lines(LaunchStream()));
  std::vector<std::string> args = NoPromptArgs();
  args.insert(args.end(), {"--setup", "apt install htop"});
  RunResult r = sb.Run(args);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Normalize(r.err),
            "WARNING: You have specified an apt command without -y, the setup will probably fail. (req:ID)\n"
            "WARNING: You have specified an apt command without sudo, which will probably fail. (req:ID)\n");
  EXPECT_EQ(Field(CreateRequests().at(0), "setup"), "apt install htop");
}

TEST_F(ClusterCreate, TildeWorkdirIsTheHomeDirectory) {
  ncp.Once("POST", kCreatePath, Reply::Lines(LaunchStream()));
  std::filesystem::create_directories(sb.home() / "proj");
  std::ofstream(sb.home() / "proj" / "home-marker-91c.txt") << "x\n";
  RunResult r = sb.Run(
      {"cluster", "create", "--region", "us-west-2", "--instance-type", "t2.medium", "--workdir", "~/proj"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const RecordedRequest req = CreateRequests().at(0);
  EXPECT_THAT(req.Part("zip_file")->content, HasSubstr("home-marker-91c.txt"));
}

TEST_F(ClusterCreate, StreamOutcomes) {
  struct Case {
    Reply reply;
    std::string err;
  };
  std::vector<std::string> unnamed = LaunchStream();
  unnamed[1] = "Creating cluster somewhere";
  std::vector<std::string> unfinished = LaunchStream();
  unfinished.pop_back();
  Reply dropped = Reply::Lines(LaunchStream());
  dropped.dropAfter = 2;
  for (const Case& c : std::vector<Case>{
           {Reply::Lines(unfinished), "Error: cluster creation failed\n"},
           {Reply::Raw(200, ""), "Error: cluster creation failed\n"},
           {Reply::Lines(unnamed), "Error: could not identify newly created cluster from stream\n"},
           {dropped, "Error: cluster creation failed: "},
           {Reply::JSON(400, {{"region", {"Quota exceeded for this region."}}}),
            "Error: error creating cluster: Quota exceeded for this region.\n"},
           {Reply::Raw(502, "<html>gateway</html>", "text/html"),
            "Error: error creating cluster: Bad Gateway\n"},
       }) {
    FakeNCP server;
    sb.env["NCP_URL"] = server.URL();
    server.Once("POST", kCreatePath, c.reply);
    RunResult r = sb.Run(NoPromptArgs());
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, StartsWith(c.err)) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("Cluster created successfully"))) << r;
    EXPECT_THAT(TempFiles(), IsEmpty()) << r;
    server.ExpectAllUsed();
  }
}

TEST_F(ClusterCreate, UnreachableServer) {
  ncp.Stop();
  RunResult r = sb.Run(NoPromptArgs());
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, StartsWith("Error: error creating cluster: POST "));
  EXPECT_THAT(TempFiles(), IsEmpty());
}

// A launch that would take minutes: the user gives up half-way.
std::vector<std::string> SlowLaunch() {
  std::vector<std::string> lines = {"Creating cluster nimbrel-org-3-clst-42"};
  for (int i = 0; i < 600; ++i) lines.push_back(fmt::format("provisioning {}", i));
  return lines;
}

TEST_F(ClusterCreate, InterruptDuringTheLaunchStreamRemovesTheArchive) {
  for (int sig : {SIGINT, SIGTERM}) {
    FakeNCP server;
    sb.env["NCP_URL"] = server.URL();
    server.Once("POST", kCreatePath, Reply::Lines(SlowLaunch(), 100ms));
    Process p = sb.Start(NoPromptArgs());
    ASSERT_TRUE(p.WaitForOutput("provisioning 2", 30s)) << p.Out() << p.Err();
    EXPECT_EQ(TempFiles().size(), 1u);
    p.Signal(sig, /*wholeGroup=*/true);
    RunResult r = p.Wait(30s);
    EXPECT_FALSE(r.timedOut) << r;
    EXPECT_NE(r.exitCode, 0) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("provisioning 599")));
    EXPECT_THAT(TempFiles(), IsEmpty()) << sig;
  }
}

TEST_F(ClusterCreate, CtrlCOnTheTerminalDuringTheLaunchRemovesTheArchiveAndExitsOne) {
  ncp.Once("POST", kCreatePath, Reply::Lines(SlowLaunch(), 100ms));
  PtyProcess p = PtyProcess::StartNimbrel(sb.Options(NoPromptArgs()));
  ASSERT_TRUE(p.WaitFor("provisioning 2", 30s)) << p.PlainOutput();
  EXPECT_EQ(TempFiles().size(), 1u);
  p.Press(Key::CtrlC);
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(TempFiles(), IsEmpty());
}

TEST_F(ClusterCreate, InterruptWhileWaitingForTheAnswerRemovesTheArchive) {
  auto received = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  ncp.Handle("POST", kCreatePath, [received, release](const RecordedRequest&) {
    *received = true;
    WaitUntil([&] { return release->load(); }, 30s);
    return Reply::Lines(LaunchStream());
  });
  Process p = sb.Start(NoPromptArgs());
  ASSERT_TRUE(WaitUntil([&] { return received->load(); }, 30s));
  EXPECT_EQ(TempFiles().size(), 1u);
  p.Signal(SIGINT, /*wholeGroup=*/true);
  RunResult r = p.Wait(30s);
  *release = true;
  EXPECT_FALSE(r.timedOut) << r;
  EXPECT_EQ(r.termSignal, SIGINT) << r;
  EXPECT_THAT(TempFiles(), IsEmpty());
}

// Without flags, in a project with requirements.txt: four questions in order,
// each with its default; a too-small type is refused in the editor.
TEST_F(ClusterCreate, PromptsForWhatTheFlagsLeaveOpen) {
  ncp.Once("POST", kCreatePath, Reply::Lines(LaunchStream()));
  sb.WriteFile("requirements.txt", "numpy\n");
  PtyProcess p = PtyProcess::StartNimbrel(sb.Options({"cluster", "create"}), {40, 160});

  ASSERT_TRUE(p.WaitFor("Region for aws (press ENTER for default)")) << p.PlainOutput();
  ASSERT_TRUE(p.WaitFor("us-west-2")) << p.PlainOutput();
  p.Press(Key::Enter);

  ASSERT_TRUE(p.WaitFor("Suggestions for aws:")) << p.PlainOutput();
  ASSERT_TRUE(p.WaitFor("Instance type (press ENTER for default)")) << p.PlainOutput();
  p.Type("t3.micro");
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("Invalid input. Invalid instance type. Small instances")) << p.PlainOutput();
  p.Press(Key::Enter);  // empty: the default

  ASSERT_TRUE(p.WaitFor("Working directory (press ENTER for default)")) << p.PlainOutput();
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("Cluster Setup Command (press ENTER for default)")) << p.PlainOutput();
  ASSERT_TRUE(p.WaitFor("pip install -r requirements.txt")) << p.PlainOutput();
  p.Press(Key::Enter);

  RunResult r = p.Wait();
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string shown = StripAnsi(r.out);

  // The suggestions: every matching AWS type, in catalogue order.
  cloudtypes::InstanceList aws = cloudtypes::GetMatchingInstances("aws", {});
  ASSERT_EQ(aws.size(), 9u);
  std::size_t at = shown.find("Suggestions for aws:");
  for (const auto& i : aws) {
    std::size_t next = shown.find(fmt::format(" - {}: {}", i->Type, i->Description), at);
    EXPECT_NE(next, std::string::npos) << i->Type << "\n" << shown;
    at = next;
  }
  EXPECT_THAT(shown, HasSubstr(" - t2.medium: "));
  EXPECT_THAT(shown, HasSubstr("(recommended)"));

  // Asked in this order, each answer summarised.
  std::vector<std::string> order = {"Region for aws: us-west-2",
                                    "Suggestions for aws:",
                                    "Instance type: t2.medium",
                                    "Working directory: .",
                                    "Cluster Setup Command: pip install -r requirements.txt",
                                    "Cluster created successfully with ID: 42"};
  std::size_t pos = 0;
  for (const auto& text : order) {
    std::size_t found = shown.find(text, pos);
    ASSERT_NE(found, std::string::npos) << text << "\n" << shown;
    pos = found;
  }

  const RecordedRequest req = CreateRequests().at(0);
  EXPECT_EQ(Field(req, "cloud"), "aws");
  EXPECT_EQ(Field(req, "region"), "us-west-2");
  EXPECT_EQ(Field(req, "instance_type"), "t2.medium");
  EXPECT_EQ(Field(req, "setup"), "pip install -r requirements.txt");
  EXPECT_THAT(TempFiles(), IsEmpty());
}

TEST_F(ClusterCreate, WithTheFourFlagsNothingIsAsked) {
  ncp.Once("POST", kCreatePath, Reply::Lines(LaunchStream()));
  sb.WriteFile("requirements.txt", "numpy\n");
  PtyProcess p = PtyProcess::StartNimbrel(sb.Options(NoPromptArgs()));
  RunResult r = p.Wait(60s);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(StripAnsi(r.out), Not(HasSubstr("press ENTER")));
  EXPECT_THAT(StripAnsi(r.out), Not(HasSubstr("Suggestions")));
  EXPECT_EQ(Field(CreateRequests().at(0), "setup"), "pip install -e .");
}

TEST_F(ClusterCreate, EscCancelsWithoutSending) {
  PtyProcess p = PtyProcess::StartNimbrel(sb.Options({"cluster", "create"}));
  ASSERT_TRUE(p.WaitFor("Region for aws")) << p.PlainOutput();
  p.Press(Key::Esc);
  RunResult r = p.Wait();
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(StripAnsi(r.out), HasSubstr("Operation cancelled."));
  EXPECT_THAT(ncp.Requests(), IsEmpty());
  EXPECT_THAT(TempFiles(), IsEmpty());
}

// Without a terminal the questions are asked on plain lines.
TEST_F(ClusterCreate, PlainPromptsWhenPiped) {
  ncp.Once("POST", kCreatePath, Reply::Lines(LaunchStream()));
  sb.WriteFile("Cargo.toml", "[package]\n");
  RunResult r = sb.RunWithInput("eu-west-1\n\n" + project.string() + "\n\n", {"cluster", "create"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("Region for aws: "));
  const RecordedRequest req = CreateRequests().at(0);
  EXPECT_EQ(Field(req, "region"), "eu-west-1");
  EXPECT_EQ(Field(req, "instance_type"), "t2.medium");
  EXPECT_EQ(Field(req, "setup"), "cargo build");
  EXPECT_THAT(req.Part("zip_file")->content, HasSubstr("marker-7f3a.txt"));
}

}  // namespace
}  // namespace nimbrel::testing::clustertest
