#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "lib/base64/base64.h"
#include "lib/http/http.h"
#include "pkg/requestid/requestid.h"
#include "tests/support/fake_ncp.h"

extern char** environ;

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string hexSHA256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string NpmPeerBinary(const std::string& name) {
  fs::path p = fs::path(NIMBREL_SOURCE_DIR) / "tools" / "peers" / "node_modules" / ".bin" / name;
  return ::access(p.c_str(), X_OK) == 0 ? p.string() : "";
}

std::unique_ptr<PeerProcess> PeerProcess::Start(const std::string& program, std::vector<std::string> args,
                                                std::vector<std::string> env, std::string* why) {
  std::unique_ptr<PeerProcess> p(new PeerProcess());
  p->port_ = FreeLoopbackPort();
  char tmpl[] = "/tmp/nimbrel-peer-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *why = "cannot make a scratch directory";
    return nullptr;
  }
  p->dir_ = tmpl;
  fs::create_directories(p->dir_ / "data");
  std::vector<std::string> argv = {program};
  for (auto& a : args) {
    a = replaceAll(a, "{port}", std::to_string(p->port_));
    argv.push_back(replaceAll(a, "{dir}", (p->dir_ / "data").string()));
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (auto& e : env) envs.push_back(e);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string log = (p->dir_ / "log").string();
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&p->pid_, program.c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *why = fmt::format("cannot start {}: {}", program, std::strerror(rc));
    p->pid_ = -1;
    return nullptr;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (portOpen(p->port_)) return p;
    int status = 0;
    if (::waitpid(p->pid_, &status, WNOHANG) == p->pid_) {
      p->pid_ = -1;
      *why = fmt::format("{} exited before listening:\n{}", program, p->Log());
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *why = fmt::format("{} did not listen on port {} within 60 s:\n{}", program, p->port_, p->Log());
  return nullptr;
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string PeerProcess::Log() const {
  std::ifstream in(dir_ / "log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<PeerProcess> StartS3rver(std::string* why) {
  std::string bin = NpmPeerBinary("s3rver");
  if (bin.empty()) {
    *why = "s3rver is not installed (run scripts/bootstrap)";
    return nullptr;
  }
  return PeerProcess::Start(bin, {"--address", "127.0.0.1", "--port", "{port}", "--directory", "{dir}", "--silent"},
                            {"NODE_OPTIONS=--openssl-legacy-provider"}, why);
}

std::unique_ptr<PeerProcess> StartMoto(int uncheckedRequests, std::string* why) {
  if (std::system("command -v moto_server >/dev/null 2>&1") != 0) {
    *why = "moto_server is not installed (pip install 'moto[server]')";
    return nullptr;
  }
  // The wrapper imports moto, so it runs on the Python that has it: the one
  // named by moto_server's first line when that is a Python, else python3.
  std::string python = "python3";
  if (FILE* p = ::popen("head -n1 \"$(command -v moto_server)\"", "r")) {
    char line[512] = {};
    if (std::fgets(line, sizeof line, p) != nullptr) {
      std::string first(line);
      while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
      if (first.starts_with("#!") && first.find("python") != std::string::npos && first.find(' ') == std::string::npos)
        python = first.substr(2);
    }
    ::pclose(p);
  }
  std::string wrapper = std::string(NIMBREL_SOURCE_DIR) + "/tests/support/moto_server.py";
  return PeerProcess::Start(python, {wrapper, "-H", "127.0.0.1", "-p", "{port}"},
                            {"INITIAL_NO_AUTH_ACTION_COUNT=" + std::to_string(uncheckedRequests)}, why);
}

MotoAccount SetUpMotoAccount(const std::string& endpoint, std::string* why) {
  MotoAccount a;
  const std::string allowAll =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})";
  const std::string trustAll =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":"*"},"Action":"sts:AssumeRole"}]})";
  auto iam = [&](const std::string& form, std::string* answer) {
    // Unchecked: any keys will do.
    int status = AWSCall("iam", "POST", endpoint + "/", form + "&Version=2010-05-08", "AKIAIOSFODNN7EXAMPLE",
                         "unchecked", "", answer);
    if (status != 200) *why = fmt::format("moto refused {}: {} {}", form.substr(0, form.find('&')), status, *answer);
    return status == 200;
  };
  std::string answer;
  if (!iam("Action=CreateUser&UserName=nimbrel-test", &answer) ||
      !iam("Action=CreateAccessKey&UserName=nimbrel-test", &answer))
    return a;
  RE2::PartialMatch(answer, "<AccessKeyId>([^<]+)</AccessKeyId>", &a.userKey);
  RE2::PartialMatch(answer, "<SecretAccessKey>([^<]+)</SecretAccessKey>", &a.userSecret);
  if (!iam("Action=PutUserPolicy&UserName=nimbrel-test&PolicyName=all&PolicyDocument=" + http::QueryEscape(allowAll),
           &answer) ||
      !iam("Action=CreateRole&RoleName=outputs&AssumeRolePolicyDocument=" + http::QueryEscape(trustAll), &answer) ||
      !iam("Action=PutRolePolicy&RoleName=outputs&PolicyName=all&PolicyDocument=" + http::QueryEscape(allowAll),
           &answer)) {
    a.userKey.clear();
    return a;
  }
  int status = AWSCall("sts", "POST", endpoint + "/",
                       "Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Foutputs"
                       "&RoleSessionName=nimbrel-test&Version=2011-06-15",
                       a.userKey, a.userSecret, "", &answer);
  if (status != 200) {
    *why = fmt::format("moto refused AssumeRole: {} {}", status, answer);
    a.userKey.clear();
    return a;
  }
  RE2::PartialMatch(answer, "<AccessKeyId>([^<]+)</AccessKeyId>", &a.key);
  RE2::PartialMatch(answer, "<SecretAccessKey>([^<]+)</SecretAccessKey>", &a.secret);
  RE2::PartialMatch(answer, "<SessionToken>([^<]+)</SessionToken>", &a.sessionToken);
  if (a.key.empty() || a.sessionToken.empty()) {
    *why = "moto's AssumeRole answer holds no keys: " + answer;
    a.userKey.clear();
  }
  return a;
}

std::unique_ptr<PeerProcess> StartAzurite(std::string* why) {
  std::string bin = NpmPeerBinary("azurite-blob");
  if (bin.empty()) {
    *why = "azurite is not installed (run scripts/bootstrap)";
    return nullptr;
  }
  return PeerProcess::Start(bin,
                            {"--blobHost", "127.0.0.1", "--blobPort", "{port}",
                             "--disableTelemetry", "--inMemoryPersistence", "--oauth", "basic", "--cert",
                             FakeNCP::ServerCertFile(), "--key", FakeNCP::ServerKeyFile(), "--silent"},
                            {}, why);
}

CuttingProxy::CuttingProxy(int targetPort, std::size_t cutAfter) : target_(targetPort), cutAfter_(cutAfter) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) {
    ADD_FAILURE() << "the cutting proxy cannot listen: " << std::strerror(errno);
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

CuttingProxy::~CuttingProxy() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_ >= 0) ::close(listen_);
}

void CuttingProxy::acceptLoop() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, client] { relay(client); });
  }
}

void CuttingProxy::relay(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(target_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  std::size_t back = 0;  // bytes relayed from the peer on this connection
  char buf[16384];
  while (!stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0 || ::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(server, buf, sizeof buf);
      if (n <= 0) break;
      std::size_t pass = std::min<std::size_t>(static_cast<std::size_t>(n), cutAfter_ - back);
      if (pass > 0 && ::send(client, buf, pass, MSG_NOSIGNAL) != static_cast<ssize_t>(pass)) break;
      back += pass;
      if (back >= cutAfter_) {
        ++cuts_;
        break;
      }
    }
  }
  ::close(server);
  ::close(client);
}

int AWSCall(const std::string& service, const std::string& method, const std::string& url, const std::string& body,
            const std::string& accessKey, const std::string& secret, const std::string& sessionToken,
            std::string* answer) {
  http::Request req;
  req.method = method;
  req.url = url;
  bool withBody = method == "PUT" || method == "POST";
  if (withBody) req.body = body;
  // Object bodies are bytes; a form type would make a server parse them.
  if (method == "PUT") req.headers.Set("Content-Type", "application/octet-stream");
  // The region in the scope does not matter to the emulators.
  req.awsSigV4 = "aws:amz:us-east-1:" + service;
  req.userPwd = accessKey + ":" + secret;
  // S3 wants the payload hash in a header; the other services hash the body.
  if (service == "s3") req.headers.Set("x-amz-content-sha256", hexSHA256(withBody ? body : ""));
  if (!sessionToken.empty()) req.headers.Set("x-amz-security-token", sessionToken);
  auto res = http::Do(req);
  if (!res) {
    ADD_FAILURE() << res.error();
    return 0;
  }
  if (answer != nullptr) *answer = res->body;
  return res->status;
}

int S3Call(const std::string& method, const std::string& url, const std::string& body, const std::string& accessKey,
           const std::string& secret, const std::string& sessionToken, std::string* answer) {
  return AWSCall("s3", method, url, body, accessKey, secret, sessionToken, answer);
}

std::string AzureTestToken(const std::string& tenant, const std::string& audience) {
  long long now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string header = base64::EncodeURL(R"({"alg":"RS256","typ":"JWT"})");
  std::string claims = base64::EncodeURL(fmt::format(
      R"({{"aud":"{}","iss":"https://sts.windows.net/{}/","nbf":{},"iat":{},"exp":{},"oid":"00000000-0000-0000-0000-0000000000aa","tid":"{}"}})",
      audience, tenant, now - 60, now - 60, now + 3600, tenant));
  return header + "." + claims + ".c2lnbmF0dXJl";
}

}  // namespace nimbrel::testing
