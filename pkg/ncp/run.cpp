// Job submission: the job's form and workdir archive, answered with the job's
// live log.

#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

Result<http::Response> Client::PostAPIV1Run(std::vector<http::FormPart> fields,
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
  call.streamIf = handlers.streamIf;
  call.onChunk = handlers.onChunk;
  return Send(std::move(call));
}

}  // namespace nimbrel::ncp
