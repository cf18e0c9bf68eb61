# CPack's post-build script for the Windows zip: each package rewritten by same_bytes_zip.py so
# that the same files give the same zip (sorted entries, one time, fixed permissions).
foreach(package ${CPACK_PACKAGE_FILES})
  execute_process(COMMAND ${CPACK_MVIAHLP_ZIP_PYTHON} ${CPACK_MVIAHLP_ZIP_SCRIPT} ${package} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot rewrite ${package} with the same bytes")
  endif()
endforeach()
