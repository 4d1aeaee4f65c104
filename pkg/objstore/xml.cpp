/*
 * Turns failed storage answers into one-line messages and streams the body of a GET to a caller's
 * sink. StreamGet passes an answer with any status but 200 to ErrorAnswer, which looks for a code
 * in the XML body, then in a header, and otherwise settles for the status.
 */
#include "pkg/objstore/xml.h"

#include <fmt/format.h>

namespace nimbrel::objstore::internal {

std::string ErrorAnswer(const http::Response& response) {
  std::string status = std::to_string(response.status);
  std::string reason = response.reason.empty() ? http::StatusText(response.status) : response.reason;
  if (!reason.empty()) status += " " + reason;
  pugi::xml_document doc;
  if (!response.body.empty() && Load(doc, response.body)) {
    pugi::xml_node err = doc.document_element();
    std::string code = ChildText(err, "Code");
    std::string message = ChildText(err, "Message");
    // Azure puts the detail on a second line ("RequestId:...Time:..."); keep the first.
    message = message.substr(0, message.find('\n'));
    // A message without a code is dropped: both checks need the code, so such an answer falls
    // through to the header.
    if (!code.empty() && !message.empty()) return fmt::format("{}: {}: {}", status, code, message);
    if (!code.empty()) return fmt::format("{}: {}", status, code);
  }
  // Error answers to HEAD requests, and some proxies, carry the code in a header.
  if (std::string code = response.headers.Get("x-ms-error-code"); !code.empty())
    return fmt::format("{}: {}", status, code);
  return status;
}

Result<> StreamGet(http::Request request, const std::function<bool(std::string_view)>& sink,
                   const std::function<bool()>& stop) {
  // The hook turns false once stop() is true. It holds stop by reference, so the request must not
  // outlive this call.
  if (stop) request.onUploadProgress = [&stop](std::int64_t, std::int64_t) { return !stop(); };
  auto res = http::Stream(
      request, [](const http::Response& head) { return head.status == 200; }, sink);
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail(fmt::format("GET \"{}\": {}", request.url, ErrorAnswer(*res)));
  return {};
}

}  // namespace nimbrel::objstore::internal
