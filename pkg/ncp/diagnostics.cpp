#include <chrono>

#include "pkg/ncp/client.h"

namespace nimbrel::ncp {
namespace {

Call bareGet(std::string endpoint, std::chrono::milliseconds timeout) {
  Call call;
  call.endpoint = std::move(endpoint);
  call.withToken = false;
  call.withRequestID = false;
  call.timeout = timeout;
  return call;
}

}  // namespace

Result<http::Response> Client::GetAPIDocs(std::chrono::milliseconds timeout) const {
  return Send(bareGet("/api/docs/", timeout));
}

Result<http::Response> Client::GetAPIHealth(std::chrono::milliseconds timeout) const {
  return Send(bareGet("/api/health/", timeout));
}

}  // namespace nimbrel::ncp
