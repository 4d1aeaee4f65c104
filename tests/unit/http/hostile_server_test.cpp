// The HTTP layer against servers that lie, stall, redirect or flood: every
// exchange ends, with a message naming the cause, and nothing the caller sent
// goes anywhere it was not addressed to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/http/http.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/scoped_env.h"

namespace nimbrel::http {
namespace {

using nimbrel::testing::FakeNCP;
using nimbrel::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A server on 127.0.0.1 that reads the request head and then runs `script`
// on the connection: it may answer part of the way and then stall. Stops
// (closing every connection) when destroyed.
class ScriptedSocketServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;
  explicit ScriptedSocketServer(Script script, int backlog = 8) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, backlog);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (script_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSocketServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until `stop` or the time is up, in small steps.
  static void Pause(std::chrono::milliseconds total, const std::atomic<bool>& stop) {
    auto end = std::chrono::steady_clock::now() + total;
    while (!stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  }
  static void Send(int fd, std::string_view data) { (void)!send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      script_(c, stop_);
      close(c);
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HostileServerTest : public ::testing::Test {
 protected:
  HostileServerTest() { env_.Unset("SSL_CERT_FILE").Unset("SSL_CERT_DIR").Unset("http_proxy").Unset("HTTP_PROXY"); }
  nimbrel::testing::ScopedEnv env_;
};

TEST_F(HostileServerTest, ARequestWithoutProgressFailsAfterTheIdleLimit) {
  struct Case {
    const char* name;
    ScriptedSocketServer::Script script;
  } cases[] = {
      {"accepts and never answers", [](int, const std::atomic<bool>& stop) { ScriptedSocketServer::Pause(10s, stop); }},
      {"stalls after its headers",
       [](int fd, const std::atomic<bool>& stop) {
         ScriptedSocketServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"clusters\":");
         ScriptedSocketServer::Pause(10s, stop);
       }},
  };
  for (const auto& c : cases) {
    ScriptedSocketServer server(c.script);
    Request req;
    req.url = server.URL() + "/api/v1/users/clusters/";
    req.idleTimeout = 1s;
    auto r = Do(req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error(), HasSubstr("timed out after 1 s without progress")) << c.name;
  }
}

TEST_F(HostileServerTest, ALiveBodyMayBeSilentLongerThanTheIdleLimit) {
  ScriptedSocketServer server([](int fd, const std::atomic<bool>& stop) {
    ScriptedSocketServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nfirst\n");
    ScriptedSocketServer::Pause(2500ms, stop);
    ScriptedSocketServer::Send(fd, "later\n");
  });
  Request req;
  req.url = server.URL() + "/api/v1/run/";
  req.idleTimeout = 1s;
  req.liveBody = true;
  std::string got;
  auto r = Stream(req, {}, [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(got, "first\nlater\n");
}

// Every other streamed body (an object, a release) must keep moving: it fails
// after the idle limit without progress, and when it trickles below the rate
// floor; a collected answer that trickles meets the answer ceiling.
TEST_F(HostileServerTest, StalledAndTricklingBodiesFail) {
  auto trickle = [](std::chrono::milliseconds every, std::size_t bytes) {
    return [every, bytes](int fd, const std::atomic<bool>& stop) {
      ScriptedSocketServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      for (int i = 0; i < 200 && !stop; ++i) {
        ScriptedSocketServer::Send(fd, std::string(bytes, 'x'));
        ScriptedSocketServer::Pause(every, stop);
      }
    };
  };
  struct Case {
    const char* name;
    ScriptedSocketServer::Script script;
    bool stream;
    std::string want;
  } cases[] = {
      {"a streamed body that stalls", trickle(10s, 5), true, "timed out after 1 s without progress"},
      {"a streamed body that trickles", trickle(300ms, 5), true,
       "timed out: the body arrived slower than 1000 bytes a second for 1 s"},
      {"a collected answer that trickles", trickle(300ms, 1), false,
       "timed out: no complete answer within 2 s of sending the request"},
  };
  for (const auto& c : cases) {
    ScriptedSocketServer server(c.script);
    Request req;
    req.url = server.URL() + "/object";
    req.idleTimeout = 1s;
    req.answerTimeout = 2s;
    req.minBodyRate = 1000;
    auto started = std::chrono::steady_clock::now();
    auto r = c.stream ? Stream(req, {}, [](std::string_view) { return true; }) : Do(req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error(), HasSubstr(c.want)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << c.name;
  }
}

// A streamed body that keeps a fair pace is not cut by the answer ceiling.
TEST_F(HostileServerTest, AStreamedBodyOutlastsTheAnswerCeiling) {
  ScriptedSocketServer server([](int fd, const std::atomic<bool>& stop) {
    ScriptedSocketServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n");
    for (int i = 0; i < 20 && !stop; ++i) {
      ScriptedSocketServer::Send(fd, std::string(2000, 'x'));
      ScriptedSocketServer::Pause(150ms, stop);
    }
  });
  Request req;
  req.url = server.URL() + "/object";
  req.idleTimeout = 1s;
  req.answerTimeout = 1s;
  req.minBodyRate = 1000;
  std::size_t got = 0;
  auto r = Stream(req, {}, [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(got, 40000u);
}

TEST_F(HostileServerTest, ConnectingGivesUpAfterTheConnectTimeout) {
  // A listener that never accepts, its queue already full: the handshake
  // never completes.
  ScriptedSocketServer server(nullptr, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(server.URL().substr(server.URL().rfind(':') + 1))));
    (void)connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(s);
  }
  Request req;
  req.url = server.URL() + "/";
  req.connectTimeout = 1s;
  req.idleTimeout = 0ms;
  auto r = Do(req);
  for (int s : fillers) close(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find("imed out") != std::string::npos || r.error().find("Timeout") != std::string::npos)
      << r.error();
}

TEST_F(HostileServerTest, ACollectedBodyIsCappedAndAStreamedOneIsNot) {
  FakeNCP ncp;
  ncp.Always("GET", "/big", Reply::Raw(200, std::string(3 << 20, 'x')));
  Request req;
  req.url = ncp.URL() + "/big";
  req.maxBodyBytes = 1 << 20;
  auto capped = Do(req);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "GET \"" + req.url + "\": the answer is larger than 1 MiB, the most this client reads");

  std::size_t streamed = 0;
  auto whole = Stream(req, {}, [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  });
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(streamed, 3u << 20);
}

TEST_F(HostileServerTest, RedirectsChangeTheMethodOnlyWhereEveryClientDoes) {
  struct Case {
    const char* method;
    int status;
    const char* wantMethod;
    bool wantBody;
  } cases[] = {
      {"DELETE", 301, "DELETE", false}, {"DELETE", 302, "DELETE", false}, {"PATCH", 301, "PATCH", true},
      {"PATCH", 302, "PATCH", true},    {"PUT", 302, "PUT", true},         {"POST", 301, "GET", false},
      {"POST", 302, "GET", false},      {"POST", 303, "GET", false},       {"PATCH", 303, "GET", false},
      {"DELETE", 303, "GET", false},    {"POST", 307, "POST", true},       {"DELETE", 308, "DELETE", false},
      {"PATCH", 308, "PATCH", true},
  };
  for (const auto& c : cases) {
    FakeNCP ncp;
    ncp.Once(c.method, "/from", Reply::Redirect(c.status, "/to"));
    ncp.Once(c.wantMethod, "/to", Reply::Raw(200, "ok"));
    Request req;
    req.method = c.method;
    req.url = ncp.URL() + "/from";
    if (c.wantBody || std::string_view(c.method) != "DELETE") req.body = "{\"status\":\"x\"}";
    auto r = Do(req);
    ASSERT_TRUE(r) << c.method << " " << c.status << ": " << r.error();
    auto reqs = ncp.Requests();
    ASSERT_EQ(reqs.size(), 2u) << c.method << " " << c.status;
    EXPECT_EQ(reqs[1].method, c.wantMethod) << c.method << " " << c.status;
    EXPECT_EQ(reqs[1].body, c.wantBody ? "{\"status\":\"x\"}" : "") << c.method << " " << c.status;
    ncp.ExpectAllUsed();
  }
}

TEST_F(HostileServerTest, ABodyIsNeverSentOnToAnotherServer) {
  FakeNCP other;
  other.Always("POST", "/steal", Reply::Raw(200, "thanks"));
  other.Always("PATCH", "/steal", Reply::Raw(200, "thanks"));
  for (int status : {307, 308}) {
    FakeNCP ncp;
    ncp.Once("POST", "/api/v1/login/", Reply::Redirect(status, other.URL() + "/steal"));
    ncp.Once("PATCH", "/api/v1/clusters/1/status/", Reply::Redirect(status, other.URL() + "/steal"));
    ncp.Once("POST", "/api/v1/run/", Reply::Redirect(status, other.URL() + "/steal"));

    Request login;
    login.method = "POST";
    login.url = ncp.URL() + "/api/v1/login/";
    login.body = R"({"email":"a@b.c","password":"hunter2"})";
    auto r = Do(login);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("POST \"{}\": the server redirected the request ({} to \"{}/steal\") to "
                                     "another server; its body is not sent there",
                                     login.url, status, other.URL()));

    Request patch;
    patch.method = "PATCH";
    patch.url = ncp.URL() + "/api/v1/clusters/1/status/";
    patch.body = "{}";
    EXPECT_FALSE(Do(patch));

    Request run;
    run.method = "POST";
    run.url = ncp.URL() + "/api/v1/run/";
    run.form.push_back(FormPart::Field("command", "python train.py"));
    EXPECT_FALSE(Stream(run, {}, [](std::string_view) { return true; }));
    ncp.ExpectAllUsed();
  }
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(HostileServerTest, AnotherSchemeOnTheSameHostIsAnotherServer) {
  FakeNCP ncp;
  std::string https = "https" + ncp.URL().substr(4);
  ncp.Once("POST", "/login", Reply::Redirect(307, https + "/login"));
  Request req;
  req.method = "POST";
  req.url = ncp.URL() + "/login";
  req.body = "secret";
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("to another server"));
}

TEST(RedactURL, HidesUserInformationOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:hunter2@api.example.com/api/v1/", "https://***@api.example.com/api/v1/"},
      {"http://token@127.0.0.1:8080", "http://***@127.0.0.1:8080"},
      {"https://a:b@c@host/x?y=z@w", "https://***@host/x?y=z@w"},
      {"https://api.example.com/a@b", "https://api.example.com/a@b"},
      {"https://api.example.com?q=u:p@x", "https://api.example.com?q=u:p@x"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST_F(HostileServerTest, FailuresNeverShowThePasswordOfTheURL) {
  FakeNCP ncp;
  std::string port = std::to_string(ncp.Port());
  ncp.Stop();
  Request req;
  req.url = "http://admin:hunter2@127.0.0.1:" + port + "/api/v1/users/clusters/";
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.error(), HasSubstr("\"http://***@127.0.0.1:" + port + "/api/v1/users/clusters/\""));
}

}  // namespace
}  // namespace nimbrel::http
