// Jobs: the user's job list.

#include "pkg/http/http.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

Result<http::Response> Client::GetUserJobs(std::string_view since) const {
  Call call;
  call.endpoint = "/api/v1/users/jobs/";
  if (!since.empty()) call.endpoint += "?since=" + http::QueryEscape(since);
  return Send(std::move(call));
}

}  // namespace nimbrel::ncp
