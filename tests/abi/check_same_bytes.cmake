# The shipped Windows binaries are the same bytes from any clone, in any folder, at any time:
# none holds a time stamp in its PE header, and none holds the path of the source or the build
# folder (debug information, __FILE__, a folder compiled in). A second build is not needed to
# tell: these are what made two builds differ.
#
#   cmake -DBINARIES=<file;file...> -DLIBRARIES=<file;file...> -DSOURCE_DIR=<dir> -DBUILD_DIR=<dir>
#         -P check_same_bytes.cmake
#
# BINARIES are PE files (checked for both); LIBRARIES other shipped files such as import
# libraries (checked for build paths).

cmake_minimum_required(VERSION 3.25)

# A little-endian number of `size` bytes at `offset` of `file`.
function(read_number file offset size out)
  file(READ ${file} hex OFFSET ${offset} LIMIT ${size} HEX)
  set(value 0)
  math(EXPR last "${size} - 1")
  foreach(i RANGE ${last} 0 -1)
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR value "${value} * 256 + 0x${byte}")
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

set(problems "")
foreach(binary ${BINARIES})
  get_filename_component(name ${binary} NAME)
  read_number(${binary} 60 4 pe_offset)  # e_lfanew
  file(READ ${binary} signature OFFSET ${pe_offset} LIMIT 4 HEX)
  if(NOT signature STREQUAL "50450000")
    string(APPEND problems "${binary}: not a PE file\n")
    continue()
  endif()
  math(EXPR stamp_offset "${pe_offset} + 8")  # "PE\0\0", Machine, NumberOfSections, TimeDateStamp
  read_number(${binary} ${stamp_offset} 4 stamp)
  if(NOT stamp EQUAL 0)
    string(APPEND problems "${binary}: its PE header holds the time stamp ${stamp}, not 0\n")
  endif()
  foreach(folder ${SOURCE_DIR} ${BUILD_DIR})
    # The mangled form too: a symbol of an import library linked in names its path so.
    string(REGEX REPLACE "[^A-Za-z0-9]" "_" mangled "${folder}")
    foreach(form "${folder}" "${mangled}")
      file(STRINGS ${binary} found REGEX "${form}" LIMIT_COUNT 1)
      if(found)
        string(APPEND problems "${binary}: holds the path ${form} (${found})\n")
      endif()
    endforeach()
  endforeach()
  message(STATUS "${name}: no time stamp, no build path")
endforeach()
foreach(library ${LIBRARIES})
  foreach(folder ${SOURCE_DIR} ${BUILD_DIR})
    # dlltool names an import library's members after a path with all but letters and digits made "_".
    string(REGEX REPLACE "[^A-Za-z0-9]" "_" mangled "${folder}")
    foreach(form "${folder}" "${mangled}")
      file(STRINGS ${library} found REGEX "${form}" LIMIT_COUNT 1)
      if(found)
        string(APPEND problems "${library}: holds the path ${form} (${found})\n")
      endif()
    endforeach()
  endforeach()
  get_filename_component(name ${library} NAME)
  message(STATUS "${name}: no build path")
endforeach()
if(problems)
  message(FATAL_ERROR "binaries a second build would not make the same:\n${problems}")
endif()
