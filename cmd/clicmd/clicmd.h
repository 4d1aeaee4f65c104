#pragma once
// The `cli` command group: commands about the client itself. The group file
// only registers its verbs; each verb is cmd/clicmd/<verb>.cpp.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pkg/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/http/http.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/jsonout/jsonout.h"
#include "lib/release/release.h"
#include "pkg/ncp/client.h"

namespace nimbrel::clicmd {

/// `cli`: its verbs in the order info, update, docs (hidden), doctor, forgot.
std::unique_ptr<cli::Command> NewCmd();

// ---- cli info (info.cpp) ----------------------------------------------------------

std::unique_ptr<cli::Command> newInfoCmd();

/// An organisation name with a three-byte prefix and a dash in front removed
/// ("ACM-Acme Labs" -> "Acme Labs"); unchanged when it is four bytes or
/// shorter or its first dash is elsewhere.
std::string removeOrgPrefix(std::string_view organization);

/// The build time as "YYYY-MM-DD at HH:MM"; "Unknown" when empty; the text
/// itself when it fits none of the build-time layouts.
std::string buildDateDisplay(std::string_view buildTime);

/// "v." and the commit; the version when the commit is unknown.
std::string buildVersionDisplay(std::string_view commit, std::string_view version);

// ---- cli update (update.cpp) -----------------------------------------------------

std::unique_ptr<cli::Command> newUpdateCmd();

/// Renames a file, returning the error (empty on success).
using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
/// rename(2).
std::error_code renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

/// Where the update comes from and what it replaces.
struct UpdateSettings {
  std::string os;    ///< release name of the operating system, as shown
  std::string arch;  ///< release name of the architecture, as shown
  std::string downloadURL;
  /// base64 of the raw 32-byte Ed25519 key the release must be signed with;
  /// empty: updates are refused.
  std::string publicKey;
  /// The program's file; empty: the running program.
  std::filesystem::path executable;
  /// Directories tried in order for the staged download; empty: beside the
  /// program, then $TMPDIR (or /tmp).
  std::vector<std::filesystem::path> stageDirs;
  /// The rename used for the backup, install and restore steps; empty: renameFile.
  RenameFn rename;
  /// The largest release taken; a longer body is refused as it arrives.
  std::size_t maxReleaseBytes = release::kMaxReleaseFileSize;
};
/// The build's release URL for this platform and its release public key.
UpdateSettings DefaultUpdateSettings();

/// Downloads the release and its signature, verifies it, stages it, then
/// backs the program up to "<path>.bak" and renames the release into place,
/// restoring the backup when that fails. Each failure is logged and printed
/// ("Error: ..."), and ends the run with status 1.
Outcome Update(iostreams::IOStreams& io, const UpdateSettings& settings);
/// Fails (reported, status 1) when the program's file belongs to an installed
/// package, naming the package and the command that updates it: the package
/// manager owns that file.
Outcome refuseIfPackaged(iostreams::IOStreams& io, const UpdateSettings& settings);

// ---- cli docs (docs.cpp) ----------------------------------------------------------

/// `cli docs`, hidden.
std::unique_ptr<cli::Command> newDocsCmd();

/// The root's page without its see-also section, a rule, then a section for
/// every command below it (generateSubcommandDocs with an empty prefix).
Result<> generateComprehensiveDocs(cli::Command& root, std::ostream& out);
/// For each subcommand in name order ("help" skipped, hidden ones included):
/// "## <prefix><name>", its page without heading and see-also section, a
/// rule, then its own subcommands with the prefix extended by its name.
Result<> generateSubcommandDocs(cli::Command& cmd, std::ostream& out, const std::string& prefix);
/// The Markdown text without its see-also sections (each runs to the end of
/// the generator's footer line).
std::string removeSeeAlsoSection(std::string_view markdown);

// ---- cli doctor (doctor.cpp) ------------------------------------------------------

std::unique_ptr<cli::Command> newDoctorCmd();

/// One line of the doctor's report.
struct TestResult {
  std::string Test;
  std::string Status;  ///< "SUCCESS" or "FAILED"
  std::string Details;
  std::chrono::milliseconds Timeout{0};  ///< limit of an endpoint attempt; zero otherwise
};

/// What the doctor checks and how long it waits.
struct DoctorSettings {
  std::string ncpURL;
  std::string aimlURL;
  std::chrono::milliseconds dnsTimeout{5000};
  std::vector<std::chrono::milliseconds> timeouts{std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(5), std::chrono::seconds(10),
                                                  std::chrono::seconds(15)};
};
/// The base URLs in effect (NCP_URL, AIML_URL or the build's defaults) and the
/// standard limits.
DoctorSettings DefaultDoctorSettings();

/// Runs every check, printing as it goes, then the report (with --json: the
/// checks' lines on standard error, the report as a document). Fails
/// (already reported) when any check failed.
Outcome Doctor(iostreams::IOStreams& io, const DoctorSettings& settings, const jsonout::Options& output = {});
/// Every check in turn, each saying on `out` what it does as it goes.
std::vector<TestResult> RunDoctorChecks(std::ostream& out, const DoctorSettings& settings);
/// The report as a document: checks (name, status, details, timeout_ms),
/// total, passed, failed.
nlohmann::ordered_json DoctorReportJson(const std::vector<TestResult>& results);

/// A duration as the report writes it: "1s", "10s", "1.5s", "250ms".
std::string durationText(std::chrono::milliseconds d);
/// The URL with the password of a "user:password@" part replaced by "xxxxx".
std::string redactURL(std::string_view url);
/// The host name of an http(s) URL, without user, port or IPv6 brackets.
std::string hostOfURL(std::string_view url);

TestResult testEnvironmentVariable(std::ostream& out, std::string_view name, std::string_view def);
TestResult testDNSResolution(std::ostream& out, std::string_view label, std::string_view url,
                             std::chrono::milliseconds timeout);
/// One GET of the endpoint under the given deadline: the status of any answer.
using EndpointProbe = std::function<ncp::Answer<int>(std::chrono::milliseconds)>;
/// Tries the endpoint with each limit in turn until any answer comes; one
/// result per attempt.
std::vector<TestResult> testEndpointWithTimeouts(std::ostream& out, std::string_view label, std::string_view url,
                                                 const EndpointProbe& probe,
                                                 const std::vector<std::chrono::milliseconds>& limits);
/// The proxy each endpoint is reached through (credentials hidden) and the CA
/// bundle that TLS trusts.
void printNetworkSettings(std::ostream& out, const DoctorSettings& settings);
/// After an endpoint's attempts failed on its certificate: the issuer of the
/// certificate the server presented (an intercepting proxy's own CA shows here).
void explainCertificateFailure(std::ostream& out, std::string_view url,
                               const std::vector<TestResult>& attempts);
/// Prints the report and returns how many results failed.
int printSummaryReport(std::ostream& out, const std::vector<TestResult>& results);

// ---- cli forgot (forgot.cpp) ------------------------------------------------------

std::unique_ptr<cli::Command> newForgotCmd();

/// The identity provider's authorize page (from the build settings), where a
/// forgotten password can be reset.
std::string passwordResetURL();

}  // namespace nimbrel::clicmd
