// S3 over REST, signed by libcurl's AWS Signature V4.
//
// libcurl 7.88 signs what it is given, so three things are done here:
//  - it adds no x-amz-content-sha256, which S3 requires: we send the hash of
//    the empty body, the payload curl itself hashes for a GET;
//  - it signs the query string as written: we write it canonically, names
//    sorted and values RFC 3986-escaped (continuation tokens hold '/', '+'
//    and '=');
//  - a bare "?location" would be signed wrongly: we send "?location=".

#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "pkg/objstore/objstore.h"
#include "pkg/objstore/util.h"
#include "pkg/objstore/xml.h"

namespace nimbrel::objstore {
namespace {

constexpr const char* kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using internal::EnvText;
using internal::TrimSlashes;

// Bucket names that can be a host label under TLS: no dots, lower-case
// letters, digits and hyphens.
bool virtualHostable(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

std::string canonicalQuery(const std::map<std::string, std::string>& params) {
  std::string q;
  for (const auto& [name, value] : params) {
    if (!q.empty()) q += '&';
    q += URIEncode(name, false) + "=" + URIEncode(value, false);
  }
  return q;
}

}  // namespace

std::string EncodeKeyPath(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = key.find('/', start);
    std::string_view seg = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Dot segments are escaped so that no HTTP layer resolves them away: the
    // key names an object, not a place in a tree.
    if (seg == ".") out += "%2E";
    else if (seg == "..") out += "%2E%2E";
    else out += URIEncode(seg, false);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string URIEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ResolveS3Endpoint(std::string_view reported) {
  for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    if (std::string v = EnvText(name); !v.empty()) return TrimSlashes(v);
  }
  return TrimSlashes(std::string(reported));
}

S3Client::S3Client(std::string region, S3Credentials credentials, std::string endpoint)
    : region_(std::move(region)), creds_(std::move(credentials)), endpoint_(TrimSlashes(std::move(endpoint))) {}

std::string S3Client::ObjectURL(std::string_view bucket, std::string_view key) const {
  const std::string path = fmt::format("/{}", EncodeKeyPath(key));
  if (!endpoint_.empty()) return fmt::format("{}/{}{}", endpoint_, URIEncode(bucket, false), path);
  if (virtualHostable(bucket)) return fmt::format("https://{}.s3.{}.amazonaws.com{}", bucket, region_, path);
  return fmt::format("https://s3.{}.amazonaws.com/{}{}", region_, URIEncode(bucket, false), path);
}

http::Request S3Client::request(std::string_view bucket, std::string_view key, std::string query) const {
  http::Request req;
  req.url = ObjectURL(bucket, key);
  if (!query.empty()) req.url += "?" + query;
  req.awsSigV4 = "aws:amz:" + region_ + ":s3";
  req.userPwd = creds_.accessKeyID + ":" + creds_.secretAccessKey;
  req.headers.Set("x-amz-content-sha256", kEmptySHA256);
  if (!creds_.sessionToken.empty()) req.headers.Set("x-amz-security-token", creds_.sessionToken);
  // Object storage answers are never redirected to a place worth following
  // with the signature; a 301 names the bucket's real region in its body.
  req.followRedirects = false;
  return req;
}

Result<std::string> S3Client::GetBucketLocation(std::string_view bucket) const {
  http::Request req = request(bucket, "", "location=");
  auto res = http::Do(req);
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail(fmt::format("GET \"{}\": {}", req.url, internal::ErrorAnswer(*res)));
  auto location = ParseBucketLocation(res->body);
  if (!location) return Fail(fmt::format("GET \"{}\": {}", req.url, location.error()));
  return location;
}

Result<Page> S3Client::ListObjectsV2(std::string_view bucket, std::string_view prefix, std::string_view continuation,
                                     int maxKeys) const {
  std::map<std::string, std::string> params{{"list-type", "2"}};
  if (!prefix.empty()) params["prefix"] = std::string(prefix);
  if (!continuation.empty()) params["continuation-token"] = std::string(continuation);
  if (maxKeys > 0) params["max-keys"] = std::to_string(maxKeys);
  http::Request req = request(bucket, "", canonicalQuery(params));
  auto res = http::Do(req);
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail(fmt::format("GET \"{}\": {}", req.url, internal::ErrorAnswer(*res)));
  auto page = ParseListObjectsV2(res->body);
  if (!page) return Fail(fmt::format("GET \"{}\": {}", req.url, page.error()));
  return page;
}

Result<> S3Client::GetObject(std::string_view bucket, std::string_view key, const Sink& sink, const StopFn& stop,
                             http::Session* session) const {
  http::Request req = request(bucket, key, "");
  req.session = session;
  return internal::StreamGet(std::move(req), sink, stop);
}

}  // namespace nimbrel::objstore
