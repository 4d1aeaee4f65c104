// The two streamed exchanges: POST /api/v1/run/ (a job, on a given cluster or
// on a temporary one) and POST /api/v1/cluster/ (a cluster whose setup runs as
// its first job). Both read the multipart form, unpack the workdir, make the
// records, and answer 200 with a live text stream.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "tools/ncp-emulator/clock.h"
#include "tools/ncp-emulator/http_util.h"
#include "tools/ncp-emulator/launch_session.h"
#include "tools/ncp-emulator/routes.h"
#include "tools/ncp-emulator/stream_writer.h"
#include "tools/ncp-emulator/upload.h"

namespace nimbrel::emulator {

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kClouds = {"aws", "azure", "gcp"};

std::string defaultRegion(const std::string& cloud) {
  if (cloud == "azure") return "centralus";
  if (cloud == "gcp") return "us-central1";
  return "us-west-2";
}

// The whole text must be a number that fits in 64 bits: "12" gives 12, while "", "12x", " 5" and
// "+5" give nullopt. A minus sign is accepted, so "-3" gives -3 and a caller that needs a lower
// bound must test for it.
std::optional<int64_t> parseCount(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one character against a length limit.
size_t codePoints(const std::string& s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// The stores a launch mounts: the named ones (store names of the organisation,
// or storage URLs) followed by the organisation's global stores.
Result<std::vector<std::string>> resolveStores(Context& ctx, int64_t orgId, const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  // Setting start to size + 1 after the last piece ends the loop. For "a, b,,a" the pieces are
  // "a", "b", "" and "a", which leaves the names a and b; an empty list gives one empty piece and
  // no names.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string name = trim(list.substr(start, comma - start));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    start = comma + 1;
  }
  std::string missing;
  ctx.state.Read([&](const Data& data) {
    for (const auto& name : names) {
      // Anything with "://" counts as a storage URL and is not looked up; a plain name must belong
      // to a store of this organisation.
      bool known = name.find("://") != std::string::npos ||
                   std::any_of(data.stores.begin(), data.stores.end(),
                               [&](const Store& s) { return s.orgId == orgId && s.name == name; });
      if (!known && missing.empty()) missing = name;
    }
    // Runs after the loop over names has finished, because push_back here may move the vector's
    // elements. A global store that was also named is not added twice.
    for (const auto& s : data.stores) {
      if (s.orgId == orgId && s.isGlobal && std::find(names.begin(), names.end(), s.name) == names.end()) {
        names.push_back(s.name);
      }
    }
  });
  if (!missing.empty()) return Fail(fmt::format("Store \"{}\" does not exist.", missing));
  return names;
}

// The uploaded archive is only needed until it is unpacked.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// The upload and the unpacked workdir; the archive is removed once unpacked,
// the scratch directory stays with the launch (or goes when this is dropped).
struct Workdir {
  fs::path scratch;
  UnpackStats stats;
  // Stays false until the launch is sure to go ahead, so each earlier return deletes the scratch
  // directory with whatever was unpacked into it.
  bool handedOver = false;
  ~Workdir() {
    std::error_code ec;
    if (!handedOver && !scratch.empty()) fs::remove_all(scratch, ec);
  }
};

Result<> unpack(Context& ctx, const Upload& upload, Workdir& work, const std::string& token) {
  // Set before anything is created, so that the Workdir destructor can clean up after a failed or
  // half-done unpacking.
  work.scratch = ctx.dataDir / "scratch" / token;
  std::error_code ec;
  fs::create_directories(work.scratch, ec);
  if (ec) return Fail(fmt::format("cannot make a job directory: {}", ec.message()));
  // A form with no archive still gets an empty directory to run in. Only createCluster can get
  // here that way, as run has refused such a form by then.
  if (upload.archive.empty()) return {};
  auto stats = UnpackZip(upload.archive, work.scratch);
  fs::remove(upload.archive, ec);
  if (!stats) return Fail(stats.error());
  work.stats = *stats;
  return {};
}

// Stores the archive under the launch's token in uploads/. A failed read may leave part of the
// file behind, and the callers' RemoveOnExit is only set up after success, so the file is removed
// here.
Result<Upload> receive(Context& ctx, const httplib::Request& req, const httplib::ContentReader& reader,
                       const std::string& token) {
  fs::path archive = ctx.dataDir / "uploads" / (token + ".zip");
  auto upload = ReadUpload(req, reader, archive);
  if (!upload) {
    std::error_code ec;
    fs::remove(archive, ec);
  }
  return upload;
}

// Sets up the answer; the job itself runs later, when the server calls the content provider. The
// lambda's shared_ptr keeps the session alive until then, and if the provider is never called,
// dropping it runs the session's destructor, which settles the records. The plan must be complete,
// ids included, because the session's constructor registers the job under them.
void startStream(Context& ctx, const httplib::Request& req, httplib::Response& res, LaunchPlan plan) {
  PeerInfo peer{req.local_port, req.remote_addr, req.remote_port};
  auto session = std::make_shared<LaunchSession>(ctx, std::move(plan), std::move(peer));
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // Asks an nginx proxy in front to pass lines on at once instead of collecting them.
  res.set_header("X-Accel-Buffering", "no");
  // One call serves the whole launch: it blocks in Stream until the job has ended, and then done()
  // closes the chunked body.
  res.set_chunked_content_provider("text/plain; charset=utf-8", [session](size_t, httplib::DataSink& sink) {
    session->Stream([&sink](std::string_view line) {
      std::string text(line);
      text += '\n';
      return sink.write(text.data(), text.size());
    });
    sink.done();
    return true;
  });
}

void runError(httplib::Response& res, int status, const std::string& message) {
  SendJSON(res, status, {{"error", message}});
}

// Checks go from cheap to costly: the token before the body is read, the form fields before the
// cluster lookup, and that before unpacking. The first problem found ends the request with a
// single "error" message. Records are made only after these checks, so a run refused by them
// leaves no cluster or job behind.
void run(Context& ctx, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  auto user = Authenticate(ctx, req, res, true);
  if (!user) return;
  if (ctx.shuttingDown) return runError(res, 503, "The emulator is shutting down.");
  // Names both the archive in uploads/ and the scratch directory, so launches running at the same
  // time keep apart.
  std::string token = NewOpaqueToken().substr(0, 16);
  auto upload = receive(ctx, req, reader, token);
  if (!upload) return runError(res, 400, upload.error());
  RemoveOnExit archiveGuard{upload->archive};

  std::string command = upload->Field("run");
  if (trim(command).empty()) return runError(res, 400, "The form field \"run\" (the command to run) is required.");
  std::string cloud = upload->Has("cloud") ? upload->Field("cloud") : "aws";
  if (std::find(kClouds.begin(), kClouds.end(), cloud) == kClouds.end()) {
    return runError(res, 400, fmt::format("\"{}\" is not a cloud the platform offers (aws, azure, gcp).", cloud));
  }
  int64_t numNodes = 1;
  if (upload->Has("num_nodes")) {
    auto n = parseCount(upload->Field("num_nodes"));
    if (!n || *n < 1) return runError(res, 400, fmt::format("num_nodes \"{}\" is not a positive whole number.", upload->Field("num_nodes")));
    numNodes = *n;
  }
  if (upload->Has("storage_size")) {
    auto n = parseCount(upload->Field("storage_size"));
    if (!n || *n < 0) return runError(res, 400, fmt::format("storage_size \"{}\" is not a number of bytes.", upload->Field("storage_size")));
  }
  std::optional<int64_t> clusterId;
  if (upload->Has("cluster_id")) {
    clusterId = parseCount(upload->Field("cluster_id"));
    if (!clusterId) return runError(res, 400, fmt::format("cluster_id \"{}\" is not a cluster id.", upload->Field("cluster_id")));
  }
  if (upload->archive.empty()) return runError(res, 400, "The form has no zip_file part (the workdir archive).");
  auto stores = resolveStores(ctx, user->orgId, upload->Field("stores"));
  if (!stores) return runError(res, 400, stores.error());

  LaunchPlan plan;
  plan.command = command;
  plan.setup = upload->Field("setup");
  plan.numNodes = numNodes;
  plan.stores = *stores;
  plan.container = upload->Field("container") == "true";
  plan.cloud = cloud;
  plan.region = upload->Has("region") ? upload->Field("region") : defaultRegion(cloud);
  plan.instanceType = upload->Has("instance_type") ? upload->Field("instance_type") : "local";

  // Refuse a run on a missing or unusable cluster before unpacking anything.
  if (clusterId) {
    std::string problem;
    // 404 covers both an unknown id and a cluster of another organisation, with the same text; 409
    // is for a cluster that exists but is in the wrong status.
    int status = 404;
    ctx.state.Read([&](const Data& data) {
      auto c = std::find_if(data.clusters.begin(), data.clusters.end(), [&](const Cluster& x) { return x.id == *clusterId; });
      if (c == data.clusters.end() || c->orgId != user->orgId) {
        problem = fmt::format("Cluster {} not found.", *clusterId);
      } else if (c->status != "READY" && c->status != "INUSE") {
        problem = fmt::format("Cluster {} is {}; jobs run only on READY or INUSE clusters.", c->name, c->status);
        status = 409;
      }
    });
    if (!problem.empty()) return runError(res, status, problem);
  }

  Workdir work;
  if (auto ok = unpack(ctx, *upload, work, token); !ok) return runError(res, 400, ok.error());
  plan.scratch = work.scratch;
  plan.unpacked = work.stats;

  std::string now = FormatTime(NowMicros());
  std::string problem;
  // The status is tested again because the cluster may have been deleted or changed while the
  // archive was being unpacked. Picking or creating the cluster and adding the job happen in one
  // Mutate call, and the lambda fills in the ids that startStream needs.
  auto saved = ctx.state.Mutate([&](Data& data) {
    Cluster* c = nullptr;
    if (clusterId) {
      c = data.FindCluster(*clusterId);
      if (!c || (c->status != "READY" && c->status != "INUSE")) {
        problem = fmt::format("Cluster {} is no longer available.", *clusterId);
        return false;
      }
      plan.mode = LaunchPlan::Mode::kExistingCluster;
    } else {
      Cluster fresh;
      fresh.id = data.nextClusterId++;
      fresh.orgId = user->orgId;
      fresh.userId = user->id;
      fresh.name = stream::ClusterName(user->orgId, fresh.id);
      fresh.status = "PENDING";
      fresh.cloud = plan.cloud;
      fresh.region = plan.region;
      fresh.instanceType = plan.instanceType;
      fresh.imageId = upload->Field("nodeos_image_id");
      fresh.numNodes = numNodes;
      fresh.stores = plan.stores;
      fresh.createdAt = now;
      fresh.temporary = true;
      data.clusters.push_back(fresh);
      c = &data.clusters.back();
      plan.mode = LaunchPlan::Mode::kTemporaryCluster;
    }
    plan.clusterId = c->id;
    plan.clusterName = c->name;
    if (clusterId) {
      plan.cloud = c->cloud;
      plan.region = c->region;
      plan.instanceType = c->instanceType;
    }
    Job job;
    job.id = data.nextJobId++;
    job.clusterId = c->id;
    job.userId = user->id;
    job.clusterName = c->name;
    job.cloud = plan.cloud;
    job.region = plan.region;
    job.command = plan.command;
    job.setup = plan.setup;
    job.status = "PENDING";
    job.createdAt = now;
    data.jobs.push_back(job);
    plan.jobId = job.id;
    return true;
  });
  // Tested first, as it tells a refusal by the lambda from a failure to save. The latter is only
  // printed and the launch goes on.
  if (!problem.empty()) return runError(res, 409, problem);
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  // From here on the session's settle decides whether the scratch directory is removed or kept.
  work.handedOver = true;
  startStream(ctx, req, res, std::move(plan));
}

// Works like run, but gathers the form field problems before answering, so the client gets them in
// one 400. A new cluster needs no status check, and the archive may be left out. The cluster and
// its first job are stored together in one Mutate call, both as PENDING; the session moves them
// on.
void createCluster(Context& ctx, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  if (ctx.shuttingDown) return SendDetail(res, 503, "The emulator is shutting down.");
  std::string token = NewOpaqueToken().substr(0, 16);
  auto upload = receive(ctx, req, reader, token);
  if (!upload) return SendDetail(res, 400, upload.error());
  RemoveOnExit archiveGuard{upload->archive};

  FieldErrors errors;
  std::string cloud = upload->Field("cloud");
  if (cloud.empty()) {
    errors["cloud"].push_back("This field is required.");
  } else if (std::find(kClouds.begin(), kClouds.end(), cloud) == kClouds.end()) {
    errors["cloud"].push_back(fmt::format("\"{}\" is not a valid choice.", cloud));
  }
  if (upload->Field("region").empty()) errors["region"].push_back("This field is required.");
  if (upload->Field("instance_type").empty()) errors["instance_type"].push_back("This field is required.");
  int64_t numNodes = 1;
  if (upload->Has("num_nodes")) {
    auto n = parseCount(upload->Field("num_nodes"));
    if (!n || *n < 1) errors["num_nodes"].push_back("Ensure this value is greater than or equal to 1.");
    else numNodes = *n;
  }
  // -1 marks that the form gave no size; an accepted size is 0 or more, so the two cannot be mixed
  // up.
  int64_t diskSize = -1;
  if (upload->Has("disk_size")) {
    auto n = parseCount(upload->Field("disk_size"));
    if (!n || *n < 0) errors["disk_size"].push_back("A valid integer is required.");
    else diskSize = *n;
  }
  std::string shortName = upload->Field("short_name");
  if (codePoints(shortName) > 24) errors["short_name"].push_back("Ensure this field has no more than 24 characters.");
  auto stores = resolveStores(ctx, user->orgId, upload->Field("stores"));
  if (!stores) errors["stores"].push_back(stores.error());
  if (!errors.empty()) return SendFieldErrors(res, errors);

  Workdir work;
  if (auto ok = unpack(ctx, *upload, work, token); !ok) return SendFieldErrors(res, {{"zip_file", {ok.error()}}});

  LaunchPlan plan;
  plan.mode = LaunchPlan::Mode::kCreateCluster;
  plan.cloud = cloud;
  plan.region = upload->Field("region");
  plan.instanceType = upload->Field("instance_type");
  plan.numNodes = numNodes;
  plan.setup = upload->Field("setup");
  plan.stores = *stores;
  plan.scratch = work.scratch;
  plan.unpacked = work.stats;
  std::string now = FormatTime(NowMicros());
  auto saved = ctx.state.Mutate([&](Data& data) {
    Cluster c;
    c.id = data.nextClusterId++;
    c.orgId = user->orgId;
    c.userId = user->id;
    c.name = stream::ClusterName(user->orgId, c.id);
    c.shortName = shortName;
    c.status = "PENDING";
    c.cloud = plan.cloud;
    c.region = plan.region;
    c.instanceType = plan.instanceType;
    c.imageId = upload->Field("image_id");
    c.setup = plan.setup;
    c.numNodes = numNodes;
    c.diskSizeGiB = diskSize;
    c.stores = plan.stores;
    c.createdAt = now;
    data.clusters.push_back(c);
    Job job;
    job.id = data.nextJobId++;
    job.clusterId = c.id;
    job.userId = user->id;
    job.clusterName = c.name;
    job.cloud = c.cloud;
    job.region = c.region;
    // The setup is the whole of this job, so it also stands as the job's command; it may be empty.
    job.command = plan.setup;
    job.setup = plan.setup;
    job.status = "PENDING";
    job.createdAt = now;
    data.jobs.push_back(job);
    plan.clusterId = c.id;
    plan.clusterName = c.name;
    plan.jobId = job.id;
    return true;
  });
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  work.handedOver = true;
  startStream(ctx, req, res, std::move(plan));
}

}  // namespace

// Both handlers take a ContentReader, so the body is still unread when they start and a request
// with a bad token is refused before its upload is stored. The lambdas hold ctx by reference, so
// it must outlive the server.
void RegisterLaunchRoutes(httplib::Server& server, Context& ctx) {
  server.Post("/api/v1/run/", [&ctx](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) { run(ctx, req, res, reader); });
  server.Post("/api/v1/cluster/", [&ctx](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) { createCluster(ctx, req, res, reader); });
}

}  // namespace nimbrel::emulator
