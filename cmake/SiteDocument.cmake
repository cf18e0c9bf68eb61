# cmake -DREADME=<README.md> -DSPY=<spy/README.md> -DVBOARD=<vboard/README.md> -DVERSION=<x.y.z>
#       -DFOLDER=<folder> -P SiteDocument.cmake
# klia's documents as they are installed beside it (share/doc/mviahlp): klia-site.md, the README's
# sections for a site (checking a library against the board, putting it in place, and the steps by
# hand), and the spy's and the virtual board's READMEs under names of their own. Links between the
# READMEs are rewritten to the installed names, so a message that names one of these files with
# its section sends a person to text that is there.
file(READ ${README} readme)
set(first "## Checking the library against your board")
set(after "## More")
string(FIND "${readme}" "${first}" begin)
string(FIND "${readme}" "\n${after}\n" end)
if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "${README} no longer has the sections '${first}' ... '${after}' that klia-site.md is made of")
endif()
math(EXPR length "${end} - ${begin} + 1")
string(SUBSTRING "${readme}" ${begin} ${length} site)

function(installed_names text_var)
  set(text "${${text_var}}")
  string(REPLACE "(spy/README.md)" "(hwlink-spy.md)" text "${text}")
  string(REPLACE "`spy/README.md`" "`hwlink-spy.md`" text "${text}")
  string(REPLACE "spy/README.md" "hwlink-spy.md" text "${text}")
  string(REPLACE "vboard/README.md" "virtual-board.md" text "${text}")
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

installed_names(site)
file(WRITE ${FOLDER}/klia-site.md.new
     "# klia at a site\n\nThe sections of the mviahlp ${VERSION} README for a site: checking a library against "
     "your board, putting it in place, and the same by hand. Beside this file: hwlink-spy.md (the transport spy) "
     "and virtual-board.md (the virtual board).\n\n${site}")
foreach(pair "${SPY}|hwlink-spy.md" "${VBOARD}|virtual-board.md")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 name)
  file(READ ${source} text)
  installed_names(text)
  file(WRITE ${FOLDER}/${name}.new "${text}")
endforeach()
# Replaced only when changed, so that what depends on them is not rebuilt for nothing.
foreach(name klia-site.md hwlink-spy.md virtual-board.md)
  file(COPY_FILE ${FOLDER}/${name}.new ${FOLDER}/${name} ONLY_IF_DIFFERENT)
  file(REMOVE ${FOLDER}/${name}.new)
endforeach()
