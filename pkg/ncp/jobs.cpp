// Jobs: the user's job list, one job's details (where its outputs are), and
// the service-principal credentials for outputs kept in Azure Blob Storage.

#include "pkg/http/http.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

Result<http::Response> Client::GetUserJobs(std::string_view since) const {
  Call call;
  call.endpoint = "/api/v1/users/jobs/";
  if (!since.empty()) call.endpoint += "?since=" + http::QueryEscape(since);
  return Send(std::move(call));
}

Result<http::Response> Client::GetUserJob(std::string_view id) const {
  Call call;
  call.endpoint = "/api/v1/users/jobs/" + std::string(id) + "/";
  return Send(std::move(call));
}

Result<http::Response> Client::GetAzureCredential() const {
  Call call;
  call.endpoint = "/api/v1/get-azure-credential/";
  return Send(std::move(call));
}

}  // namespace nimbrel::ncp
