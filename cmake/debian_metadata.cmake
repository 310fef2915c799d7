# Runs PROGRAM --version and writes into OUTPUT_DIR:
#   package.cmake  the package's name and Debian version for CPack;
#   changelog      one entry for that version, dated by the version text.
#
# The version line reads "NAME version TEXT". The Debian version is TEXT
# with every character that a version without a Debian revision may not
# hold (anything but letters, digits, ".", "+" and "~") replaced by "+",
# and "0~" put in front when it does not start with a digit; an empty TEXT
# gives "0". A stamped TEXT, DATE-SECONDS-REVISION, becomes
# DATE+SECONDS+REV12 with the first 12 digits of the revision, which sorts
# by date and time like the text and keeps the package's file name within
# the 80 characters that Debian's tools accept.

execute_process(
  COMMAND ${PROGRAM} --version
  OUTPUT_VARIABLE line
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT line MATCHES "^([^ ]+) version (.*)$")
  message(FATAL_ERROR "${PROGRAM} --version gave no version line: ${line}")
endif()
set(name "${CMAKE_MATCH_1}")
set(text "${CMAKE_MATCH_2}")

if(text MATCHES "^([0-9][0-9][0-9][0-9]\\.[0-9][0-9]\\.[0-9][0-9])-([0-9]+)-([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])[0-9a-f]*$")
  set(version "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}+${CMAKE_MATCH_3}")
else()
  string(REGEX REPLACE "[^A-Za-z0-9.+~]" "+" version "${text}")
endif()
if(version STREQUAL "")
  set(version 0)
elseif(NOT version MATCHES "^[0-9]")
  set(version "0~${version}")
endif()

# The entry's date: the build time in a stamped version text, else now.
if(text MATCHES "^[0-9][0-9][0-9][0-9]\\.[0-9][0-9]\\.[0-9][0-9]-([0-9]+)-")
  set(ENV{SOURCE_DATE_EPOCH} "${CMAKE_MATCH_1}")
endif()
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)

file(WRITE ${OUTPUT_DIR}/package.cmake
  "set(CPACK_PACKAGE_NAME \"${name}\")\n"
  "set(CPACK_PACKAGE_VERSION \"${version}\")\n"
  "set(CPACK_DEBIAN_PACKAGE_VERSION \"${version}\")\n")
file(WRITE ${OUTPUT_DIR}/changelog
  "${name} (${version}) unstable; urgency=medium\n\n"
  "  * Built from version\n"
  "    ${text}.\n\n"
  " -- ${MAINTAINER}  ${date}\n")
