/*
 * Keeps all records in one Data value guarded by a mutex and mirrors it to a JSON file when a path
 * is set. Load runs once at start, before other use, and repairs what an earlier process left
 * unfinished. After that, changes go through Mutate, which rewrites the whole file when its
 * callback asks for it, and lookups go through Read. The file is replaced by rename, so a reader
 * finds either the old content or the new.
 */
#include "tools/ncp-emulator/state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/ncp-emulator/clock.h"

namespace nimbrel::emulator {

// Member names double as the JSON keys, so renaming a member makes existing files load its default
// instead. A missing key also gives the default, which lets a file without a newer field load; a
// value of the wrong type throws, and Load reports it.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Organization, id, name)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(User, id, email, name, passwordHash, orgId, isAdmin, active,
                                                createdAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Session, id, refreshHash, userId, createdAt, revoked)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Cluster, id, orgId, userId, name, shortName, status, cloud, region,
                                                instanceType, imageId, setup, numNodes, diskSizeGiB, stores,
                                                createdAt, deletedAt, temporary)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Job, id, clusterId, userId, clusterName, cloud, region, command,
                                                setup, status, exitCode, createdAt, completedAt, outputDir,
                                                scratchDir)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Store, orgId, name, url, awsAccessKeyId, azureClientId,
                                                azureTenantId, hasAwsSecret, hasAzureSecret, isGlobal, createdBy)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PaymentMethod, id, orgId, last4, brand, name, email, expMonth,
                                                expYear)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Invitation, email, name, orgId, invitedBy, createdAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Data, nextUserId, nextOrgId, nextClusterId, nextJobId,
                                                nextPaymentId, orgs, users, sessions, clusters, jobs, stores,
                                                paymentMethods, invitations)

namespace {

// Linear search for the first match, or null. The pointer leads into the vector: adding or erasing
// items can invalidate it, and it must not be kept after the lock is released.
template <class T, class Pred>
T* findIf(std::vector<T>& items, Pred pred) {
  for (auto& item : items) {
    if (pred(item)) return &item;
  }
  return nullptr;
}

}  // namespace

User* Data::FindUserByEmail(std::string_view lowerEmail) {
  return findIf(users, [&](const User& u) { return u.email == lowerEmail; });
}
User* Data::FindUser(int64_t id) {
  return findIf(users, [&](const User& u) { return u.id == id; });
}
Organization* Data::FindOrg(int64_t id) {
  return findIf(orgs, [&](const Organization& o) { return o.id == id; });
}
Cluster* Data::FindCluster(int64_t id) {
  return findIf(clusters, [&](const Cluster& c) { return c.id == id; });
}
Job* Data::FindJob(int64_t id) {
  return findIf(jobs, [&](const Job& j) { return j.id == id; });
}
// Store names are looked up per organisation; two organisations may each have a store called
// "data".
Store* Data::FindStore(int64_t orgId, std::string_view name) {
  return findIf(stores, [&](const Store& s) { return s.orgId == orgId && s.name == name; });
}

Result<> State::Load() {
  std::lock_guard lock(mu_);
  if (path_.empty()) return {};
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // No file yet is a normal first start and leaves the data empty; other open errors are
    // reported, so that an unreadable file is not mistaken for a new one.
    if (errno == ENOENT) return {};
    return Fail(fmt::format("cannot read state file {}: {}", path_, std::strerror(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(fmt::format("state file {} is not a JSON object; move it away or pick another --state-file", path_));
  }
  try {
    // The whole value is built before it is assigned, so a throw half-way leaves data_ untouched.
    data_ = doc.get<Data>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("state file {} is damaged: {}", path_, e.what()));
  }
  // A job cannot outlive the process that ran it.
  bool changed = false;
  for (auto& job : data_.jobs) {
    // An empty completedAt marks a job as unfinished, whatever its status says. Its exitCode is
    // left as loaded.
    if (job.completedAt.empty()) {
      job.status = "CANCELLED";
      job.completedAt = FormatTime(NowMicros());
      changed = true;
    }
  }
  for (auto& cluster : data_.clusters) {
    if (cluster.status == "PENDING" || cluster.status == "INUSE") {
      // The run that held the cluster is gone. A lasting cluster in INUSE becomes READY again,
      // while a temporary one would have been torn down after its run and so becomes DELETED with
      // a time.
      cluster.status = cluster.temporary ? "DELETED" : "READY";
      if (cluster.temporary) cluster.deletedAt = FormatTime(NowMicros());
      changed = true;
    }
  }
  return changed ? saveLocked() : Result<>{};
}

// The mutex is not recursive, so fn must not call back into State. Nothing is rolled back: edits
// stay in memory when fn returns false or when saving fails.
Result<> State::Mutate(const std::function<bool(Data&)>& fn) {
  std::lock_guard lock(mu_);
  if (!fn(data_)) return {};
  return saveLocked();
}

void State::Read(const std::function<void(const Data&)>& fn) const {
  std::lock_guard lock(mu_);
  fn(data_);
}

// The caller must hold mu_: it keeps data_ still while it is written out and keeps two saves from
// sharing the one temporary name.
Result<> State::saveLocked() const {
  if (path_.empty()) return {};
  std::string text = nlohmann::json(data_).dump(2) + "\n";
  // Placed beside the target so that both are on the same file system, which rename needs.
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("cannot write state file {}: {}", tmp, std::strerror(errno)));
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(fmt::format("cannot write state file {}: {}", tmp, std::strerror(err)));
    }
    // write may take only part of the text: if 4 of 10 bytes go out, the next round starts at byte
    // 4 with 6 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  int synced = ::fsync(fd);
  int syncErr = errno;
  // close comes first in the condition so that it runs even when fsync failed; the fsync error is
  // then the one reported.
  if (::close(fd) != 0 || synced != 0) {
    int err = synced != 0 ? syncErr : errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("cannot write state file {}: {}", tmp, std::strerror(err)));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("cannot replace state file {}: {}", path_, std::strerror(err)));
  }
  return {};
}

}  // namespace nimbrel::emulator
