#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/http/http.h"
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

std::unique_ptr<PeerProcess> StartMoto(bool enforceAuth, std::string* why) {
  std::string bin;
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/moto_server").c_str(), X_OK) == 0) bin = std::string(dir) + "/moto_server";
  }
  if (bin.empty()) {
    // The machine image's Python, found through PATH.
    if (std::system("command -v moto_server >/dev/null 2>&1") == 0) bin = "moto_server";
  }
  if (bin.empty()) {
    *why = "moto_server is not installed";
    return nullptr;
  }
  std::vector<std::string> env;
  if (enforceAuth) env.push_back("INITIAL_NO_AUTH_ACTION_COUNT=0");
  return PeerProcess::Start(bin, {"-H", "127.0.0.1", "-p", "{port}"}, env, why);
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

int S3Call(const std::string& method, const std::string& url, const std::string& body, const std::string& accessKey,
           const std::string& secret, const std::string& sessionToken, std::string* answer) {
  http::Request req;
  req.method = method;
  req.url = url;
  if (method == "PUT" || method == "POST") req.body = body;
  // The region in the scope does not matter to the emulators.
  req.awsSigV4 = "aws:amz:us-east-1:s3";
  req.userPwd = accessKey + ":" + secret;
  req.headers.Set("x-amz-content-sha256", hexSHA256(method == "PUT" || method == "POST" ? body : ""));
  if (!sessionToken.empty()) req.headers.Set("x-amz-security-token", sessionToken);
  auto res = http::Do(req);
  if (!res) {
    ADD_FAILURE() << res.error();
    return 0;
  }
  if (answer != nullptr) *answer = res->body;
  return res->status;
}

std::string AzureTestToken(const std::string& tenant) {
  long long now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string header = requestid::Base64URL(R"({"alg":"RS256","typ":"JWT"})");
  std::string claims = requestid::Base64URL(fmt::format(
      R"({{"aud":"https://storage.azure.com","iss":"https://sts.windows.net/{}/","nbf":{},"iat":{},"exp":{},"oid":"00000000-0000-0000-0000-0000000000aa","tid":"{}"}})",
      tenant, now - 60, now - 60, now + 3600, tenant));
  return header + "." + claims + ".c2lnbmF0dXJl";
}

}  // namespace nimbrel::testing
