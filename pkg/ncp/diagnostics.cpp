/*
 * Sends two GET requests that bareGet strips of token and request id and limits by a deadline,
 * then has statusOf reduce the answer to its number: a 503 is a value here, and an error means
 * that no answer came.
 */
#include <chrono>

#include "pkg/ncp/answer.h"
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

Answer<int> statusOf(Result<http::Response> res) {
  if (!res) return std::unexpected(internal::TransportError(res.error()));
  return res->status;
}

}  // namespace

Answer<int> Client::GetAPIDocs(std::chrono::milliseconds timeout) const {
  return statusOf(Send(bareGet("/api/docs/", timeout)));
}

Answer<int> Client::GetAPIHealth(std::chrono::milliseconds timeout) const {
  return statusOf(Send(bareGet("/api/health/", timeout)));
}

}  // namespace nimbrel::ncp
