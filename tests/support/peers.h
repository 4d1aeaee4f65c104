#pragma once
// Storage emulators for the download tests and benchmarks: s3rver and azurite
// (npm packages that scripts/bootstrap installs under tools/peers) and
// moto_server (the machine's Python), run on 127.0.0.1 and stopped by the
// destructor. A test skips with the reason when a peer cannot start.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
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
/// Starts moto_server through tests/support/moto_server.py (moto as it is,
/// but checking signatures against the URL as sent), with signatures and
/// session tokens checked from the request after `uncheckedRequests` on.
/// Null with `why` when moto is not installed or does not start.
std::unique_ptr<PeerProcess> StartMoto(int uncheckedRequests, std::string* why);

/// What SetUpMotoAccount made: a user allowed everything, and a session of a
/// role it assumed (temporary keys with a session token).
struct MotoAccount {
  std::string userKey, userSecret;
  std::string key, secret, sessionToken;
};
/// Spends moto's first five unchecked requests on the user and the role
/// (start it with StartMoto(5, ...)), then assumes the role. Empty keys with
/// the answer in `why` when moto refuses.
MotoAccount SetUpMotoAccount(const std::string& endpoint, std::string* why);

/// Starts azurite's blob service over HTTPS with the test certificate and
/// OAuth bearer tokens accepted (basic checks).
std::unique_ptr<PeerProcess> StartAzurite(std::string* why);

/// A TCP relay on 127.0.0.1 in front of a peer that drops each connection
/// once `cutAfter` bytes have come back on it from the peer: a server that
/// dies in the middle of a large body. It relays TLS as well, so it stands in
/// front of an HTTPS peer unchanged. Stopped by the destructor.
class CuttingProxy {
 public:
  CuttingProxy(int targetPort, std::size_t cutAfter);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  int Port() const { return port_; }
  /// How many connections were cut so far.
  int Cuts() const { return cuts_.load(); }

 private:
  void acceptLoop();
  void relay(int client);

  int target_;
  std::size_t cutAfter_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

/// Sends a request signed for `service` ("iam", "sts", "s3"), the payload hash
/// (for S3) in x-amz-content-sha256, and returns the status; `body` is sent
/// for PUT/POST (POST bodies as a form). Fails the test on a transport error.
int AWSCall(const std::string& service, const std::string& method, const std::string& url, const std::string& body,
            const std::string& accessKey, const std::string& secret, const std::string& sessionToken = "",
            std::string* answer = nullptr);
/// AWSCall for S3 (path-style URLs).
int S3Call(const std::string& method, const std::string& url, const std::string& body, const std::string& accessKey,
           const std::string& secret, const std::string& sessionToken = "", std::string* answer = nullptr);

/// A bearer token that azurite's basic OAuth check accepts (issuer, audience,
/// validity window), unsigned; `audience` other than the storage service's
/// makes one it refuses.
std::string AzureTestToken(const std::string& tenant, const std::string& audience = "https://storage.azure.com");

}  // namespace nimbrel::testing
