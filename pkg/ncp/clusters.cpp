// Clusters: the user's and the organisation's lists, creation with its launch
// stream, deletion and status updates.

#include <nlohmann/json.hpp>

#include "pkg/jsontext/jsontext.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

Result<http::Response> Client::GetUserClusters() const {
  Call call;
  call.endpoint = "/api/v1/users/clusters/";
  return Send(std::move(call));
}

Result<http::Response> Client::GetOrgClusters() const {
  Call call;
  call.endpoint = "/api/v1/clusters/org?include_deleted=true";
  return Send(std::move(call));
}

Result<http::Response> Client::PatchClusterStatus(std::string_view id, std::string_view status) const {
  Call call;
  call.method = "PATCH";
  call.endpoint = "/api/v1/clusters/" + std::string(id) + "/status/";
  call.body = jsontext::Encode(nlohmann::ordered_json{{"status", std::string(status)}});
  call.contentType = "application/json";
  return Send(std::move(call));
}

Result<> Client::DeleteAPIV1Cluster(std::string_view id) const {
  return DoJSON("DELETE", "/api/v1/cluster/" + std::string(id) + "/", nullptr);
}

Result<http::Response> Client::PostAPIV1Cluster(const std::map<std::string, std::string>& fields,
                                                const std::filesystem::path& archivePath,
                                                const StreamHandlers& handlers) const {
  Call call;
  call.method = "POST";
  call.endpoint = "/api/v1/cluster/";
  for (const auto& [name, value] : fields) call.form.push_back(http::FormPart::Field(name, value));
  call.form.push_back(http::FormPart::File("zip_file", archivePath, archivePath.string()));
  call.onUploadProgress = handlers.onUploadProgress;
  call.onRequestHeaders = handlers.onRequestHeaders;
  // Error answers are read whole and decoded; anything below 400 is the launch log.
  call.streamIf = [&handlers](const http::Response& head) {
    return head.status < 400 && (!handlers.streamIf || handlers.streamIf(head));
  };
  call.onChunk = handlers.onChunk;
  auto res = Send(std::move(call));
  if (!res) return Fail(res.error());
  if (res->status >= 400) return Fail(handleDjangoError(res->status, res->body));
  return res;
}

}  // namespace nimbrel::ncp
