/*
 * Fetches a job's output files from its cloud storage into a local folder. Download checks the
 * options, makes the folder, reads the job's record and hands over to the S3 or the Azure path by
 * provider. Both paths work alike: list all pages into an ObjectList, let planTransfers pick
 * indexes into it, run them through RunTransfers with a provider-specific fetch, then let finish
 * turn the report into the outcome. The list of chosen indexes and the report's outcomes share one
 * order, which itemize relies on. The summary is optional, so each use of it is guarded against
 * null.
 */
#include "pkg/joboutputs/joboutputs.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <memory>

#include "pkg/objstore/transfer.h"
#include "pkg/cli/cli.h"
#include "pkg/cloudutil/cloudutil.h"
#include "pkg/config/config.h"
#include "pkg/credentials/credentials.h"
#include "pkg/dirutil/dirutil.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"
#include "pkg/objstore/objstore.h"
#include "pkg/requestid/requestid.h"
#include "pkg/validation/validation.h"
#include "lib/strutil/hide.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::joboutputs {
namespace {

using cli::LogError;
using objstore::LocalPath;
using objstore::MakeDirectories;
using objstore::RunTransfers;
using objstore::Transfer;
using objstore::TransferReport;
using objstore::TransferSpec;

// The transfers at once: as asked, or sized for the link when not.
objstore::Concurrency concurrency(const DownloadOptions& o) {
  // A negative count does not get here, as Download refuses it first; 0 selects the adaptive pool.
  return o.parallel > 0 ? objstore::Concurrency::Fixed(o.parallel) : objstore::kAdaptiveConcurrency;
}

// S3 buckets hold many jobs' files: only keys under the job's own folder
// ("12/..." for job 12, never "120/..."), and no folder markers.
bool belongsToJob(std::string_view key, std::string_view prefix) {
  return key.starts_with(prefix) && !key.ends_with("/");
}

// The storage's answer when a bucket or container does not exist: "GET
// "<url>": 404 Not Found: NoSuchBucket: <message>" or "... 404
// ContainerNotFound: <message>".
bool isMissingStorage(std::string_view error) {
  // Both parts must be present. A 404 for another reason, such as NoSuchKey, stays a failure
  // instead of passing for a job without outputs.
  return error.find(": 404 ") != std::string_view::npos &&
         (error.find(": NoSuchBucket") != std::string_view::npos ||
          error.find("ContainerNotFound") != std::string_view::npos);
}

// Chooses the listed names to fetch; names that would land outside the
// destination, or that cannot be a file's, are refused with a warning.
// Returns how many were refused.
std::size_t planTransfers(const objstore::ObjectList& objects, const std::string& destination,
                          std::vector<std::size_t>& out, logger::Logger& log, Summary* items) {
  std::size_t refused = 0;
  for (std::size_t i = 0; i < objects.Size(); ++i) {
    auto local = LocalPath(destination, objects.Key(i));
    if (!local) {
      // A key can hold control characters, so it is escaped for the log line; the summary item
      // below keeps it exactly as listed.
      log.Warning(requestid::FormatError(
          fmt::format("Skipping {}: {}", strutil::EscapeControls(objects.Key(i)), local.error())));
      ++refused;
      if (items != nullptr)
        items->refused.push_back({std::string(objects.Key(i)), "", objects.Bytes(i), local.error()});
      continue;
    }
    // Stores the position in objects, not the name, so that names and sizes stay in one place. The
    // list must therefore not change until the transfers and itemize are done.
    out.push_back(i);
  }
  return refused;
}

// Sorts the chosen objects into the summary's lists by what became of them.
void itemize(const std::string& destination, const objstore::ObjectList& objects,
             const std::vector<std::size_t>& chosen, const TransferReport& report, Summary& summary) {
  for (std::size_t n = 0; n < chosen.size(); ++n) {
    // Two indexes are in play: n counts chosen objects and matches report.outcome, while i is the
    // place in the full listing. With chosen {0, 2, 3}, n = 1 means object 2 and outcome[1].
    const std::size_t i = chosen[n];
    auto local = LocalPath(destination, objects.Key(i));
    Item item{std::string(objects.Key(i)), local ? local->string() : "", objects.Bytes(i), ""};
    // The report may hold fewer outcomes than there are chosen objects; the size check keeps the
    // read inside it.
    const std::uint8_t outcome = n < report.outcome.size() ? report.outcome[n] : 0;
    if (outcome == TransferReport::kSaved) {
      summary.fetched.push_back(std::move(item));
    } else if (outcome == TransferReport::kFailed) {
      item.reason = "the transfer failed (see the error lines)";
      summary.failed.push_back(std::move(item));
    } else {
      item.reason = "the download was interrupted first";
      summary.skipped.push_back(std::move(item));
    }
  }
}

Outcome finish(const DownloadOptions& o, std::size_t handled, const TransferReport& report, std::size_t refused,
               logger::Logger& log, Summary* summary) {
  if (summary != nullptr) {
    // Filled before the outcome is decided, so an interrupted or partly failed download still
    // reports what it saved.
    summary->saved = report.saved;
    summary->bytes = report.bytes;
  }
  // Checked ahead of the failure count: an interrupted run ends with this one line, even if some
  // objects had failed before.
  if (report.interrupted) {
    std::string line = "Download interrupted; incomplete files were removed";
    if (!o.interruptHint.empty()) line += "; " + o.interruptHint;
    return LogFailure(line);
  }
  if (report.failed > 0 || refused > 0) {
    // Refused names were never handed to RunTransfers, so they are added to both numbers. With 10
    // listed, 2 refused and 1 of the other 8 failed, the line says 3 of 10.
    LogError(log,
             fmt::format("{} of {} objects were not downloaded", report.failed + refused, handled + refused));
    return Reported();
  }
  return {};
}

Outcome downloadS3(const DownloadOptions& o, const ncp::JobDetails& details, const ncp::Client& client,
                   iostreams::IOStreams& io, Summary* summary) {
  logger::Logger& log = io.Log();
  // Comes before the keys are read from the configuration and before the bucket is looked up, so a
  // failed check ends the download with its own message.
  if (auto ok = credentials::ValidateCredentials(client, log); !ok)
    return LogFailure("failed to validate credentials: " + ok.error());
  objstore::S3Credentials creds{config::GetString("aws_access_key_id"), config::GetString("aws_secret_access_key"),
                                config::GetString("aws_session_token")};
  // The bucket carries the cluster's name and is shared by its jobs, which is why the listing
  // below is narrowed to the job's prefix.
  std::string bucket = details.ClusterName;
  log.Debug("Downloading from AWS S3 bucket: " + bucket);

  std::string endpoint = objstore::ResolveS3Endpoint(details.S3Endpoint);

  // This first client only asks where the bucket is. Listing and fetching use a second one, built
  // for the region it answers with.
  objstore::S3Client locator("us-east-2", creds, endpoint);
  auto region = locator.GetBucketLocation(bucket);
  // A job that wrote nothing may leave no bucket behind.
  if (!region && o.missingStorageIsEmpty && isMissingStorage(region.error())) return {};
  // Must follow the check above, which takes a missing bucket as an empty result when the caller
  // asked for that. That early return leaves the summary as it was, with no folder and nothing
  // listed.
  if (!region) return LogFailure("Failed to get bucket location: " + region.error());
  log.Debug(fmt::format("Found bucket {} in region {}", bucket, *region));
  objstore::S3Client s3(*region, creds, endpoint);
  log.Info(fmt::format("Downloading files from S3 bucket {} to {}", bucket, o.destination));

  const std::string prefix = o.jobID + "/";
  objstore::ObjectList objects;
  objstore::Pagination pages;
  // The whole listing is gathered before the first transfer, so an error on a late page means that
  // nothing is downloaded.
  while (!pages.Done()) {
    auto page = s3.ListObjectsV2(bucket, prefix, pages.Next(), o.pageSize);
    if (!page) return LogFailure(fmt::format("Failed to list objects in bucket {}: {}", bucket, page.error()));
    log.Debug(fmt::format("S3 page contains {} objects", page->objects.size()));
    for (const auto& obj : page->objects) {
      if (belongsToJob(obj.key, prefix)) {
        objects.Add(obj.key, obj.size);
      } else if (o.itemize && summary != nullptr) {
        summary->skipped.push_back({obj.key, "", obj.size, "a folder marker, or not the job's"});
      }
    }
    // The page's count and continuation go back to the pager, which may refuse to go on; that ends
    // the download as a failure rather than with a partial listing.
    if (auto more = pages.Add(page->objects.size(), page->next); !more)
      return LogFailure(fmt::format("Failed to list objects in bucket {}: {}", bucket, more.error()));
  }

  if (summary != nullptr) {
    // Counts the job's objects, including names planTransfers will refuse but not those passed
    // over above: five names with one folder marker give 4.
    summary->listed = objects.Size();
    // Keys keep their "<job id>/" prefix on disk, so job 12 lands in <destination>/12.
    summary->where = (std::filesystem::path(o.destination) / o.jobID).string();
  }
  std::vector<std::size_t> transfers;
  std::size_t refused = planTransfers(objects, o.destination, transfers, log, o.itemize ? summary : nullptr);
  TransferSpec spec;
  spec.dirMode = 0755;
  // Captures the client and the bucket name by reference, so both must outlive the RunTransfers
  // call below.
  spec.fetch = [&s3, &bucket](const Transfer& t, const objstore::Sink& sink, const objstore::StopFn& stop,
                              http::Session& session) { return s3.GetObject(bucket, t.name, sink, stop, &session); };
  spec.dirFailed = "Failed to create directory {}: {}";
  spec.createFailed = "Failed to create file {}: {}";
  spec.downloadFailed = "Failed to download {}: {}";
  spec.saveFailed = "Failed to save {}: {}";
  TransferReport report = RunTransfers(objects, transfers, o.destination, spec, concurrency(o), io);

  std::vector<std::string_view> keys;
  for (std::size_t i : transfers) keys.push_back(objects.Key(i));
  log.Debug(fmt::format("S3 bucket scan complete. Downloaded ({}) total objects: [{}]", keys.size(),
                        fmt::join(keys, " ")));
  if (o.itemize && summary != nullptr) itemize(o.destination, objects, transfers, report, *summary);
  return finish(o, transfers.size(), report, refused, log, summary);
}

// Debug lines that go with an Azure failure. The ids are printed in full and only the secret is
// masked. The subscription is passed separately because nothing but these lines uses it.
void logAzureCredentials(logger::Logger& log, std::string_view heading, const objstore::AzureCredentials& c,
                         std::string_view subscription) {
  log.Debug(heading);
  log.Debug("  AZURE_TENANT_ID: " + c.tenantID);
  log.Debug("  AZURE_CLIENT_ID: " + c.clientID);
  log.Debug("  AZURE_CLIENT_SECRET: " + maskAzureSecret(c.clientSecret));
  log.Debug("  AZURE_SUBSCRIPTION_ID: " + std::string(subscription));
}

Outcome downloadAzure(const DownloadOptions& o, const ncp::JobDetails& details, const ncp::Client& client,
                      iostreams::IOStreams& io, Summary* summary) {
  logger::Logger& log = io.Log();
  // Unlike the S3 keys, which come from the local configuration, the Azure credential is requested
  // from the backend for each download.
  auto credential = client.GetAzureCredential();
  if (!credential) {
    const ncp::Error& e = credential.error();
    if (e.Is(ncp::Error::Kind::Transport)) return LogFailure("Failed to get Azure credentials: " + e.message);
    if (e.Is(ncp::Error::Kind::Undecodable))
      return LogFailure("Failed to parse Azure credentials: " + e.message);
    LogError(log, "Failed to get Azure credentials from the backend");
    // Reached when the backend did answer, but with a refusal; the status tells an expired or
    // absent login from other causes.
    if (e.status == 401) LogError(log, "Please log in again");
    return Reported();
  }
  objstore::AzureCredentials creds{credential->TenantID, credential->ClientID, credential->ClientSecret};
  const std::string& subscription = credential->SubscriptionID;

  const std::string& account = details.AzureStorageAccount;
  const std::string& container = details.BucketName;
  log.Debug(fmt::format("Downloading {} from Azure storage account: {}", container, account));
  std::string endpoint = objstore::AzureBlobEndpoint(account);

  // The literal text "<nil>" counts as unset, like an empty value; otherwise it would be sent on
  // as if it were a real id or secret.
  auto missing = [](const std::string& v) { return v.empty() || v == "<nil>"; };
  if (missing(creds.tenantID) || missing(creds.clientID) || missing(creds.clientSecret)) {
    LogError(log,
             "Failed to create Azure credential: the tenant, client ID and client secret must all be set");
    logAzureCredentials(log, "Azure credentials used for failed credential creation:", creds, subscription);
    return Reported();
  }
  // Checked before a token is requested, so a malformed account URL is reported as such and not as
  // a failed request.
  if (!endpoint.starts_with("https://") && !endpoint.starts_with("http://")) {
    LogError(log, fmt::format("Failed to create Azure blob client: unsupported account URL {}", endpoint));
    logAzureCredentials(log, "Azure credentials used for failed blob client creation:", creds, subscription);
    log.Debug("  Account URL: " + endpoint);
    return Reported();
  }

  // Shared by the token request, each listing page and the pager, so a failed sign-in is also
  // reported as a failure to list blobs.
  auto listFailed = [&](const std::string& why) -> Outcome {
    // The identity endpoint may echo the client secret in its error text.
    LogError(log, "Failed to list blobs: " + strutil::HideSecrets(why, {creds.clientSecret}));
    logAzureCredentials(log, "Azure credentials used for failed request:", creds, subscription);
    return Reported();
  };
  auto token = objstore::FetchAzureToken(creds, objstore::AzureAuthorityHost());
  if (!token) return listFailed(token.error());
  objstore::BlobClient blobs(endpoint, *token);
  // Set ahead of the listing, so a job without a container still reports its folder. Blob names
  // carry no job prefix here, hence the plain destination.
  if (summary != nullptr) summary->where = o.destination;

  // The container is the job's own: every blob in it is an output, whatever
  // its name, and lands at destination/<blob name>. Only folder markers
  // (names ending in "/", which hold no content) are passed over.
  objstore::ObjectList objects;
  objstore::Pagination pages;
  while (!pages.Done()) {
    // A missing container is taken as empty only while no object has been collected. Should it
    // vanish after a page that gave some, the download fails instead of passing a partial listing
    // off as complete.
    auto page = blobs.ListBlobs(container, pages.Next(), o.pageSize);
    // A job that never wrote a file may have no container at all.
    if (!page && o.missingStorageIsEmpty && objects.Empty() && isMissingStorage(page.error())) return {};
    if (!page) return listFailed(page.error());
    for (const auto& obj : page->objects) {
      if (!obj.key.ends_with("/")) {
        objects.Add(obj.key, obj.size);
      } else if (o.itemize && summary != nullptr) {
        summary->skipped.push_back({obj.key, "", obj.size, "a folder marker"});
      }
    }
    if (auto more = pages.Add(page->objects.size(), page->next); !more) return listFailed(more.error());
  }

  // Folder markers are left out of this count, while names refused by planTransfers just below are
  // still in it.
  if (summary != nullptr) summary->listed = objects.Size();
  std::vector<std::size_t> transfers;
  std::size_t refused = planTransfers(objects, o.destination, transfers, log, o.itemize ? summary : nullptr);
  TransferSpec spec;
  spec.dirMode = 0777;
  // The blob client and the container name are held by reference and must stay alive until
  // RunTransfers returns.
  spec.fetch = [&blobs, &container](const Transfer& t, const objstore::Sink& sink, const objstore::StopFn& stop,
                                    http::Session& session) {
    return blobs.GetBlob(container, t.name, sink, stop, &session);
  };
  spec.dirFailed = "Failed to create directories for {}: {}";
  spec.createFailed = "Failed to create file {}: {}";
  spec.downloadFailed = "Failed to download blob {}: {}";
  spec.saveFailed = "Failed to save {}: {}";
  spec.doneNamesPath = true;
  TransferReport report = RunTransfers(objects, transfers, o.destination, spec, concurrency(o), io);
  if (!transfers.empty() && !report.interrupted) {
    log.Info(fmt::format("Received {} objects from Azure storage to local directory '{}'.", transfers.size(),
                         o.destination));
  }
  if (o.itemize && summary != nullptr) itemize(o.destination, objects, transfers, report, *summary);
  return finish(o, transfers.size(), report, refused, log, summary);
}

// 8-4-4-4-12 hexadecimal digits.
bool isGUID(std::string_view s) {
  // 32 digits and 4 dashes make 36 characters.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The dashes follow from the group lengths: 8, then 8 + 1 + 4 = 13, 18 and 23, which leaves 12
    // digits at the end.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // isxdigit is undefined for negative values, which a plain char above 127 may be, hence the
    // cast.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

std::string maskAzureSecret(std::string_view secret) {
  // A short secret shows nothing; a long one its first and last four
  // characters at most (enough to tell two apart), and a GUID-shaped one its
  // dashes, which are the same in every GUID.
  constexpr std::size_t kShownFrom = 32, kShown = 4;
  // Besides hiding short secrets, this keeps the subtraction of 2 * kShown below from wrapping:
  // the threshold must stay at 8 or more.
  if (secret.size() < kShownFrom) return std::string(secret.size(), '*');
  const bool guid = isGUID(secret);
  std::string out(secret.substr(0, kShown));
  // The result is as long as the secret. A 40-character one shows 4, then 32 stars, then 4; a GUID
  // comes out as 4 shown, "****-****-****-****-********", and 4 shown. Dashes in a secret of
  // another shape are starred like the rest.
  for (char c : secret.substr(kShown, secret.size() - 2 * kShown)) out += guid && c == '-' ? '-' : '*';
  out += secret.substr(secret.size() - kShown);
  return out;
}

// Cheap checks of the options come first, then the folder, then the network. Problems are logged
// where they are found, so the caller gets an outcome whose details are already in the log.
Outcome Download(const DownloadOptions& o, iostreams::IOStreams& io, Summary* summary) {
  logger::Logger& log = io.Log();
  log.Debug("Running job download command");
  // The id becomes part of a request path and the prefix of the keys to
  // fetch, so it must be the number it stands for.
  if (!validation::IsJobID(o.jobID)) return LogFailure(fmt::format("Invalid job ID '{}': a job ID is a number", o.jobID));
  if (o.parallel < 0) return Fail(fmt::format("invalid --parallel {}: at least one transfer is needed", o.parallel));

  // The folder is made before the job is looked up, so an unknown job id can leave an empty folder
  // behind.
  if (!dirutil::IsValidDirectory(o.destination)) {
    log.Info("Creating destination directory: " + o.destination);
    if (auto made = MakeDirectories(o.destination, 0777); !made)
      return LogFailure("Failed to create destination directory: " + made.error());
  }

  const ncp::Client client = ncp::NewClient();
  auto details = client.GetJob(o.jobID);
  if (!details) {
    const ncp::Error& e = details.error();
    // With a transport or decoding error the message is all there is to show; for the remaining
    // errors the HTTP status decides whether a login hint is added.
    if (e.Is(ncp::Error::Kind::Transport)) return LogFailure("Failed to get job details: " + e.message);
    if (e.Is(ncp::Error::Kind::Undecodable)) return LogFailure("Failed to parse job details: " + e.message);
    LogError(log, "Failed to get job details to download output files.");
    if (e.status == 401) LogError(log, "You probably need to log in.");
    return Reported();
  }
  // There are two levels to test: details says whether the request worked, *details whether it
  // returned a job. Both must hold before the record is read below.
  if (!*details) return LogFailure(fmt::format("Job with ID {} not found", o.jobID));

  // The provider is optional in the record, and without it there is no way to choose between the
  // two storage paths.
  if (!(*details)->Cloud) return LogFailure("Could not determine cloud provider for job");
  std::string provider = cloudutil::NormalizeCloudProvider(*(*details)->Cloud);
  // The comparison is with the normalized name, so a new provider needs both a spelling from
  // NormalizeCloudProvider and a branch here; others end in the error below.
  if (provider == "aws") return downloadS3(o, **details, client, io, summary);
  if (provider == "azure") return downloadAzure(o, **details, client, io, summary);
  return LogFailure("Unsupported cloud provider: " + provider);
}

}  // namespace nimbrel::joboutputs
