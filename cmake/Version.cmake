# The version a build carries. PROJECT_VERSION is the release being worked
# towards; the build is that release only when its source is the commit tagged
# v<PROJECT_VERSION> with no local changes. Every other build says it is a
# development build and which commit it came from:
#
#   release:      0.9.0
#   development:  0.9.0-dev.<commits>+g<commit>     (the program shows this)
#   package:      0.9.0~dev.<commits>+g<commit>     (Debian sorts "~" before the release)
#
# <commits> counts the commits of the history, so later development builds
# sort after earlier ones. A source tree without git gives 0.9.0-dev+unknown.
# NIMBREL_VERSION pins the whole text (a packager's rebuild of a tarball).

set(NIMBREL_VERSION "" CACHE STRING "Version text of the build (empty: from PROJECT_VERSION and git)")

function(nimbrel_git out)
  execute_process(COMMAND git ${ARGN}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _value OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0)
    set(${out} "${_value}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(NIMBREL_VERSION)
  set(_nimbrel_version "${NIMBREL_VERSION}")
else()
  # The commit the build is stamped with (NIMBREL_GIT_COMMIT, fixed when the
  # build directory was configured first unless given) is the one described.
  set(_commit HEAD)
  if(NIMBREL_GIT_COMMIT)
    set(_commit "${NIMBREL_GIT_COMMIT}")
  endif()
  nimbrel_git(_tagged tag --points-at "${_commit}" --list "v${PROJECT_VERSION}")
  nimbrel_git(_head rev-parse --short HEAD)
  nimbrel_git(_dirty status --porcelain --untracked-files=no)
  if(NOT _head STREQUAL NIMBREL_GIT_COMMIT)
    set(_dirty "not the checked-out commit")
  endif()
  nimbrel_git(_count rev-list --count "${_commit}")
  if(_tagged STREQUAL "v${PROJECT_VERSION}" AND _dirty STREQUAL "")
    set(_nimbrel_version "${PROJECT_VERSION}")
  elseif(NIMBREL_GIT_COMMIT AND _count)
    set(_nimbrel_version "${PROJECT_VERSION}-dev.${_count}+g${NIMBREL_GIT_COMMIT}")
  else()
    set(_nimbrel_version "${PROJECT_VERSION}-dev+unknown")
  endif()
endif()
set(NIMBREL_VERSION_TEXT "${_nimbrel_version}")
# Debian's spelling of the same version: a pre-release sorts before its release.
string(REGEX REPLACE "^([0-9.]+)-" "\\1~" NIMBREL_DEB_VERSION "${NIMBREL_VERSION_TEXT}")
message(STATUS "nimbrel version ${NIMBREL_VERSION_TEXT}")
configure_file(${CMAKE_SOURCE_DIR}/pkg/buildinfo/version.cpp.in ${CMAKE_BINARY_DIR}/generated/version.cpp @ONLY)
set(NIMBREL_VERSION_CPP ${CMAKE_BINARY_DIR}/generated/version.cpp)
