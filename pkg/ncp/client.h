#pragma once
// The typed client of the control plane (NCP): bearer token and request id on
// every call, error answers (status 400 and above) turned into one-line
// messages, JSON and multipart transports, and the store and cluster calls.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"

namespace nimbrel::ncp {

/// The NCP base URL: NCP_URL when set and not empty, else the build's default.
/// Read again at each call.
std::string BaseURL();

/// A store as sent to NCP; empty members (and a false IsGlobal) are left out.
struct StoreRequest {
  std::string Name;
  std::string URL;
  std::string AWSAccessKeyID;
  std::string AWSSecretAccessKey;
  std::string AzureClientID;
  std::string AzureClientSecret;
  std::string AzureTenantID;
  bool IsGlobal = false;
};
/// The JSON body of a StoreRequest, members in the order NCP documents them.
nlohmann::ordered_json ToJSON(const StoreRequest& store);

/// A store as NCP returns it (secrets are never returned).
struct StoreResponse {
  std::string Name;
  std::string URL;
  std::string AWSAccessKeyID;
  std::string AzureClientID;
  std::string AzureTenantID;
  bool IsGlobal = false;
};

struct StoresResponse {
  std::vector<StoreResponse> Stores;
};

/// Reads a record from JSON: missing members and nulls leave fields empty,
/// unknown members are ignored, a member of the wrong type is an error.
Result<StoreResponse> ParseStoreResponse(const nlohmann::json& j);
Result<StoresResponse> ParseStoresResponse(const nlohmann::json& j);

/// The message for an error answer: the `detail` member, else the first
/// message of the first member, in the default JSON text; "empty response" for
/// {}; the status's standard reason phrase when the body is not a JSON object.
std::string handleDjangoError(int status, std::string_view body);

class Client {
 public:
  /// Base URL of NCP without a trailing slash; endpoints are appended as given.
  std::string URL;

  /// Sends a request with the session's headers and returns the whole body of
  /// an answer below 400; an error answer fails with handleDjangoError's text
  /// and a transport failure with the HTTP layer's.
  Result<std::string> DoDjango(std::string_view method, std::string_view endpoint,
                               std::optional<std::string> body, std::string_view contentType) const;
  /// As DoDjango, but an answer below 400 is handed to `onChunk` while it arrives.
  Result<> DoDjangoStream(std::string_view method, std::string_view endpoint, std::optional<std::string> body,
                          std::string_view contentType, const http::ChunkFn& onChunk) const;

  /// Sends `request` as JSON (null for GET and DELETE without a value) and,
  /// when `response` is given, decodes the answer into it.
  Result<> DoJSON(std::string_view method, std::string_view endpoint, const nlohmann::ordered_json& request,
                  nlohmann::json* response = nullptr) const;

  /// POSTs a multipart form: one field per entry of `fields`, then the file
  /// part `zip_file` named with `archivePath` exactly as given and streamed
  /// from that file. Returns the whole body of the answer.
  Result<std::string> DoMultipart(std::string_view endpoint, const std::map<std::string, std::string>& fields,
                                  const std::filesystem::path& archivePath) const;
  /// As DoMultipart, with the answer handed to `onChunk` while it arrives and
  /// upload progress reported to `onProgress` (which may stop the transfer).
  Result<> DoMultipartStream(std::string_view endpoint, const std::map<std::string, std::string>& fields,
                             const std::filesystem::path& archivePath, const http::ChunkFn& onChunk,
                             const http::ProgressFn& onProgress = {}) const;

  Result<StoresResponse> GetAPIV1Store() const;
  Result<StoreResponse> PostAPIV1Store(const StoreRequest& request) const;
  Result<StoreResponse> PatchAPIV1Store(std::string_view name, const StoreRequest& request) const;
  Result<> DeleteAPIV1Store(std::string_view name) const;
  /// The id is inserted unchanged (callers reduce it to digits first).
  Result<> DeleteAPIV1Cluster(std::string_view id) const;
  /// Creates a cluster; the launch log streams to `onChunk` until NCP closes it.
  Result<> PostAPIV1Cluster(const std::map<std::string, std::string>& fields,
                            const std::filesystem::path& archivePath, const http::ChunkFn& onChunk,
                            const http::ProgressFn& onProgress = {}) const;

 private:
  Result<http::Response> send(http::Request request, const http::ChunkFn* onChunk) const;
  Result<http::Request> multipartRequest(std::string_view endpoint,
                                         const std::map<std::string, std::string>& fields,
                                         const std::filesystem::path& archivePath) const;
};

/// A client for BaseURL().
Client NewClient();

}  // namespace nimbrel::ncp
