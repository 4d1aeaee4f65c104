// Accounts: signup, login, token revocation, profile, the client version check,
// invitations and the temporary cloud credentials.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "tools/ncp-emulator/clock.h"
#include "tools/ncp-emulator/http_util.h"
#include "tools/ncp-emulator/routes.h"

namespace nimbrel::emulator {

namespace {

// Answers the account requests by reading or changing the shared state and sending JSON. A helper
// that returns nothing, such as ReadJSONObject or Authenticate, ends the handler at once. The
// handlers meet in the stored data: invite leaves an invitation that a later signup with the same
// address uses up to join the organization, and login stores a session that revoke finds again by
// the hash of its refresh token. When saving the state fails, the error goes to stderr and the
// handler still goes on to answer.
constexpr size_t kMinPassword = 8;
constexpr size_t kMaxOrgName = 32;

// A variable that is set but empty counts as unset. The result is a std::string copy, so it stays
// valid after the environment or the fallback's buffer is gone.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A password mismatch does not end the request here. It is put into errors before CreateAccount
// runs, which adds its own findings and refuses because errors is not empty, so the client gets
// all field messages in one answer.
void signup(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = ReadJSONObject(req, res);
  if (!body) return;
  std::string password = StringMember(*body, "password");
  FieldErrors errors;
  if (StringMember(*body, "passwordConfirmation") != password) {
    errors["passwordConfirmation"].push_back("Passwords do not match.");
  }
  auto user = CreateAccount(ctx, StringMember(*body, "email"), StringMember(*body, "name"),
                            StringMember(*body, "organization"), password, errors);
  if (!user) return SendFieldErrors(res, errors);
  SendJSON(res, 200, {{"message", "Account created. You can log in now."}, {"email", user->email}});
}

// Missing or malformed fields are gathered and answered together before the state is read. The
// account checks then run one at a time, and the first that fails decides the status.
void login(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = ReadJSONObject(req, res);
  if (!body) return;
  auto email = NormalizeEmail(StringMember(*body, "email"));
  std::string password = StringMember(*body, "password");
  FieldErrors errors;
  if (!email) errors["email"].push_back("Enter a valid email address.");
  if (password.empty()) errors["password"].push_back("This field is required.");
  if (!errors.empty()) return SendFieldErrors(res, errors);

  // Holds a copy of the matching user, so the password check and the claims below can use it after
  // Read has returned.
  std::optional<User> user;
  ctx.state.Read([&](const Data& data) {
    for (const auto& u : data.users) {
      if (u.email == *email) user = u;
    }
  });
  if (!user) return SendDetail(res, 404, "No account with this email address. Sign up first.");
  if (!VerifyPassword(password, user->passwordHash)) return SendDetail(res, 401, "Invalid email or password.");
  // Comes after the password check, so a disabled account answers 403 only to a request with the
  // right password; a wrong one gets 401.
  if (!user->active) return SendDetail(res, 403, "This account is disabled.");

  Session session;
  session.id = NewOpaqueToken().substr(0, 22);
  std::string refresh = NewOpaqueToken();
  // The session keeps only the hash. The plain refresh token exists in this call and in the
  // answer, so it cannot be read back from the state later.
  session.refreshHash = HashToken(refresh);
  session.userId = user->id;
  int64_t now = NowMicros();
  session.createdAt = FormatTime(now);
  if (auto saved = ctx.state.Mutate([&](Data& data) {
        data.sessions.push_back(session);
        return true;
      });
      !saved) {
    fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  }
  // The clock counts microseconds while iat and exp are in whole seconds: 5,000,000 becomes 5. The
  // token lifetime is added to that as a plain count, so it has to be in seconds too.
  int64_t iat = now / 1000000;
  nlohmann::json claims = {{"token_type", "access"},
                           {"sub", std::to_string(user->id)},
                           {"email", user->email},
                           {"org", user->orgId},
                           {"sid", session.id},
                           {"jti", NewOpaqueToken().substr(0, 22)},
                           {"iat", iat},
                           {"exp", iat + ctx.opts.tokenTTL.count()}};
  SendJSON(res, 200, {{"accessToken", ctx.signer.Sign(claims)}, {"refreshToken", refresh}});
}

// Looks the session up by hashing the presented token, as login did when storing it. Sessions
// already revoked are skipped, so revoking the same token twice gives 200 first and 401 the second
// time.
void revoke(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = ReadJSONObject(req, res);
  if (!body) return;
  std::string token = StringMember(*body, "refreshToken");
  if (token.empty()) return SendFieldErrors(res, {{"refreshToken", {"This field is required."}}});
  std::string hash = HashToken(token);
  bool found = false;
  auto saved = ctx.state.Mutate([&](Data& data) {
    for (auto& s : data.sessions) {
      if (s.refreshHash == hash && !s.revoked) {
        s.revoked = true;
        found = true;
      }
    }
    // Reports a change only if a session was revoked. The handler itself relies on found, not on
    // saved, to choose its answer.
    return found;
  });
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  if (!found) {
    return SendJSON(res, 401, {{"detail", "Token is invalid or expired"}, {"code", "token_not_valid"}});
  }
  SendDetail(res, 200, "Refresh token revoked.");
}

void profile(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  // The name starts out empty and stays so if no organization has the user's id, so the answer
  // keeps the same shape either way.
  nlohmann::json org = {{"id", user->orgId}, {"name", ""}};
  ctx.state.Read([&](const Data& data) {
    for (const auto& o : data.orgs) {
      if (o.id == user->orgId) org["name"] = o.name;
    }
  });
  SendJSON(res, 200,
           {{"id", std::to_string(user->id)},
            {"name", user->name},
            {"email", user->email},
            {"organization", org},
            {"is_admin", user->isAdmin}});
}

void cliCheck(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!Authenticate(ctx, req, res)) return;
  if (!req.has_param("build_date")) return SendFieldErrors(res, {{"build_date", {"This field is required."}}});
  // The client puts the time into the query unescaped, so a "+" of a zone offset
  // arrives decoded as a blank.
  std::string text = req.get_param_value("build_date");
  std::replace(text.begin(), text.end(), ' ', '+');
  auto built = ParseTime(text);
  if (!built) return SendFieldErrors(res, {{"build_date", {"Enter a valid date/time."}}});
  // Without the option no build is out of date. The build time is cut down to whole seconds and
  // must lie strictly before the limit: with a limit of 1000, a build at 999,999,999 microseconds
  // gives 999 and is old, one at 1,000,000,000 gives 1000 and is not.
  bool old = ctx.opts.outOfDateBefore && *built / 1000000 < *ctx.opts.outOfDateBefore;
  SendJSON(res, 200, {{"status", old ? "outOfDate" : "upToDate"}});
}

// The fallback session token is a temporary whose c_str() lives only until the end of that
// statement. This works because envOr returns a copy; returning a pointer instead would leave
// sessionToken reading freed memory.
void accessKey(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!Authenticate(ctx, req, res)) return;
  // Placeholders by default; set them to what a local S3 emulator accepts.
  std::string sessionToken = envOr("NCP_EMULATOR_AWS_SESSION_TOKEN", NewOpaqueToken().c_str());
  // Done before the answer is sent, so the token is already recorded when the client first
  // presents it.
  RememberSessionToken(sessionToken);
  // The expiration is one hour ahead in microseconds. The product 3,600,000,000 does not fit a
  // 32-bit int, hence the int64_t.
  SendJSON(res, 200,
           {{"accessKeyId", envOr("NCP_EMULATOR_AWS_ACCESS_KEY_ID", "S3RVER")},
            {"secretAccessKey", envOr("NCP_EMULATOR_AWS_SECRET_ACCESS_KEY", "S3RVER")},
            {"sessionToken", sessionToken},
            {"expiration", FormatTime(NowMicros() + int64_t{3600} * 1000000)}});
}

void azureCredential(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!Authenticate(ctx, req, res)) return;
  SendJSON(res, 200,
           {{"azureTenantId", envOr("NCP_EMULATOR_AZURE_TENANT_ID", "00000000-0000-0000-0000-000000000000")},
            {"azureClientId", envOr("NCP_EMULATOR_AZURE_CLIENT_ID", "00000000-0000-0000-0000-000000000001")},
            {"azureClientSecret", envOr("NCP_EMULATOR_AZURE_CLIENT_SECRET", "emulator-client-secret")},
            {"azureSubscriptionId",
             envOr("NCP_EMULATOR_AZURE_SUBSCRIPTION_ID", "00000000-0000-0000-0000-000000000002")}});
}

// The admin check comes before the body is read, so a member who is not an admin gets 403 whatever
// was sent.
void invite(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  if (!user->isAdmin) return SendDetail(res, 403, "Only organization admins can invite users.");
  auto body = ReadJSONObject(req, res);
  if (!body) return;
  auto email = NormalizeEmail(StringMember(*body, "email"));
  if (!email) return SendFieldErrors(res, {{"email", {"Enter a valid email address."}}});
  std::string name = StringMember(*body, "name");
  bool exists = false;
  std::string orgName;
  auto saved = ctx.state.Mutate([&](Data& data) {
    if (data.FindUserByEmail(*email)) {
      exists = true;
      return false;
    }
    if (auto* org = data.FindOrg(user->orgId)) orgName = org->name;
    // Drops earlier invitations for this address, from whichever organization, so there is at most
    // one and the latest decides where the signup lands.
    std::erase_if(data.invitations, [&](const Invitation& i) { return i.email == *email; });
    data.invitations.push_back({*email, name, user->orgId, user->id, FormatTime(NowMicros())});
    return true;
  });
  // Tested before saved, because in this case the callback stopped without changing anything and
  // the client needs the field error.
  if (exists) return SendFieldErrors(res, {{"email", {"A user with this email already exists."}}});
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  SendJSON(res, 200,
           {{"user", {{"email", *email}}},
            {"message", fmt::format("Invitation created: {} can sign up with this address to join {}.", *email,
                                    orgName)}});
}

}  // namespace

// Returns the new user, or nullopt with the reasons in errors. Entries the caller has already put
// there count as well and stop the creation. Format checks are reported together; conflicts with
// stored data come later and are reported one at a time.
std::optional<User> CreateAccount(Context& ctx, const std::string& rawEmail, const std::string& name,
                                  const std::string& organization, const std::string& password,
                                  FieldErrors& errors) {
  auto email = NormalizeEmail(rawEmail);
  if (!email) errors["email"].push_back("Enter a valid email address.");
  if (password.empty()) {
    errors["password"].push_back("This field is required.");
  } else if (password.size() < kMinPassword) {
    errors["password"].push_back(
        fmt::format("This password is too short. It must contain at least {} characters.", kMinPassword));
  }
  if (organization.size() > kMaxOrgName) {
    errors["organization"].push_back(fmt::format("Ensure this field has no more than {} characters.", kMaxOrgName));
  }
  if (!errors.empty()) return std::nullopt;

  // Hashing is slow on purpose; do it outside the lock.
  std::string hash = HashPassword(password);
  std::optional<User> created;
  // The address is looked up in the same callback that adds the user, because another signup may
  // have taken it while the password was being hashed.
  auto saved = ctx.state.Mutate([&](Data& data) {
    if (data.FindUserByEmail(*email)) {
      errors["email"].push_back("A user with this email already exists.");
      return false;
    }
    User u;
    u.email = *email;
    // Without a name, the part of the address before the @ is used; it also goes into the default
    // organization name below.
    u.name = name.empty() ? email->substr(0, email->find('@')) : name;
    u.passwordHash = hash;
    u.createdAt = FormatTime(NowMicros());
    auto invitation = std::find_if(data.invitations.begin(), data.invitations.end(),
                                   [&](const Invitation& i) { return i.email == *email; });
    // An invited user joins the inviting organization and the organization field of the request is
    // ignored. The invitation is erased, so it works once. Only the other branch, which founds an
    // organization, sets isAdmin.
    if (invitation != data.invitations.end()) {
      u.orgId = invitation->orgId;
      data.invitations.erase(invitation);
    } else {
      std::string orgName = organization.empty() ? u.name + "'s organization" : organization;
      bool taken = std::any_of(data.orgs.begin(), data.orgs.end(), [&](const Organization& o) {
        return o.name == orgName;
      });
      if (taken) {
        errors["organization"].push_back("An organization with this name already exists. Ask its admin for an invite.");
        return false;
      }
      // Ids are taken only after the checks have passed, so a refused signup uses up no number.
      u.orgId = data.nextOrgId++;
      data.orgs.push_back({u.orgId, orgName});
      u.isAdmin = true;
    }
    u.id = data.nextUserId++;
    data.users.push_back(u);
    created = u;
    return true;
  });
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  // Still empty if the callback refused, since created is set only after the user has been added.
  return created;
}

void RegisterAccountRoutes(httplib::Server& server, Context& ctx) {
  // The handlers outlive this function but refer to the caller's Context, not to a local, so ctx
  // must live as long as the server can call them.
  auto bind = [&ctx](void (*fn)(Context&, const httplib::Request&, httplib::Response&)) {
    return [&ctx, fn](const httplib::Request& req, httplib::Response& res) { fn(ctx, req, res); };
  };
  server.Post("/api/v1/signup/", bind(signup));
  server.Post("/api/v1/login/", bind(login));
  server.Post("/api/v1/revoke-refresh-token/", bind(revoke));
  server.Get("/api/v1/user/profile/", bind(profile));
  server.Get("/api/v1/cli-check/", bind(cliCheck));
  server.Get("/api/v1/access-key/", bind(accessKey));
  server.Get("/api/v1/get-azure-credential/", bind(azureCredential));
  server.Post("/api/v1/invite/", bind(invite));
}

}  // namespace nimbrel::emulator
