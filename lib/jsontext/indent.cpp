#include "lib/jsontext/indent.h"

#include <fmt/format.h>

namespace nimbrel::jsontext {
namespace {

// Writes the indented form into `out` while it stays within `max` bytes;
// false once it would not. Scalars and keys are written by the library, so
// the text is the library's own byte for byte; only the layout is ours.
bool indentInto(std::string& out, const nlohmann::json& v, std::size_t depth, std::size_t max) {
  auto fits = [&] { return out.size() <= max; };
  auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(2 * level, ' ');
    return fits();
  };
  if (v.is_object() && !v.empty()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      if (!newline(depth + 1)) return false;
      out += nlohmann::json(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += ": ";
      if (!fits() || !indentInto(out, it.value(), depth + 1, max)) return false;
    }
    if (!newline(depth)) return false;
    out += '}';
    return fits();
  }
  if (v.is_array() && !v.empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      if (!newline(depth + 1) || !indentInto(out, e, depth + 1, max)) return false;
    }
    if (!newline(depth)) return false;
    out += ']';
    return fits();
  }
  out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fits();
}

}  // namespace

Result<std::string> Indent(const nlohmann::json& value, std::size_t maxBytes) {
  if (maxBytes == 0)
    maxBytes = kIndentGrowth * value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() +
               (64 << 10);
  std::string out;
  if (!indentInto(out, value, 0, maxBytes))
    return Fail(
        fmt::format("indented, the JSON would be larger than {} bytes: it is nested too deeply to print "
                    "that way",
                    maxBytes));
  return out;
}

}  // namespace nimbrel::jsontext
