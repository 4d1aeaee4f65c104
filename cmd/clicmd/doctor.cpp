// cli doctor: checks the settings, the name lookups and whether NCP answers,
// retrying each endpoint with longer and longer time limits, then prints a
// report. Every check is bounded by its own deadline, so a dead network
// cannot hang the doctor: 5 s per lookup and 1+2+5+10+15 s per endpoint.

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <ostream>

#include "cmd/clicmd/clicmd.h"
#include "pkg/buildinfo/buildinfo.h"
#include "lib/http/proxy.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/jsonout/records.h"
#include "pkg/ncp/client.h"
#include "lib/netutil/netutil.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::clicmd {
namespace {

using std::chrono::milliseconds;

// The separator goes in only once out holds text, so the result has no leading separator and an
// empty list gives an empty string. An empty item at the front leaves no trace: {"", "a"} gives
// "a".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace

// Runs the checks in a fixed order, writing progress to out as it goes, and returns the outcomes
// in that same order: two for the variables, two for the lookups, then one for each endpoint
// attempt. The AIML address is only looked up, while the NCP address is also probed over HTTP. A
// failed check does not stop the later ones.
std::vector<TestResult> RunDoctorChecks(std::ostream& out, const DoctorSettings& settings) {
  std::vector<TestResult> results;

  out << " - Checking Environment Variables...\n";
  results.push_back(testEnvironmentVariable(out, "NCP_URL", buildinfo::DefaultNCPURL));
  results.push_back(testEnvironmentVariable(out, "AIML_URL", buildinfo::DefaultAIMLURL));

  printNetworkSettings(out, settings);

  out << "\n - Testing DNS Resolution...\n";
  results.push_back(testDNSResolution(out, "NCP_URL", settings.ncpURL, settings.dnsTimeout));
  results.push_back(testDNSResolution(out, "AIML_URL", settings.aimlURL, settings.dnsTimeout));

  out << "\n - Testing API Endpoints...\n";
  const ncp::Client client(settings.ncpURL, "");
  // Marks where the endpoint attempts begin, which is 4 after the two variable and two lookup
  // results. It is an index because the push_back calls below may move the vector's storage and
  // would invalidate an iterator.
  std::size_t first = results.size();
  for (auto& r : testEndpointWithTimeouts(out, "NCP Docs", settings.ncpURL + "/api/docs/",
                                          [&](milliseconds t) { return client.GetAPIDocs(t); }, settings.timeouts)) {
    results.push_back(std::move(r));
  }
  for (auto& r : testEndpointWithTimeouts(out, "NCP Health", settings.ncpURL + "/api/health/",
                                          [&](milliseconds t) { return client.GetAPIHealth(t); },
                                          settings.timeouts)) {
    results.push_back(std::move(r));
  }
  // Only the endpoint attempts are passed on, as a copy of the tail, so a lookup error that
  // happens to mention a certificate cannot trigger the explanation.
  explainCertificateFailure(out, settings.ncpURL,
                            {results.begin() + static_cast<std::ptrdiff_t>(first), results.end()});
  return results;
}

// Turns the results into the JSON report. Whatever is not "FAILED" counts as passed, the same rule
// printSummaryReport uses, so both reports agree on the totals. A result without a positive time
// limit gets an empty value for timeout_ms instead of 0.
jsonout::Object DoctorReportJson(const std::vector<TestResult>& results) {
  jsonout::Object checks = jsonout::Object::array();
  int failed = 0;
  for (const auto& r : results) {
    if (r.Status == "FAILED") ++failed;
    checks.push_back(jsonout::Object{
        {"name", r.Test},
        {"status", r.Status},
        {"details", r.Details},
        {"timeout_ms", r.Timeout.count() > 0 ? jsonout::Object(r.Timeout.count()) : jsonout::Object()},
    });
  }
  const int total = static_cast<int>(results.size());
  return jsonout::Object{{"checks", std::move(checks)}, {"total", total}, {"passed", total - failed}, {"failed", failed}};
}

Outcome Doctor(iostreams::IOStreams& terminal, const DoctorSettings& settings, const jsonout::Options& output) {
  jsonout::DocumentStreams document(terminal);
  // In JSON mode io refers to streams reached through document, so document has to stay alive
  // until the function returns.
  iostreams::IOStreams& io = output.json ? document.IO() : terminal;
  io.Log().Debug("Running cli doctor command");
  if (output.json) {
    // The checks say what they do as they go, on standard error; the report
    // is the document.
    std::vector<TestResult> results = RunDoctorChecks(io.ErrOut, settings);
    // Pushes the progress lines out before the document is printed, so the two keep their order
    // when both streams go to the same place.
    io.ErrOut << std::flush;
    jsonout::Object report = DoctorReportJson(results);
    if (auto printed = jsonout::Print(io, output, report); !printed) return printed;
    // Checked only after printing, so a run with failed checks still delivers its whole document.
    // A failure to print takes precedence over failed checks.
    if (report["failed"].get<int>() > 0) return Reported();
    return {};
  }
  std::ostream& out = io.Out;
  std::vector<TestResult> results = RunDoctorChecks(out, settings);

  out << "\n";
  int failed = printSummaryReport(out, results);
  // Flushed before the test below, because a write error on buffered output may not show in the
  // stream's state until then.
  out.flush();
  if (!out) return Fail("writing to standard output failed");
  // The report has said what failed; the status tells scripts.
  if (failed > 0) return Reported();
  return {};
}

// Describes the proxy choice for one URL. A chosen proxy wins; otherwise the reason is either one
// of the two fixed words tested here or is printed as the name of the list that holds the host.
std::string proxyText(std::string_view url) {
  http::ProxyChoice p = http::ProxyFor(url);
  if (!p.url.empty()) return fmt::format("{} (from {})", http::RedactURL(p.url), p.source);
  if (p.reason == "loopback") return "none (this machine is always reached directly)";
  if (p.reason == "not set") return "none (no proxy variable set)";
  return fmt::format("none (the host is listed in {})", p.reason);
}

// Informational only: it adds no TestResult, so nothing printed here changes the totals or the
// exit status. The proxy is chosen from the full URL, while the line shows the redacted one.
void printNetworkSettings(std::ostream& out, const DoctorSettings& settings) {
  out << "\n - Checking Network Settings...\n";
  const std::pair<std::string_view, std::string> endpoints[] = {
      {"NCP", settings.ncpURL},
      {"AIML", settings.aimlURL},
      {"Releases", std::string(buildinfo::ReleaseBaseURL)},
      {"S3", "https://s3.amazonaws.com"},
      {"Azure Blob", "https://blob.core.windows.net"},
  };
  for (const auto& [label, url] : endpoints) {
    out << fmt::format("  - Proxy for {} ({}): {}\n", label, http::RedactURL(url),
                       strutil::EscapeControls(proxyText(url)));
  }
  out << fmt::format("  - Trusted CA bundle: {}\n", strutil::EscapeControls(http::TrustedCAText()));
}

// Adds a hint below the endpoint attempts and leaves their results unchanged. It recognises the
// case by the word "certificate" in a failed attempt's details, so it depends on the wording of
// the client's error messages. One such attempt is enough, even if a later one succeeded.
void explainCertificateFailure(std::ostream& out, std::string_view url,
                               const std::vector<TestResult>& attempts) {
  bool certificate = false;
  for (const auto& r : attempts) {
    if (r.Status == "FAILED" && r.Details.find("certificate") != std::string::npos) certificate = true;
  }
  if (!certificate || !url.starts_with("https://")) return;
  // This is a further connection with its own limit of 5 s, on top of the time the attempts took.
  auto issuer = http::PresentedCertificateIssuer(url, std::chrono::seconds(5));
  if (!issuer) {
    out << fmt::format("    ! The server's certificate was not accepted, and reading it again failed: {}\n",
                       strutil::EscapeControls(issuer.error()));
    return;
  }
  out << fmt::format(
      "    ! The server presented a certificate issued by \"{}\", which the trusted CA bundle does not vouch "
      "for.\n      A proxy that inspects TLS shows up this way: set SSL_CERT_FILE to a bundle that holds its "
      "CA.\n",
      strutil::EscapeControls(*issuer));
}

// Zero gives "0s", 500 gives "500ms" and 1500 gives "1.5s". The division is done in floating point
// so that fractions of a second are kept.
std::string durationText(milliseconds d) {
  if (d.count() == 0) return "0s";
  if (d.count() < 1000) return fmt::format("{}ms", d.count());
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}

std::string redactURL(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The search stays within the authority, so a ':' or '@' in the path or query is not taken for
  // credentials.
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' ends the credentials, so a password that itself contains '@' is masked whole.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}xxxxx{}", url.substr(0, start + colon + 1), url.substr(start + at));
}

std::string hostOfURL(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // "[::1]:8000" and "[::1]" name an IPv6 address; otherwise a colon starts
  // the port.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close != std::string_view::npos) return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// This check reports and cannot fail: an unset variable and an empty one both count as SUCCESS
// with the default named. A set value passes through redactURL before it reaches the output or the
// details.
TestResult testEnvironmentVariable(std::ostream& out, std::string_view name, std::string_view def) {
  out << fmt::format("  - {}... ", name);
  TestResult r;
  r.Test = fmt::format("Environment Variable - {}", name);
  r.Status = "SUCCESS";
  const char* value = std::getenv(std::string(name).c_str());
  if (value != nullptr && *value != '\0') {
    std::string shown = redactURL(value);
    out << fmt::format("SET ({})\n", shown);
    r.Details = fmt::format("Set to: {}", shown);
  } else {
    out << fmt::format("NOT SET (using default: {})\n", def);
    r.Details = fmt::format("Not set, using default: {}", def);
  }
  return r;
}

// A URL that yields no host fails here without a lookup. The label is flushed first so the user
// sees which name is being waited for.
TestResult testDNSResolution(std::ostream& out, std::string_view label, std::string_view url, milliseconds timeout) {
  std::string host = hostOfURL(url);
  out << fmt::format("  Testing {} ({})... ", label, host) << std::flush;
  TestResult r;
  r.Test = fmt::format("DNS Resolution - {}", label);
  auto addrs = host.empty() ? Result<std::vector<std::string>>(Fail("no host name in " + redactURL(url)))
                            : netutil::LookupHost(host, timeout);
  if (!addrs) {
    out << "FAILED\n";
    r.Status = "FAILED";
    r.Details = addrs.error();
    return r;
  }
  std::string list = joined(*addrs, ", ");
  out << fmt::format("SUCCESS ({})\n", list);
  r.Status = "SUCCESS";
  r.Details = fmt::format("Resolved to: {}", list);
  return r;
}

// Tries the limits in the order given and stops at the first success. Each failed attempt stays in
// the results: with limits of 1, 2 and 5 s and an answer only on the third try, it returns three
// results, two of them FAILED, and the doctor then ends with a failure status. Any probe error
// moves on to the next limit, not just a timeout.
std::vector<TestResult> testEndpointWithTimeouts(std::ostream& out, std::string_view label, std::string_view url,
                                                 const EndpointProbe& probe, const std::vector<milliseconds>& limits) {
  std::string shownURL = redactURL(url);
  out << fmt::format("  - Testing {} ({})...\n", label, shownURL);
  std::vector<TestResult> results;
  for (milliseconds limit : limits) {
    out << fmt::format("    - Timeout {}... ", durationText(limit)) << std::flush;
    TestResult r;
    r.Test = fmt::format("{} ({} timeout)", label, durationText(limit));
    r.Timeout = limit;
    auto res = probe(limit);
    if (!res) {
      out << " ! FAILED\n";
      r.Status = "FAILED";
      r.Details = res.error().message;
      results.push_back(std::move(r));
      continue;
    }
    out << fmt::format(" + SUCCESS (HTTP {})\n", *res);
    r.Status = "SUCCESS";
    r.Details = fmt::format("HTTP {}", *res);
    results.push_back(std::move(r));
    break;
  }
  return results;
}

// Prints one line per result and returns the number of failures, from which Doctor decides its
// status. With 8 results and 2 failures the last lines read 8 tests, 6 passed, 2 failed.
int printSummaryReport(std::ostream& out, const std::vector<TestResult>& results) {
  out << "Nimbrel CLI Doctor Results\n" << std::string(26, '=') << "\n";
  int failed = 0;
  for (const auto& r : results) {
    bool fail = r.Status == "FAILED";
    if (fail) ++failed;
    std::string limit = r.Timeout.count() > 0 ? fmt::format(" [{}]", durationText(r.Timeout)) : "";
    out << fmt::format("[{}] {}{} - {}\n", fail ? "FAIL" : "PASS", r.Test, limit, r.Details);
  }
  int total = static_cast<int>(results.size());
  out << fmt::format("\nTotal: {} tests, {} passed, {} failed\n", total, total - failed, failed);
  if (failed > 0) {
    out << fmt::format(" ! {} test(s) failed. Check network connectivity and endpoint availability.\n", failed);
  } else {
    out << " + All tests passed! CLI connectivity is healthy.\n";
  }
  return failed;
}

// Fills in only the two addresses; the lookup timeout and the list of endpoint limits keep the
// values DoctorSettings starts with.
DoctorSettings DefaultDoctorSettings() {
  DoctorSettings s;
  s.ncpURL = ncp::BaseURL();
  s.aimlURL = ncp::AIMLBaseURL();
  return s;
}

std::unique_ptr<cli::Command> newDoctorCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "doctor";
  cmd->Short = "Test basic CLI functionality and connectivity";
  cmd->Long =
      "Runs diagnostic tests to verify DNS resolution and API endpoint connectivity with progressive timeout "
      "retries";
  // Shared between the flags and the Run callback, which holds its own reference, so the options
  // outlive this function and Run reads the object that was given to AddFlags.
  auto output = std::make_shared<jsonout::Options>();
  jsonout::AddFlags(*cmd, output);
  // The settings are built when the command runs, not when it is registered, so the addresses are
  // read at that time.
  cmd->Run = [output](cli::Command& c, const std::vector<std::string>&) {
    return Doctor(c.IO(), DefaultDoctorSettings(), *output);
  };
  return cmd;
}

}  // namespace nimbrel::clicmd
