#include "pkg/ncp/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/config/config.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/requestid/requestid.h"

namespace nimbrel::ncp {
namespace {

// Reads the first JSON value of a body; text after it is ignored, as NCP's
// other clients do.
template <class Json>
Result<Json> decodeFirst(std::string_view body) {
  std::istringstream in{std::string(body)};
  Json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return Fail(jsontext::ErrorText(e));
  }
  return j;
}

const char* typeName(const nlohmann::json& j) { return j.type_name(); }

Result<> readString(const nlohmann::json& obj, const char* member, std::string& out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fmt::format("member \"{}\" is a {}, not a string", member, typeName(*it)));
  out = it->get<std::string>();
  return {};
}

Result<> readBool(const nlohmann::json& obj, const char* member, bool& out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(fmt::format("member \"{}\" is a {}, not a boolean", member, typeName(*it)));
  out = it->get<bool>();
  return {};
}

}  // namespace

std::string BaseURL() {
  const char* env = std::getenv("NCP_URL");
  if (env != nullptr && *env != '\0') return env;
  return std::string(buildinfo::DefaultNCPURL);
}

Client NewClient() { return Client{BaseURL()}; }

nlohmann::ordered_json ToJSON(const StoreRequest& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* member, const std::string& value) {
    if (!value.empty()) j[member] = value;
  };
  put("name", s.Name);
  put("url", s.URL);
  put("aws_access_key_id", s.AWSAccessKeyID);
  put("aws_secret_access_key", s.AWSSecretAccessKey);
  put("azure_client_id", s.AzureClientID);
  put("azure_client_secret", s.AzureClientSecret);
  put("azure_tenant_id", s.AzureTenantID);
  if (s.IsGlobal) j["is_global"] = true;
  return j;
}

Result<StoreResponse> ParseStoreResponse(const nlohmann::json& j) {
  StoreResponse s;
  if (j.is_null()) return s;
  if (!j.is_object()) return Fail(fmt::format("expected a store object, got {}", typeName(j)));
  for (auto r : {readString(j, "name", s.Name), readString(j, "url", s.URL),
                 readString(j, "aws_access_key_id", s.AWSAccessKeyID),
                 readString(j, "azure_client_id", s.AzureClientID),
                 readString(j, "azure_tenant_id", s.AzureTenantID), readBool(j, "is_global", s.IsGlobal)})
    if (!r) return Fail(r.error());
  return s;
}

Result<StoresResponse> ParseStoresResponse(const nlohmann::json& j) {
  StoresResponse out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail(fmt::format("expected an object with stores, got {}", typeName(j)));
  auto it = j.find("stores");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(fmt::format("member \"stores\" is a {}, not an array", typeName(*it)));
  for (const auto& e : *it) {
    auto s = ParseStoreResponse(e);
    if (!s) return Fail(s.error());
    out.Stores.push_back(std::move(*s));
  }
  return out;
}

std::string handleDjangoError(int status, std::string_view body) {
  auto decoded = decodeFirst<nlohmann::ordered_json>(body);
  if (!decoded || !decoded->is_object()) return http::StatusText(status);
  const nlohmann::ordered_json& obj = *decoded;
  if (obj.empty()) return "empty response";
  if (auto it = obj.find("detail"); it != obj.end()) return jsontext::Text(*it);
  // Validation errors map each field to a list of messages; the first field's
  // first message says what went wrong.
  const auto& value = obj.begin().value();
  if (value.is_array() && !value.empty()) return jsontext::Text(value.front());
  return jsontext::Text(value);
}

Result<http::Response> Client::send(http::Request req, const http::ChunkFn* onChunk) const {
  req.headers.Set("Authorization", "Bearer " + config::GetString("access_token"));
  std::map<std::string, std::string> idHeader;
  requestid::AddToRequest(idHeader);
  for (auto& [name, value] : idHeader) req.headers.Set(name, value);

  auto streamIf = [](const http::Response& head) { return head.status < 400; };
  auto res = onChunk != nullptr ? http::Stream(req, streamIf, *onChunk) : http::Do(req);
  if (!res) return Fail(res.error());
  if (res->status >= 400) return Fail(handleDjangoError(res->status, res->body));
  return res;
}

Result<std::string> Client::DoDjango(std::string_view method, std::string_view endpoint,
                                     std::optional<std::string> body, std::string_view contentType) const {
  http::Request req;
  req.method = std::string(method);
  req.url = URL + std::string(endpoint);
  req.body = std::move(body);
  req.headers.Set("Content-Type", std::string(contentType));
  auto res = send(std::move(req), nullptr);
  if (!res) return Fail(res.error());
  return std::move(res->body);
}

Result<> Client::DoDjangoStream(std::string_view method, std::string_view endpoint, std::optional<std::string> body,
                                std::string_view contentType, const http::ChunkFn& onChunk) const {
  http::Request req;
  req.method = std::string(method);
  req.url = URL + std::string(endpoint);
  req.body = std::move(body);
  req.headers.Set("Content-Type", std::string(contentType));
  auto res = send(std::move(req), &onChunk);
  if (!res) return Fail(res.error());
  return {};
}

Result<> Client::DoJSON(std::string_view method, std::string_view endpoint, const nlohmann::ordered_json& request,
                        nlohmann::json* response) const {
  std::string body = jsontext::Encode(request) + "\n";
  auto res = DoDjango(method, endpoint, std::move(body), "application/json");
  if (!res) return Fail(res.error());
  if (response != nullptr) {
    auto decoded = decodeFirst<nlohmann::json>(*res);
    if (!decoded) return Fail("failed to decode response: " + decoded.error());
    *response = std::move(*decoded);
  }
  return {};
}

Result<http::Request> Client::multipartRequest(std::string_view endpoint,
                                               const std::map<std::string, std::string>& fields,
                                               const std::filesystem::path& archivePath) const {
  // The archive is streamed from disk while the form is sent, so its size is
  // not bounded by memory; check now that it can be read at all.
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Fail(fmt::format("error copying zip file: open {}: {}", archivePath.string(), std::strerror(errno)));
  ::close(fd);

  http::Request req;
  req.method = "POST";
  req.url = URL + std::string(endpoint);
  for (const auto& [name, value] : fields) req.form.push_back(http::FormPart::Field(name, value));
  req.form.push_back(http::FormPart::File("zip_file", archivePath, archivePath.string()));
  return req;
}

Result<std::string> Client::DoMultipart(std::string_view endpoint, const std::map<std::string, std::string>& fields,
                                        const std::filesystem::path& archivePath) const {
  auto req = multipartRequest(endpoint, fields, archivePath);
  if (!req) return Fail(req.error());
  auto res = send(std::move(*req), nullptr);
  if (!res) return Fail(res.error());
  return std::move(res->body);
}

Result<> Client::DoMultipartStream(std::string_view endpoint, const std::map<std::string, std::string>& fields,
                                   const std::filesystem::path& archivePath, const http::ChunkFn& onChunk,
                                   const http::ProgressFn& onProgress) const {
  auto req = multipartRequest(endpoint, fields, archivePath);
  if (!req) return Fail(req.error());
  req->onUploadProgress = onProgress;
  auto res = send(std::move(*req), &onChunk);
  if (!res) return Fail(res.error());
  return {};
}

Result<StoresResponse> Client::GetAPIV1Store() const {
  nlohmann::json j;
  if (auto r = DoJSON("GET", "/api/v1/store/", nullptr, &j); !r) return Fail(r.error());
  auto stores = ParseStoresResponse(j);
  if (!stores) return Fail("failed to decode response: " + stores.error());
  return stores;
}

Result<StoreResponse> Client::PostAPIV1Store(const StoreRequest& request) const {
  nlohmann::json j;
  if (auto r = DoJSON("POST", "/api/v1/store/", ToJSON(request), &j); !r) return Fail(r.error());
  auto store = ParseStoreResponse(j);
  if (!store) return Fail("failed to decode response: " + store.error());
  return store;
}

Result<StoreResponse> Client::PatchAPIV1Store(std::string_view name, const StoreRequest& request) const {
  nlohmann::json j;
  if (auto r = DoJSON("PATCH", "/api/v1/store/?name=" + http::QueryEscape(name), ToJSON(request), &j); !r)
    return Fail(r.error());
  auto store = ParseStoreResponse(j);
  if (!store) return Fail("failed to decode response: " + store.error());
  return store;
}

Result<> Client::DeleteAPIV1Store(std::string_view name) const {
  return DoJSON("DELETE", "/api/v1/store/?name=" + http::QueryEscape(name), nullptr);
}

Result<> Client::DeleteAPIV1Cluster(std::string_view id) const {
  return DoJSON("DELETE", "/api/v1/cluster/" + std::string(id) + "/", nullptr);
}

Result<> Client::PostAPIV1Cluster(const std::map<std::string, std::string>& fields,
                                  const std::filesystem::path& archivePath, const http::ChunkFn& onChunk,
                                  const http::ProgressFn& onProgress) const {
  return DoMultipartStream("/api/v1/cluster/", fields, archivePath, onChunk, onProgress);
}

}  // namespace nimbrel::ncp
