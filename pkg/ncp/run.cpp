// Job submission: the job's form and workdir archive, answered with the job's
// live log.

#include "pkg/ncp/answer.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

Answer<http::Response> Client::SubmitJob(std::vector<http::FormPart> fields,
                                         const std::filesystem::path& archivePath, std::string fileName,
                                         const StreamHandlers& handlers) const {
  Call call;
  call.method = "POST";
  call.endpoint = "/api/v1/run/";
  call.form = std::move(fields);
  call.form.push_back(
      http::FormPart::File("zip_file", archivePath, std::move(fileName), "application/octet-stream"));
  call.onUploadProgress = handlers.onUploadProgress;
  call.onRequestHeaders = handlers.onRequestHeaders;
  // Whether the answer is the log: decided at its headers when it streams,
  // on the whole answer when the caller takes no chunks.
  auto isLog = [&handlers](const http::Response& head) {
    return !handlers.streamIf || handlers.streamIf(head);
  };
  bool streamed = false;
  call.streamIf = [&isLog, &streamed](const http::Response& head) { return streamed = isLog(head); };
  call.onChunk = handlers.onChunk;
  auto res = Send(std::move(call));
  if (!res) return std::unexpected(internal::TransportError(res.error()));
  if (!handlers.onChunk) streamed = isLog(*res);
  if (!streamed) return std::unexpected(internal::Refused(*res, SubmissionErrorMessage(res->body)));
  return std::move(*res);
}

}  // namespace nimbrel::ncp
