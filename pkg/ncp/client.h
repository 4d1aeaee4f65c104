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
// Every operation returns its typed record (records.h), decoded here, or an
// Error: no answer (Transport), an answer whose status the operation does not
// take (Refused: status, reason phrase, the error answer's message and body),
// or an answer of that status whose body is not the record (Undecodable).
// Commands never read JSON themselves.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"
#include "lib/http/http.h"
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
std::string RefusalMessage(int status, std::string_view body);

/// Why an operation has no record to give.
struct Error {
  enum class Kind {
    Transport,    ///< no answer came
    Refused,      ///< the answer's status is not one the operation takes
    Undecodable,  ///< the answer had that status, but its body is not the record
  };
  Kind kind = Kind::Transport;
  /// The answer's status (Refused, Undecodable).
  int status = 0;
  /// The reason phrase of the answer's status line, as sent (may be empty).
  std::string reason;
  /// Transport: the HTTP layer's text (method, URL, cause). Refused: the error
  /// answer's message (RefusalMessage, unless the operation says
  /// otherwise). Undecodable: what is wrong with the body.
  std::string message;
  /// The answer's body as received, for debug lines (operations whose answers
  /// carry secrets say how they mask them).
  std::string body;

  bool Is(Kind k) const { return kind == k; }
  /// One line for callers that tell no failure apart: the message, with
  /// "failed to decode response: " in front of a decoding failure.
  std::string Text() const;
};

/// What an operation returns: its record, or why there is none.
template <class T = void, class E = Error>
using Answer = std::expected<T, E>;

/// A refused payment request: the Error and what its body says.
struct PaymentError : Error {
  PaymentRefusal refusal;
};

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

  // ---- Accounts (accounts.cpp) ---------------------------------------------------

  /// POST /api/v1/login/ with {"email","password"}; no token. Takes 200.
  /// Undecodable errors carry the body with the tokens masked.
  Answer<Tokens> Login(std::string_view email, std::string_view password) const;
  /// POST /api/v1/revoke-refresh-token/ with {"refreshToken"}; no token. Any
  /// answer: its status.
  Answer<int> RevokeRefreshToken(std::string_view refreshToken) const;
  /// GET /api/v1/user/profile/. Takes 200.
  Answer<Profile> GetUserProfile(std::optional<std::chrono::milliseconds> timeout = {}) const;
  /// GET /api/v1/cli-check/?build_date=<date>. Takes 200.
  Answer<VersionCheck> CheckClientVersion(std::string_view buildDate) const;
  /// POST /api/v1/signup/ with the sign-up form; no token. Takes 200.
  Answer<> Signup(const SignupRequest& form) const;
  /// POST /api/v1/invite/ with {"email","name"}. Takes 200.
  Answer<Invitation> Invite(std::string_view email, std::string_view name) const;
  /// GET /api/v1/access-key/ (sent without X-Request-ID). Takes 200.
  Answer<AccessKey> GetAccessKey() const;

  // ---- Clusters (clusters.cpp) ---------------------------------------------------

  /// GET /api/v1/users/clusters/. Takes 200.
  Answer<std::vector<ClusterRecord>> ListUserClusters() const;
  /// GET /api/v1/clusters/org?include_deleted=true. Takes 200.
  Answer<std::vector<ClusterRecord>> ListOrgClusters() const;
  /// PATCH /api/v1/clusters/<id>/status/ with {"status"}. Takes 200.
  Answer<> SetClusterStatus(std::string_view id, std::string_view status) const;
  /// DELETE /api/v1/cluster/<id>/; the id is inserted unchanged (callers reduce
  /// it to digits first). Takes any status below 400.
  Answer<> DeleteCluster(std::string_view id) const;
  /// POST /api/v1/cluster/ with the form and the archive (file name: the path
  /// as given). The launch log (an answer below 400 that the handlers take)
  /// streams to the handlers, and that answer is returned; any other answer
  /// is Refused (with RefusalMessage's message).
  Answer<http::Response> CreateCluster(const std::map<std::string, std::string>& fields,
                                       const std::filesystem::path& archivePath,
                                       const StreamHandlers& handlers) const;

  // ---- Jobs (run.cpp) --------------------------------------------------------------

  /// POST /api/v1/run/ with the fields in order, then the archive as the file
  /// part `zip_file` named `fileName`. The body of an answer the handlers
  /// take streams to them, and that answer is returned; any other answer is
  /// Refused, its message read by SubmissionErrorMessage.
  Answer<http::Response> SubmitJob(std::vector<http::FormPart> fields,
                                   const std::filesystem::path& archivePath, std::string fileName,
                                   const StreamHandlers& handlers) const;

  // ---- Job records (jobs.cpp) -----------------------------------------------------

  /// GET /api/v1/users/jobs/, with ?since=<time> when `since` is not empty.
  /// Takes 200.
  Answer<std::vector<JobRecord>> ListUserJobs(std::string_view since = {}) const;
  /// GET /api/v1/users/jobs/<id>/; the id is inserted unchanged (callers check
  /// it first). Takes 200; nullopt when the answer is null.
  Answer<std::optional<JobDetails>> GetJob(std::string_view id) const;
  /// GET /api/v1/get-azure-credential/. Takes 200.
  Answer<AzureCredential> GetAzureCredential() const;

  // ---- Stores (stores.cpp) ---------------------------------------------------------
  // Each takes any status below 400.

  /// GET /api/v1/store/
  Answer<StoresResponse> ListStores() const;
  /// POST /api/v1/store/
  Answer<StoreResponse> CreateStore(const StoreRequest& request) const;
  /// PATCH /api/v1/store/?name=<name>
  Answer<StoreResponse> UpdateStore(std::string_view name, const StoreRequest& request) const;
  /// DELETE /api/v1/store/?name=<name>
  Answer<> DeleteStore(std::string_view name) const;

  // ---- Billing (billing.cpp) -------------------------------------------------------
  // Refusals carry the payment processor's codes: a Refused error comes with
  // what its body says (PaymentError::refusal).

  /// GET /api/v1/payment/org/. Takes 200.
  Answer<std::vector<PaymentMethod>, PaymentError> ListPaymentMethods() const;
  /// POST /api/v1/payment/org/ with the card details. Takes 200.
  Answer<PaymentMethod, PaymentError> AddPaymentMethod(const PaymentMethodRequest& card) const;

  // ---- Recommendations (aiml.cpp; a client built on AIMLBaseURL()) ---------------

  /// POST /v1/infraRecommendation with the request as JSON, Accept:
  /// application/json and the token; sent without X-Request-ID. Takes 200.
  Answer<Recommendation> RecommendInfrastructure(const nlohmann::ordered_json& request) const;

  // ---- Reachability (diagnostics.cpp) ---------------------------------------------
  // The pages `cli doctor` probes to tell whether NCP can be reached at all.
  // Any answer counts, so they go out bare: no token, no request id, only the
  // deadline of the attempt; the record is the answer's status.

  /// GET /api/docs/
  Answer<int> GetAPIDocs(std::chrono::milliseconds timeout) const;
  /// GET /api/health/
  Answer<int> GetAPIHealth(std::chrono::milliseconds timeout) const;

 private:
  std::string url_;
  std::string token_;
};

/// A client for BaseURL() with the stored access token.
Client NewClient();

}  // namespace nimbrel::ncp
