// Behind a company proxy: a real squid on 127.0.0.1 in front of the emulator,
// which serves HTTPS with a private CA under a name that only the proxy can
// resolve (its hosts file), so nothing reaches the emulator except through
// the proxy. Login, run and job download work through it; with the proxy
// stopped the error names the proxy. Also the doctor's view of the proxy and
// of a certificate it does not trust.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/workflow_support.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/peers.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kHost = "ncp.proxied.test";

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A CA and a server certificate for kHost signed by it.
bool MakeCertificates(const fs::path& dir, std::string* why) {
  WriteText(dir / "ext.cnf", fmt::format("subjectAltName=DNS:{}\n", kHost));
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(), "-days", "2", "-subj",
       "/CN=Proxy Test CA"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj",
       std::string("/CN=") + kHost},
      {"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / "ca.pem").string(), "-CAkey",
       (dir / "ca.key").string(), "-CAcreateserial", "-out", (dir / "server.pem").string(), "-days", "2",
       "-extfile", (dir / "ext.cnf").string()},
  };
  for (const auto& args : steps) {
    RunOptions o;
    o.args = args;
    RunResult r = RunProgram("openssl", o);
    if (r.exitCode != 0) {
      *why = r.Describe();
      return false;
    }
  }
  return true;
}

// squid listening on 127.0.0.1 only, caching nothing, resolving kHost to
// 127.0.0.1 from its own hosts file, logging each request to access.log.
std::unique_ptr<PeerProcess> StartSquid(std::string* why) {
  if (!fs::exists("/usr/sbin/squid")) {
    *why = "squid is not installed (scripts/bootstrap installs it)";
    return nullptr;
  }
  std::string user = ::geteuid() == 0 ? "cache_effective_user proxy\n" : "";
  std::string conf =
      "http_port 127.0.0.1:{port}\n"
      "http_access allow all\n"
      "cache deny all\n"
      "cache_mem 8 MB\n"
      "pinger_enable off\n"
      "hosts_file {dir}/hosts\n"
      "pid_filename {dir}/squid.pid\n"
      "cache_log {dir}/cache.log\n"
      "access_log stdio:{dir}/access.log\n"
      "coredump_dir {dir}\n"
      "shutdown_lifetime 0 seconds\n" +
      user;
  // The harness makes the scratch directory ({dir}) and picks the port, and
  // replaces both in the arguments: the shell writes the configuration there
  // and starts squid, which, started as root, runs as the proxy user and must
  // be able to write its logs there.
  std::string script =
      "cat > {dir}/squid.conf <<'END'\n" + conf + "END\n" + "printf '127.0.0.1 " + std::string(kHost) +
      "\\n' > {dir}/hosts\n" +
      "chmod 0711 {dir}/.. && chmod 0777 {dir} && exec /usr/sbin/squid -N -f {dir}/squid.conf\n";
  auto p = PeerProcess::Start("sh", {"-c", script}, {}, why);
  return p;
}

std::string AccessLog(const PeerProcess& squid) {
  std::ifstream in(squid.Dir() / "data" / "access.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ProxyTest : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    certs = sb.root() / "certs";
    fs::create_directories(certs);
    std::string why;
    if (!MakeCertificates(certs, &why)) GTEST_SKIP() << "cannot make certificates: " << why;
    squid = StartSquid(&why);
    if (!squid) GTEST_SKIP() << why;
  }

  fs::path certs;
  std::unique_ptr<PeerProcess> squid;
};

TEST_F(ProxyTest, LoginRunAndDownloadGoThroughTheProxyAndAStoppedProxyIsNamed) {
  int port = FreeLoopbackPort();
  std::string url = fmt::format("https://{}:{}", kHost, port);
  StartEmulator({"--port", std::to_string(port), "--tls-cert", (certs / "server.pem").string(), "--tls-key",
                 (certs / "server.key").string(), "--s3-endpoint", url + "/s3"});
  sb.env["NCP_URL"] = url;
  sb.env["SSL_CERT_FILE"] = (certs / "ca.pem").string();
  // Upper case for HTTPS, as many company setups export it.
  std::string proxy = fmt::format("http://127.0.0.1:{}", squid->Port());
  sb.env["HTTPS_PROXY"] = proxy;

  RunResult login = Login();
  ASSERT_EQ(login.exitCode, 0) << login << emu->Log() << AccessLog(*squid);

  RunOptions hello =
      sb.Options({"run", "--workdir", NIMBREL_SOURCE_DIR "/examples/hello", "python3", "train.py"});
  hello.timeout = std::chrono::seconds(120);
  RunResult run = sb.Run(hello);
  ASSERT_EQ(run.exitCode, 0) << run << emu->Log();
  std::string job = FirstMatch(run.out, R"(nimbrel job download (\d+))");
  ASSERT_FALSE(job.empty()) << run;

  RunResult down = sb.Run("job", "download", job);
  ASSERT_EQ(down.exitCode, 0) << down << emu->Log();
  EXPECT_TRUE(fs::exists(sb.work() / "nimbrel_output" / job / "model.json"));

  // Every exchange was a tunnel through squid (the name resolves nowhere else).
  std::string log = AccessLog(*squid);
  std::string tunnel = fmt::format("CONNECT {}:{}", kHost, port);
  std::size_t tunnels = 0;
  for (std::size_t at = log.find(tunnel); at != std::string::npos; at = log.find(tunnel, at + 1)) ++tunnels;
  EXPECT_GE(tunnels, 3u) << log;

  // The doctor says which proxy each endpoint uses.
  RunResult doctor = sb.Run("cli", "doctor");
  EXPECT_THAT(doctor.out,
              HasSubstr(fmt::format("  - Proxy for NCP ({}): {} (from HTTPS_PROXY)\n", url, proxy)));

  // With the proxy gone, the failure names the proxy, not the server.
  squid.reset();
  RunResult list = sb.Run("job", "list");
  EXPECT_EQ(list.exitCode, 1) << list;
  EXPECT_THAT(list.err, HasSubstr(fmt::format("cannot connect to the proxy {} (from HTTPS_PROXY)", proxy)))
      << list;
}

TEST(DoctorNetwork, ShowsTheProxyPerEndpointWithoutCredentialsAndTheTrustedBundle) {
  Sandbox sb;
  sb.env["NCP_URL"] = "https://ncp.example.com";
  sb.env["AIML_URL"] = "https://aiml.corp.internal";
  sb.env["HTTPS_PROXY"] = "http://alice:s3cret@proxy.corp:3128";
  sb.env["NO_PROXY"] = ".corp.internal";
  sb.env["SSL_CERT_FILE"] = "/etc/corp/ca.pem";
  RunOptions o = sb.Options({"cli", "doctor"});
  o.timeout = std::chrono::seconds(120);
  RunResult r = sb.Run(o);
  EXPECT_THAT(r.out,
              HasSubstr("\n - Checking Network Settings...\n"
                        "  - Proxy for NCP (https://ncp.example.com): http://***@proxy.corp:3128 (from "
                        "HTTPS_PROXY)\n"
                        "  - Proxy for AIML (https://aiml.corp.internal): none (the host is listed in "
                        "NO_PROXY)\n"));
  EXPECT_THAT(r.out, HasSubstr("  - Trusted CA bundle: /etc/corp/ca.pem (from SSL_CERT_FILE)\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret")));
}

TEST(DoctorNetwork, AnUntrustedCertificateIsExplainedByItsIssuer) {
  FakeNCP ncp(FakeNCP::Scheme::HTTPS);
  ncp.Always("GET", "/api/docs/", Reply::Raw(200, "docs", "text/html"));
  ncp.Always("GET", "/api/health/", Reply::JSON(200, {{"status", "ok"}}));
  Sandbox sb;
  sb.env["NCP_URL"] = ncp.URL();
  sb.env["AIML_URL"] = ncp.URL();
  // A bundle that does not hold the CA that signed the server's certificate,
  // as when a proxy inspecting TLS presents its own.
  sb.env["SSL_CERT_FILE"] = FakeNCP::OtherCAFile();
  RunOptions o = sb.Options({"cli", "doctor"});
  o.timeout = std::chrono::seconds(120);
  RunResult r = sb.Run(o);
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.out, HasSubstr("    ! The server presented a certificate issued by \"")) << r;
  EXPECT_THAT(r.out, HasSubstr("nimbrel test CA\", which the trusted CA bundle does not vouch for.")) << r;
}

}  // namespace
}  // namespace nimbrel::testing
