#pragma once
// Reading S3 and Azure XML answers by local element names.

#include <pugixml.hpp>

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace nimbrel::objstore::internal {

/// Parses `body` keeping character and entity references as written, so that
/// Text can decode them without losing a NUL (&#0;) to a C string.
bool Load(pugi::xml_document& doc, std::string_view body);
/// The element's text with the references decoded; a NUL stays in it.
std::string Text(pugi::xml_node node);

/// The first child element whose name, without a namespace prefix, is `name`.
pugi::xml_node Child(pugi::xml_node parent, std::string_view name);
/// The text of Child(parent, name); empty when absent.
std::string ChildText(pugi::xml_node parent, std::string_view name);
/// True when the element's local name is `name`.
bool Named(pugi::xml_node node, std::string_view name);

/// The failure for an error answer: `<status> <reason>: <Code>: <Message>`
/// from an S3 or Azure error document, else the status alone.
std::string ErrorAnswer(const http::Response& response);

/// Streams a GET's body to `sink` when the status is 200 and fails with
/// `GET "url": <ErrorAnswer>` otherwise.
Result<> StreamGet(http::Request request, const std::function<bool(std::string_view)>& sink,
                   const std::function<bool()>& stop);

}  // namespace nimbrel::objstore::internal
