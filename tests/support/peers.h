#pragma once
// Storage emulators for the download tests and benchmarks: s3rver and azurite
// (npm packages that scripts/bootstrap installs under tools/peers) and
// moto_server (the machine's Python), run on 127.0.0.1 and stopped by the
// destructor. A test skips with the reason when a peer cannot start.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel::testing {

/// A loopback port that was free a moment ago.
int FreeLoopbackPort();

/// The path of an npm peer's command (tools/peers/node_modules/.bin/<name>);
/// empty when it is not installed.
std::string NpmPeerBinary(const std::string& name);

class PeerProcess {
 public:
  /// Runs `program` with `args` ("{port}" replaced by a free port, "{dir}" by
  /// a scratch directory of its own) and extra "NAME=value" environment
  /// entries, and waits until the port accepts connections. Null, with the
  /// reason in `why`, when it does not start within the timeout.
  static std::unique_ptr<PeerProcess> Start(const std::string& program, std::vector<std::string> args,
                                            std::vector<std::string> env, std::string* why);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int Port() const { return port_; }
  const std::filesystem::path& Dir() const { return dir_; }
  /// What the peer printed so far.
  std::string Log() const;

 private:
  PeerProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
};

/// Starts s3rver 3.7.1 (access key and secret S3RVER). Null with `why` when
/// it cannot start.
std::unique_ptr<PeerProcess> StartS3rver(std::string* why);
/// Starts moto_server (signatures checked when `enforceAuth`).
std::unique_ptr<PeerProcess> StartMoto(bool enforceAuth, std::string* why);
/// Starts azurite's blob service over HTTPS with the test certificate and
/// OAuth bearer tokens accepted (basic checks).
std::unique_ptr<PeerProcess> StartAzurite(std::string* why);

/// Sends a signed S3 request (path-style, payload hash in x-amz-content-sha256)
/// and returns the status; `body` is sent for PUT/POST. Fails the test on a
/// transport error.
int S3Call(const std::string& method, const std::string& url, const std::string& body, const std::string& accessKey,
           const std::string& secret, const std::string& sessionToken = "", std::string* answer = nullptr);

/// A bearer token that azurite's basic OAuth check accepts (issuer, audience,
/// validity window), unsigned.
std::string AzureTestToken(const std::string& tenant);

}  // namespace nimbrel::testing
