#pragma once
// What the control plane (and AIML) answer, as typed records, with the
// decoders that read them from an answer's body. Every decoder applies the
// same rules: the body is read by jsontext::Decode (nesting bounded, a syntax
// error gives only its byte position); null members (and a null body) leave
// fields empty; unknown members are ignored; a member of the wrong type fails
// the whole answer with a message naming it ("member \"name\" is a number,
// not a string"). Values that are shown in the default JSON text ("<nil>" for
// a missing member) are kept as that text, made here.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/config/timefmt.h"
#include "lib/errors/errors.h"

namespace nimbrel::ncp {

// ---- Accounts ------------------------------------------------------------------

/// The answer of a successful login.
struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  /// The server's `error` member: set when it refused the credentials with 200.
  std::string Error;
  /// The body with both tokens replaced by asterisks, for debug lines.
  std::string ShownBody;
};
Result<Tokens> DecodeTokens(std::string_view body);

/// The signed-in user as the profile endpoint describes them.
struct Profile {
  std::string Name;
  std::string Email;
  std::string Organization;  ///< the organisation's name
};
Result<Profile> DecodeProfile(std::string_view body);

/// The client version check's verdict ("outOfDate", ...), with the body as
/// received (it holds no secret) for debug lines.
struct VersionCheck {
  std::string Status;
  std::string Body;
};
Result<VersionCheck> DecodeVersionCheck(std::string_view body);

/// The sign-up form.
struct SignupRequest {
  std::string Email;
  std::string Name;
  std::string Organization;
  std::string Password;
};

/// The answer of a sent invitation.
struct Invitation {
  std::string Message;
  std::string InviteeEmail;  ///< the `email` of its `user` member
};
Result<Invitation> DecodeInvitation(std::string_view body);

/// Temporary cloud credentials.
struct AccessKey {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  config::ZonedTime Expiration;  ///< the epoch when the answer has none
};
Result<AccessKey> DecodeAccessKey(std::string_view body);

// ---- Clusters --------------------------------------------------------------------

/// One cluster as NCP returns it: a JSON object kept whole, since its members
/// are filtered by their text and echoed as received (`cluster list -o json`).
using ClusterRecord = nlohmann::json;
/// A cluster list: a JSON array of objects.
Result<std::vector<ClusterRecord>> DecodeClusters(std::string_view body);

// ---- Jobs ------------------------------------------------------------------------

/// One job as the job list gives it.
struct JobRecord {
  std::int64_t ID = 0;
  std::string Status;
  std::string CreatedAt;
  std::string CompletedAt;  ///< empty while the job runs
  std::string Region;
  std::string ClusterName;
  /// `cluster_id` in the default text with whole numbers as integers; unset
  /// when the member is absent.
  std::optional<std::string> ClusterID;
};
/// A job list: a JSON array of job objects (null: none; a null element is an
/// empty job).
Result<std::vector<JobRecord>> DecodeJobs(std::string_view body);

/// Where one job's outputs are.
struct JobDetails {
  /// `cloud` when it is a string; unset otherwise.
  std::optional<std::string> Cloud;
  /// These three in the default JSON text ("<nil>" when absent).
  std::string ClusterName;
  std::string AzureStorageAccount;
  std::string BucketName;
  /// `s3_endpoint` when it is a string; empty otherwise.
  std::string S3Endpoint;
};
/// A job's details; nullopt for a null body (no such job).
Result<std::optional<JobDetails>> DecodeJobDetails(std::string_view body);

/// The service principal that reads job outputs in Azure Blob Storage, each
/// member in the default JSON text ("<nil>" when absent).
struct AzureCredential {
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecret;
  std::string SubscriptionID;
};
Result<AzureCredential> DecodeAzureCredential(std::string_view body);

// ---- Stores ----------------------------------------------------------------------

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

Result<StoreResponse> DecodeStore(std::string_view body);
Result<StoresResponse> DecodeStores(std::string_view body);

// ---- Billing ---------------------------------------------------------------------

/// A card as the server describes it (never the number or the CVC).
struct PaymentMethod {
  std::string ID;
  std::string Last4;
  std::string Brand;
  std::string ExpMonth;  ///< a JSON number's literal text, or a string
  std::string ExpYear;   ///< a JSON number's literal text, or a string
  std::string Name;
  std::string Email;
};

/// The card details typed by the user, as sent to the server.
struct PaymentMethodRequest {
  std::string CardNumber;
  std::string ExpMonth;
  std::string ExpYear;
  std::string CVC;
  std::string Name;
  std::string Email;
};

/// The methods of a list answer ({"payment_methods": [...]}; absent: none).
Result<std::vector<PaymentMethod>> DecodePaymentMethods(std::string_view body);
/// The method of a create answer ({"paymentMethod": {...}}).
Result<PaymentMethod> DecodeCreatedPaymentMethod(std::string_view body);

/// The payment processor's error in a refusal.
struct ProcessorError {
  std::string Message;
  std::string Type;
  std::string Code;
};

/// What a refused payment request says beyond its status, read from
/// {"error": ...}: either field-by-field checks ({field: [messages]}, in the
/// order sent) or the processor's error ({"message", "type", "code"}). A body
/// of another shape leaves both empty.
struct PaymentRefusal {
  std::vector<std::pair<std::string, std::string>> FieldErrors;
  std::optional<ProcessorError> Processor;
};
PaymentRefusal DecodePaymentRefusal(std::string_view body);

// ---- Recommendations (AIML) ----------------------------------------------------

/// The infrastructure AIML recommends.
struct Recommendation {
  std::string Cloud;
  std::string Region;
  std::string InstanceType;
  std::int64_t NumNodes = 0;
  std::string StorageType;
  std::string StorageSize;
};
Result<Recommendation> DecodeRecommendation(std::string_view body);

// ---- Error answers ---------------------------------------------------------------

/// The body with the values of the named members replaced by eight asterisks
/// (at any depth), as shown in debug lines; a body that is not JSON shows only
/// its size, since it cannot be masked reliably.
std::string MaskedBody(std::string_view body, std::initializer_list<std::string_view> members);

/// The message of a refused job submission: the body's string member `error`,
/// else "bad error response: " and the object in the default JSON text.
std::string SubmissionErrorMessage(std::string_view body);

}  // namespace nimbrel::ncp
