// Which proxy a request goes through: one rule for every variable's letter
// case and every scheme, with NO_PROXY and loopback hosts reached directly.
#include "lib/http/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace nimbrel::http {
namespace {

using testing::ScopedEnv;

const std::vector<std::string> kVariables = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                             "HTTP_PROXY",  "all_proxy",   "ALL_PROXY",
                                             "no_proxy",    "NO_PROXY",    "REQUEST_METHOD"};

struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string url;
  std::string proxy;   // expected; empty: direct
  std::string source;  // expected variable
};

TEST(ProxyFor, FollowsOneRuleForEveryVariableAndScheme) {
  const std::vector<Case> cases = {
      {"nothing set", {}, "https://ncp.example.com/api", "", ""},
      {"upper-case HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p:3128"}},
       "https://ncp.example.com",
       "http://p:3128",
       "HTTPS_PROXY"},
      {"lower case wins",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "https://ncp.example.com",
       "http://lower:2",
       "https_proxy"},
      {"https proxy not used for http", {{"HTTPS_PROXY", "http://p:3128"}}, "http://ncp.example.com", "", ""},
      // libcurl leaves upper-case HTTP_PROXY alone; this layer honours it.
      {"upper-case HTTP_PROXY",
       {{"HTTP_PROXY", "http://p:3128"}},
       "http://ncp.example.com",
       "http://p:3128",
       "HTTP_PROXY"},
      {"HTTP_PROXY ignored in a CGI program",
       {{"HTTP_PROXY", "http://p:3128"}, {"REQUEST_METHOD", "GET"}},
       "http://ncp.example.com",
       "",
       ""},
      {"ALL_PROXY as the fallback",
       {{"ALL_PROXY", "socks5h://s:1080"}},
       "https://ncp.example.com",
       "socks5h://s:1080",
       "ALL_PROXY"},
      {"scheme-specific before ALL_PROXY",
       {{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://tls:2"}},
       "https://x.example.com",
       "http://tls:2",
       "HTTPS_PROXY"},
      {"empty counts as unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://p:3128"}},
       "https://x.example.com",
       "http://p:3128",
       "HTTPS_PROXY"},
      {"no scheme means http",
       {{"HTTPS_PROXY", "p.corp:3128"}},
       "https://x.example.com",
       "http://p.corp:3128",
       "HTTPS_PROXY"},
      {"NO_PROXY domain and subdomain",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://ncp.example.com",
       "",
       ""},
      {"NO_PROXY is not a bare suffix",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://badexample.com",
       "http://p:1",
       "HTTPS_PROXY"},
      {"no_proxy lower case, leading dot",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".corp.net"}},
       "https://s3.corp.net",
       "",
       ""},
      {"NO_PROXY star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://any.where", "", ""},
      {"NO_PROXY CIDR",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "foo, 10.0.0.0/8"}},
       "https://10.2.3.4:8443/x",
       "",
       ""},
      {"NO_PROXY entry with port",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ncp.example.com:443"}},
       "https://ncp.example.com",
       "",
       ""},
      {"loopback always direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.5:9000", "", ""},
      {"localhost always direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:9000", "", ""},
      {"IPv6 loopback always direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:9000", "", ""},
      {"a name that only resolves to loopback is proxied",
       {{"HTTPS_PROXY", "http://p:1"}},
       "https://ncp.test:9000",
       "http://p:1",
       "HTTPS_PROXY"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    for (const auto& v : kVariables) env.Unset(v);
    for (const auto& [k, v] : c.env) env.Set(k, v);
    ProxyChoice got = ProxyFor(c.url);
    EXPECT_EQ(got.url, c.proxy) << c.name;
    EXPECT_EQ(got.source, c.source) << c.name;
  }
}

TEST(ProxyFor, SaysWhyARequestGoesDirect) {
  ScopedEnv env;
  for (const auto& v : kVariables) env.Unset(v);
  EXPECT_EQ(ProxyFor("https://a.example.com").reason, "not set");
  env.Set("HTTPS_PROXY", "http://p:1").Set("no_proxy", "example.com");
  EXPECT_EQ(ProxyFor("https://a.example.com").reason, "no_proxy");
  EXPECT_EQ(ProxyFor("https://127.0.0.1").reason, "loopback");
}

TEST(MatchesNoProxy, HandlesAddressesRangesAndBadEntries) {
  EXPECT_TRUE(MatchesNoProxy("192.168.1.7", "192.168.1.0/24"));
  EXPECT_FALSE(MatchesNoProxy("192.168.2.7", "192.168.1.0/24"));
  EXPECT_TRUE(MatchesNoProxy("fd00::5", "[fd00::]/8"));
  EXPECT_TRUE(MatchesNoProxy("2001:db8::1", "2001:db8::1"));
  EXPECT_FALSE(MatchesNoProxy("10.0.0.1", "10.0.0.0/99, 10.0.0.0/x, /8"));
  EXPECT_TRUE(MatchesNoProxy("API.Example.COM.", "example.com"));
  EXPECT_FALSE(MatchesNoProxy("example.com", ""));
  EXPECT_FALSE(MatchesNoProxy("example.com", ", . ,"));
}

TEST(WithProxyNamed, NamesTheProxyWithoutItsPassword) {
  ProxyChoice p{"http://alice:s3cret@proxy.corp:3128", "HTTPS_PROXY", ""};
  std::string text = WithProxyNamed(p, true, "Failed to connect");
  EXPECT_EQ(text,
            "cannot connect to the proxy http://***@proxy.corp:3128 (from HTTPS_PROXY): Failed to connect");
  EXPECT_EQ(WithProxyNamed(ProxyChoice{}, true, "Failed to connect"), "Failed to connect");
}

}  // namespace
}  // namespace nimbrel::http
