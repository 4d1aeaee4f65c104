#pragma once
// Values fixed when the program is built (see cmake/BuildSettings.cmake).
// Only the generated buildinfo.cpp holds them, so changing one rebuilds one file.

#include <string_view>

namespace nimbrel::buildinfo {

/// The version: "0.9.0" for a release, "0.9.0-dev.<commits>+g<commit>" for
/// a development build (see cmake/Version.cmake); never empty.
extern const std::string_view Version;
extern const std::string_view BuildTime;        ///< YYYY-MM-DD+HH:MM (UTC); may be empty
extern const std::string_view GitCommit;        ///< short source revision; may be empty
extern const std::string_view DefaultNCPURL;    ///< used when NCP_URL is unset or empty
extern const std::string_view DefaultAIMLURL;   ///< used when AIML_URL is unset or empty
extern const std::string_view ReleaseBaseURL;   ///< where self-update downloads releases
extern const std::string_view IdentityBaseURL;  ///< identity provider (password reset page)
extern const std::string_view OAuthClientID;    ///< our client id at the identity provider
extern const std::string_view SupportEmail;
extern const std::string_view NoReplyEmail;
extern const std::string_view UpdatePublicKey;  ///< NIMBREL_RELEASE_PUBKEY: base64 of the raw 32-byte Ed25519 key that signs releases; may be empty

}  // namespace nimbrel::buildinfo
