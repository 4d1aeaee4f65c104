// What goes to AIML and what comes back: the request body, the answer, and
// the `nimbrel run` line built from it.

#include <fmt/format.h>

#include "cmd/aisuggest/aisuggest.h"
#include "lib/strutil/hide.h"
#include "lib/strutil/strutil.h"
#include "lib/utf8/utf8.h"

namespace nimbrel::aisuggest {
namespace {

bool plainShellWord(std::string_view word) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '/' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Whether a word holds something a terminal does not show as itself: a
// control character (a carriage return or an escape sequence can redraw the
// line, a line feed can end it), a bidirectional formatting character (it
// reorders the text after it on screen) or bytes that are not UTF-8. Inside
// plain single quotes such a word would run as written but read otherwise.
bool needsEscapes(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    bool valid = false;
    const char32_t cp = utf8::Next(word, i, valid);
    if (!valid || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || strutil::IsBidiControl(cp))
      return true;
  }
  return false;
}

// The word in the shell's $'...' form, where every byte that is not shown as
// itself is written as an escape that the shell turns back into that byte:
// what the user sees on screen is exactly what a pasted line runs.
std::string ansiCQuote(std::string_view word) {
  std::string out = "$'";
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t at = i;
    bool valid = false;
    const char32_t cp = utf8::Next(word, i, valid);
    if (!valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(word[at]));
      i = at + 1;
    } else if (cp == '\\' || cp == '\'') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9f) || strutil::IsBidiControl(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out.append(word.substr(at, i - at));
    }
  }
  return out + "'";
}

}  // namespace

Result<std::string> ParseCostValue(const std::string& input) {
  if (input.empty() || input.find_first_of("0123456789") != std::string::npos) return input;
  return Fail(fmt::format("invalid cost format '{}': must contain at least one digit", input));
}

nlohmann::ordered_json BuildRequest(const Options& o, const Analysis& a) {
  std::string libraries = a.libraries;
  if (!o.libraries.empty()) libraries += libraries.empty() ? o.libraries : "," + o.libraries;
  nlohmann::ordered_json j{
      {"libraries", libraries},
      {"workdir_size", a.workdirSize},
      {"dataset_size", a.datasetSize},
      {"code_size", a.codeSize},
      {"CPU_est", o.cpuEst},
      {"GPU_est", o.gpuEst},
      {"RAM_est", o.ramEst},
      {"NET_est", o.netEst},
      {"storage_est", o.storageEst},
      {"location", o.location.empty() ? std::string("Austin") : o.location},
      {"cloud", o.cloud},
  };
  auto optionalText = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  optionalText("min_time", o.minTime);
  optionalText("max_time", o.maxTime);
  optionalText("min_cost", o.minCost);
  optionalText("max_cost", o.maxCost);
  if (o.gpu) j["gpu"] = *o.gpu;
  if (o.cpu) j["cpu"] = *o.cpu;
  if (o.ram) j["ram"] = *o.ram;
  return j;
}

std::string ShellQuote(std::string_view word) {
  if (plainShellWord(word)) return std::string(word);
  if (needsEscapes(word)) return ansiCQuote(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string GenerateRunCommand(const Recommendation& r) {
  std::string cmd = "nimbrel run";
  if (!r.Cloud.empty()) cmd += " --cloud " + ShellQuote(r.Cloud);
  if (!r.Region.empty()) cmd += " --region " + ShellQuote(r.Region);
  if (!r.InstanceType.empty()) cmd += " --instance-type " + ShellQuote(r.InstanceType);
  if (r.NumNodes > 1) cmd += fmt::format(" --num-nodes {}", r.NumNodes);
  if (!r.StorageSize.empty()) cmd += " --storage-size " + ShellQuote(r.StorageSize);
  return cmd;
}

}  // namespace nimbrel::aisuggest
