# What `cmake --install` puts on a system and how CPack wraps it into a
# Debian package (scripts/package):
#
#   bin/nimbrel                                     the program
#   share/man/man1/nimbrel*.1.gz                    a manual page per command
#   share/bash-completion/completions/nimbrel       completion for bash,
#   share/zsh/vendor-completions/_nimbrel           zsh
#   share/fish/vendor_completions.d/nimbrel.fish    and fish
#   share/doc/nimbrel/{copyright,changelog.gz}
#
# The manual pages and completion scripts come from the command tree itself
# (tools/gendocs builds the same tree as the program), so they cannot drift
# from the commands.

include(GNUInstallDirs)

add_executable(nimbrel-gendocs ${CMAKE_SOURCE_DIR}/tools/gendocs/main.cpp)
target_link_libraries(nimbrel-gendocs PRIVATE nimbrel_lib)

set(_gen ${CMAKE_BINARY_DIR}/generated/package)
add_custom_command(
  OUTPUT ${_gen}/docs.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_gen}/man ${_gen}/completions
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:nimbrel-gendocs> --man ${_gen}/man --completions ${_gen}/completions
  # -n: no name or time stamp in the archive, so rebuilding gives the same bytes.
  COMMAND sh -c "gzip -9nf '${_gen}/man'/*.1"
  COMMAND ${CMAKE_COMMAND} -E touch ${_gen}/docs.stamp
  DEPENDS nimbrel-gendocs
  COMMENT "Generating manual pages and completion scripts"
  VERBATIM)
add_custom_target(nimbrel_docs ALL DEPENDS ${_gen}/docs.stamp)

# The changelog entry is dated by the build (SOURCE_DATE_EPOCH when set).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP NIMBREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
else()
  string(TIMESTAMP NIMBREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(NIMBREL_GIT_COMMIT_TEXT "${NIMBREL_GIT_COMMIT}")
if(NOT NIMBREL_GIT_COMMIT_TEXT)
  set(NIMBREL_GIT_COMMIT_TEXT "unknown")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${_gen}/doc/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${_gen}/changelog @ONLY)
file(MAKE_DIRECTORY ${_gen}/doc)
execute_process(COMMAND sh -c "gzip -9nc '${_gen}/changelog' > '${_gen}/doc/changelog.gz'")

install(TARGETS nimbrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${_gen}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES_MATCHING PATTERN "*.1.gz")
install(FILES ${_gen}/completions/nimbrel DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${_gen}/completions/_nimbrel DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${_gen}/completions/nimbrel.fish DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
install(FILES ${_gen}/doc/copyright ${_gen}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE NIMBREL_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT NIMBREL_DEB_ARCH)
  set(NIMBREL_DEB_ARCH amd64)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbrel)
set(CPACK_PACKAGE_VENDOR Nimbrel)
set(CPACK_PACKAGE_VERSION "${NIMBREL_DEB_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the Nimbrel cloud compute platform")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "nimbrel runs jobs on compute that the Nimbrel platform provisions on AWS,
Azure or GCP: it uploads the working directory, streams the job's log,
manages clusters and stores, and downloads a job's output.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME nimbrel)
set(CPACK_DEBIAN_PACKAGE_VERSION "${NIMBREL_DEB_VERSION}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${NIMBREL_DEB_ARCH}")
set(CPACK_DEBIAN_FILE_NAME "nimbrel_${NIMBREL_DEB_VERSION}_${NIMBREL_DEB_ARCH}.deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Nimbrel <${NIMBREL_SUPPORT_EMAIL}>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
# Depends from the libraries the program actually links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 1)
include(CPack)
