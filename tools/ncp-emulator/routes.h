#pragma once
// The endpoint groups of the control-plane API.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tools/ncp-emulator/context.h"
#include "tools/ncp-emulator/http_util.h"

namespace nimbrel::emulator {

/// signup, login, revoke, profile, version check, invitations, temporary credentials
void RegisterAccountRoutes(httplib::Server& server, Context& ctx);
void RegisterBillingRoutes(httplib::Server& server, Context& ctx);
void RegisterClusterRoutes(httplib::Server& server, Context& ctx);
void RegisterJobRoutes(httplib::Server& server, Context& ctx);
void RegisterStoreRoutes(httplib::Server& server, Context& ctx);
/// the streamed job run and cluster creation
void RegisterLaunchRoutes(httplib::Server& server, Context& ctx);
/// the recommendation server's one call (point AIML_URL here)
void RegisterAIMLRoutes(httplib::Server& server, Context& ctx);
/// /api/health/ and /api/docs/
void RegisterInfoRoutes(httplib::Server& server, Context& ctx);
/// /s3/: the job outputs as a read-only, signed S3-compatible endpoint
void RegisterS3Routes(httplib::Server& server, Context& ctx);
/// Lets the S3 endpoint accept a session token handed out with temporary keys.
void RememberSessionToken(const std::string& token);

/// Creates a user (and an organisation unless an invitation names one), or
/// fills errors with what is wrong; shared by signup and the seed account.
std::optional<User> CreateAccount(Context& ctx, const std::string& email, const std::string& name,
                                  const std::string& organization, const std::string& password,
                                  FieldErrors& errors);

nlohmann::json ClusterJSON(const Data& data, const Cluster& c);
nlohmann::json JobJSON(const Job& j);

}  // namespace nimbrel::emulator
