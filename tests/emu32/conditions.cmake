# Windows' conditions on the road (included from CMakeLists.txt here): a caller of the face run
# against the real DLL at a random base and at its preferred one, and against each DLL altered in
# a way only those conditions catch (broken/CMakeLists.txt), which must stop it naming the
# function.
add_executable(emu32_conditions_caller conditions_caller.cpp)
target_include_directories(emu32_conditions_caller PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(emu32_conditions_caller PRIVATE mviahlp_emu32 hwlink32)
mviahlp_warnings(emu32_conditions_caller)

set(conditions_environment MVIAHLP_EMU32_DLL=set:${emu32_dll} HWLINK_VBOARD_IMAGE=unset: HWLINK_VBOARD_GEOMETRY=unset:
                           HWLINK_VBOARD_TRACE=unset:)
add_test(NAME emu32.conditions.caller_runs_at_a_random_base COMMAND emu32_conditions_caller)
add_test(NAME emu32.conditions.caller_runs_at_the_preferred_base COMMAND emu32_conditions_caller)
set_tests_properties(emu32.conditions.caller_runs_at_a_random_base emu32.conditions.caller_runs_at_the_preferred_base
                     PROPERTIES LABELS emu32 ENVIRONMENT_MODIFICATION "${conditions_environment}")
set_property(TEST emu32.conditions.caller_runs_at_the_preferred_base APPEND PROPERTY ENVIRONMENT_MODIFICATION
             MVIAHLP_EMU32_BASE=set:preferred)

set(conditions_breaches
  "guard-byte|wrote past the end of the 58-byte buffer at [^ ]+ that the caller passed \\(byte 58 of it"
  "far-past|wrote past the end of the 58-byte buffer at [^ ]+ that the caller passed \\(byte 80 of it"
  "direction|breaks the calling contract: it returned with the direction flag set"
  "x87|breaks the calling contract: it left 1 value\\(s\\) on the x87 register stack"
  "control-word|breaks the calling contract: it changed the x87 control word"
  "handler-list|breaks the calling contract: it changed FS:\\[0\\]"
  "no-stack-probe|touched the stack at [^ ]+, below its guard page"
  "heap-overrun|wrote past the end of the 12-byte heap block"
  "relocation|used an address of the DLL's preferred base")
foreach(breach IN LISTS conditions_breaches)
  string(REGEX MATCH "^[^|]+" name "${breach}")
  string(REGEX REPLACE "^[^|]+\\|" "" expect "${breach}")
  string(REPLACE "-" "_" test_name "${name}")
  add_test(NAME emu32.broken.${test_name}_is_named
           COMMAND ${CMAKE_COMMAND} -DDLL=${emu32_broken}/mviahlp-broken-${name}.dll
                   "-DEXPECT=KLIAGetInfo \\(ordinal 25\\): ${expect}"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/expect_caught.cmake -- $<TARGET_FILE:emu32_conditions_caller>)
  set_tests_properties(emu32.broken.${test_name}_is_named PROPERTIES LABELS emu32)
endforeach()

# The coverage of the shipped bytes: the blocks the road's loads recorded (MVIAHLP_EMU32_COVERAGE,
# which the emu32 CTest preset sets) set against our own functions in the DLL (coverage_report.cpp).
add_executable(emu32_coverage coverage_report.cpp)
target_link_libraries(emu32_coverage PRIVATE emu32_caller)
mviahlp_warnings(emu32_coverage)
add_test(NAME emu32.coverage.report_names_what_never_ran
         COMMAND ${CMAKE_COMMAND} -DCALLER=$<TARGET_FILE:emu32_conditions_caller> -DREPORTER=$<TARGET_FILE:emu32_coverage>
                 -DDLL=${emu32_dll} -DSOURCES=${PROJECT_SOURCE_DIR}/src -DWORK=${CMAKE_CURRENT_BINARY_DIR}/coverage-check
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/check_coverage.cmake)
set_tests_properties(emu32.coverage.report_names_what_never_ran PROPERTIES LABELS emu32)
