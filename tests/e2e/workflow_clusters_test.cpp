// A cluster's life as a user sees it against the local control plane: create
// it (its setup runs and streams), find it in the list in every format, run a
// job on it, change its status, delete it, and be refused when running on it
// afterwards.

#include <filesystem>

#include "tests/e2e/workflow_support.h"

namespace nimbrel::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST_F(WorkflowTest, CreateListRunOnChangeStatusAndDeleteACluster) {
  StartEmulator();
  ASSERT_EQ(Login().exitCode, 0) << emu->Log();
  sb.WriteFile("requirements.txt", "numpy\n");
  sb.WriteFile("notes.txt", "notes for the cluster\n");

  RunOptions create = sb.Options({"cluster", "create", "--cloud", "aws", "--region", "us-west-2", "--instance-type",
                                  "t2.medium", "--workdir", ".", "--setup", "echo installing requirements",
                                  "--short-name", "trainer", "--num-nodes", "2"});
  create.timeout = std::chrono::seconds(120);
  RunResult created = sb.Run(create);
  ASSERT_EQ(created.exitCode, 0) << created << emu->Log();
  EXPECT_THAT(created.out, HasSubstr("installing requirements"));
  std::string id = FirstMatch(created.out, R"(Cluster created successfully with ID: (\d+))");
  ASSERT_FALSE(id.empty()) << created;
  std::string name = FirstMatch(created.out, "(nimbrel-org-\\d+-clst-" + id + ")\\b");
  ASSERT_FALSE(name.empty()) << created;
  EXPECT_THAT(TmpEntries(), IsEmpty());

  // The table hides deleted clusters and says so.
  RunResult table = sb.Run("cluster", "list");
  ASSERT_EQ(table.exitCode, 0) << table;
  EXPECT_THAT(table.out, HasSubstr("No cluster statuses specified: all clusters shown except DELETED."));
  EXPECT_THAT(table.out, ContainsRegex("ID +\\| +CLUSTER NAME +\\| +SHORT NAME +\\| +STATUS"));
  EXPECT_THAT(table.out, ContainsRegex(id + " +\\| +" + name + " +\\| +trainer +\\| +READY +\\| +aws +\\| +"
                                            "t2\\.medium +\\| +2 +\\| +us-west-2 +\\| +[0-9]+m"));

  RunResult json = sb.Run("cluster", "list", "--output", "json");
  ASSERT_EQ(json.exitCode, 0) << json;
  nlohmann::json records = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(records.is_array() && records.size() == 1) << json;
  EXPECT_EQ(records[0]["id"], std::stoll(id));
  EXPECT_EQ(records[0]["status"], "READY");
  EXPECT_EQ(records[0]["short_name"], "trainer");

  // A job on the existing cluster, named by its full name.
  RunResult job = sb.Run("run", "--cluster", name, "cat", "notes.txt");
  ASSERT_EQ(job.exitCode, 0) << job << emu->Log();
  EXPECT_THAT(job.out, HasSubstr("Using cluster " + id + " (backend will validate cluster state)"));
  EXPECT_THAT(job.out, HasSubstr("Running on cluster " + name));
  EXPECT_THAT(job.out, HasSubstr("notes for the cluster"));
  EXPECT_THAT(job.out, HasSubstr("Job completed successfully\n"));

  RunResult status = sb.Run("cluster", "status", "--id=" + id, "inuse");
  ASSERT_EQ(status.exitCode, 0) << status;
  EXPECT_THAT(status.out, HasSubstr("Cluster " + id + " status updated to INUSE"));
  RunResult csv = sb.Run("cluster", "list", "--output", "csv");
  EXPECT_THAT(csv.out, HasSubstr("ID,CLUSTER NAME,SHORT NAME,STATUS,CLOUD,INSTANCE TYPE,NUM NODES,REGION,UPTIME\n" + id +
                                 "," + name + ",trainer,INUSE,aws,t2.medium,2,us-west-2,"))
      << csv;

  RunResult deleted = sb.Run("cluster", "delete", name);
  ASSERT_EQ(deleted.exitCode, 0) << deleted;
  EXPECT_THAT(deleted.out, HasSubstr("Cluster deleted successfully"));

  RunResult after = sb.Run("cluster", "list");
  EXPECT_EQ(after.exitCode, 0) << after;
  EXPECT_THAT(after.out, HasSubstr("No clusters found (excluding DELETED clusters). To see all including deleted, "
                                   "pass --status=all."));
  EXPECT_THAT(after.out, Not(HasSubstr(name)));
  RunResult all = sb.Run("cluster", "list", "--status=all", "--output", "csv");
  EXPECT_THAT(all.out, HasSubstr(id + "," + name + ",trainer,DELETED,aws,t2.medium,2,us-west-2,")) << all;

  // The platform refuses jobs on a deleted cluster; the user is told why.
  RunResult refused = sb.Run("run", "--cluster", id, "echo too late");
  EXPECT_EQ(refused.exitCode, 1) << refused;
  EXPECT_THAT(refused.err, HasSubstr("Cluster " + name + " is DELETED; jobs run only on READY or INUSE clusters."));
  EXPECT_THAT(refused.out, Not(HasSubstr("too late")));
  EXPECT_THAT(TmpEntries(), IsEmpty());
}

}  // namespace
}  // namespace nimbrel::testing
