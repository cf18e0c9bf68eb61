# The virtual board and the spy keep what differs between the systems in halves of their own
# (<concern>_posix.cpp and <concern>_windows.cpp; the build takes one), so no other file of
# theirs says which system it is built for, but vboard.h, which chooses its export macro.
# Run as: cmake -DSOURCE_DIR=<the source tree> -P check_system_halves.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<the source tree> -P check_system_halves.cmake")
endif()

set(export_macro_headers vboard/vboard.h)
file(GLOB sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/vboard/*.cpp ${SOURCE_DIR}/vboard/*.h ${SOURCE_DIR}/spy/*.cpp
     ${SOURCE_DIR}/spy/*.h)
set(failures 0)
foreach(source IN LISTS sources)
  if(source IN_LIST export_macro_headers)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} switches REGEX "_WIN32")
  foreach(line IN LISTS switches)
    message(NOTICE "  ${source}: put the system's lines in its _posix.cpp or _windows.cpp half: ${line}")
    math(EXPR failures "${failures} + 1")
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} switch(es) on the system outside the system halves")
endif()
