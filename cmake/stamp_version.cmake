# Writes the version text into OUTPUT as the definition of cmd::Version.
#
# The text is OVERRIDE when given; otherwise the build date (YYYY.MM.DD), the
# build time in Unix seconds and the 40-hex revision of HEAD, joined by
# hyphens. The file is rewritten only when HEAD has moved since it was last
# stamped, so an unchanged checkout does not relink on every build. Outside a
# git checkout the revision is forty zeros.

set(revision "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
    OUTPUT_VARIABLE revision
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE git_result)
  if(NOT git_result EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
    set(revision "")
  endif()
endif()
if(revision STREQUAL "")
  set(revision "0000000000000000000000000000000000000000")
endif()

if(NOT OVERRIDE STREQUAL "")
  set(key "override:${OVERRIDE}")
else()
  set(key "revision:${revision}")
endif()

if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} first_line LIMIT_COUNT 1)
  if(first_line STREQUAL "// ${key}")
    return()
  endif()
endif()

if(NOT OVERRIDE STREQUAL "")
  set(text "${OVERRIDE}")
else()
  string(TIMESTAMP date "%Y.%m.%d" UTC)
  string(TIMESTAMP seconds "%s" UTC)
  set(text "${date}-${seconds}-${revision}")
endif()
string(REPLACE "\\" "\\\\" text "${text}")
string(REPLACE "\"" "\\\"" text "${text}")

file(WRITE ${OUTPUT} "// ${key}
// Written by the build; see cmake/stamp_version.cmake.
#include <string>

namespace cmd {
extern const std::string Version;
const std::string Version = \"${text}\";
}  // namespace cmd
")
