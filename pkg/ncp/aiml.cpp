// The recommendation server (AIML): one call that turns a workdir profile into
// a suggested cloud, region and instance type.

#include "pkg/ncp/answer.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

Answer<Recommendation> Client::RecommendInfrastructure(const nlohmann::ordered_json& request) const {
  Call call = internal::JSONCall("POST", "/v1/infraRecommendation", request);
  call.headers.emplace_back("Accept", "application/json");
  call.withRequestID = false;
  return internal::Take<Recommendation>(Send(std::move(call)), internal::Only200, DecodeRecommendation);
}

}  // namespace nimbrel::ncp
