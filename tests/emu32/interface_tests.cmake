# The library's interface tests against the 32-bit DLL (included by CMakeLists.txt here).
#
# Every test file named below reaches the library through include/mviahlp.h and the virtual
# board's control and fault-injection interface alone; the native test program compiles the same
# files against the library's objects. Here they are linked to the face, so each test drives the
# DLL's own code. What a test sees of the library's variables natively (tests/library_view.h) is
# left out here; what cannot run here at all is in not-covered.txt.
#
# A test that needs a fresh library calls ResetLibraryState, which here is a fresh load of the
# DLL (reset_library_state.cpp).
set(emu32_interface_sources
  null_address_test.cpp   # first: the broken DLLs below are caught by its first calls
  unload_test.cpp
  binding_test.cpp
  fault_sweep_test.cpp
  formatting_test.cpp
  board_services_test.cpp
  info_test.cpp
  config_record_test.cpp
  data_areas_test.cpp
  users_test.cpp
  probes_test.cpp
  model_check_test.cpp
  multi_process_test.cpp
  board_fixture.cpp
  library_view_exports_only.cpp)
list(TRANSFORM emu32_interface_sources PREPEND ${PROJECT_SOURCE_DIR}/tests/)

add_executable(emu32_interface_tests ${emu32_interface_sources} reset_library_state.cpp)
# src/ for interface/library_state.h (ResetLibraryState) and the header-only byte helpers.
target_include_directories(emu32_interface_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src
                                                         ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(emu32_interface_tests PRIVATE mviahlp_emu32 hwlink32 GTest::gmock GTest::gtest_main)
add_dependencies(emu32_interface_tests emu32_unload_child unload_child_dl)
target_compile_definitions(emu32_interface_tests PRIVATE
  MVIAHLP_LIBRARY_PATH="$<TARGET_FILE:mviahlp_emu32>"
  UNLOAD_CHILD_PATH="$<TARGET_FILE:emu32_unload_child>"
  UNLOAD_CHILD_DL_PATH="$<TARGET_FILE:unload_child_dl>")
mviahlp_warnings(emu32_interface_tests)
gtest_discover_tests(emu32_interface_tests TEST_PREFIX emu32.interface. DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                     PROPERTIES LABELS emu32 ENVIRONMENT "MVIAHLP_EMU32_DLL=${emu32_dll}")
