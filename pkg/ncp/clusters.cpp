// Clusters: the user's and the organisation's lists, creation with its launch
// stream, deletion and status updates.

#include <nlohmann/json.hpp>

#include "pkg/ncp/answer.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

using internal::Only200;

Answer<std::vector<ClusterRecord>> Client::ListUserClusters() const {
  Call call;
  call.endpoint = "/api/v1/users/clusters/";
  return internal::Take<std::vector<ClusterRecord>>(Send(std::move(call)), Only200, DecodeClusters);
}

Answer<std::vector<ClusterRecord>> Client::ListOrgClusters() const {
  Call call;
  call.endpoint = "/api/v1/clusters/org?include_deleted=true";
  return internal::Take<std::vector<ClusterRecord>>(Send(std::move(call)), Only200, DecodeClusters);
}

Answer<> Client::SetClusterStatus(std::string_view id, std::string_view status) const {
  return internal::TakeStatus(
      Send(internal::JSONCall("PATCH", "/api/v1/clusters/" + std::string(id) + "/status/",
                              nlohmann::ordered_json{{"status", std::string(status)}})),
      Only200);
}

Answer<> Client::DeleteCluster(std::string_view id) const {
  // The body is JSON null followed by a line feed, as every bodiless JSON call sends.
  Call call;
  call.method = "DELETE";
  call.endpoint = "/api/v1/cluster/" + std::string(id) + "/";
  call.body = "null\n";
  call.contentType = "application/json";
  return internal::TakeStatus(Send(std::move(call)), internal::Below400);
}

Answer<http::Response> Client::CreateCluster(const std::map<std::string, std::string>& fields,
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
  // Whether the answer is the log: decided at its headers when it streams,
  // on the whole answer when the caller takes no chunks.
  auto isLog = [&handlers](const http::Response& head) {
    return head.status < 400 && (!handlers.streamIf || handlers.streamIf(head));
  };
  bool streamed = false;
  call.streamIf = [&isLog, &streamed](const http::Response& head) { return streamed = isLog(head); };
  call.onChunk = handlers.onChunk;
  auto res = Send(std::move(call));
  if (!res) return std::unexpected(internal::TransportError(res.error()));
  if (!handlers.onChunk) streamed = isLog(*res);
  if (!streamed) return std::unexpected(internal::RefusedByServer(*res));
  return std::move(*res);
}

}  // namespace nimbrel::ncp
