// The values every --json document shares: server times re-written as RFC
// 3339 UTC, identifiers and counts as integers whatever form the server sent.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/jsonout/records.h"

namespace nimbrel::jsonout {
namespace {

using nlohmann::json;

TEST(JsonTimes, AreUTCToTheSecondOrNull) {
  struct Case {
    const char* server;
    json shown;
  };
  const Case cases[] = {
      {"2026-12-18T06:56:36Z", "2026-12-18T06:56:36Z"},
      {"2026-12-18T06:56:36.999999Z", "2026-12-18T06:56:36Z"},  // cut, not rounded into the next second
      {"2026-12-18T08:56:36+02:00", "2026-12-18T06:56:36Z"},
      {"2026-12-17T23:30:00-07:30", "2026-12-18T07:00:00Z"},    // across midnight
      {"2026-12-18 06:56:36", "2026-12-18T06:56:36Z"},          // zone-less server times are UTC
      {"", nullptr},
      {"yesterday", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(json(Time(c.server)), c.shown);
  }
  EXPECT_EQ(json(TimeMember(json(nullptr))), nullptr);
  EXPECT_EQ(json(TimeMember(json(1734505000))), nullptr) << "a number is no time stamp";
}

TEST(JsonIdentifiers, AreIntegersWheneverTheServerMeantOne) {
  struct Case {
    json server;
    json shown;
  };
  const Case cases[] = {
      {7, 7},
      {1234567.0, 1234567},  // not 1.234567e+06
      {"42", 42},
      {-3, -3},
      {"cl-9", "cl-9"},      // not a number: the server's text
      {1.5, "1.5"},
      {"", nullptr},
      {nullptr, nullptr},
      {18446744073709551615u, "18446744073709551615"},  // past int64: kept exact as text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.dump());
    EXPECT_EQ(json(IDMember(c.server)), c.shown);
  }
  EXPECT_EQ(json(ID("0042")), 42);
  EXPECT_EQ(json(Count(json("3"))), 3);
  EXPECT_EQ(json(Count(json("three"))), nullptr);
  EXPECT_EQ(json(Count(json(2.5))), nullptr);
}

TEST(JsonRecords, KeepEveryFieldAndNoSecret) {
  ncp::StoreResponse azure;
  azure.Name = "blob";
  azure.AzureClientID = "client";
  azure.AzureTenantID = "tenant";
  json shown = json(ToJson(azure));
  EXPECT_EQ(shown["azure_client_secret"], "********");
  EXPECT_EQ(shown["aws_secret_access_key"], nullptr);
  EXPECT_EQ(shown["url"], nullptr);

  azure.AzureTenantID.clear();  // the table shows no Azure credentials without the tenant
  shown = json(ToJson(azure));
  EXPECT_EQ(shown["azure_client_secret"], nullptr);
  EXPECT_EQ(shown["azure_client_id"], nullptr);

  ncp::JobRecord job;
  job.ID = 5;
  shown = json(ToJson(job));
  EXPECT_EQ(shown.size(), 7u);
  EXPECT_EQ(shown["cluster_id"], nullptr);
  EXPECT_EQ(shown["status"], nullptr);
}

}  // namespace
}  // namespace nimbrel::jsonout
