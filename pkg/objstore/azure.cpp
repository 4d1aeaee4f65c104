// Azure Blob Storage over REST with an OAuth2 bearer token.

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lib/jsontext/jsontext.h"
#include "pkg/objstore/objstore.h"
#include "pkg/objstore/util.h"
#include "pkg/objstore/xml.h"

namespace nimbrel::objstore {
namespace {

// A service version every current service and emulator understands.
constexpr const char* kVersion = "2021-08-06";

using internal::EnvText;
using internal::TrimSlashes;

std::string formValue(std::string_view text) { return http::QueryEscape(text); }

}  // namespace

// An empty AZURE_AUTHORITY_HOST selects the public cloud's host. Slashes are trimmed because
// FetchAzureToken puts its own "/" after the host.
std::string AzureAuthorityHost() {
  std::string host = EnvText("AZURE_AUTHORITY_HOST");
  return TrimSlashes(host.empty() ? "https://login.microsoftonline.com" : host);
}

std::string AzureBlobEndpoint(std::string_view account) {
  std::string tmpl = EnvText("NIMBREL_AZURE_BLOB_ENDPOINT");
  if (tmpl.empty()) tmpl = "https://{account}.blob.core.windows.net";
  std::string out;
  for (std::size_t i = 0; i < tmpl.size();) {
    // 9 is the length of "{account}". Near the end compare sees only the shorter tail, which
    // cannot match, so those characters are copied singly.
    if (tmpl.compare(i, 9, "{account}") == 0) {
      out += account;
      i += 9;
    } else {
      out += tmpl[i++];
    }
  }
  return TrimSlashes(out);
}

// Gets a token by the client credentials grant. Transport errors, any status but 200 and a missing
// or empty token all come back as failures, so a success holds a non-empty token.
Result<std::string> FetchAzureToken(const AzureCredentials& credentials, std::string_view authorityHost) {
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/{}/oauth2/v2.0/token", TrimSlashes(std::string(authorityHost)),
                        URIEncode(credentials.tenantID, false));
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // Each value is form-encoded, since a raw "&", "=" or "+" in a secret would change how the
  // server splits or reads the fields.
  req.body = "grant_type=client_credentials&client_id=" + formValue(credentials.clientID) +
             "&client_secret=" + formValue(credentials.clientSecret) +
             "&scope=" + formValue("https://storage.azure.com/.default");
  auto res = http::Do(req);
  if (!res) return Fail(res.error());
  // An answer that is not a JSON object (or nests too deeply) reads as an
  // empty one: it names no error and holds no token.
  nlohmann::json body = jsontext::Decode(res->body).value_or(nlohmann::json::object());
  if (res->status != 200) {
    std::string why = fmt::format("{} {}", res->status, http::StatusText(res->status));
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      why += ": " + body["error"].get<std::string>();
      if (body.contains("error_description") && body["error_description"].is_string()) {
        std::string d = body["error_description"].get<std::string>();
        // Only the first line of the description is kept, so the error stays on one line; without
        // a line break, find_first_of gives npos and substr keeps it all.
        why += ": " + d.substr(0, d.find_first_of("\r\n"));
      }
    }
    return Fail(fmt::format("POST \"{}\": {}", req.url, why));
  }
  // The type checks must come before get, which throws on a member that is not a string.
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string() ||
      body["access_token"].get<std::string>().empty())
    return Fail(fmt::format("POST \"{}\": the answer holds no access token", req.url));
  return body["access_token"].get<std::string>();
}

http::Request BlobClient::request(std::string url) const {
  http::Request req;
  req.url = std::move(url);
  req.headers.Set("Authorization", "Bearer " + token_);
  req.headers.Set("x-ms-version", kVersion);
  // A redirect comes back as the answer itself, so ListBlobs reports a 3xx as an error.
  req.followRedirects = false;
  return req;
}

// Fetches one page. An empty marker asks for the first page, and the returned page's next is the
// marker for the following call. A maxResults of zero or less leaves the page size to the service.
Result<Page> BlobClient::ListBlobs(std::string_view container, std::string_view marker, int maxResults) const {
  std::string url = endpoint_ + "/" + URIEncode(container, false) + "?restype=container&comp=list";
  if (!marker.empty()) url += "&marker=" + URIEncode(marker, false);
  if (maxResults > 0) url += "&maxresults=" + std::to_string(maxResults);
  http::Request req = request(url);
  auto res = http::Do(req);
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail(fmt::format("GET \"{}\": {}", req.url, internal::ErrorAnswer(*res)));
  auto page = ParseListBlobs(res->body);
  if (!page) return Fail(fmt::format("GET \"{}\": {}", req.url, page.error()));
  return page;
}

Result<> BlobClient::GetBlob(std::string_view container, std::string_view blob, const Sink& sink, const StopFn& stop,
                             http::Session* session) const {
  http::Request req = request(endpoint_ + "/" + URIEncode(container, false) + "/" + EncodeKeyPath(blob));
  req.session = session;
  return internal::StreamGet(std::move(req), sink, stop);
}

}  // namespace nimbrel::objstore
