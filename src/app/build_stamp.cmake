# Writes the build stamp of the program: the compile time, in local time with its numeric zone
# (RFC 1123 form), and the source revision. Run as a step of every build, so that an
# incremental build reports its own time and revision, not those of the last configure.
#   cmake -DOUTPUT=<file.cc> -DSOURCE_DIR=<dir> -P build_stamp.cmake
# SOURCE_DATE_EPOCH, when set, fixes the time (reproducible builds).

# Both renderings below read the same second: the clock could tick between them otherwise.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP now "%s" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${now}")
endif()
string(TIMESTAMP local "%Y;%j;%H;%M")
string(TIMESTAMP utc "%Y;%j;%H;%M" UTC)
list(GET local 0 local_year)
list(GET utc 0 utc_year)
# Leading zeros would read as octal in math(): strip them.
foreach(part IN ITEMS local utc)
  foreach(i 1 2 3)
    list(GET ${part} ${i} field)
    string(REGEX REPLACE "^0+([0-9])" "\\1" field "${field}")
    set(${part}_${i} ${field})
  endforeach()
endforeach()
# Local and UTC dates differ by a day at most; across a year end the day of year wraps.
if(local_year GREATER utc_year)
  set(day_shift 1)
elseif(local_year LESS utc_year)
  set(day_shift -1)
else()
  math(EXPR day_shift "${local_1} - ${utc_1}")
endif()
math(EXPR offset "${day_shift} * 1440 + (${local_2} - ${utc_2}) * 60 + ${local_3} - ${utc_3}")
set(sign "+")
if(offset LESS 0)
  set(sign "-")
  math(EXPR offset "-${offset}")
endif()
math(EXPR offset_hours "${offset} / 60")
math(EXPR offset_minutes "${offset} % 60")
foreach(v offset_hours offset_minutes)
  if(${v} LESS 10)
    set(${v} "0${${v}}")
  endif()
endforeach()
# Day and month names in English whatever the build machine's locale, as the program parses them.
string(TIMESTAMP weekday "%w")
string(TIMESTAMP month "%m")
string(REGEX REPLACE "^0" "" month "${month}")
math(EXPR month "${month} - 1")
set(weekdays Sun Mon Tue Wed Thu Fri Sat)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET weekdays ${weekday} weekday)
list(GET months ${month} month)
string(TIMESTAMP compiled_on "${weekday}, %d ${month} %Y %H:%M:%S")
set(compiled_on "${compiled_on} ${sign}${offset_hours}${offset_minutes}")

execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
if(git_failed OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "")
endif()

set(text "// Generated at every build by src/app/build_stamp.cmake.
#include \"app/build_info.h\"

namespace tarvex::app::build {
const char kCompiledOn[] = \"${compiled_on}\";
const char kBuildSha[] = \"${revision}\";
}  // namespace tarvex::app::build
")
# Left untouched when nothing changed, so that nothing is compiled or linked again for it.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
