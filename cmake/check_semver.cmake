# Refuses an AGENT_SEMVER that is not a semantic version as semver.org 2.0.0
# defines it (MAJOR.MINOR.PATCH with an optional pre-release, no build
# metadata: the build appends the commit as that). The updater compares the
# running version with each release's; a version it cannot read sorts below
# every release, so such an agent would take any release, older ones
# included, as newer.
#
# Included by the configure step with AGENT_SEMVER set; also runs alone:
#   cmake -DAGENT_SEMVER=1.2.3-rc.1 -P cmake/check_semver.cmake
# which fails (status 1) with the message when the version is refused.
# Included without AGENT_SEMVER, it only defines agent_semver_error.

# Sets `out` to the refusal's message, or to "" when `version` is good.
function(agent_semver_error version out)
  # A numeric field or identifier: "0", or digits without a leading zero.
  set(num "(0|[1-9][0-9]*)")
  # A pre-release identifier: numeric as above, or alphanumerics and
  # hyphens holding at least one non-digit.
  set(ident "(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)")
  if("${version}" MATCHES "^${num}\\.${num}\\.${num}(-${ident}(\\.${ident})*)?$")
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out}
        "AGENT_SEMVER must be a semantic version (semver.org 2.0.0) without build metadata, such as 1.2.3 or "
        "1.2.3-rc.1: MAJOR.MINOR.PATCH, each a number without leading zeros, then optionally '-' and dot-separated "
        "identifiers of [0-9A-Za-z-], none empty and none numeric with a leading zero; got '${version}'"
        PARENT_SCOPE)
  endif()
endfunction()

if(DEFINED AGENT_SEMVER)
  agent_semver_error("${AGENT_SEMVER}" _agent_semver_error)
  if(_agent_semver_error)
    message(FATAL_ERROR "${_agent_semver_error}")
  endif()
elseif(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  message(FATAL_ERROR "AGENT_SEMVER is not set")
endif()
