# Run at the end of the Windows install (cmake --install, and CPack's staging install for the
# zip), with ROOT the installed tree: SHA256SUMS at the top lists the SHA-256 of every other file
# by its path in the tree, in the format `sha256sum --check` reads, so that a site can check what
# it was given against a build of the source (README.txt and the project's README say how).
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
