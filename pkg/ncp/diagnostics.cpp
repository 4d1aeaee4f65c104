#include "pkg/ncp/diagnostics.h"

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

Result<http::Response> GetAPIDocs(const Client& client, std::chrono::milliseconds timeout) {
  return client.Send(bareGet("/api/docs/", timeout));
}

Result<http::Response> GetAPIHealth(const Client& client, std::chrono::milliseconds timeout) {
  return client.Send(bareGet("/api/health/", timeout));
}

}  // namespace nimbrel::ncp
