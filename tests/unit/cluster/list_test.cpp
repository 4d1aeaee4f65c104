/*
 * Checks how the cluster list is selected and shown: a JSON record becomes nine text columns,
 * command flags become the filter for the cluster library, and whole records become indented JSON.
 * The records are built by hand with missing keys, nulls and wrong types, to pin down what is
 * printed for answers of an unexpected shape.
 */
#include "cmd/cluster/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::cluster {
namespace {

using ::testing::ElementsAre;
using json = nlohmann::json;

TEST(ClusterColumns, MissingAndOddValues) {
  struct Case {
    json record;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {json::object(), {"<nil>", "<nil>", "None", "<nil>", "<nil>", "<nil>", "N/A", "N/A", "N/A"}},
           {{{"short_name", nullptr}, {"num_nodes", nullptr}, {"region", nullptr}},
            {"<nil>", "<nil>", "None", "<nil>", "<nil>", "<nil>", "<nil>", "<nil>", "N/A"}},
           {{{"id", 1234567.0}, {"short_name", ""}, {"num_nodes", 2.0}, {"status", true}},
            {"1234567", "<nil>", "None", "true", "<nil>", "<nil>", "2", "N/A", "N/A"}},
           {{{"id", 1.5}, {"short_name", 7}, {"num_nodes", "3 nodes"}, {"cloud", json::array({"a", 1})}},
            {"1.5", "<nil>", "7", "<nil>", "[a 1]", "<nil>", "3 nodes", "N/A", "N/A"}},
           {{{"created_at", "2024-01-01T10:00:00Z"}, {"deleted_at", "2024-01-03T12:30:00Z"}},
            {"<nil>", "<nil>", "None", "<nil>", "<nil>", "<nil>", "N/A", "N/A", "2d 2h 30m"}},
       }) {
    EXPECT_EQ(ClusterColumns(c.record), c.want) << c.record.dump();
  }
}

TEST(BuildListFilter, FlagsBecomeTheFilter) {
  ListOptions o;
  o.status = "ready, down ,";
  o.cloud = "Amazon Web Services";
  o.region = "west";
  o.instanceType = "t2";
  o.numNodes = 3;
  o.output = "CSV";
  o.org = true;
  clusterutil::ClusterFilter f = BuildListFilter(o);
  // The trailing comma leaves an empty third entry, which is kept; blanks around the words are
  // trimmed.
  EXPECT_THAT(f.StatusFilters, ElementsAre("ready", "down", ""));
  EXPECT_FALSE(f.ShowingAllStatuses);
  EXPECT_EQ(f.CloudProvider, "aws");
  EXPECT_EQ(f.Region, "west");
  EXPECT_EQ(f.InstanceType, "t2");
  EXPECT_EQ(f.NumNodes, 3);
  EXPECT_TRUE(f.OrganizationWide);

  o = {};
  o.status = "All";
  f = BuildListFilter(o);
  EXPECT_TRUE(f.StatusFilters.empty());
  EXPECT_TRUE(f.ShowingAllStatuses);
  EXPECT_EQ(f.CloudProvider, "");  // no --cloud: no filter (not "aws")
}

// A record nested deep (but within what answers may hold) with many values
// inside: indented it would be hundreds of times its size, so it is refused.
TEST(FormatClustersJSON, AnAnswerThatIndentationWouldMultiplyIsRefused) {
  std::string deep(100, '[');
  // Indented, each number would sit behind 204 spaces, about 207 bytes in place of 2, or some 41
  // MB in all.
  for (int i = 0; i < 200000; ++i) deep += i == 0 ? "1" : ",1";
  deep += std::string(100, ']');
  json record = {{"name", "c1"}, {"tags", json::parse(deep)}};
  auto text = FormatClustersJSON({record});
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("nested too deeply"), std::string::npos) << text.error();
}

TEST(FormatClustersJSON, InvalidUTF8IsReplacedNotFatal) {
  // The byte ff never occurs in valid UTF-8, and the JSON library's dump throws on it by default;
  // here it becomes U+FFFD, the bytes ef bf bd.
  json record = {{"name", std::string("bad \xff byte")}};
  EXPECT_EQ(FormatClustersJSON({record}), "[\n  {\n    \"name\": \"bad \xef\xbf\xbd byte\"\n  }\n]\n");
}

}  // namespace
}  // namespace nimbrel::cluster
