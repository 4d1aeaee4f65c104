// The store table: credentials cells and the plain layout of several rows.

#include <gtest/gtest.h>

#include "cmd/store/store.h"

namespace nimbrel::store {
namespace {

ncp::StoreResponse makeStore(std::string name, std::string url, std::string aws, std::string azureClient,
                             std::string azureTenant, bool global = false) {
  ncp::StoreResponse s;
  s.Name = std::move(name);
  s.URL = std::move(url);
  s.AWSAccessKeyID = std::move(aws);
  s.AzureClientID = std::move(azureClient);
  s.AzureTenantID = std::move(azureTenant);
  s.IsGlobal = global;
  return s;
}

TEST(StoreCredentialsCell, ShowsIdsAndMasksSecretsByWhichIdsArePresent) {
  struct Case {
    ncp::StoreResponse store;
    std::string cell;
  };
  for (const auto& c : std::vector<Case>{
           {makeStore("", "", "AKIA1", "", ""), "AWS_ACCESS_KEY_ID=AKIA1\nAWS_SECRET_ACCESS_KEY=********"},
           {makeStore("", "", "", "cid", "tid"),
            "AZURE_CLIENT_ID=cid\nAZURE_CLIENT_SECRET=********\nAZURE_TENANT_ID=tid"},
           // AWS wins when both kinds of ids are there.
           {makeStore("", "", "AKIA1", "cid", "tid"),
            "AWS_ACCESS_KEY_ID=AKIA1\nAWS_SECRET_ACCESS_KEY=********"},
           // An Azure client id without its tenant is not a usable identity.
           {makeStore("", "", "", "cid", ""), ""},
           {makeStore("", "", "", "", "tid"), ""},
           {makeStore("", "", "", "", ""), ""},
       }) {
    EXPECT_EQ(CredentialsCell(c.store), c.cell);
  }
}

TEST(StoreTable, MultiLineCellsLeaveTheOtherCellsBlankOnTheirExtraLines) {
  std::vector<ncp::StoreResponse> stores{
      makeStore("data", "s3://bucket/in", "AKIA1", "", "", true),
      makeStore("az", "https://acct.blob.core.windows.net/c", "", "cid", "t"),
      makeStore("bare", "s3://b", "", "", ""),
  };
  EXPECT_EQ(StoreTable(stores),
            "NAME  URL                                   CREDENTIALS                     GLOBAL\n"
            "data  s3://bucket/in                        AWS_ACCESS_KEY_ID=AKIA1         true\n"
            "                                            AWS_SECRET_ACCESS_KEY=********\n"
            "az    https://acct.blob.core.windows.net/c  AZURE_CLIENT_ID=cid             false\n"
            "                                            AZURE_CLIENT_SECRET=********\n"
            "                                            AZURE_TENANT_ID=t\n"
            "bare  s3://b                                                                false\n");
  EXPECT_EQ(StoreTable({}), "NAME  URL  CREDENTIALS  GLOBAL\n");
}

TEST(StoreRequest, SendsOnlyGivenValues) {
  EXPECT_EQ(ncp::ToJSON(BuildRequest({}, std::nullopt)).dump(), "{}");
  Options opts;
  opts.url = "s3://b";
  opts.awsAccessKeyID = "AKIA1";
  opts.awsSecretAccessKey = "s3cr3t";
  opts.global = true;
  EXPECT_EQ(ncp::ToJSON(BuildRequest(opts, "data")).dump(),
            R"({"name":"data","url":"s3://b","aws_access_key_id":"AKIA1","aws_secret_access_key":"s3cr3t","is_global":true})");
}

}  // namespace
}  // namespace nimbrel::store
