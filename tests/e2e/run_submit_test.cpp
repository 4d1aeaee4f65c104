// `nimbrel run`: what reaches the control plane (form fields in order,
// headers, the archive) and how its answers are reported.

#include <sys/stat.h>

#include <fstream>

#include <re2/re2.h>

#include "tests/e2e/run_support.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks the archive as a peer reads it and prints one line per entry:
// name, Unix mode in octal, and the content of files.
constexpr const char* kInspectZip = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for info in z.infolist():
        data = b"" if info.is_dir() else z.read(info)
        print(info.filename, oct(info.external_attr >> 16), data.decode())
    z.extractall(sys.argv[2])
)";

// Runs the real `nimbrel run` command in a sandbox against a fake control plane and checks both
// ends: the multipart request that was recorded, and the text and exit status the user gets.
// RunTest::SetUp has already stored a login, pointed NCP_URL at the fake and written train.py, so
// a test queues its replies, runs the command, then reads RunRequests(). Replies must be queued
// before the run. Many tests end with LeftoverArchives(), because the temporary zip has to be gone
// after failures as well as successes.
class RunSubmitTest : public RunTest {
 protected:
  // Saves the uploaded archive and returns python's view of it.
  std::string InspectUpload(const RecordedRequest& request) {
    const FormPartRecord* zip = request.Part("zip_file");
    // Returning text instead of dereferencing null makes the caller's comparison fail with this
    // reason in its message.
    if (zip == nullptr) return "no zip_file part";
    fs::path path = sb.root() / "uploaded.zip";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before unzip and python open it.
    std::ofstream(path, std::ios::binary) << zip->content;
    RunOptions o;
    o.args = {"-c", kInspectZip, path.string(), (sb.root() / "unpacked").string()};
    // A second, independent reader: `unzip -t` tests the entries' checksums, so the archive does
    // not have to please python alone. The checks here are EXPECT because gtest's ASSERT macros
    // need a function that returns void.
    RunResult unzip = RunProgram("unzip", {.args = {"-tq", path.string()}});
    EXPECT_EQ(unzip.exitCode, 0) << unzip;
    RunResult r = RunProgram("python3", o);
    EXPECT_EQ(r.exitCode, 0) << r;
    return r.out;
  }
};

TEST_F(RunSubmitTest, DefaultsAndFormWithoutFlags) {
  sb.WriteFile("scripts/run.sh", "#!/bin/sh\necho hi\n");
  // Modes are set explicitly, since those of newly created files depend on the umask and the
  // listing below compares them exactly.
  fs::permissions(sb.work() / "scripts/run.sh", fs::perms(0755));
  fs::permissions(sb.work() / "train.py", fs::perms(0644));
  fs::permissions(sb.work() / "scripts", fs::perms(0755));
  fs::permissions(sb.work(), fs::perms(0755));
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));

  RunResult r = sb.Run("run", "python3", "train.py");

  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("Cloud not specified, defaulting to \"AWS\"\n"));
  EXPECT_THAT(r.out, HasSubstr("Region not specified, defaulting to \"us-west-2\"\n"));
  EXPECT_THAT(r.out, HasSubstr("Instance type not specified, identified \"t2.medium\" as the cheapest type\n"));
  EXPECT_THAT(r.out, HasSubstr("Streaming job output:\n"));
  EXPECT_THAT(r.out, HasSubstr("Download the nimbrel_output directory for this job with `nimbrel job download 42`\n"));
  EXPECT_THAT(r.out, HasSubstr("Job completed successfully\n"));
  // The notices about defaults belong to standard output; a plain successful run leaves standard
  // error empty.
  EXPECT_EQ(r.err, "");
  ncp.ExpectAllUsed();

  auto runs = RunRequests();
  // Must be fatal: runs[0] on an empty vector would be undefined behaviour.
  ASSERT_EQ(runs.size(), 1u);
  const RecordedRequest& req = runs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + token);
  EXPECT_TRUE(RE2::FullMatch(req.Header("X-Request-ID"), "[A-Za-z0-9_-]{11}")) << req.Header("X-Request-ID");
  EXPECT_TRUE(req.Header("Content-Type").starts_with("multipart/form-data; boundary=")) << req.Header("Content-Type");

  // ElementsAre fixes the order and also rejects extra parts. `stores` is sent even when empty,
  // while unset options such as `setup` are left out.
  EXPECT_THAT(req.PartNames(),
              ElementsAre("run", "stores", "num_nodes", "cloud", "region", "instance_type", "zip_file"));
  EXPECT_EQ(req.Part("run")->content, "python3 train.py");
  EXPECT_EQ(req.Part("stores")->content, "");
  EXPECT_EQ(req.Part("num_nodes")->content, "1");
  // The form carries the lower-case name, although the notice above prints "AWS".
  EXPECT_EQ(req.Part("cloud")->content, "aws");
  EXPECT_EQ(req.Part("region")->content, "us-west-2");
  EXPECT_EQ(req.Part("instance_type")->content, "t2.medium");
  // Plain fields must have neither a file name nor a content type, as a form parser may take a
  // part with a file name for an upload.
  for (const auto& part : req.parts) {
    if (part.name == "zip_file") continue;
    EXPECT_FALSE(part.hasFileName) << part.name;
    EXPECT_EQ(part.contentType, "") << part.name;
  }
  const FormPartRecord* zip = req.Part("zip_file");
  // The digits and the hex suffix are matched by shape, and the dot is escaped so that only a
  // literal ".zip" fits.
  EXPECT_TRUE(RE2::FullMatch(zip->fileName, R"(Nimbrel-Hubrelay-User-Workdir-\d+-\d+-\d+-[0-9a-f]{8}\.zip)"))
      << zip->fileName;
  EXPECT_EQ(zip->contentType, "application/octet-stream");

  // Each mode is the file type plus the permissions: 040000 + 0755 for a directory, 0100000 + 0644
  // for train.py. A directory's line ends in a space because print still separates the empty
  // content, and a file's ends in two line feeds, its own and print's.
  EXPECT_EQ(InspectUpload(req),
            "./ 0o40755 \n"
            "scripts/ 0o40755 \n"
            "scripts/run.sh 0o100755 #!/bin/sh\necho hi\n\n"
            "train.py 0o100644 print('training')\n\n");
  EXPECT_EQ(sb.ReadFile("unpacked/train.py"), "print('training')\n");
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunSubmitTest, InstanceChoiceFollowsRequirements) {
  struct Case {
    std::vector<std::string> flags;
    std::string type;
    std::string logLine;
  };
  // Without --min-time the cheapest match wins, with it the fastest: "--gpu 1" gives g4dn.xlarge,
  // "--min-time" g4dn.12xlarge. The cloud rows also check each provider's default region, and the
  // last row names a type, leaving only the region to be defaulted.
  const std::vector<Case> cases = {
      {{"--gpu", "1"}, "g4dn.xlarge", "identified \"g4dn.xlarge\" as the cheapest type"},
      {{"--min-time"}, "g4dn.12xlarge", "identified \"g4dn.12xlarge\" as the fastest type"},
      {{"--ram", "16", "--min-time"}, "g4dn.12xlarge", "as the fastest type"},
      {{"--cloud", "Azure"}, "Standard_B2ms", "Region not specified, defaulting to \"centralus\""},
      {{"--cloud", "google", "--cpu", "4"}, "c2-standard-4", "Region not specified, defaulting to \"us-central1\""},
      {{"--instance-type", "p3.2xlarge"}, "p3.2xlarge", "Region not specified"},
  };
  // Always rather than Once, because every row of the table sends its own request.
  ncp.Always("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("true");
    RunResult r = sb.Run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_THAT(r.out, HasSubstr(c.logLine)) << c.type;
    // Requests are kept in order of arrival, so back() is the one this row just sent.
    EXPECT_EQ(RunRequests().back().Part("instance_type")->content, c.type);
  }
  // The indexes are row positions in the table, so adding or moving a row means updating them. Row
  // 3 shows "Azure" lower-cased, row 4 "google" mapped to "gcp".
  EXPECT_EQ(RunRequests()[3].Part("cloud")->content, "azure");
  EXPECT_EQ(RunRequests()[4].Part("cloud")->content, "gcp");
  EXPECT_EQ(RunRequests()[5].Part("region")->content, "us-west-2");
  EXPECT_TRUE(LeftoverArchives().empty());
}

// A cloud none of the three: sent as written, with AWS's types and region,
// and one warning naming the value.
TEST_F(RunSubmitTest, AnUnknownCloudIsSentAsWrittenWithOneWarning) {
  ncp.Always("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));
  RunResult r = sb.Run("run", "--cloud", "Moon", "true");
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string warning =
      "--cloud \"Moon\" is not aws, azure or gcp: AWS's instance types and default region are used for it";
  EXPECT_THAT(r.err, HasSubstr(warning)) << r;
  EXPECT_THAT(r.err, HasSubstr("WARNING: ")) << r;
  // Equal first and last positions mean the warning occurs once. The HasSubstr check above is
  // needed too, since two failed searches would also be equal.
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r;
  // The spelling is kept but not the case: "Moon" is sent as "moon".
  EXPECT_EQ(RunRequests().back().Part("cloud")->content, "moon");
  EXPECT_EQ(RunRequests().back().Part("region")->content, "us-west-2");

  // "Amazon" is an accepted name for a known cloud, so it must not trigger the warning.
  RunResult known = sb.Run("run", "--cloud", "Amazon", "true");
  ASSERT_EQ(known.exitCode, 0) << known;
  EXPECT_THAT(known.err, Not(HasSubstr("is not aws, azure or gcp"))) << known;
}

TEST_F(RunSubmitTest, EveryOptionalFieldInOrder) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));
  sb.env["LOG_LEVEL"] = "debug";

  // The second --store value is read as quoted CSV, so `"c,d",e` yields "c,d" and "e", and
  // everything joins to "a,b,c,d,e". The "--" ends flag parsing; without it "-la" would be refused
  // as an unknown flag.
  RunResult r = sb.Run({"run", "--setup", "pip install -r requirements.txt", "--storage-size", "500GB",
                        "--nodeos-image-id", "ami-123", "--store", "a,b", "--store", "\"c,d\",e", "--num-nodes",
                        "3", "--container", "--container-image-uri", "docker.io/library/ubuntu:20.04",
                        "--registry-username", "bob", "--registry-password", "hunter2-secret", "--region",
                        "US-WEST-2", "--", "ls", "-la"});

  ASSERT_EQ(r.exitCode, 0) << r;
  auto req = RunRequests().at(0);
  EXPECT_THAT(req.PartNames(),
              ElementsAre("run", "setup", "storage_size", "nodeos_image_id", "stores", "num_nodes", "container",
                          "container_image_uri", "registry_username", "registry_password", "cloud", "region",
                          "instance_type", "zip_file"));
  EXPECT_EQ(req.Part("run")->content, "ls -la");
  EXPECT_EQ(req.Part("setup")->content, "pip install -r requirements.txt");
  // GB is decimal, so 500GB is 500 * 10^9 bytes. Divided by 2^30 that is about 465.66, which the
  // debug line checked below shows rounded down as 465 GiB.
  EXPECT_EQ(req.Part("storage_size")->content, "500000000000");
  EXPECT_EQ(req.Part("stores")->content, "a,b,c,d,e");
  EXPECT_EQ(req.Part("num_nodes")->content, "3");
  EXPECT_EQ(req.Part("container")->content, "true");
  EXPECT_EQ(req.Part("registry_password")->content, "hunter2-secret");
  // Unlike the cloud name, the region keeps the case the user typed.
  EXPECT_EQ(req.Part("region")->content, "US-WEST-2");

  // Debug lines name every field; the password never appears.
  EXPECT_THAT(r.out, HasSubstr("Storage-Size of 465 GiB (500000000000 bytes) should be allocated per node.\n"));
  EXPECT_THAT(r.out, HasSubstr("Adding form fields - run: ls -la\n"));
  EXPECT_THAT(r.out, HasSubstr("Adding storage_size: 500000000000 bytes\n"));
  EXPECT_THAT(r.out, HasSubstr("Adding stores: a,b,c,d,e\n"));
  EXPECT_THAT(r.out, HasSubstr("Adding registry_username: bob\n"));
  EXPECT_THAT(r.out, HasSubstr("Adding registry_password: [REDACTED]\n"));
  // Searching for just the start of the password also catches a shortened copy, on either stream.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.out, HasSubstr("Sending POST request to: " + ncp.URL() + "/api/v1/run/\n"));
  // Compares the logged size with the bytes the server received, which ties the debug line to the
  // real body.
  EXPECT_THAT(r.out, HasSubstr(fmt::format("Request body size: {} bytes\n", req.body.size())));
  EXPECT_THAT(r.out, HasSubstr("Content-Type: " + req.Header("Content-Type") + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Request headers and body prepared, sending request...\n"));
}

TEST_F(RunSubmitTest, ContainerFieldsAndNodeCountConditions) {
  ncp.Always("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));
  // A node count of 0 drops num_nodes from the form, whereas the default of 1 is sent. The two
  // runs also show that the image URI and the container flag are independent: each is sent without
  // the other.
  ASSERT_EQ(sb.Run({"run", "--num-nodes", "0", "--container-image-uri", "img:1", "true"}).exitCode, 0);
  ASSERT_EQ(sb.Run({"run", "--num-nodes", "0", "--container", "true"}).exitCode, 0);
  auto runs = RunRequests();
  EXPECT_THAT(runs[0].PartNames(), ElementsAre("run", "stores", "container_image_uri", "cloud", "region",
                                               "instance_type", "zip_file"));
  EXPECT_THAT(runs[1].PartNames(),
              ElementsAre("run", "stores", "container", "cloud", "region", "instance_type", "zip_file"));
}

TEST_F(RunSubmitTest, ExistingClusterSendsOnlyItsIdAndChecksNothing) {
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));

  // The id is taken from the end of the full cluster name, here 17. "mars-1" and "t3.nano" would
  // not pass the checks made for a new cluster, so their arrival in the form proves those checks
  // were skipped.
  RunResult r = sb.Run(
      {"run", "--cluster", "nimbrel-org-3-clst-17", "--region", "mars-1", "--instance-type", "t3.nano", "nvidia-smi"});

  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("Using cluster 17 (backend will validate cluster state)\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("not specified")));
  auto req = RunRequests().at(0);
  EXPECT_THAT(req.PartNames(), ElementsAre("run", "cluster_id", "stores", "num_nodes", "cloud", "region",
                                           "instance_type", "zip_file"));
  EXPECT_EQ(req.Part("cluster_id")->content, "17");
  EXPECT_EQ(req.Part("cloud")->content, "aws");
  EXPECT_EQ(req.Part("region")->content, "mars-1");
  EXPECT_EQ(req.Part("instance_type")->content, "t3.nano");
}

TEST_F(RunSubmitTest, ExistingClusterWithBadStorageSizeFailsAfterArchiving) {
  RunResult r = sb.Run({"run", "--cluster", "17", "--storage-size", "lots", "true"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("ERROR: "));
  // The lower-case "invalid" matters: a run without --cluster refuses a bad size with a
  // differently worded message, as RunValidationTest expects.
  EXPECT_THAT(r.err, HasSubstr("invalid storage size format: unrecognized format 'lots'"));
  EXPECT_TRUE(ncp.Requests().empty());
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunSubmitTest, ArchiveInsideTheWorkdirIsNotPackedIntoItself) {
  fs::create_directories(sb.work() / ".cache/tmp");
  for (auto d : {sb.work(), sb.work() / ".cache", sb.work() / ".cache/tmp"}) fs::permissions(d, fs::perms(0755));
  fs::permissions(sb.work() / "train.py", fs::perms(0644));
  // Puts the temporary archive inside the tree being packed, so the command could meet its own
  // unfinished zip. The listing must show .cache/tmp/ with nothing in it.
  sb.env["TMPDIR"] = (sb.work() / ".cache/tmp").string();
  ncp.Once("POST", "/api/v1/run/", Reply::Lines(SucceededStream()));

  RunResult r = sb.Run("run", "true");

  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(InspectUpload(RunRequests().at(0)),
            "./ 0o40755 \n.cache/ 0o40755 \n.cache/tmp/ 0o40755 \ntrain.py 0o100644 print('training')\n\n");
  // LeftoverArchives() looks in sb.tmp(), which TMPDIR no longer names here, so the directory is
  // checked directly.
  EXPECT_TRUE(fs::is_empty(sb.work() / ".cache/tmp"));
}

TEST_F(RunSubmitTest, ErrorAnswersAreReportedAndExitOne) {
  struct Case {
    Reply reply;
    std::string message;
  };
  // A string under "error" is shown as it is. Any other JSON object, even one whose "error" is a
  // number, is printed whole with its keys in alphabetical order, and a body that is not JSON
  // becomes a decoding error.
  const std::vector<Case> cases = {
      {Reply::JSON(400, {{"error", "No capacity in us-west-2"}}), " No capacity in us-west-2 (req:"},
      {Reply::JSON(401, {{"detail", "Invalid token"}, {"code", 7}}),
       "bad error response: map[code:7 detail:Invalid token] (req:"},
      {Reply::JSON(500, {{"error", 5}}), "bad error response: map[error:5] (req:"},
      {Reply::Raw(502, "<html><body>Bad Gateway</body></html>", "text/html"), "error decoding response: "},
  };
  for (const auto& c : cases) {
    // Queued one at a time, so each run meets the answer of its own row.
    ncp.Once("POST", "/api/v1/run/", c.reply);
    RunResult r = sb.Run("run", "true");
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("Streaming job output:")));
    EXPECT_TRUE(LeftoverArchives().empty());
  }
  ncp.ExpectAllUsed();
}

TEST_F(RunSubmitTest, UnreachableServer) {
  // Nothing is expected to listen on this loopback port, so the connection fails. The check below
  // stops before the system's own reason, which can differ between machines.
  sb.env["NCP_URL"] = "http://127.0.0.1:9";
  RunResult r = sb.Run("run", "true");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("ERROR: "));
  EXPECT_THAT(r.err, HasSubstr("error sending request: POST \"http://127.0.0.1:9/api/v1/run/\": "));
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunSubmitTest, UnreadableWorkdirFailsBeforeSending) {
  RunResult r = sb.Run("run", "--workdir", "no/such/dir", "true");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("failed to create zip file: "));
  EXPECT_THAT(r.err, HasSubstr("no/such/dir"));
  EXPECT_TRUE(ncp.Requests().empty());
  EXPECT_TRUE(LeftoverArchives().empty());
}

TEST_F(RunSubmitTest, ArchiveExistsWhileTheJobRunsOnly) {
  std::vector<std::string> seen;
  // The handler runs while the command is still waiting for its answer, so this listing catches
  // the archive during the request. `seen` is captured by reference and read only after the
  // command has exited.
  ncp.Handle("POST", "/api/v1/run/", [&](const RecordedRequest&) {
    seen = LeftoverArchives();
    return Reply::Lines(SucceededStream());
  });
  ASSERT_EQ(sb.Run("run", "true").exitCode, 0);
  ASSERT_EQ(seen.size(), 1u);
  // The name sent in the form is the same as the file's name on disk.
  EXPECT_EQ(seen[0], RunRequests().at(0).Part("zip_file")->fileName);
  EXPECT_TRUE(LeftoverArchives().empty());
}

}  // namespace
}  // namespace nimbrel::testing
