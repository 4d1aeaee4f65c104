#pragma once
// Object storage over plain HTTP: the few S3 and Azure Blob Storage requests
// that downloading a job's outputs needs, without a vendor SDK.
//
// S3: GetBucketLocation, ListObjectsV2 (paged), GetObject, signed with AWS
// Signature V4 by libcurl, the session token sent as x-amz-security-token.
// Azure: an OAuth2 client-credentials token from the identity endpoint, then
// List Blobs (paged) and Get Blob with that bearer token.
//
// Listings are read with pugixml by local element names, so the namespaces
// that emulators use instead of the clouds' do not matter. Error answers fail
// with `METHOD "URL": <status> <code>: <message>` as the service words them;
// no failure text carries a secret (they travel in headers and form bodies,
// never in URLs).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"

namespace nimbrel::objstore {

/// An object (S3) or blob (Azure) as a listing names it.
struct Object {
  std::string key;
  std::int64_t size = -1;  ///< -1 when the listing did not say
};

/// One page of a listing; `next` continues it (empty on the last page).
struct Page {
  std::vector<Object> objects;
  std::string next;
};

/// Where a download's body goes, piece by piece; false stops the transfer.
using Sink = http::ChunkFn;
/// Asked about once a second during a transfer; true stops it.
using StopFn = std::function<bool()>;

/// Escapes text as SigV4 and Azure want it in paths and queries: letters,
/// digits and "-._~" stay, everything else is %XX (upper-case hex); '/' stays
/// only when `keepSlash`.
std::string URIEncode(std::string_view text, bool keepSlash);
/// An object key or blob name as a URL path: each segment URIEncode'd, the
/// "/" between them kept, "." and ".." segments escaped so they stay names.
std::string EncodeKeyPath(std::string_view key);

// ---- Listing answers --------------------------------------------------------
// The XML bodies of the listing requests, read without the network. A failure
// is the reason alone ("the answer is not XML"); the requests put the URL in
// front. A size that is not a whole number of bytes reads as -1 (unknown).

/// A GetBucketLocation answer: the region ("us-east-1" when empty, "eu-west-1"
/// for the legacy "EU").
Result<std::string> ParseBucketLocation(std::string_view body);
/// A ListObjectsV2 answer; a truncated page must name its continuation token.
Result<Page> ParseListObjectsV2(std::string_view body);
/// A List Blobs answer.
Result<Page> ParseListBlobs(std::string_view body);

// ---- S3 ----------------------------------------------------------------------

struct S3Credentials {
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string sessionToken;  ///< empty: none sent
};

/// The S3 endpoint to use: AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, else
/// `reported` (an endpoint the control plane names for a private store), else
/// empty (AWS itself). Trailing slashes are dropped.
std::string ResolveS3Endpoint(std::string_view reported = {});

class S3Client {
 public:
  /// `endpoint` empty: AWS's regional endpoint, virtual-hosted addressing for
  /// bucket names that allow it. Otherwise path-style: endpoint/bucket/key.
  S3Client(std::string region, S3Credentials credentials, std::string endpoint = {});

  const std::string& Region() const { return region_; }

  /// The bucket's region: its location constraint, "us-east-1" when empty,
  /// "eu-west-1" for the legacy "EU".
  Result<std::string> GetBucketLocation(std::string_view bucket) const;
  /// One page of keys under `prefix`, from `continuation` (empty: the first).
  /// `maxKeys` above 0 asks for pages of at most that many keys.
  Result<Page> ListObjectsV2(std::string_view bucket, std::string_view prefix, std::string_view continuation,
                             int maxKeys = 0) const;
  /// Streams the object's content to `sink`.
  Result<> GetObject(std::string_view bucket, std::string_view key, const Sink& sink, const StopFn& stop = {},
                     http::Session* session = nullptr) const;

  /// The URL of a request (without query) as it is sent; for messages.
  std::string ObjectURL(std::string_view bucket, std::string_view key) const;

 private:
  http::Request request(std::string_view bucket, std::string_view key, std::string query) const;

  std::string region_;
  S3Credentials creds_;
  std::string endpoint_;
};

// ---- Azure Blob Storage ------------------------------------------------------------

struct AzureCredentials {
  std::string tenantID;
  std::string clientID;
  std::string clientSecret;
};

/// The identity endpoint: AZURE_AUTHORITY_HOST, else
/// "https://login.microsoftonline.com" (trailing slashes dropped).
std::string AzureAuthorityHost();
/// The blob service of an account: NIMBREL_AZURE_BLOB_ENDPOINT with "{account}"
/// replaced, else "https://<account>.blob.core.windows.net".
std::string AzureBlobEndpoint(std::string_view account);

/// Fetches a bearer token for Blob Storage with the client-credentials grant
/// (POST <authority>/<tenant>/oauth2/v2.0/token). The failure names the
/// identity endpoint's error, never the secret.
Result<std::string> FetchAzureToken(const AzureCredentials& credentials, std::string_view authorityHost);

class BlobClient {
 public:
  BlobClient(std::string endpoint, std::string token) : endpoint_(std::move(endpoint)), token_(std::move(token)) {}

  const std::string& Endpoint() const { return endpoint_; }

  /// One page of the container's blobs (flat), from `marker` (empty: the first).
  Result<Page> ListBlobs(std::string_view container, std::string_view marker, int maxResults = 0) const;
  /// Streams the blob's content to `sink`.
  Result<> GetBlob(std::string_view container, std::string_view blob, const Sink& sink, const StopFn& stop = {},
                   http::Session* session = nullptr) const;

 private:
  http::Request request(std::string url) const;

  std::string endpoint_;
  std::string token_;
};

}  // namespace nimbrel::objstore
