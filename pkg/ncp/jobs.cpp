// Jobs: the user's job list, one job's details (where its outputs are), and
// the service-principal credentials for outputs kept in Azure Blob Storage.

#include "lib/http/http.h"
#include "pkg/ncp/answer.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

using internal::Only200;
using internal::Take;

Answer<std::vector<JobRecord>> Client::ListUserJobs(std::string_view since) const {
  Call call;
  call.endpoint = "/api/v1/users/jobs/";
  if (!since.empty()) call.endpoint += "?since=" + http::QueryEscape(since);
  return Take<std::vector<JobRecord>>(Send(std::move(call)), Only200, DecodeJobs);
}

Answer<std::optional<JobDetails>> Client::GetJob(std::string_view id) const {
  Call call;
  call.endpoint = "/api/v1/users/jobs/" + std::string(id) + "/";
  return Take<std::optional<JobDetails>>(Send(std::move(call)), Only200, DecodeJobDetails);
}

Answer<AzureCredential> Client::GetAzureCredential() const {
  Call call;
  call.endpoint = "/api/v1/get-azure-credential/";
  return Take<AzureCredential>(Send(std::move(call)), Only200, DecodeAzureCredential);
}

}  // namespace nimbrel::ncp
