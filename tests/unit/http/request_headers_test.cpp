// The request's header block as it went out, reported before the body.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "lib/http/http.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace nimbrel::http {
namespace {

using nimbrel::testing::FakeNCP;
using nimbrel::testing::Reply;

TEST(RequestHeadersHookTest, ReportsTheFormsContentTypeAndLengthAsSent) {
  nimbrel::testing::ScopedEnv env;
  env.Unset("SSL_CERT_FILE").Unset("SSL_CERT_DIR").Unset("http_proxy").Unset("HTTP_PROXY");
  nimbrel::testing::TempDir dir;
  std::ofstream(dir.path() / "a.zip", std::ios::binary) << std::string(100000, 'z');
  FakeNCP ncp;
  ncp.Once("POST", "/up/", Reply::Raw(200, "ok"));

  Request req;
  req.method = "POST";
  req.url = ncp.URL() + "/up/";
  req.headers.Set("X-Request-ID", "abc");
  req.form = {FormPart::Field("run", "ls"), FormPart::File("zip_file", dir.path() / "a.zip", "a.zip")};
  std::vector<Headers> seen;
  bool bodyStartedFirst = false;
  req.onUploadProgress = [&](std::int64_t sent, std::int64_t) {
    if (sent > 0 && seen.empty()) bodyStartedFirst = true;
    return true;
  };
  req.onRequestHeaders = [&](const Headers& sent) { seen.push_back(sent); };

  auto r = Do(req);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(bodyStartedFirst);
  auto recorded = ncp.Requests().at(0);
  EXPECT_EQ(seen[0].Get("Content-Type"), recorded.Header("Content-Type"));
  EXPECT_EQ(seen[0].Get("Content-Length"), std::to_string(recorded.body.size()));
  EXPECT_EQ(seen[0].Get("X-Request-ID"), "abc");
}

}  // namespace
}  // namespace nimbrel::http
