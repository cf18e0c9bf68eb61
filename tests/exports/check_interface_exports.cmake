# The export table klia and the emulated caller take from src/exports/mviahlp.def
# (cmake/InterfaceExports.cmake): the library's own .def gives every export in order, and a
# .def the callers could not index by ordinal stops the build with a message naming the line.
#
#   cmake -DDEF=<mviahlp.def> -DSCRIPT=<InterfaceExports.cmake> -DWORK=<folder> -P check_interface_exports.cmake

cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${WORK})
file(READ ${DEF} library_def)
set(failures 0)

# Runs the generator on `def_text`; `expect` is "" for success, else what its message must say.
function(check name def_text expect)
  string(MAKE_C_IDENTIFIER "${name}" file)
  file(WRITE ${WORK}/${file}.def "${def_text}")
  file(REMOVE ${WORK}/${file}.h)
  execute_process(COMMAND ${CMAKE_COMMAND} -DDEF=${WORK}/${file}.def -DOUTPUT=${WORK}/${file}.h -P ${SCRIPT}
                  RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  string(REGEX REPLACE "[ \n]+" " " error "${error}")
  if(expect STREQUAL "")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "${name}: the generator failed: ${error}")
    endif()
  elseif(result EQUAL 0)
    message(SEND_ERROR "${name}: the generator accepted it")
  elseif(NOT error MATCHES "${expect}")
    message(SEND_ERROR "${name}: the generator's message\n  ${error}\nsays nothing of\n  ${expect}")
  endif()
endfunction()

# The library's own: 27 rows, ordinal by ordinal, with their argument bytes.
check(library "${library_def}" "")
file(READ ${WORK}/library.h header)
foreach(row "{1, \"Today\", 0}" "{2, \"KLIAMakeUserXID\", 12}" "{15, \"KLIAFlush\", 0}"
            "{16, \"KLIAWriteDataEx\", 20}" "{27, \"KLIAGetErrorState\", 12}" "std::array<Export, 27>")
  string(FIND "${header}" "${row}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "library: the header lacks ${row}")
  endif()
endforeach()

# {case name; what to replace; with what; what the message says}
set(cases
    "a gap in the ordinals|KLIAFlush@0 @15|KLIAFlush@0 @16|KLIAFlush has ordinal 16 where 15 comes next"
    "ordinals out of order|  Today@0 @1\n  KLIAMakeUserXID@12 @2|  KLIAMakeUserXID@12 @2\n  Today@0 @1|KLIAMakeUserXID has ordinal 2 where 1 comes next"
    "half a stack slot|KLIAFlush@0 @15|KLIAFlush@2 @15|KLIAFlush@2: not a whole number of 32-bit stack slots"
    "an export without its bytes|KLIAFlush@0 @15|KLIAFlush @15|\"KLIAFlush @15\" is not an export of the form Name@Bytes @Ordinal"
    "an alias|KLIAFlush@0 @15|KLIAFlush = Other@0 @15|is not an export of the form"
    "no exports|EXPORTS|EXPORTED|no EXPORTS")
foreach(case IN LISTS cases)
  string(REPLACE "\\n" "\n" case "${case}")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 from)
  list(GET parts 2 to)
  list(GET parts 3 expect)
  string(FIND "${library_def}" "${from}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${name}: the library's .def holds no \"${from}\" to change")
    continue()
  endif()
  string(REPLACE "${from}" "${to}" changed "${library_def}")
  check("${name}" "${changed}" "${expect}")
endforeach()
