/*
 * Reads JSON text into values and writes values back as text. Incoming text has its nesting
 * counted before the parser runs, so hostile depth is refused cheaply. Display text comes from one
 * recursive template that serves both the sorted and the insertion-ordered value types and hands
 * numbers to FormatNumber, while Encode rewrites the library's own serialized output. The
 * functions keep no state between calls; what ties reader and printer together is the shared bound
 * kMaxDepth.
 */
#include "lib/jsontext/jsontext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace nimbrel::jsontext {
namespace {

// Recurses once per nesting level, counting the outermost value as depth 0, and appends to one
// shared string. The cut-off at depth 129 bounds the recursion even for values that never went
// through CheckDepth.
template <class Json>
void append(std::string& out, const Json& v, int depth = 0) {
  if (depth > kMaxDepth) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Decoded numbers are floating point, as the platform's other clients see them.
      out += FormatNumber(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      out += v.template get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        append(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // The views point at names owned by v, which stays unchanged here. Sorting matters for
      // ordered_json, which iterates in insertion order: both value types must give the same text.
      std::vector<std::string_view> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.emplace_back(it.key());
      std::sort(keys.begin(), keys.end());
      out += "map[";
      bool first = true;
      for (std::string_view k : keys) {
        if (!first) out += ' ';
        first = false;
        out.append(k).push_back(':');
        append(out, v.find(std::string(k)).value(), depth + 1);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::binary:
      out += "[]";
      return;
  }
}

}  // namespace

// Counts brackets outside strings: 128 open at once pass, the 129th fails. The kinds are not
// matched, so "[}" passes here and is left for the parser to reject.
Result<> CheckDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return Fail(fmt::format("JSON nested deeper than {} levels", kMaxDepth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The count stops at zero, so stray closers cannot drive it negative and make room for extra
      // levels later.
      --depth;
    }
  }
  return {};
}

namespace {

template <class Json>
Result<Json> decode(std::string_view text) {
  if (auto depth = CheckDepth(text); !depth) return Fail(depth.error());
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const std::exception&) {
    // Reached for library errors other than syntax ones, such as a number too large for a double.
    return Fail("invalid JSON");
  }
}

}  // namespace

Result<nlohmann::json> Decode(std::string_view text) { return decode<nlohmann::json>(text); }
Result<nlohmann::ordered_json> DecodeOrdered(std::string_view text) {
  return decode<nlohmann::ordered_json>(text);
}

std::string WholeText(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Below 2^53 a whole double converts to long long without loss. A value read from 1e6 prints
    // as 1000000, while 1e300 falls through to Text and prints as 1e+300.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)
      return fmt::format("{}", static_cast<long long>(d));
  }
  return Text(value);
}

std::string Text(const nlohmann::json& value) {
  std::string out;
  append(out, value);
  return out;
}

std::string Text(const nlohmann::ordered_json& value) {
  std::string out;
  append(out, value);
  return out;
}

// NaN and the infinities leave first because the code below relies on finding digits and an
// exponent.
std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then placed as a %g-style formatter would with
  // the exponent form chosen for exponents below -4 or from 6 upward.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  // Drops the point: 1234567 arrives as 1.234567e+06 and leaves the digits 1234567 with exponent
  // 6.
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // Pads the exponent to at least two digits, as in 1e+06.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.05 the digits are 5 and the exponent is -2, so one zero goes between the point and the
    // 5.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  std::size_t intLen = static_cast<std::size_t>(exp) + 1;
  // 400 has the single digit 4 and exponent 2, so two zeros fill it up to three places; 1.5 has
  // more digits than its one integer place and gets a point.
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen).append(".").append(digits, intLen);
  }
  return out;
}

std::string Encode(const nlohmann::ordered_json& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // These characters can only occur inside strings, so replacing them in the
  // serialized text keeps the document valid.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      // The two separators are the bytes e2 80 a8 and e2 80 a9; the loop's own step passes the
      // first byte and the addition below passes the other two.
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ErrorText(const std::exception& error) {
  std::string_view msg = error.what();
  if (msg.starts_with("[json.exception.")) {
    std::size_t end = msg.find("] ");
    if (end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

}  // namespace nimbrel::jsontext
