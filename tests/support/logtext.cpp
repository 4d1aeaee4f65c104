#include "tests/support/logtext.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>

#include "lib/base64/base64.h"
#include "pkg/requestid/requestid.h"

namespace nimbrel::testing {

std::string Normalize(std::string text) {
  static const RE2 kDate(R"(\b(DEBUG|INFO|WARNING|ERROR): \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  static const RE2 kReq(R"(\(req:[A-Za-z0-9_-]{11}\))");
  RE2::GlobalReplace(&text, kDate, R"(\1: )");
  RE2::GlobalReplace(&text, kReq, "(req:ID)");
  return text;
}

std::string PrintedRequestID(const std::string& text) {
  std::string id;
  RE2::PartialMatch(text, R"(\(req:([A-Za-z0-9_-]{11})\))", &id);
  return id;
}

std::string SessionToken(long long ttlSeconds) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long exp = std::chrono::duration_cast<std::chrono::seconds>(now).count() + ttlSeconds;
  const std::string header = base64::EncodeURL(R"({"alg":"HS256","typ":"JWT"})");
  const std::string claims = base64::EncodeURL(fmt::format(R"({{"sub":"ada","exp":{}}})", exp));
  return header + "." + claims + ".c2lnbmF0dXJl";
}

}  // namespace nimbrel::testing
