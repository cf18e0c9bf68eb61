# The coverage report on a run of its own: conditions_caller's one load recorded in a fresh
# folder, then emu32_coverage over it. The figure must be given, the export the caller never
# called (KLIAFormatDatabase) listed as never entered, and the one it called (KLIAGetInfo) not.
#   cmake -DCALLER=... -DREPORTER=... -DDLL=... -DSOURCES=... -DWORK=... -P check_coverage.cmake
file(REMOVE_RECURSE "${WORK}")
set(ENV{MVIAHLP_EMU32_COVERAGE} "${WORK}/blocks")
set(ENV{MVIAHLP_EMU32_DLL} "${DLL}")
execute_process(COMMAND "${CALLER}" RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the caller failed (${result}):\n${output}")
endif()
execute_process(COMMAND "${REPORTER}" "${DLL}" "${WORK}/blocks" "${SOURCES}" "${WORK}/report.txt"
                RESULT_VARIABLE result OUTPUT_VARIABLE figure ERROR_VARIABLE figure)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "emu32_coverage failed (${result}):\n${figure}")
endif()
if(NOT figure MATCHES "^[0-9.]+ % of the instructions of our own functions in [^ ]+ ran \\([0-9]+ of [0-9]+, [0-9]+ functions, [0-9]+ never entered; [0-9.]+ % of those entered; 1 loads\\)")
  message(FATAL_ERROR "no figure: ${figure}")
endif()
file(READ "${WORK}/report.txt" report)
string(REGEX MATCH "Functions never entered[^\n]*\n(  [^\n]*\n)*" never "${report}")
if(NOT never MATCHES "KLIAFormatDatabase" OR never MATCHES "KLIAGetInfo")
  message(FATAL_ERROR "the functions never entered are not what the caller left out:\n${report}")
endif()
message(STATUS "${figure}")
