#pragma once
// The one way to the control plane (NCP): a Client is built with the base URL
// and the session's access token, and every request to NCP goes through its
// Send, which adds `Authorization: Bearer <token>` and `X-Request-ID`.
//
// One operation per endpoint, as a member of Client, declared below in the
// section of its area and defined in that area's file:
//   accounts.cpp  login, token revoke, profile, version check, signup, invite,
//                 access key
//   clusters.cpp  cluster lists, create (launch stream), delete, status
//   run.cpp       job submission (job stream)
//   jobs.cpp      the user's jobs, one job's details, storage credentials
//                 for job outputs
//   stores.cpp    stores
//   billing.cpp   payment methods
//   aiml.cpp      infrastructure recommendation (AIML, on AIMLBaseURL())
// To add an endpoint: declare it in its area's section and define it in the
// area's file (a new area gets a new section and file).
//
// Operations whose callers tell answers apart by status return the answer
// (http::Response: status, reason, body) and fail only on transport errors;
// the others decode the answer into a record and fail with the message of an
// error answer (handleDjangoError).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/ncp/records.h"

namespace nimbrel::ncp {

/// The NCP base URL: NCP_URL when set and not empty, else the build's default.
/// Read again at each call.
std::string BaseURL();
/// The base URL of AIML, the recommendation server: AIML_URL when set and not
/// empty, else the build's default. AIML is reached through a Client built on
/// it (without a token), like NCP.
std::string AIMLBaseURL();

/// The message for an error answer: the `detail` member, else the first
/// message of the first member, in the default JSON text; "empty response" for
/// {}; the status's standard reason phrase and code ("Bad Gateway (status
/// 502)", "status 599" for a code without a phrase) when the body is not a
/// JSON object or its `detail` is null or blank.
std::string handleDjangoError(int status, std::string_view body);

/// One request as an operation describes it.
struct Call {
  std::string method = "GET";
  /// Appended to the base URL as it is ("/api/v1/run/").
  std::string endpoint;
  /// Body from memory; unset sends none.
  std::optional<std::string> body;
  /// Content-Type of `body`; empty sends none.
  std::string contentType;
  /// Further header fields (Accept, ...).
  std::vector<std::pair<std::string, std::string>> headers;
  /// A multipart/form-data body instead (file parts stream from disk).
  std::vector<http::FormPart> form;
  /// Authorization: Bearer <token>.
  bool withToken = true;
  /// X-Request-ID: the process's request id.
  bool withRequestID = true;
  std::optional<std::chrono::milliseconds> timeout;
  http::ProgressFn onUploadProgress;
  std::function<void(const http::Headers& sent)> onRequestHeaders;
  /// With onChunk: decides from the status and headers whether the answer's
  /// body streams to onChunk (true) or is collected into the response (false).
  std::function<bool(const http::Response& head)> streamIf;
  http::ChunkFn onChunk;
};

/// What a streamed operation hands its caller: where the body goes, and the
/// upload's progress and headers as sent.
struct StreamHandlers {
  /// Decides at the answer's headers whether its body streams (see Call).
  std::function<bool(const http::Response& head)> streamIf;
  http::ChunkFn onChunk;
  http::ProgressFn onUploadProgress;
  std::function<void(const http::Headers& sent)> onRequestHeaders;
};

class Client {
 public:
  Client() = default;
  /// `baseURL` without a trailing slash; `accessToken` may be empty (the
  /// header is then "Bearer " with nothing after it).
  Client(std::string baseURL, std::string accessToken)
      : url_(std::move(baseURL)), token_(std::move(accessToken)) {}

  const std::string& URL() const { return url_; }

  // ---- Transport -------------------------------------------------------------

  /// Sends the call with the session's headers and returns the answer, whatever
  /// its status; fails only when no answer came (the HTTP layer's message).
  Result<http::Response> Send(Call call) const;

  /// Sends a request and returns the whole body of an answer below 400; an
  /// error answer fails with handleDjangoError's text.
  Result<std::string> DoDjango(std::string_view method, std::string_view endpoint,
                               std::optional<std::string> body, std::string_view contentType) const;
  /// Sends `request` as JSON followed by a line feed (null for GET and DELETE
  /// without a value) and, when `response` is given, decodes the answer into it.
  Result<> DoJSON(std::string_view method, std::string_view endpoint, const nlohmann::ordered_json& request,
                  nlohmann::json* response = nullptr) const;
  /// POSTs a multipart form: one field per entry of `fields` (in map order),
  /// then the file part `zip_file` named with `archivePath` exactly as given
  /// and streamed from that file. Returns the whole body of an answer below 400.
  Result<std::string> DoMultipart(std::string_view endpoint, const std::map<std::string, std::string>& fields,
                                  const std::filesystem::path& archivePath) const;

  // ---- Accounts (accounts.cpp) ---------------------------------------------------

  /// POST /api/v1/login/ with {"email","password"}; no token.
  Result<http::Response> PostLogin(std::string_view email, std::string_view password) const;
  /// POST /api/v1/revoke-refresh-token/ with {"refreshToken"}; no token.
  Result<http::Response> PostRevokeRefreshToken(std::string_view refreshToken) const;
  /// GET /api/v1/user/profile/
  Result<http::Response> GetUserProfile(std::optional<std::chrono::milliseconds> timeout = {}) const;
  /// GET /api/v1/cli-check/?build_date=<date>
  Result<http::Response> GetCLICheck(std::string_view buildDate) const;
  /// POST /api/v1/signup/ with the sign-up form; no token.
  Result<http::Response> PostSignup(const nlohmann::ordered_json& form) const;
  /// POST /api/v1/invite/ with {"email","name"}.
  Result<http::Response> PostInvite(std::string_view email, std::string_view name) const;
  /// GET /api/v1/access-key/ (sent without X-Request-ID).
  Result<http::Response> GetAccessKey() const;

  // ---- Clusters (clusters.cpp) ---------------------------------------------------

  /// GET /api/v1/users/clusters/
  Result<http::Response> GetUserClusters() const;
  /// GET /api/v1/clusters/org?include_deleted=true
  Result<http::Response> GetOrgClusters() const;
  /// PATCH /api/v1/clusters/<id>/status/ with {"status"}.
  Result<http::Response> PatchClusterStatus(std::string_view id, std::string_view status) const;
  /// DELETE /api/v1/cluster/<id>/; the id is inserted unchanged (callers reduce
  /// it to digits first). Fails with the error answer's message.
  Result<> DeleteAPIV1Cluster(std::string_view id) const;
  /// POST /api/v1/cluster/ with the form and the archive (file name: the path
  /// as given). The launch log streams to the handlers; an error answer (400
  /// and above) is collected and fails with handleDjangoError's text.
  Result<http::Response> PostAPIV1Cluster(const std::map<std::string, std::string>& fields,
                                          const std::filesystem::path& archivePath,
                                          const StreamHandlers& handlers) const;

  // ---- Jobs (run.cpp) --------------------------------------------------------------

  /// POST /api/v1/run/ with the fields in order, then the archive as the file
  /// part `zip_file` named `fileName`. Returns the answer of any status; the
  /// body of one the handlers choose to stream goes to them.
  Result<http::Response> PostAPIV1Run(std::vector<http::FormPart> fields, const std::filesystem::path& archivePath,
                                      std::string fileName, const StreamHandlers& handlers) const;

  // ---- Job records (jobs.cpp) -----------------------------------------------------

  /// GET /api/v1/users/jobs/, with ?since=<time> when `since` is not empty.
  Result<http::Response> GetUserJobs(std::string_view since = {}) const;
  /// GET /api/v1/users/jobs/<id>/; the id is inserted unchanged (callers check
  /// it first).
  Result<http::Response> GetUserJob(std::string_view id) const;
  /// GET /api/v1/get-azure-credential/
  Result<http::Response> GetAzureCredential() const;

  // ---- Stores (stores.cpp) ---------------------------------------------------------

  Result<StoresResponse> GetAPIV1Store() const;
  Result<StoreResponse> PostAPIV1Store(const StoreRequest& request) const;
  Result<StoreResponse> PatchAPIV1Store(std::string_view name, const StoreRequest& request) const;
  Result<> DeleteAPIV1Store(std::string_view name) const;

  // ---- Billing (billing.cpp) -------------------------------------------------------

  /// GET /api/v1/payment/org/
  Result<http::Response> GetPaymentMethods() const;
  /// POST /api/v1/payment/org/ with the card details as a JSON body.
  Result<http::Response> PostPaymentMethod(std::string jsonBody) const;

  // ---- Recommendations (aiml.cpp; a client built on AIMLBaseURL()) ---------------

  /// POST /v1/infraRecommendation with a JSON body, Accept: application/json
  /// and the token; sent without X-Request-ID.
  Result<http::Response> PostInfraRecommendation(std::string jsonBody) const;

  // ---- Reachability (diagnostics.cpp) ---------------------------------------------
  // The pages `cli doctor` probes to tell whether NCP can be reached at all.
  // Any answer counts, so they go out bare: no token, no request id, only the
  // deadline of the attempt; the answer comes back whatever its status.

  /// GET /api/docs/
  Result<http::Response> GetAPIDocs(std::chrono::milliseconds timeout) const;
  /// GET /api/health/
  Result<http::Response> GetAPIHealth(std::chrono::milliseconds timeout) const;

 private:
  std::string url_;
  std::string token_;
};

/// A client for BaseURL() with the stored access token.
Client NewClient();

/// Reads the first JSON value of a body; text after it is ignored.
Result<nlohmann::json> DecodeJSON(std::string_view body);

}  // namespace nimbrel::ncp
