# Run at the end of the Windows install (cmake --install, and CPack's staging install for the
# zip), with ROOT the installed tree: makes the tree the same bytes from any clone, in any
# folder, at any time, and lists what it holds.
#   - every file and folder gets one time, SOURCE_DATE_EPOCH when set, else 1980-01-01 (the
#     earliest a zip entry can hold), so the zip's entries carry no build time;
#   - SHA256SUMS at the top lists the SHA-256 of every other file, by its path in the tree, in
#     the format `sha256sum --check` reads, so that a site can check its DLL against a build of
#     the source (README.txt and the project's README say how).
if(NOT ROOT)
  message(FATAL_ERROR "SameBytes.cmake: ROOT is not set")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*)
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(sums "")
foreach(file ${files})
  file(SHA256 ${ROOT}/${file} sum)
  string(APPEND sums "${sum}  ${file}\n")
endforeach()
file(WRITE ${ROOT}/SHA256SUMS "${sums}")

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch MATCHES "^[0-9]+$")
  set(epoch 315532800)
endif()
file(GLOB_RECURSE entries LIST_DIRECTORIES true ${ROOT}/*)
list(APPEND entries ${ROOT})
find_program(touch_program touch REQUIRED)
foreach(entry ${entries})
  execute_process(COMMAND ${touch_program} -h -d @${epoch} ${entry} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot set the time of ${entry}")
  endif()
endforeach()
