// Cluster records: the user's and the organisation's lists, deletion and status
// updates. Creation is a streamed launch (launch.cpp).

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "tools/ncp-emulator/clock.h"
#include "tools/ncp-emulator/http_util.h"
#include "tools/ncp-emulator/routes.h"

namespace nimbrel::emulator {

namespace {

// Lists cluster records and changes their status on behalf of a logged-in user. Both changing
// handlers go through changeable(), which looks the cluster up, checks the user's rights and
// writes the refusal itself, so after a refusal the handler must return without answering again.
// Deletion keeps the record and marks it DELETED with a time, which is why the organization list
// has to filter. Jobs of a cluster are cancelled only after the state change, and answers are
// built by ClusterJSON from the same data the record lives in.
nlohmann::json nullIfEmpty(const std::string& s) { return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s); }

void userClusters(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  nlohmann::json list = nlohmann::json::array();
  ctx.state.Read([&](const Data& data) {
    for (const auto& c : data.clusters) {
      if (c.userId == user->id) list.push_back(ClusterJSON(data, c));
    }
  });
  SendJSON(res, 200, list);
}

void orgClusters(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  std::string flag = req.get_param_value("include_deleted");
  // Lower-cased first, so "True" and "YES" count as well. A missing parameter gives an empty
  // string and leaves deleted clusters out.
  std::transform(flag.begin(), flag.end(), flag.begin(), [](unsigned char c) { return std::tolower(c); });
  bool includeDeleted = flag == "true" || flag == "1" || flag == "yes";
  nlohmann::json list = nlohmann::json::array();
  ctx.state.Read([&](const Data& data) {
    for (const auto& c : data.clusters) {
      if (c.orgId == user->orgId && (includeDeleted || c.status != "DELETED")) list.push_back(ClusterJSON(data, c));
    }
  });
  SendJSON(res, 200, list);
}

// Finds a cluster the user may change: their own, or any of their
// organisation's when they are its admin. Answers the refusal otherwise.
std::optional<Cluster> changeable(Data& data, const User& user, int64_t id, httplib::Response& res) {
  Cluster* c = data.FindCluster(id);
  // A cluster of another organization is answered exactly like one that does not exist. The 403
  // below is for members of the same organization who are neither owner nor admin.
  if (!c || c->orgId != user.orgId) {
    SendDetail(res, 404, "Not found.");
    return std::nullopt;
  }
  if (c->userId != user.id && !user.isAdmin) {
    SendDetail(res, 403, "You do not have permission to perform this action.");
    return std::nullopt;
  }
  // This is a copy. Callers that want to change the record look it up again by id inside the same
  // callback.
  return *c;
}

void deleteCluster(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  // The route admits 1 to 18 digits, and the largest such number fits in an int64_t, so std::stoll
  // cannot go out of range here.
  int64_t id = std::stoll(req.matches[1]);
  bool ok = false;
  std::string name;
  auto saved = ctx.state.Mutate([&](Data& data) {
    auto found = changeable(data, *user, id, res);
    if (!found) return false;
    Cluster* c = data.FindCluster(id);
    if (c->status == "DELETED") {
      SendDetail(res, 400, fmt::format("Cluster {} is already deleted.", c->name));
      return false;
    }
    c->status = "DELETED";
    c->deletedAt = FormatTime(NowMicros());
    // Copied out for the message below, because the pointer c is meant for use inside the callback
    // only.
    name = c->name;
    ok = true;
    return true;
  });
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  // Here the callback has already written a 404, 403 or 400 into res.
  if (!ok) return;
  ctx.jobs.CancelCluster(id);  // its running jobs end with it
  SendDetail(res, 200, fmt::format("Cluster {} deleted.", name));
}

void updateStatus(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  auto body = ReadJSONObject(req, res);
  if (!body) return;
  std::string status = StringMember(*body, "status");
  // The empty check is needed because std::all_of is true for an empty string. "IN_USE2" passes;
  // "ready" and "IN-USE" do not.
  bool valid = !status.empty() && status.size() <= 32 && std::all_of(status.begin(), status.end(), [](unsigned char c) {
    return std::isupper(c) || std::isdigit(c) || c == '_';
  });
  if (!valid) {
    return SendFieldErrors(res, {{"status", {"Enter a status in capitals, such as PENDING, INUSE, DELETED or READY."}}});
  }
  int64_t id = std::stoll(req.matches[1]);
  nlohmann::json answer;
  bool deleted = false;
  auto saved = ctx.state.Mutate([&](Data& data) {
    if (!changeable(data, *user, id, res)) return false;
    Cluster* c = data.FindCluster(id);
    // Only the change into DELETED sets the time and later cancels jobs. Sending DELETED again
    // keeps the first deletion time.
    if (status == "DELETED" && c->status != "DELETED") {
      c->deletedAt = FormatTime(NowMicros());
      deleted = true;
    } else if (status != "DELETED") {
      // A cluster given another status is no longer deleted, so its old deletion time must go.
      c->deletedAt.clear();
    }
    c->status = status;
    answer = ClusterJSON(data, *c);
    return true;
  });
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  // answer is filled only when the change went through, so null means that changeable() has
  // already sent the refusal.
  if (answer.is_null()) return;
  if (deleted) ctx.jobs.CancelCluster(id);
  SendJSON(res, 200, answer);
}

}  // namespace

// Needs the whole Data to turn the owner's id into an email, so it is called inside Read or Mutate
// callbacks. The owner stays empty if no user has that id. A negative disk size and empty optional
// strings become null.
nlohmann::json ClusterJSON(const Data& data, const Cluster& c) {
  std::string owner;
  for (const auto& u : data.users) {
    if (u.id == c.userId) owner = u.email;
  }
  return {{"id", c.id},
          {"name", c.name},
          {"short_name", nullIfEmpty(c.shortName)},
          {"status", c.status},
          {"cloud", c.cloud},
          {"instance_type", c.instanceType},
          {"num_nodes", c.numNodes},
          {"region", c.region},
          {"created_at", c.createdAt},
          {"deleted_at", nullIfEmpty(c.deletedAt)},
          {"stores", c.stores},
          {"disk_size", c.diskSizeGiB < 0 ? nlohmann::json(nullptr) : nlohmann::json(c.diskSizeGiB)},
          {"image_id", nullIfEmpty(c.imageId)},
          {"setup", c.setup},
          {"owner", owner}};
}

void RegisterClusterRoutes(httplib::Server& server, Context& ctx) {
  auto bind = [&ctx](void (*fn)(Context&, const httplib::Request&, httplib::Response&)) {
    return [&ctx, fn](const httplib::Request& req, httplib::Response& res) { fn(ctx, req, res); };
  };
  server.Get("/api/v1/users/clusters/", bind(userClusters));
  // httplib matches this as a regular expression, so the path works with and without the final
  // slash.
  server.Get(R"(/api/v1/clusters/org/?)", bind(orgClusters));
  server.Delete(R"(/api/v1/cluster/(\d{1,18})/)", bind(deleteCluster));
  server.Patch(R"(/api/v1/clusters/(\d{1,18})/status/)", bind(updateStatus));
}

}  // namespace nimbrel::emulator
