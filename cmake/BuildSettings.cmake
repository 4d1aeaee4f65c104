# Values fixed when the program is built. Each is a cache variable so a
# packager (or a reproducible build) can pin it with -D.
set(NIMBREL_DEFAULT_NCP_URL "https://ncp.nimbrel.com" CACHE STRING "Default control-plane (NCP) base URL")
set(NIMBREL_DEFAULT_AIML_URL "https://aiml.nimbrel.com" CACHE STRING "Default AI/ML recommendation server base URL")
set(NIMBREL_RELEASE_BASE_URL "https://releases.nimbrel.com/cli" CACHE STRING "Base URL of release downloads")
set(NIMBREL_IDP_BASE_URL "https://auth.nimbrel.com" CACHE STRING "Identity provider base URL")
set(NIMBREL_OAUTH_CLIENT_ID "nimbrel-cli" CACHE STRING "OAuth client identifier at the identity provider")
set(NIMBREL_SUPPORT_EMAIL "support@nimbrel.com" CACHE STRING "Support e-mail address")
set(NIMBREL_NOREPLY_EMAIL "no-reply@nimbrel.com" CACHE STRING "No-reply e-mail address")
# The key that release downloads must be signed with (base64 of the raw 32-byte
# Ed25519 public key; scripts/release prints it). Empty: `cli update` refuses
# to install anything.
set(NIMBREL_RELEASE_PUBKEY "" CACHE STRING "Ed25519 public key (base64 of the raw 32 bytes) that signs release downloads")

# Build time (UTC, YYYY-MM-DD+HH:MM) and short revision, taken at configure time
# unless pinned.
if(NOT DEFINED NIMBREL_BUILD_TIME)
  string(TIMESTAMP _nimbrel_now "%Y-%m-%d+%H:%M" UTC)
  set(NIMBREL_BUILD_TIME "${_nimbrel_now}" CACHE STRING "Build time, YYYY-MM-DD+HH:MM (UTC)")
endif()
if(NOT DEFINED NIMBREL_GIT_COMMIT)
  execute_process(COMMAND git rev-parse --short HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _nimbrel_rev OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _nimbrel_rev_rc)
  if(NOT _nimbrel_rev_rc EQUAL 0)
    set(_nimbrel_rev "")
  endif()
  set(NIMBREL_GIT_COMMIT "${_nimbrel_rev}" CACHE STRING "Short source revision")
endif()

set(NIMBREL_BUILDINFO_CPP ${CMAKE_BINARY_DIR}/generated/buildinfo.cpp)
configure_file(${CMAKE_SOURCE_DIR}/pkg/buildinfo/buildinfo.cpp.in ${NIMBREL_BUILDINFO_CPP} @ONLY)
