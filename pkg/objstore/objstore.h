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
#include <unordered_set>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/http/http.h"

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

/// Listed names with their sizes, kept compactly (a listing may name
/// millions): the names share one buffer, each entry costs 16 bytes beside
/// its name.
class ObjectList {
 public:
  void Add(std::string_view key, std::int64_t size);
  std::size_t Size() const { return sizes_.size(); }
  bool Empty() const { return sizes_.empty(); }
  std::string_view Key(std::size_t i) const;
  /// The listed size; -1 when the listing did not say.
  std::int64_t Bytes(std::size_t i) const { return sizes_[i]; }

 private:
  std::string names_;
  std::vector<std::size_t> ends_;  ///< where each name ends in names_
  std::vector<std::int64_t> sizes_;
};

/// How far one listing is followed.
struct ListingLimits {
  std::size_t maxPages = 100'000;
  std::size_t maxKeys = 5'000'000;
};

/// Where a paged listing stands: the continuation to ask with next, and the
/// checks that keep a server from making it endless. A continuation (S3's
/// token, Azure's marker) given twice would send the listing round in a
/// circle; past the caps it is refused as well.
class Pagination {
 public:
  explicit Pagination(ListingLimits limits = {}) : limits_(limits) {}
  /// Records a page of `keys` names that continues with `next` (empty: the
  /// last page). Fails, naming the cause, when `next` was given before or the
  /// pages or names pass the caps; the listing must stop then.
  Result<> Add(std::size_t keys, std::string_view next);
  /// True once the last page was recorded.
  bool Done() const { return done_; }
  /// The continuation for the next request (empty before the first page).
  const std::string& Next() const { return next_; }
  std::size_t Pages() const { return pages_; }
  std::size_t Keys() const { return keys_; }

 private:
  ListingLimits limits_;
  std::string next_;
  std::unordered_set<std::uint64_t> seen_;  ///< digests of the continuations given
  std::size_t pages_ = 0;
  std::size_t keys_ = 0;
  bool done_ = false;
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
