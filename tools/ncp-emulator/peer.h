#pragma once
// Notices that the client of a streamed answer has gone away even while the job
// prints nothing, so its job can be stopped instead of running on unobserved.

#include <string>

namespace nimbrel::emulator {

class PeerWatch {
 public:
  /// Finds this process's socket for the connection (local port, remote address
  /// and port as the server saw them). When none is found, Gone() stays false and
  /// only failed writes reveal a departed client.
  PeerWatch(int localPort, const std::string& remoteAddr, int remotePort);
  /// True once the client has closed or reset the connection.
  bool Gone() const;

 private:
  int fd_ = -1;
};

}  // namespace nimbrel::emulator
