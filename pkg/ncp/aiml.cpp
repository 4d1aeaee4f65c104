// The recommendation server (AIML): one call that turns a workdir profile into
// a suggested cloud, region and instance type.

#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

Result<http::Response> Client::PostInfraRecommendation(std::string jsonBody) const {
  Call call;
  call.method = "POST";
  call.endpoint = "/v1/infraRecommendation";
  call.body = std::move(jsonBody);
  call.contentType = "application/json";
  call.headers.emplace_back("Accept", "application/json");
  call.withRequestID = false;
  return Send(std::move(call));
}

}  // namespace nimbrel::ncp
