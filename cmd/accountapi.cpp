/*
 * Turns JSON answers into values and into text fit for a log. ParseBody and MaskedBody both check
 * nesting depth on the raw text before parsing, so the recursive masking walk has a bounded tree
 * to cover. Failures carry a position, a type name or a size, but no text from the body.
 */
#include "cmd/accountapi.h"

#include <fmt/format.h>


#include "pkg/jsontext/jsontext.h"
#include "pkg/requestid/requestid.h"

namespace nimbrel::cmd {
namespace {

// Masks the members at any depth; the depth was bounded when the text was read,
// and the walk stops there as well.
void maskMembers(nlohmann::ordered_json& value, std::initializer_list<std::string_view> members, int depth = 0) {
  if (depth > jsontext::kMaxDepth) return;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      bool secret = false;
      for (std::string_view m : members) secret = secret || key == m;
      // A matching member is replaced whole, even when it holds an object or array, so nothing
      // beneath it needs visiting. Names match exactly, case included.
      if (secret)
        member = kMask;
      else
        maskMembers(member, members, depth + 1);
    }
  } else if (value.is_array()) {
    for (auto& element : value) maskMembers(element, members, depth + 1);
  }
}

}  // namespace

void LogError(logger::Logger& log, std::string_view msg) { log.Error(requestid::FormatError(msg)); }

Result<nlohmann::json> ParseBody(std::string_view body) {
  if (auto depth = jsontext::CheckDepth(body); !depth) return Fail(depth.error());
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the input it last read, so only the byte offset is passed
    // on.
    return Fail(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const std::exception& e) {
    return Fail("invalid JSON");
  }
}

Result<std::string> StringMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return std::string();
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return Fail(fmt::format("member \"{}\" is a {}, not a string", name, it->type_name()));
  return it->get<std::string>();
}

std::string MaskedBody(std::string_view body, std::initializer_list<std::string_view> members) {
  nlohmann::ordered_json value;
  if (!jsontext::CheckDepth(body)) return fmt::format("({} bytes, nested too deeply to show)", body.size());
  try {
    value = nlohmann::ordered_json::parse(body);
  } catch (const std::exception&) {
    // Text that cannot be parsed cannot be masked, so only its size is shown.
    return fmt::format("({} bytes, not JSON)", body.size());
  }
  maskMembers(value, members);
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nimbrel::cmd
