# klia's rooms (docs/ARCHITECTURE.md), checked on its sources where the build cannot check them:
#   - every file lies in a room (main.cpp, over them all, alone at the top);
#   - only the platform room says which system it is built for (_WIN32).
# Which room may include which is the build's to keep: each room is a library whose include root
# holds that room alone (tools/klia/CMakeLists.txt, tests klia.layering.*).
# Run as: cmake -DKLIA_DIR=<tools/klia> -P check_rooms.cmake
if(NOT KLIA_DIR)
  message(FATAL_ERROR "usage: cmake -DKLIA_DIR=<tools/klia> -P check_rooms.cmake")
endif()

set(rooms platform shell binary folder library board proof site)

set(failures 0)
file(GLOB_RECURSE sources RELATIVE ${KLIA_DIR} ${KLIA_DIR}/*.cpp ${KLIA_DIR}/*.h)
foreach(source IN LISTS sources)
  if(source STREQUAL "main.cpp")
    set(room main)
  else()
    string(REGEX REPLACE "/.*" "" room "${source}")
    list(FIND rooms "${room}" rank)
    if(rank LESS 0 OR NOT source MATCHES "/")
      message(NOTICE "  ${source}: not in a room (${rooms}); put it in the room of what it is for")
      math(EXPR failures "${failures} + 1")
      continue()
    endif()
  endif()

  if(NOT room STREQUAL "platform")
    file(STRINGS ${KLIA_DIR}/${source} platform_lines REGEX "_WIN32")
    foreach(line IN LISTS platform_lines)
      message(NOTICE "  ${source}: only the platform room says which system it is built for: ${line}")
      math(EXPR failures "${failures} + 1")
    endforeach()
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} breach(es) of klia's rooms")
endif()
