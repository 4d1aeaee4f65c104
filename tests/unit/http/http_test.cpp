#include "lib/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_ncp.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tempdir.h"

namespace nimbrel::http {
namespace {

using nimbrel::testing::FakeNCP;
using nimbrel::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HTTPTest : public ::testing::Test {
 protected:
  HTTPTest() { env_.Unset("SSL_CERT_FILE").Unset("SSL_CERT_DIR").Unset("http_proxy").Unset("HTTP_PROXY"); }
  nimbrel::testing::ScopedEnv env_;
  FakeNCP ncp_;
};

TEST_F(HTTPTest, SendsMethodHeadersAndBodyAsGiven) {
  ncp_.Once("GET", "/api/v1/store/", Reply::JSON(200, {{"stores", nlohmann::json::array()}}));
  ncp_.Once("DELETE", "/api/v1/cluster/7/", Reply::Raw(204, ""));
  ncp_.Once("PATCH", "/api/v1/store/?name=a+b", Reply::JSON(200, nlohmann::json::object()));

  Request get;
  get.url = ncp_.URL() + "/api/v1/store/";
  get.body = "null\n";
  get.headers.Set("Authorization", "Bearer ");
  get.headers.Set("Content-Type", "text/plain");
  get.headers.Set("Content-Type", "application/json");  // replaces the earlier value
  auto r = Do(get);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);

  Request del;
  del.method = "DELETE";
  del.url = ncp_.URL() + "/api/v1/cluster/7/";
  ASSERT_TRUE(Do(del));

  Request patch;
  patch.method = "PATCH";
  patch.url = ncp_.URL() + "/api/v1/store/?name=" + QueryEscape("a b");
  patch.body = "{}";
  ASSERT_TRUE(Do(patch));

  auto reqs = ncp_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "null\n");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer");  // servers drop the trailing blank
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[2].query, "name=a+b");
  EXPECT_EQ(reqs[2].body, "{}");
  ncp_.ExpectAllUsed();
}

// Accepts one connection on 127.0.0.1 and returns the request exactly as it
// came over the wire (HTTP servers trim header values, this does not).
class RawCapture {
 public:
  RawCapture() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    result_ = std::async(std::launch::async, [this] { return serveOne(); });
  }
  ~RawCapture() { close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Take() { return result_.get(); }

 private:
  std::string serveOne() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return "";
    std::string data;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      std::size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        std::size_t cl = data.find("Content-Length: ");
        want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(data.substr(cl + 16)) : 0);
      }
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(c, reply.data(), reply.size());
    close(c);
    return data;
  }
  int fd_ = -1;
  int port_ = 0;
  std::future<std::string> result_;
};

TEST_F(HTTPTest, HeadersAndBodyGoOutVerbatim) {
  RawCapture raw;
  Request req;
  req.url = raw.URL() + "/api/v1/store/";
  req.body = "null\n";
  req.headers.Set("Authorization", "Bearer ");
  req.headers.Set("X-Request-ID", "abc");
  ASSERT_TRUE(Do(req));
  std::string wire = raw.Take();
  EXPECT_THAT(wire, StartsWith("GET /api/v1/store/ HTTP/1.1\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nAuthorization: Bearer \r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nX-Request-ID: abc\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nContent-Length: 5\r\n"));
  EXPECT_THAT(wire, ::testing::EndsWith("\r\n\r\nnull\n"));
}

TEST_F(HTTPTest, ReturnsStatusReasonHeadersAndBody) {
  Reply reply = Reply::Raw(418, "short and stout", "text/plain");
  reply.headers.emplace_back("X-Thing", "one");
  ncp_.Once("GET", "/teapot", reply);
  Request req;
  req.url = ncp_.URL() + "/teapot";
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->reason, "I'm a teapot");
  EXPECT_EQ(r->headers.Get("x-thing"), "one");
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(r->body, "short and stout");
}

TEST_F(HTTPTest, FollowsRedirectsTheWayBrowsersDo) {
  FakeNCP other;
  ncp_.Once("GET", "/old", Reply::Redirect(302, "/new"));
  ncp_.Once("GET", "/new", Reply::Raw(200, "arrived"));
  ncp_.Once("POST", "/form", Reply::Redirect(303, "/done"));
  ncp_.Once("GET", "/done", Reply::Raw(200, "done"));
  ncp_.Once("POST", "/keep", Reply::Redirect(307, "/kept"));
  ncp_.Once("POST", "/kept", Reply::Raw(200, "kept"));
  ncp_.Once("GET", "/away", Reply::Redirect(301, other.URL() + "/there"));
  other.Once("GET", "/there", Reply::Raw(200, "there"));

  auto send = [&](std::string method, std::string path, std::optional<std::string> body) {
    Request req;
    req.method = std::move(method);
    req.url = ncp_.URL() + path;
    req.body = std::move(body);
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("Content-Type", "application/json");
    return Do(req);
  };
  auto a = send("GET", "/old", std::nullopt);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "arrived");
  EXPECT_EQ(a->url, ncp_.URL() + "/new");
  auto b = send("POST", "/form", "{\"a\":1}");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->body, "done");
  auto c = send("POST", "/keep", "{\"b\":2}");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->body, "kept");
  auto d = send("GET", "/away", std::nullopt);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->body, "there");

  auto reqs = ncp_.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer secret");  // same server keeps credentials
  EXPECT_EQ(reqs[3].method, "GET");                                // 303 turns into a GET
  EXPECT_EQ(reqs[3].body, "");
  EXPECT_EQ(reqs[5].method, "POST");  // 307 repeats the request
  EXPECT_EQ(reqs[5].body, "{\"b\":2}");
  auto there = other.Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].HasHeader("Authorization"));  // another server gets no credentials
  ncp_.ExpectAllUsed();
  other.ExpectAllUsed();
}

TEST_F(HTTPTest, RedirectLoopsAndUnfollowedRedirectsEnd) {
  ncp_.Always("GET", "/loop", Reply::Redirect(302, "/loop"));
  Request req;
  req.url = ncp_.URL() + "/loop";
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GET \"" + ncp_.URL() + "/loop\": stopped after 10 redirects");

  req.followRedirects = false;
  auto once = Do(req);
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(once->status, 302);
  EXPECT_EQ(once->headers.Get("Location"), "/loop");
}

TEST_F(HTTPTest, StreamsTheBodyWhileItArrivesAndStopsOnRequest) {
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) lines.push_back("line " + std::to_string(i));
  ncp_.Once("POST", "/api/v1/run/", Reply::Lines(lines, std::chrono::milliseconds(1000)));
  Request req;
  req.method = "POST";
  req.url = ncp_.URL() + "/api/v1/run/";
  std::string got;
  auto start = std::chrono::steady_clock::now();
  auto r = Stream(req, {}, [&](std::string_view chunk) {
    got.append(chunk);
    return got.find("line 1\n") == std::string::npos;  // stop after the second line
  });
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "POST \"" + ncp_.URL() + "/api/v1/run/\": stopped by the caller");
  EXPECT_EQ(got, "line 0\nline 1\n");
  // The whole stream would take half a minute; the chunks came as they were sent.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST_F(HTTPTest, ProgressCallbackStopsASilentStream) {
  // The second line would come only after a minute: the stop has to come from
  // the progress callback, which runs while nothing arrives.
  ncp_.Once("GET", "/quiet", Reply::Lines({"a", "b"}, std::chrono::seconds(60)));
  Request req;
  req.url = ncp_.URL() + "/quiet";
  bool interrupted = false;
  req.onUploadProgress = [&](std::int64_t, std::int64_t) { return !interrupted; };
  std::string got;
  auto r = Stream(req, {}, [&](std::string_view c) {
    got.append(c);
    interrupted = true;  // as a Ctrl-C handler would set it
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("stopped by the caller"));
  EXPECT_EQ(got, "a\n");
}

TEST_F(HTTPTest, StreamCollectsBodiesTheCallerDeclines) {
  ncp_.Once("GET", "/stream", Reply::Lines({"a", "b"}));
  ncp_.Once("GET", "/stream", Reply::JSON(400, {{"error", "bad"}}));
  Request req;
  req.url = ncp_.URL() + "/stream";
  auto streamOk = [](const Response& head) { return head.status == 200; };
  std::string chunks;
  auto ok = Stream(req, streamOk, [&](std::string_view c) {
    chunks.append(c);
    return true;
  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(chunks, "a\nb\n");
  EXPECT_EQ(ok->body, "");

  chunks.clear();
  auto bad = Stream(req, streamOk, [&](std::string_view c) {
    chunks.append(c);
    return true;
  });
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "{\"error\":\"bad\"}");
  EXPECT_EQ(chunks, "");
}

TEST_F(HTTPTest, ConnectionDroppedMidBodyIsAnError) {
  Reply lines = Reply::Lines({"first", "second", "third"});
  lines.dropAfter = 2;
  ncp_.Once("GET", "/lines", lines);
  Reply plain = Reply::Raw(200, std::string(1000, 'x'));
  plain.dropAfter = 10;
  ncp_.Once("GET", "/plain", plain);

  Request req;
  req.url = ncp_.URL() + "/lines";
  std::string got;
  auto r = Stream(req, {}, [&](std::string_view c) {
    got.append(c);
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("GET \"" + ncp_.URL() + "/lines\": "));
  EXPECT_EQ(got, "first\nsecond\n");

  req.url = ncp_.URL() + "/plain";
  auto p = Do(req);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error(), HasSubstr("990 bytes remaining"));
}

TEST_F(HTTPTest, DeadlineCoversTheWholeExchange) {
  ncp_.Once("GET", "/slow", Reply::Lines({"a", "b", "c"}, std::chrono::milliseconds(3000)));
  Request req;
  req.url = ncp_.URL() + "/slow";
  req.timeout = std::chrono::milliseconds(500);
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("GET \"" + ncp_.URL() + "/slow\": "));
  EXPECT_THAT(r.error(), HasSubstr("timed out"));
}

TEST_F(HTTPTest, TransportFailureNamesMethodURLAndCause) {
  std::string url;
  {
    FakeNCP gone;
    url = gone.URL() + "/api/v1/store/";
  }
  Request req;
  req.method = "DELETE";
  req.url = url;
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("DELETE \"" + url + "\": "));
  EXPECT_THAT(r.error(), HasSubstr("onnect"));

  req.url = "ftp://127.0.0.1/file";
  auto ftp = Do(req);
  ASSERT_FALSE(ftp);
  EXPECT_THAT(ftp.error(), StartsWith("DELETE \"ftp://127.0.0.1/file\": "));
}

TEST_F(HTTPTest, MultipartFormStreamsTheFileInOrder) {
  nimbrel::testing::TempDir dir;
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7 % 256);
  auto path = dir.Write("work dir/archive.zip", content);
  ncp_.Once("POST", "/api/v1/cluster/", Reply::Raw(200, "ok"));

  Request req;
  req.method = "POST";
  req.url = ncp_.URL() + "/api/v1/cluster/";
  req.headers.Set("Content-Type", "application/json");  // the form's own type wins
  req.form = {FormPart::Field("run", "python train.py --lr 0.1"), FormPart::Field("stores", ""),
              FormPart::File("zip_file", path, path.string())};
  std::int64_t lastSent = 0, lastTotal = 0;
  req.onUploadProgress = [&](std::int64_t sent, std::int64_t total) {
    lastSent = sent;
    lastTotal = total;
    return true;
  };
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error();

  auto reqs = ncp_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& got = reqs[0];
  EXPECT_THAT(got.Header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  EXPECT_THAT(got.PartNames(), ElementsAre("run", "stores", "zip_file"));
  EXPECT_EQ(got.parts[0].content, "python train.py --lr 0.1");
  EXPECT_EQ(got.parts[0].contentType, "");
  EXPECT_FALSE(got.parts[0].hasFileName);
  EXPECT_EQ(got.parts[1].content, "");
  EXPECT_EQ(got.parts[2].fileName, path.string());
  EXPECT_EQ(got.parts[2].contentType, "application/octet-stream");
  EXPECT_TRUE(got.parts[2].content == content) << "file part differs from the file";
  EXPECT_EQ(lastTotal, static_cast<std::int64_t>(got.body.size()));
  EXPECT_EQ(lastSent, lastTotal);
}

TEST_F(HTTPTest, MultipartUploadStopsWhenProgressSaysSo) {
  nimbrel::testing::TempDir dir;
  auto path = dir.Write("a.zip", std::string(1 << 20, 'z'));
  Request req;
  req.method = "POST";
  req.url = ncp_.URL() + "/api/v1/run/";
  req.form = {FormPart::File("zip_file", path, "a.zip")};
  req.onUploadProgress = [](std::int64_t, std::int64_t) { return false; };
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("stopped by the caller"));

  req.form = {FormPart::File("zip_file", dir.path() / "missing.zip", "missing.zip")};
  req.onUploadProgress = nullptr;
  auto missing = Do(req);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("missing.zip: No such file or directory"));
}

TEST(QueryEscape, EscapesLikeAFormEncoder) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"plain-name_1.x~", "plain-name_1.x~"},
                                         {"a b", "a+b"},
                                         {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
                                         {"\xc3\xa9", "%C3%A9"},
                                         {"", ""}})
    EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
}

TEST(StatusText, KnowsTheStandardPhrases) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(302), "Found");
  EXPECT_EQ(StatusText(299), "");
}

// ---- TLS ----

class TLSTest : public ::testing::Test {
 protected:
  TLSTest() : ncp_(FakeNCP::Scheme::HTTPS) { env_.Unset("SSL_CERT_DIR"); }
  Result<Response> get() {
    Request req;
    req.url = ncp_.URL() + "/api/health/";
    return Do(req);
  }
  nimbrel::testing::ScopedEnv env_;
  FakeNCP ncp_;
};

TEST_F(TLSTest, TrustsTheCANamedBySSLCertFile) {
  ncp_.Always("GET", "/api/health/", Reply::Raw(200, "ok"));
  env_.Set("SSL_CERT_FILE", FakeNCP::CAFile());
  auto r = get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "ok");

  // localhost is in the certificate too.
  Request byName;
  byName.url = "https://localhost:" + std::to_string(ncp_.Port()) + "/api/health/";
  auto n = Do(byName);
  ASSERT_TRUE(n) << n.error();
}

TEST_F(TLSTest, RefusesAServerItCannotVerify) {
  ncp_.Always("GET", "/api/health/", Reply::Raw(200, "ok"));
  env_.Set("SSL_CERT_FILE", FakeNCP::OtherCAFile());
  auto other = get();
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error(), StartsWith("GET \"" + ncp_.URL() + "/api/health/\": "));
  EXPECT_THAT(other.error(), HasSubstr("certificate"));

  env_.Unset("SSL_CERT_FILE");  // the system's trust store
  auto system = get();
  ASSERT_FALSE(system);
  EXPECT_THAT(system.error(), HasSubstr("certificate"));
  EXPECT_TRUE(ncp_.Requests().empty());
}

}  // namespace
}  // namespace nimbrel::http
