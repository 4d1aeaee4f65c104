// The cluster commands against the local control plane, one after another on
// the same server state: create, list, status, delete, list again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/cluster_support.h"
#include "tests/support/ncp_emulator.h"

namespace nimbrel::testing::clustertest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;

// Walks one cluster through its whole life against a control plane process that keeps state, so
// each step depends on the ones before it. The login token goes into the sandbox config and the
// emulator's address into NCP_URL before the first command runs. Create then yields id 1, list
// supplies the name that delete is given, and the later listings check what the deletion left
// behind. Steps cannot be reordered or dropped without changing what the following ones should
// see.
TEST(ClusterEmulator, CreateListStatusDeleteRoundTrip) {
  Sandbox sb;
  // Declared after sb and therefore destroyed before it, so the sandbox outlives the process that
  // was given its root.
  EmulatorProcess emu(sb.root());
  std::string token = emu.SignupAndLogin("ops@example.com");
  sb.WriteConfig(json{{"access_token", token}}.dump());
  sb.env["NCP_URL"] = emu.Url();
  sb.WriteFile("project/requirements.txt", "numpy\n");

  RunResult created = sb.Run({"cluster", "create", "--region", "us-west-2", "--instance-type", "t2.medium",
                              "--workdir", (sb.work() / "project").string(), "--setup", "echo setting-up",
                              "--num-nodes", "2", "--short-name", "trainer"});
  ASSERT_EQ(created.exitCode, 0) << created << emu.Log();
  EXPECT_THAT(Normalize(created.out), HasSubstr("INFO: Cluster created successfully with ID: 1\n"));
  EXPECT_THAT(created.out, HasSubstr("setting-up"));

  RunResult listed = sb.Run("cluster", "list", "--output", "json");
  ASSERT_EQ(listed.exitCode, 0) << listed;
  json clusters = json::parse(listed.out);
  ASSERT_EQ(clusters.size(), 1u) << listed.out;
  EXPECT_EQ(clusters[0]["id"], 1);
  EXPECT_EQ(clusters[0]["status"], "READY");
  EXPECT_EQ(clusters[0]["short_name"], "trainer");
  EXPECT_EQ(clusters[0]["num_nodes"], 2);

  RunResult status = sb.Run("cluster", "status", "--id", "1", "pending");
  ASSERT_EQ(status.exitCode, 0) << status;
  EXPECT_EQ(Normalize(status.out), "INFO: Cluster 1 status updated to PENDING\n");

  // Deletes by the name the server made up, which checks that a generated name leads back to the
  // right id.
  RunResult deleted = sb.Run("cluster", "delete", clusters[0]["name"].get<std::string>());
  ASSERT_EQ(deleted.exitCode, 0) << deleted;
  EXPECT_EQ(Normalize(deleted.out), "INFO: Cluster deleted successfully\n");

  // Gone from the default listing (which then falls back to the organisation),
  // still there with every status.
  RunResult hidden = sb.Run("cluster", "list", "--output", "csv");
  ASSERT_EQ(hidden.exitCode, 0) << hidden;
  EXPECT_EQ(hidden.out, "ID,CLUSTER NAME,SHORT NAME,STATUS,CLOUD,INSTANCE TYPE,NUM NODES,REGION,UPTIME\n");
  EXPECT_THAT(Normalize(hidden.err), HasSubstr("WARNING: You do not have any clusters."));

  RunResult all = sb.Run("cluster", "list", "--status", "all", "--output", "csv");
  ASSERT_EQ(all.exitCode, 0) << all;
  // The match stops at the comma before UPTIME, because that value depends on how long the test
  // took.
  EXPECT_THAT(all.out, HasSubstr(",trainer,DELETED,aws,t2.medium,2,us-west-2,"));

  // Deleting twice is refused by the server, and says so.
  RunResult again = sb.Run("cluster", "delete", "1");
  // The first delete changed the status to DELETED but kept the record, so id 1 is still known
  // when the second one arrives.
  EXPECT_EQ(again.exitCode, 1) << again;
  EXPECT_THAT(Normalize(again.err), HasSubstr("ERROR: failed to delete cluster: "));
}

}  // namespace
}  // namespace nimbrel::testing::clustertest
