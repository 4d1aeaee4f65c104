#pragma once
// Everything the control plane remembers, behind one lock, optionally saved to
// a JSON file after each change (atomically, owner-only) and loaded at start.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace nimbrel::emulator {

struct Organization {
  int64_t id = 0;
  std::string name;
};

struct User {
  int64_t id = 0;
  std::string email;  ///< lower case
  std::string name;
  std::string passwordHash;  ///< salted PBKDF2, never the password
  int64_t orgId = 0;
  bool isAdmin = false;  ///< made the organisation (or was seeded)
  bool active = true;
  std::string createdAt;
};

/// One login: the refresh token (kept as its hash) and the access tokens issued with it.
struct Session {
  std::string id;
  std::string refreshHash;
  int64_t userId = 0;
  std::string createdAt;
  bool revoked = false;
};

struct Cluster {
  int64_t id = 0;
  int64_t orgId = 0;
  int64_t userId = 0;
  std::string name;
  std::string shortName;  ///< empty: none
  std::string status;
  std::string cloud, region, instanceType, imageId, setup;
  int64_t numNodes = 1;
  int64_t diskSizeGiB = -1;  ///< -1: not given
  std::vector<std::string> stores;
  std::string createdAt, deletedAt;  ///< deletedAt empty while the cluster lives
  bool temporary = false;            ///< made for one run and torn down after it
};

struct Job {
  int64_t id = 0;
  int64_t clusterId = 0;
  int64_t userId = 0;
  std::string clusterName, cloud, region;
  std::string command, setup;
  std::string status;
  int exitCode = -1;  ///< -1: none (still running, cancelled or killed)
  std::string createdAt, completedAt;
  std::string outputDir;   ///< where nimbrel_output/ was kept; empty when the job made none
  std::string scratchDir;  ///< kept only with --keep-scratch
};

/// Secrets given with a store are not kept (the emulator mounts nothing); only
/// whether one was given.
struct Store {
  int64_t orgId = 0;
  std::string name, url;
  std::string awsAccessKeyId, azureClientId, azureTenantId;
  bool hasAwsSecret = false, hasAzureSecret = false;
  bool isGlobal = false;
  int64_t createdBy = 0;
};

/// Card details as a payment processor would keep them: never the number or CVC.
struct PaymentMethod {
  std::string id;
  int64_t orgId = 0;
  std::string last4, brand, name, email;
  int expMonth = 0, expYear = 0;
};

struct Invitation {
  std::string email;  ///< lower case
  std::string name;
  int64_t orgId = 0;
  int64_t invitedBy = 0;
  std::string createdAt;
};

struct Data {
  int64_t nextUserId = 1, nextOrgId = 1, nextClusterId = 1, nextJobId = 1, nextPaymentId = 1;
  std::vector<Organization> orgs;
  std::vector<User> users;
  std::vector<Session> sessions;
  std::vector<Cluster> clusters;
  std::vector<Job> jobs;
  std::vector<Store> stores;
  std::vector<PaymentMethod> paymentMethods;
  std::vector<Invitation> invitations;

  User* FindUserByEmail(std::string_view lowerEmail);
  User* FindUser(int64_t id);
  Organization* FindOrg(int64_t id);
  Cluster* FindCluster(int64_t id);
  Job* FindJob(int64_t id);
  Store* FindStore(int64_t orgId, std::string_view name);
};

class State {
 public:
  /// Memory only when path is empty.
  explicit State(std::string path) : path_(std::move(path)) {}

  /// Reads the state file when it exists. Jobs left running by an earlier
  /// process are marked as interrupted.
  Result<> Load();

  /// Runs fn under the lock; saves afterwards when fn returns true.
  Result<> Mutate(const std::function<bool(Data&)>& fn);
  /// Runs fn under the lock, read-only.
  void Read(const std::function<void(const Data&)>& fn) const;

 private:
  Result<> saveLocked() const;
  std::string path_;
  mutable std::mutex mu_;
  Data data_;
};

}  // namespace nimbrel::emulator
