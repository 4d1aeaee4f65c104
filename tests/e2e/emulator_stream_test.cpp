// The emulator's streams read by the client's own stream renderer: the outcome
// it extracts (success, cluster id, job id) must match the records the
// emulator made, for a run on a temporary cluster, a cluster launch and a run
// on that cluster.

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/iostreams/iostreams.h"
#include "pkg/richstreamer/richstreamer.h"
#include "tests/support/ncp_emulator.h"
#include "tests/support/tempdir.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

richstreamer::JobResult render(const std::string& body, const std::string& clusterId, std::string* shown = nullptr) {
  iostreams::TestStreams streams;
  std::istringstream in(body);
  auto result = richstreamer::StreamRealtime(streams.io, in, {.ClusterID = clusterId});
  EXPECT_TRUE(result.has_value()) << result.error();
  if (shown) *shown = streams.out.str();
  return result.value_or(richstreamer::JobResult{});
}

TEST(EmulatorStream, TheClientReadsTheOutcomeTheEmulatorRecorded) {
  TempDir tmp;
  EmulatorProcess emu(tmp.path());
  std::string token = emu.SignupAndLogin("reader@example.com");
  fs::path zip = tmp.path() / "wd.zip";
  WriteZip(zip, {{"hello.sh", "echo hello from the job\n"}});

  HttpReply run = emu.Upload("/api/v1/run/", token, {{"run", "sh hello.sh"}, {"stores", ""}}, zip);
  ASSERT_EQ(run.status, 200) << run.body;
  std::string shown;
  auto outcome = render(run.body, "", &shown);
  auto jobs = emu.Call("GET", "/api/v1/users/jobs/", "", token).Json();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(outcome.Success);
  EXPECT_EQ(outcome.JobID, std::to_string(jobs[0]["id"].get<int64_t>()));
  EXPECT_EQ(outcome.ClusterID, std::to_string(jobs[0]["cluster_id"].get<int64_t>()));
  EXPECT_NE(shown.find("| Creating temporary cluster"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Job " + outcome.JobID + ": hello from the job\n"), std::string::npos) << shown;

  HttpReply launch = emu.Upload("/api/v1/cluster/", token,
                                {{"cloud", "aws"}, {"region", "us-west-2"}, {"instance_type", "t2.medium"},
                                 {"setup", "echo set"}, {"stores", ""}, {"num_nodes", "1"}},
                                zip);
  ASSERT_EQ(launch.status, 200) << launch.body;
  auto launched = render(launch.body, "");
  auto clusters = emu.Call("GET", "/api/v1/clusters/org?include_deleted=false", "", token).Json();
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_TRUE(launched.Success);
  EXPECT_EQ(launched.ClusterID, std::to_string(clusters[0]["id"].get<int64_t>()));

  HttpReply onCluster = emu.Upload("/api/v1/run/", token, {{"run", "exit 1"}, {"cluster_id", launched.ClusterID}}, zip);
  ASSERT_EQ(onCluster.status, 200) << onCluster.body;
  auto failed = render(onCluster.body, launched.ClusterID);
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.ClusterID, launched.ClusterID);
  EXPECT_FALSE(failed.JobID.empty());
  EXPECT_NE(failed.JobID, outcome.JobID);
}

}  // namespace
}  // namespace nimbrel::testing
