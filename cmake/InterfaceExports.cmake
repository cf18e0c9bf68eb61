# The library's exports, their names, ordinals and argument bytes, are fixed in one place:
# src/exports/mviahlp.def, which links the DLL. This file turns its EXPORTS into a C++ header
# for what must know them too: klia (which loads a library by them and checks one before it
# takes its place) and the emulated caller (which calls the DLL's code by ordinal).
#
# Included:   mviahlp_interface_exports_header(<target> <directory>) adds
#             <directory>/interface_exports.h, generated at build time, to the target and its
#             include path.
# As script:  cmake -DDEF=<def file> -DOUTPUT=<header> -P InterfaceExports.cmake

set(MVIAHLP_INTERFACE_EXPORTS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
set(MVIAHLP_INTERFACE_EXPORTS_DEF ${CMAKE_CURRENT_LIST_DIR}/../src/exports/mviahlp.def)
cmake_path(NORMAL_PATH MVIAHLP_INTERFACE_EXPORTS_DEF)

function(mviahlp_interface_exports_header target directory)
  add_custom_command(
    OUTPUT ${directory}/interface_exports.h
    COMMAND ${CMAKE_COMMAND} -DDEF=${MVIAHLP_INTERFACE_EXPORTS_DEF} -DOUTPUT=${directory}/interface_exports.h
            -P ${MVIAHLP_INTERFACE_EXPORTS_SCRIPT}
    DEPENDS ${MVIAHLP_INTERFACE_EXPORTS_DEF} ${MVIAHLP_INTERFACE_EXPORTS_SCRIPT}
    COMMENT "Generating interface_exports.h from src/exports/mviahlp.def"
    VERBATIM)
  target_sources(${target} PRIVATE ${directory}/interface_exports.h)
  target_include_directories(${target} PRIVATE ${directory})
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  return()
endif()

# ---- script mode: module definition in, header out -----------------------------------------

file(STRINGS ${DEF} lines)
set(in_exports FALSE)
set(expected 1)
set(rows "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE ";.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  elseif(line STREQUAL "EXPORTS")
    set(in_exports TRUE)
  elseif(NOT in_exports)
    continue()
  elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)@([0-9]+) +@([0-9]+)$")
    set(name ${CMAKE_MATCH_1})
    set(bytes ${CMAKE_MATCH_2})
    set(ordinal ${CMAKE_MATCH_3})
    # Callers index the table by ordinal: the ordinals run from 1 without a gap, in order.
    if(NOT ordinal EQUAL expected)
      message(FATAL_ERROR "${DEF}: ${name} has ordinal ${ordinal} where ${expected} comes next")
    endif()
    math(EXPR remainder "${bytes} % 4")
    if(NOT remainder EQUAL 0)
      message(FATAL_ERROR "${DEF}: ${name}@${bytes}: not a whole number of 32-bit stack slots")
    endif()
    math(EXPR expected "${expected} + 1")
    string(APPEND rows "    {${ordinal}, \"${name}\", ${bytes}},\n")
  else()
    message(FATAL_ERROR "${DEF}: \"${line}\" is not an export of the form Name@Bytes @Ordinal")
  endif()
endforeach()
math(EXPR count "${expected} - 1")
if(count EQUAL 0)
  message(FATAL_ERROR "${DEF}: no EXPORTS")
endif()

file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT [[
// Generated from src/exports/mviahlp.def by cmake/InterfaceExports.cmake: edit the .def file.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mviahlp::exports {

// One export of the library: its ordinal, its plain name, and the bytes of arguments its
// caller pushes (one 32-bit stack slot per argument; the callee pops them).
struct Export {
  uint16_t ordinal;
  std::string_view name;
  uint16_t argument_bytes;
};

// kExports[ordinal - 1] is the export of that ordinal.
inline constexpr std::array<Export, @count@> kExports = {{
@rows@}};

// The export named `name`; naming one that does not exist fails to compile where it is
// evaluated at compile time.
consteval const Export &Named(std::string_view name) {
  for (const Export &entry : kExports) {
    if (entry.name == name) return entry;
  }
  throw "no export of that name in src/exports/mviahlp.def";
}

}  // namespace mviahlp::exports
]])
