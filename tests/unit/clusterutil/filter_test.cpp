/*
 * Checks the rules that pick clusters out of a list, with hand-made records and no server: parsing
 * the status flag, applying a filter, dropping repeated ids and extracting the number from a
 * cluster ID. The filter cases share one set of seven records and compare the surviving ids in
 * order, so changing a record there can shift the expected lists of many cases.
 */
#include <gtest/gtest.h>

#include "pkg/clusterutil/clusterutil.h"

namespace nimbrel::clusterutil {
namespace {

using nlohmann::json;

// The records mix node counts given as number, text, word, null, float and padded text with a
// stores value that is a plain string, missing keys and statuses in different case.
std::vector<Cluster> fixture() {
  return {
      json::parse(R"({"id":1,"status":"READY","cloud":"aws","instance_type":"t2.medium","num_nodes":2,
                      "region":"us-west-2","stores":["in","out"]})"),
      json::parse(R"({"id":2,"status":"DELETED","cloud":"gcp","instance_type":"n1-standard-4",
                      "num_nodes":"3","region":"us-central1"})"),
      json::parse(R"({"id":3,"status":"down","cloud":"azure","instance_type":"Standard_NC6",
                      "num_nodes":"two","region":"westeurope","stores":["in"]})"),
      json::parse(R"({"id":4,"status":"PENDING","cloud":"aws","instance_type":"p3.2xlarge",
                      "num_nodes":null,"region":"eu-west-1","stores":"in"})"),
      json::parse(R"({"id":5,"cloud":"aws","num_nodes":1})"),  // no status: never listed
      json::parse(R"({"id":6,"status":"READY","num_nodes":2.9})"),
      json::parse(R"({"id":7,"status":"Ready","num_nodes":" 4 nodes","region":null})"),
  };
}

std::vector<int> ids(const std::vector<Cluster>& clusters) {
  std::vector<int> out;
  for (const auto& c : clusters) out.push_back(c["id"].get<int>());
  return out;
}

ClusterFilter withStatus(std::string_view flag) {
  ClusterFilter f;
  ApplyStatusFlag(flag, f);
  return f;
}

ClusterFilter all() { return withStatus("all"); }

TEST(ClusterFilterRules, TableOfCases) {
  struct Case {
    const char* what;
    ClusterFilter filter;
    std::vector<int> want;
  };
  // The cloud filter starts empty and so hides deleted clusters; the others, apart from combined,
  // start from all so that one rule is tested alone.
  ClusterFilter nodes2 = all(), nodes4 = all(), region = all(), cloud, type = all(), stores1 = all(),
                stores2 = all(), combined = withStatus("ready");
  // A minimum, not an exact count: id 2 has 3 nodes and passes. The word "two" and null cannot be
  // read as numbers and drop out.
  nodes2.NumNodes = 2;
  nodes4.NumNodes = 4;
  region.Region = "WEST";
  cloud.CloudProvider = "aws";
  type.InstanceType = "standard";
  // Id 4 holds its stores as plain text, not as a list, and does not match.
  stores1.Stores = {"in"};
  stores2.Stores = {"in", "out"};
  combined.NumNodes = 2;
  // A substring is enough: "aw" finds aws.
  combined.CloudProvider = "aw";
  // In the trailing comma case the empty entry is a substring of any status, so even the deleted
  // cluster is listed.
  std::vector<Case> cases = {
      {"no flags hide deleted", {}, {1, 3, 4, 6, 7}},
      {"all shows deleted", all(), {1, 2, 3, 4, 6, 7}},
      {"any in capitals", withStatus("ANY"), {1, 2, 3, 4, 6, 7}},
      {"deleted only", withStatus("deleted"), {2}},
      {"one status, any case", withStatus("READY"), {1, 6, 7}},
      {"list with blanks", withStatus("ready, down"), {1, 3, 6, 7}},
      {"substring of status", withStatus("end"), {4}},
      {"trailing comma matches all", withStatus("ready,"), {1, 2, 3, 4, 6, 7}},
      {"nodes: number, text, float truncated", nodes2, {1, 2, 6, 7}},
      {"nodes: leading blanks and trailing text", nodes4, {7}},
      {"region substring, missing key dropped", region, {1, 3, 4}},
      {"cloud", cloud, {1, 4}},
      {"instance type ignores case", type, {2, 3}},
      {"stores: every one mounted", stores1, {1, 3}},
      {"stores: two", stores2, {1}},
      {"filters combine", combined, {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(FilterClusters(fixture(), c.filter)), c.want) << c.what;
}

// Ids 3 and 4, whose node counts are unreadable, stay listed, since the count does not matter
// while the filter is off.
TEST(ClusterFilterRules, NumNodesZeroOrLessIsNoFilter) {
  ClusterFilter f = all();
  f.NumNodes = -1;
  EXPECT_EQ(ids(FilterClusters(fixture(), f)), (std::vector<int>{1, 2, 3, 4, 6, 7}));
  EXPECT_TRUE(FilterClusters({}, f).empty());
}

// The word all is special only as the whole flag; in "all,ready" it is an ordinary filter word.
// Filter words keep their case.
TEST(ClusterFilterRules, StatusFlagParsing) {
  struct Case {
    const char* flag;
    std::vector<std::string> filters;
    bool showAll;
  } cases[] = {
      {"", {}, false},
      {"all", {}, true},
      {"Any", {}, true},
      {"ready", {"ready"}, false},
      {" ready ,DOWN ", {"ready", "DOWN"}, false},
      {"ready,", {"ready", ""}, false},
      {"all,ready", {"all", "ready"}, false},
  };
  for (const auto& c : cases) {
    ClusterFilter f;
    // Starts with old values, the boolean inverted, so a parser that fails to overwrite either
    // field is caught.
    f.StatusFilters = {"stale"};
    f.ShowingAllStatuses = !c.showAll;
    ApplyStatusFlag(c.flag, f);
    EXPECT_EQ(f.StatusFilters, c.filters) << c.flag;
    EXPECT_EQ(f.ShowingAllStatuses, c.showAll) << c.flag;
  }
}

// The first copy wins, so a caller puts the records it prefers in front. The id given as text "1"
// does not survive beside the number 1.
TEST(ClusterDedup, KeepsFirstOfEachIdAndDropsRecordsWithoutOne) {
  std::vector<Cluster> combined = {
      json::parse(R"({"id":1,"name":"mine"})"),
      json::parse(R"({"id":2})"),
      json::parse(R"({"name":"no id"})"),
      json::parse(R"({"id":"1","name":"org copy, id as text"})"),
      json::parse(R"({"id":1,"name":"org copy"})"),
      json::parse(R"({"id":3})"),
  };
  std::vector<Cluster> unique = DeduplicateClusters(combined);
  ASSERT_EQ(unique.size(), 3u);
  EXPECT_EQ(unique[0]["name"], "mine");
  EXPECT_EQ(unique[1]["id"], 2);
  EXPECT_EQ(unique[2]["id"], 3);
}

// The result is text, so clst-007 keeps its zeros. The digits must end the input: 17 followed by a
// blank is refused, not trimmed.
TEST(ClusterID, ExtractsTheTrailingNumber) {
  struct Case {
    const char* input;
    const char* want;
  } good[] = {{"42", "42"}, {"team-a-gpu-clst-17", "17"}, {"clst-007", "007"}, {"x-1-2", "2"}, {"9", "9"}};
  for (const auto& c : good) EXPECT_EQ(ValidateAndExtractClusterID(c.input).value(), c.want) << c.input;

  EXPECT_EQ(ValidateAndExtractClusterID("").error(), "cluster ID cannot be empty");
  for (const char* bad : {"abc", "42a", "17 ", "clst-17/", "../17x"}) {
    auto r = ValidateAndExtractClusterID(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::string("no numeric cluster ID found in: ") + bad);
  }
}

}  // namespace
}  // namespace nimbrel::clusterutil
