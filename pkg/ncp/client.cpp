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
#include "pkg/strutil/strutil.h"

namespace nimbrel::ncp {

namespace {

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string BaseURL() { return envOr("NCP_URL", buildinfo::DefaultNCPURL); }
std::string AIMLBaseURL() { return envOr("AIML_URL", buildinfo::DefaultAIMLURL); }

Client NewClient() { return Client(BaseURL(), config::GetString("access_token")); }

Result<nlohmann::json> DecodeJSON(std::string_view body) {
  // The first JSON value counts; text after it is ignored, as NCP's other clients do.
  if (auto depth = jsontext::CheckDepth(body); !depth) return Fail(depth.error());
  std::istringstream in{std::string(body)};
  nlohmann::json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return Fail(jsontext::ErrorText(e));
  }
  return j;
}

namespace {

// The message of an error answer that gives no reason of its own: the status
// with its standard phrase, "Bad Gateway (status 502)", so the message is
// never empty and always says what the server answered.
std::string statusMessage(int status) {
  std::string phrase = http::StatusText(status);
  return phrase.empty() ? fmt::format("status {}", status) : fmt::format("{} (status {})", phrase, status);
}

}  // namespace

std::string handleDjangoError(int status, std::string_view body) {
  nlohmann::ordered_json obj;
  if (!jsontext::CheckDepth(body)) return statusMessage(status);
  try {
    std::istringstream in{std::string(body)};
    in >> obj;
  } catch (const std::exception&) {
    return statusMessage(status);
  }
  if (!obj.is_object()) return statusMessage(status);
  if (obj.empty()) return "empty response";
  if (auto it = obj.find("detail"); it != obj.end()) {
    // A null or blank detail is no reason: say what the server answered.
    if (it->is_null() || (it->is_string() && strutil::TrimSpace(it->get_ref<const std::string&>()).empty()))
      return statusMessage(status);
    return strutil::EscapeControls(jsontext::Text(*it));
  }
  // Validation errors map each field to a list of messages; the first field's
  // first message says what went wrong.
  // The reason is one line of the server's text: its control characters (line
  // breaks included, which could fake a line of our own) are shown escaped.
  const auto& value = obj.begin().value();
  if (value.is_array() && !value.empty()) return strutil::EscapeControls(jsontext::Text(value.front()));
  return strutil::EscapeControls(jsontext::Text(value));
}

Result<http::Response> Client::Send(Call call) const {
  http::Request req;
  req.method = std::move(call.method);
  req.url = url_ + call.endpoint;
  req.body = std::move(call.body);
  req.form = std::move(call.form);
  if (!call.contentType.empty()) req.headers.Set("Content-Type", call.contentType);
  for (auto& [name, value] : call.headers) req.headers.Set(name, std::move(value));
  if (call.withToken) req.headers.Set("Authorization", "Bearer " + token_);
  if (call.withRequestID) req.headers.Set("X-Request-ID", requestid::Get());
  req.timeout = call.timeout;
  req.onUploadProgress = std::move(call.onUploadProgress);
  req.onRequestHeaders = std::move(call.onRequestHeaders);
  if (call.onChunk) {
    // Streamed answers of the control plane are live feeds (a job's log, a
    // launch's progress): silent for as long as the work is.
    req.liveBody = true;
    return http::Stream(req, call.streamIf, call.onChunk);
  }
  return http::Do(req);
}

Result<std::string> Client::DoDjango(std::string_view method, std::string_view endpoint,
                                     std::optional<std::string> body, std::string_view contentType) const {
  Call call;
  call.method = std::string(method);
  call.endpoint = std::string(endpoint);
  call.body = std::move(body);
  call.contentType = std::string(contentType);
  auto res = Send(std::move(call));
  if (!res) return Fail(res.error());
  if (res->status >= 400) return Fail(handleDjangoError(res->status, res->body));
  return std::move(res->body);
}

Result<> Client::DoJSON(std::string_view method, std::string_view endpoint, const nlohmann::ordered_json& request,
                        nlohmann::json* response) const {
  std::string body = jsontext::Encode(request) + "\n";
  auto res = DoDjango(method, endpoint, std::move(body), "application/json");
  if (!res) return Fail(res.error());
  if (response != nullptr) {
    auto decoded = DecodeJSON(*res);
    if (!decoded) return Fail("failed to decode response: " + decoded.error());
    *response = std::move(*decoded);
  }
  return {};
}

Result<std::string> Client::DoMultipart(std::string_view endpoint, const std::map<std::string, std::string>& fields,
                                        const std::filesystem::path& archivePath) const {
  // The archive is streamed from disk while the form is sent, so its size is
  // not bounded by memory; check now that it can be read at all.
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Fail(fmt::format("error copying zip file: open {}: {}", archivePath.string(), std::strerror(errno)));
  ::close(fd);

  Call call;
  call.method = "POST";
  call.endpoint = std::string(endpoint);
  for (const auto& [name, value] : fields) call.form.push_back(http::FormPart::Field(name, value));
  call.form.push_back(http::FormPart::File("zip_file", archivePath, archivePath.string()));
  auto res = Send(std::move(call));
  if (!res) return Fail(res.error());
  if (res->status >= 400) return Fail(handleDjangoError(res->status, res->body));
  return std::move(res->body);
}

}  // namespace nimbrel::ncp
