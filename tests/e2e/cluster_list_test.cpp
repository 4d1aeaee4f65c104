// `cluster list`: client-side filters over one canned answer, the
// organisation-wide fetch and fallback, the three output formats, and how
// failed fetches are reported.

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/cluster_support.h"

namespace nimbrel::testing::clustertest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

// Runs the list command against canned answers and checks which clusters survive the filters, how
// they are printed, and which requests were made. Most tests share the records from Canned, queue
// a reply for the user path and, where the organisation is involved, one for the organisation
// path, then run the command and compare output. CSVIds reduces a CSV listing to its ids where
// only selection and order matter. A default listing that comes out empty triggers a second round
// of fetches, so tests with empty results must provide for those requests too.
const char* const kUserPath = "/api/v1/users/clusters/";
// The query asks for deleted clusters as well, so hiding them is left to the filters in the
// client.
const char* const kOrgPath = "/api/v1/clusters/org?include_deleted=true";

// Five clusters covering the shapes the server sends: node counts as numbers
// and as text (one unreadable, one null), missing keys, mixed-case statuses.
json Canned() {
  // Parsed anew on each call, so a test may alter its copy freely. Indexes are one below the ids:
  // Canned()[1] is cluster 2. Clusters 1 to 4 have a fixed deleted_at, even those not marked
  // DELETED, which keeps their uptimes independent of the clock. Cluster 1 runs from 10:00:00 to
  // 10:59:59 and shows 59m, with the seconds dropped.
  return json::parse(R"([
    {"id": 1, "name": "nimbrel-org-3-clst-1", "short_name": "alpha", "status": "READY", "cloud": "aws",
     "instance_type": "t2.medium", "num_nodes": 2, "region": "us-west-2",
     "created_at": "2024-01-01T10:00:00Z", "deleted_at": "2024-01-01T10:59:59Z"},
    {"id": 2, "name": "nimbrel-org-3-clst-2", "short_name": null, "status": "DELETED", "cloud": "aws",
     "instance_type": "g4dn.xlarge", "num_nodes": "3", "region": "us-east-1",
     "created_at": "2024-01-01T10:00:00Z", "deleted_at": "2024-01-01T11:00:00Z"},
    {"id": 3, "name": "nimbrel-org-3-clst-3", "short_name": "", "status": "down", "cloud": "gcp",
     "instance_type": "n1-standard-4", "num_nodes": "two", "region": "us-west1",
     "created_at": "2024-01-01T10:00:00Z", "deleted_at": "2024-01-03T12:30:00Z"},
    {"id": 4, "name": "nimbrel-org-3-clst-4", "status": "Pending", "cloud": "azure",
     "instance_type": "Standard_D4s_v3", "num_nodes": null, "region": "westeurope",
     "created_at": "2024-01-01 10:00:00", "deleted_at": "2024-01-01T10:05:30Z"},
    {"id": 5, "short_name": "beta", "status": "ready", "cloud": "aws", "instance_type": "t3.large",
     "num_nodes": 1, "deleted_at": null}
  ])");
}

class ClusterList : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    // Set after the base SetUp, so nothing done there can undo it.
    sb.env["LOG_LEVEL"] = "info";
  }

  // The ids of a CSV listing, in order.
  static std::vector<std::string> CSVIds(const std::string& csv) {
    // Takes the text before the first comma of each line after the header. That is enough because
    // the id is the first column and is never quoted; a quoted value with a line break in it would
    // be miscounted as a record.
    std::vector<std::string> ids;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) ids.push_back(line.substr(0, line.find(',')));
    return ids;
  }
};

// Always is used because the same answer has to serve every run in the table. Each row leaves at
// least one cluster, since an empty result would set off the organisation fallback and add
// requests and a warning.
TEST_F(ClusterList, FiltersTable) {
  ncp.Always("GET", kUserPath, Reply::JSON(200, Canned()));
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> ids;
  };
  // Filters combine, and the DELETED default still applies when only other flags are given:
  // --cloud Amazon yields 1 and 5 but not 2. Pieces of a status list are trimmed and compared
  // without regard to case. A node count is a minimum, and 0 switches that filter off, which is
  // why the unreadable counts of clusters 3 and 4 come back. Cloud takes the aliases google and
  // amazon as well as part of a name, so zur finds azure.
  for (const Case& c : std::vector<Case>{
           {{}, {"1", "3", "4", "5"}},  // DELETED hidden by default
           {{"--status", "all"}, {"1", "2", "3", "4", "5"}},
           {{"--status", "ANY"}, {"1", "2", "3", "4", "5"}},
           {{"--status", "deleted"}, {"2"}},
           {{"--status", "ready, down"}, {"1", "3", "5"}},
           {{"--status", " PENDING "}, {"4"}},
           {{"--status", "ready,"}, {"1", "2", "3", "4", "5"}},    // the empty piece matches every status
           {{"--num-nodes", "2", "--status", "all"}, {"1", "2"}},  // 2 and "3"; "two", null and 1 are dropped
           {{"--num-nodes", "0"}, {"1", "3", "4", "5"}},
           {{"--cloud", "google"}, {"3"}},
           {{"--cloud", "Amazon"}, {"1", "5"}},
           {{"--cloud", "zur"}, {"4"}},
           {{"--region", "WEST"}, {"1", "3", "4"}},  // no region: dropped
           {{"--instance-type", "T2."}, {"1"}},
           {{"--instance-type", "standard", "--cloud", "gcp"}, {"3"}},
       }) {
    std::vector<std::string> args = {"cluster", "list", "--output", "csv"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = sb.Run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(CSVIds(r.out), c.ids) << ::testing::PrintToString(c.flags) << "\n" << r;
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.flags);
  }
  // Every request has the bare user path as its target, which shows that no filter was passed to
  // the server and that no row fell back to the organisation.
  for (const auto& req : ncp.Requests()) {
    EXPECT_EQ(req.target, kUserPath);
    EXPECT_EQ(req.Header("Authorization"), "Bearer " + token);
    EXPECT_EQ(req.Header("X-Request-ID").size(), 11u);
  }
}

TEST_F(ClusterList, TableWithTheDefaultFilterHint) {
  ncp.Once("GET", kUserPath, Reply::JSON(200, Canned()));
  RunResult r = sb.Run("cluster", "list");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "");
  // Placeholders differ by column: a null, empty or missing short name prints None, a missing name
  // or null count prints <nil>, and a missing region or unknown uptime prints N/A. Counts sent as
  // numbers are right-aligned, text ones left-aligned. Cluster 4 ran for 5 minutes 30 seconds and
  // shows 5m, although its created_at has a space and no zone.
  const std::string want =
      "INFO: No cluster statuses specified: all clusters shown except DELETED. Pass --status=all to see "
      "any/all "
      "statuses.\n"
      "\n"
      "  ID |     CLUSTER NAME     | SHORT NAME | STATUS  | CLOUD |  INSTANCE TYPE  | NUM NODES |   REGION   "
      "|  UPTIME\n"
      "------------------------------------------------------------------------------------------------------"
      "-------------\n"
      "   1 | nimbrel-org-3-clst-1 | alpha      | READY   | aws   | t2.medium       |         2 | us-west-2  "
      "| 59m\n"
      "   3 | nimbrel-org-3-clst-3 | None       | down    | gcp   | n1-standard-4   | two       | us-west1   "
      "| 2d 2h 30m\n"
      "   4 | nimbrel-org-3-clst-4 | None       | Pending | azure | Standard_D4s_v3 | <nil>     | westeurope "
      "| 5m\n"
      "   5 | <nil>                | beta       | ready   | aws   | t3.large        |         1 | N/A        "
      "| N/A\n";
  EXPECT_EQ(Normalize(r.out), want);
}

// An explicit status makes the hint pointless, so it must be absent. The format name is matched
// without regard to case, and a whole hour keeps its zero minutes, as in 1h 0m.
TEST_F(ClusterList, TableWithAStatusFlagHasNoHint) {
  ncp.Once("GET", kUserPath, Reply::JSON(200, Canned()));
  RunResult r = sb.Run("cluster", "list", "--status", "deleted", "--output", "TABLE");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("INFO:")));
  EXPECT_THAT(r.out, HasSubstr("nimbrel-org-3-clst-2"));
  EXPECT_THAT(r.out, HasSubstr("1h 0m"));
}

// An unknown format is not an error: the exit code stays 0 and the column separators show that the
// table was printed.
TEST_F(ClusterList, UnknownFormatFallsBackToTheTable) {
  ncp.Once("GET", kUserPath, Reply::JSON(200, Canned()));
  RunResult yaml = sb.Run("cluster", "list", "--output", "yaml", "--status", "all");
  ASSERT_EQ(yaml.exitCode, 0) << yaml;
  EXPECT_THAT(yaml.out, HasSubstr("CLUSTER NAME"));
  EXPECT_THAT(yaml.out, HasSubstr(" | "));
}

TEST_F(ClusterList, CSV) {
  ncp.Once("GET", kUserPath, Reply::JSON(200, Canned()));
  RunResult r = sb.Run("cluster", "list", "--output", "CSV", "--status", "all");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "");
  // Cluster 5 has no created_at, so no uptime.
  EXPECT_EQ(r.out,
            "ID,CLUSTER NAME,SHORT NAME,STATUS,CLOUD,INSTANCE TYPE,NUM NODES,REGION,UPTIME\n"
            "1,nimbrel-org-3-clst-1,alpha,READY,aws,t2.medium,2,us-west-2,59m\n"
            "2,nimbrel-org-3-clst-2,None,DELETED,aws,g4dn.xlarge,3,us-east-1,1h 0m\n"
            "3,nimbrel-org-3-clst-3,None,down,gcp,n1-standard-4,two,us-west1,2d 2h 30m\n"
            "4,nimbrel-org-3-clst-4,None,Pending,azure,Standard_D4s_v3,<nil>,westeurope,5m\n"
            "5,<nil>,beta,ready,aws,t3.large,1,N/A,N/A\n");
}

// A value holding the separator is quoted, so every record keeps nine fields.
TEST_F(ClusterList, CSVQuotesValuesThatWouldBreakARecord) {
  // The short name holds both a comma and quotes, so the field is wrapped in quotes and the inner
  // ones are doubled. The large count must come out as plain digits, without grouping or an
  // exponent.
  json one = json::array({{{"id", 9},
                           {"name", "c9"},
                           {"short_name", "team \"a\", gpu"},
                           {"status", "READY"},
                           {"cloud", "aws"},
                           {"instance_type", "t2.medium"},
                           {"num_nodes", 1234567},
                           {"region", "us-west-2"}}});
  ncp.Once("GET", kUserPath, Reply::JSON(200, one));
  RunResult r = sb.Run("cluster", "list", "--output", "csv");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "ID,CLUSTER NAME,SHORT NAME,STATUS,CLOUD,INSTANCE TYPE,NUM NODES,REGION,UPTIME\n"
            "9,c9,\"team \"\"a\"\", gpu\",READY,aws,t2.medium,1234567,us-west-2,N/A\n");
}

TEST_F(ClusterList, JSONIsTheRecordsAsReceivedAndNothingElseOnStandardOutput) {
  json records = Canned();
  // Markup characters and a nested field that the command has no column for show that JSON output
  // passes on whole records, not just the columns of the table.
  records[0]["name"] = "<b>alpha & co</b>";
  records[0]["extra"] = {{"z", 1}, {"a", json::array({true, nullptr})}};
  ncp.Once("GET", kUserPath, Reply::JSON(200, records));
  RunResult r = sb.Run("cluster", "list", "--output", "Json");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "");
  // Default filter: the DELETED cluster 2 is left out, no hint is printed.
  json want = records;
  // Index 1 is cluster 2. Comparing parsed values checks content only; layout and escaping
  // disappear in parsing, so they are checked on the text below.
  want.erase(1);
  EXPECT_EQ(json::parse(r.out), want);
  // Indented by two, keys sorted, markup characters escaped.
  const std::string first = r.out.substr(0, r.out.find("\n  },\n") + 6);
  EXPECT_EQ(first,
            "[\n"
            "  {\n"
            "    \"cloud\": \"aws\",\n"
            "    \"created_at\": \"2024-01-01T10:00:00Z\",\n"
            "    \"deleted_at\": \"2024-01-01T10:59:59Z\",\n"
            "    \"extra\": {\n"
            "      \"a\": [\n"
            "        true,\n"
            "        null\n"
            "      ],\n"
            "      \"z\": 1\n"
            "    },\n"
            "    \"id\": 1,\n"
            "    \"instance_type\": \"t2.medium\",\n"
            "    \"name\": \"\\u003cb\\u003ealpha \\u0026 co\\u003c/b\\u003e\",\n"
            "    \"num_nodes\": 2,\n"
            "    \"region\": \"us-west-2\",\n"
            "    \"short_name\": \"alpha\",\n"
            "    \"status\": \"READY\"\n"
            "  },\n");
  EXPECT_EQ(r.out.back(), '\n');
  // The last three characters show that the closing bracket stands on its own line and is followed
  // by just one newline.
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "\n]\n");
}

TEST_F(ClusterList, JSONCanBePipedIntoAJSONTool) {
  ncp.Once("GET", kUserPath, Reply::JSON(200, Canned()));
  // With sh -c, the argument after the script becomes $0, so the binary's path reaches the shell
  // without being pasted into the script and needs no quoting of its own. The exit code is that of
  // python3, the last command in the pipe, which fails if anything but JSON arrives on its input.
  // The 4 is the five canned clusters less the DELETED one.
  RunOptions o = sb.Options({"-c",
                             "\"$0\" cluster list --output json | python3 -c "
                             "'import json,sys; print(len(json.load(sys.stdin)))'",
                             NimbrelBinary()});
  RunResult r = RunProgram("/bin/sh", o);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "4\n");
}

// The user's answer holds 3 and 1, the organisation's 1, 4 and 3. The user's records come first in
// their own order, then those with a new id are added, giving 3, 1, 4. The record without an id is
// left out although its status would pass the filter.
TEST_F(ClusterList, OrgListsBothDeduplicatedInUserOrder) {
  json user = json::array({Canned()[2], Canned()[0]});
  json org = json::array({Canned()[0], Canned()[3], Canned()[2], {{"name", "no id"}, {"status", "READY"}}});
  ncp.Once("GET", kUserPath, Reply::JSON(200, user));
  ncp.Once("GET", kOrgPath, Reply::JSON(200, org));
  RunResult r = sb.Run("cluster", "list", "--org", "--output", "csv");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(CSVIds(r.out), ElementsAre("3", "1", "4"));
  auto reqs = ncp.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, kUserPath);
  EXPECT_EQ(reqs[1].target, kOrgPath);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer " + token);
  ncp.ExpectAllUsed();
}

TEST_F(ClusterList, EmptyResultFallsBackToTheOrganisationWithAWarning) {
  // The user's only cluster is deleted, so the default filter leaves nothing.
  ncp.Once("GET", kUserPath, Reply::JSON(200, json::array({Canned()[1]})));
  // Queued twice because the fallback fetches the user's clusters again before the organisation's,
  // which makes three requests in all. The default filter applies to the merged result as well, so
  // cluster 2 drops out again and only 5 is listed.
  ncp.Once("GET", kUserPath, Reply::JSON(200, json::array({Canned()[1]})));
  ncp.Once("GET", kOrgPath, Reply::JSON(200, json::array({Canned()[1], Canned()[4]})));
  RunResult r = sb.Run("cluster", "list", "--output", "csv");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Normalize(r.err),
            "WARNING: You do not have any clusters. Listing all clusters in your organization. (req:ID)\n");
  EXPECT_THAT(CSVIds(r.out), ElementsAre("5"));
  auto reqs = ncp.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, kUserPath);
  EXPECT_EQ(reqs[1].target, kUserPath);
  EXPECT_EQ(reqs[2].target, kOrgPath);
  ncp.ExpectAllUsed();
}

// The organisation does hold a cluster, but a deleted one, so each row is still empty after the
// fallback. The wording for people depends on whether a status was given. The warning goes to
// standard error in every format, which keeps it out of the JSON and CSV.
TEST_F(ClusterList, NothingAnywhere) {
  ncp.Always("GET", kUserPath, Reply::JSON(200, json::array()));
  ncp.Always("GET", kOrgPath, Reply::JSON(200, json::array({Canned()[1]})));
  const std::string warning =
      "WARNING: You do not have any clusters. Listing all clusters in your organization. (req:ID)\n";
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {{},
            "INFO: No clusters found (excluding DELETED clusters). To see all including deleted, pass "
            "--status=all.\n"},
           {{"--status", "ready"},
            "INFO: No clusters matched your filter criteria. Try modifying your filters or "
            "pass --status=all to see all clusters.\n"},
           // Machine-readable formats stay parseable when there is nothing to list.
           {{"--output", "json"}, "[]\n"},
           {{"--output", "csv"},
            "ID,CLUSTER NAME,SHORT NAME,STATUS,CLOUD,INSTANCE TYPE,NUM NODES,REGION,UPTIME\n"},
       }) {
    std::vector<std::string> args = {"cluster", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = sb.Run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(Normalize(r.out), c.out) << r;
    EXPECT_EQ(Normalize(r.err), warning) << r;
  }
}

// With --org both lists have already been fetched, so a fallback could find nothing new. Two
// requests and an empty standard error show that it did not run.
TEST_F(ClusterList, OrgWithNothingDoesNotFallBack) {
  ncp.Once("GET", kUserPath, Reply::JSON(200, json::array()));
  ncp.Once("GET", kOrgPath, Reply::JSON(200, json::array()));
  RunResult r = sb.Run("cluster", "list", "--org");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ncp.Requests().size(), 2u);
  ncp.ExpectAllUsed();
}

// The user's fetch succeeds with an empty list, so the failure can only come from the second
// request, and the org prefix in the message has to say so.
TEST_F(ClusterList, FailureOfTheOrganisationFetchIsNamed) {
  ncp.Once("GET", kUserPath, Reply::JSON(200, json::array()));
  ncp.Once("GET", kOrgPath, Reply::Raw(502, "bad gateway"));
  RunResult r = sb.Run("cluster", "list", "--org");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(
      Normalize(r.err),
      HasSubstr("ERROR: error fetching org clusters: Failed to retrieve clusters: status=502, response=bad "
                "gateway (req:ID)\n"));
}

// The 302 is reported as an answer of its own. Standard output gets the page as text: the style
// block is dropped, runs of spaces shrink to one, &amp; is decoded and the empty paragraph leaves
// no line. Standard error still quotes the raw body.
TEST_F(ClusterList, HTMLErrorPageIsShownAsText) {
  ncp.Once("GET", kUserPath,
           Reply::Raw(302,
                      "<!DOCTYPE html>\n<html><head><title>Moved</title><style>p{color:red}</style></head>\n"
                      "<body><h1>Maintenance</h1>\n<p>Back   at 5 &amp; later</p>\n\n<p></p></body></html>",
                      "text/html"));
  RunResult r = sb.Run("cluster", "list");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.out), "Non-OK response: 302 Found\nMoved\nMaintenance\nBack at 5 & later\n");
  EXPECT_THAT(Normalize(r.err),
              HasSubstr("ERROR: Failed to retrieve clusters: status=302, response=<!DOCTYPE html>"));
}

// The reply is valid JSON with status 200, but an object where an array is expected. It must end
// in a parsing error and not pass for an empty list, which would start the fallback.
TEST_F(ClusterList, UnreadableAnswerIsAnError) {
  ncp.Once("GET", kUserPath, Reply::JSON(200, {{"clusters", json::array()}}));
  RunResult r = sb.Run("cluster", "list");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(Normalize(r.err), HasSubstr("ERROR: error parsing response: "));
}

}  // namespace
}  // namespace nimbrel::testing::clustertest
