#pragma once
// Wires the endpoint groups into one HTTP(S) server bound to the configured
// address.

#include <httplib.h>

#include <memory>

#include "lib/errors/errors.h"
#include "tools/ncp-emulator/context.h"

namespace nimbrel::emulator {

class EmulatorServer {
 public:
  explicit EmulatorServer(Context& ctx);
  /// Binds the address; returns the port (useful when 0 was asked).
  Result<int> Bind();
  /// Serves until Stop(); returns false when the server failed.
  bool Serve();
  void Stop();
  bool IsTLS() const { return tls_; }

 private:
  Context& ctx_;
  std::unique_ptr<httplib::Server> http_;
  bool tls_ = false;
};

}  // namespace nimbrel::emulator
