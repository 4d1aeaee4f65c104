// Job submission: the workdir archive, the multipart form, the POST to the
// control plane and the streamed answer.

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cmd/run/events.h"
#include "cmd/run/run.h"
#include "lib/http/http.h"
#include "pkg/launch/pipeline.h"
#include "pkg/launch/request.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"

namespace nimbrel::run {
namespace {

// The plain fields in the order the server reads them, each under its condition.
std::vector<http::FormPart> formFields(const Job& job, logger::Logger& log) {
  const std::int64_t storageBytes = job.StorageBytes;
  const JobOptions& o = job.Options;
  std::vector<http::FormPart> form;
  // Takes both strings by value and moves them into the part, so the form owns its text and does
  // not depend on the job afterwards.
  auto add = [&](std::string name, std::string value) { form.push_back(http::FormPart::Field(std::move(name), std::move(value))); };

  log.Debug(fmt::format("Adding form fields - run: {}", job.Command));
  add("run", job.Command);
  if (!job.ClusterID.empty()) {
    log.Debug(fmt::format("Adding cluster_id: {}", job.ClusterID));
    add("cluster_id", job.ClusterID);
  }
  if (!job.Setup.empty()) {
    log.Debug(fmt::format("Adding setup: {}", job.Setup));
    add("setup", job.Setup);
  }
  // Zero stands for "no size given", so the field is left out rather than sent as 0.
  if (storageBytes > 0) {
    log.Debug(fmt::format("Adding storage_size: {} bytes", storageBytes));
    add("storage_size", std::to_string(storageBytes));
  }
  if (!o.NodeOSImageID.empty()) {
    log.Debug(fmt::format("Adding nodeos_image_id: {}", o.NodeOSImageID));
    add("nodeos_image_id", o.NodeOSImageID);
  }
  const std::string stores = launch::JoinStores(o.Stores);
  log.Debug(fmt::format("Adding stores: {}", stores));
  // Sent even when no stores were given, unlike the optional fields around it.
  add("stores", stores);
  if (job.NumNodes > 0) {
    log.Debug(fmt::format("Adding num_nodes: {}", job.NumNodes));
    add("num_nodes", std::to_string(job.NumNodes));
  }
  if (o.Container) {
    log.Debug("Adding container: true");
    add("container", "true");
  }
  if (!o.ContainerImageURI.empty()) {
    log.Debug(fmt::format("Adding container_image_uri: {}", o.ContainerImageURI));
    add("container_image_uri", o.ContainerImageURI);
  }
  if (!o.RegistryUsername.empty()) {
    log.Debug(fmt::format("Adding registry_username: {}", o.RegistryUsername));
    add("registry_username", o.RegistryUsername);
  }
  if (!o.RegistryPassword.empty()) {
    // The log gets a fixed marker in place of the value; keep it so when changing these messages,
    // since the neighbouring fields are logged in full.
    log.Debug("Adding registry_password: [REDACTED]");
    add("registry_password", o.RegistryPassword);
  }
  if (!o.Cloud.empty()) {
    log.Debug(fmt::format("Adding cloud: {}", o.Cloud));
    add("cloud", o.Cloud);
  }
  if (!o.Region.empty()) {
    log.Debug(fmt::format("Adding region: {}", o.Region));
    add("region", o.Region);
  }
  if (!o.InstanceType.empty()) {
    log.Debug(fmt::format("Adding instance_type: {}", o.InstanceType));
    add("instance_type", o.InstanceType);
  }
  return form;
}

// A log that ended before the platform said how the job finished: the
// connection closed early, so the job's state is unknown here.
std::string noFinalStatus(const richstreamer::JobResult& result) {
  // Reads as "job 17" when the log had already given the id, and as "the job" when it had not.
  std::string job = result.JobID.empty() ? "the job" : "job " + result.JobID;
  return fmt::format(
      "the job's log ended without a final status: the connection closed before the platform reported how {} "
      "ended; `nimbrel job list` shows its state",
      job);
}

}  // namespace

// Works in a fixed order: pack the workdir, build the form, measure the archive, then send and
// follow the answer. A job that ran and failed is still returned as a value, with Success false;
// an error means that no final result is known.
Result<richstreamer::JobResult> executeJobWithCluster(const Job& job, iostreams::IOStreams& io,
                                                     const Reporting& reporting) {
  logger::Logger& log = io.Log();

  launch::Pipeline pipeline(io);
  Events* events = reporting.events;
  // Attached before packing begins, so that stages reported during packing reach the events as
  // well. The handlers keep the raw pointer, so the Events object must outlive the pipeline's
  // work.
  if (events != nullptr) {
    pipeline.Observe({.onStage = [events](std::string_view stage) { events->Stage(stage); },
                      .onUpload = [events](std::int64_t sent, std::int64_t total) { events->Upload(sent, total); }});
  }
  if (auto packed = pipeline.PackWorkdir(job.Workdir); !packed) {
    // The archive writer may already say so (when the file itself could not be made).
    constexpr std::string_view kPrefix = "failed to create zip file";
    // Avoids saying the prefix twice: an error already starting with "failed to create zip file"
    // passes unchanged, while "disk full" becomes "failed to create zip file: disk full".
    if (packed.error().starts_with(kPrefix)) return Fail(packed.error());
    return Fail(fmt::format("{}: {}", kPrefix, packed.error()));
  }

  std::vector<http::FormPart> form = formFields(job, log);

  const std::string& archivePath = pipeline.ArchivePath();
  auto size = pipeline.ArchiveSize();
  // The error's `opened` flag tells an archive that could not be opened from one that opened but
  // could not be measured. `err` holds an errno value, which strerror turns into text.
  if (!size && !size.error().opened)
    return Fail(fmt::format("failed to open zip file: {}", std::strerror(size.error().err)));
  if (!size) return Fail(fmt::format("failed to get zip file info: {}", std::strerror(size.error().err)));
  log.Debug(fmt::format("Zip file {} created successfully, size: {} bytes", archivePath, *size));
  // The archive is streamed from disk while the request is sent.
  log.Debug(fmt::format("Copied {} bytes from zip file to multipart form", *size));

  const ncp::Client client = ncp::NewClient();
  log.Debug(fmt::format("Sending POST request to: {}", http::RedactURL(client.URL() + "/api/v1/run/")));
  // Captures the form, pipeline and client by reference, so it is valid only inside this function.
  // The form is moved into the request, which makes each form good for one call.
  auto send = [&](ncp::StreamHandlers handlers) {
    // The header callback exists only to write debug lines, so it is installed only when they
    // would be shown.
    if (log.IsDebug()) {
      // The body's size and the boundary are the HTTP layer's; report them as sent.
      handlers.onRequestHeaders = [&log](const http::Headers& sent) {
        log.Debug(fmt::format("Request body size: {} bytes", sent.Get("Content-Length")));
        log.Debug(fmt::format("Content-Type: {}", sent.Get("Content-Type")));
        log.Debug("Request headers and body prepared, sending request...");
      };
    }
    return client.SubmitJob(std::move(form), archivePath, pipeline.ArchiveFileName(), handlers);
  };
  launch::StreamPlan plan;
  // Only a 200 answer is treated as the job's log. With any other status no streaming starts,
  // streamed.job stays empty, and the code after the stream handling reports the refusal.
  plan.startIf = [](const http::Response& head) { return head.status == 200; };
  plan.onStart = [&log] { log.Info("Streaming job output:"); };
  // Empty when the server is to pick or create the cluster.
  plan.stream.ClusterID = job.ClusterID;
  if (events != nullptr) {
    // In event mode the callbacks below carry each log line and the ids, taking the place of the
    // rendered text on standard output.
    plan.stream.Quiet = true;
    plan.stream.OnLine = [events](std::string_view line) { events->Line(line); };
    plan.stream.OnJobID = [events](const std::string& id) { events->Job(id); };
    plan.stream.OnClusterID = [events](const std::string& id) { events->Cluster(id); };
  }
  plan.stream.InterruptNotice =
      "Interrupted: stopped following the job's log. `nimbrel job list` and `nimbrel status` show what "
      "happened to the job.";

  launch::Streamed streamed = pipeline.UploadAndStream(send, std::move(plan));
  // There are two layers here: streamed.job is empty when no log ever started, and the Result
  // inside it holds an error when a log started but following it failed.
  if (streamed.job) {
    const auto& result = *streamed.job;
    if (!result) return Fail("error streaming response: " + result.error());
    if (reporting.downloadHint && result->Success && !result->JobID.empty()) {
      log.Info(fmt::format("Download the nimbrel_output directory for this job with `nimbrel job download {}`",
                           result->JobID));
    }
    // An unsuccessful result with a final status, such as "FAILED, exit code 3", goes back to Run
    // as a value, so that Run can still download the outputs and report the outcome. Only a
    // missing status becomes an error.
    if (!result->Success && result->FinalStatus.empty()) return Fail(noFinalStatus(*result));
    return *result;
  }
  // Without a live log the operation failed: no answer, or a refusal.
  if (streamed.sent) return Fail("error sending request: the answer was not the job's log");
  // A transport error means no usable answer came back, so the message says that sending failed.
  // Any other kind is passed on in its own words, without a prefix.
  const ncp::Error& refused = streamed.sent.error();
  if (refused.Is(ncp::Error::Kind::Transport)) return Fail("error sending request: " + refused.message);
  return Fail(refused.message);
}

}  // namespace nimbrel::run
