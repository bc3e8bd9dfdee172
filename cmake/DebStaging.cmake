# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staging tree of the Debian
# package before it is packed: the parts of Debian's layout that a plain
# installation does not have (cmake/Packaging.cmake).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

# Manual pages compressed, as Debian keeps them (-n: no name or time inside,
# so the package is the same from one build to the next).
file(GLOB_RECURSE pages "${usr}/${CPACK_CP935_MAN_DIR}/man*/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()

# copyright and changelog.gz in /usr/share/doc/<package>.
set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
if(EXISTS "${usr}/${CPACK_CP935_DOC_DIR}/LICENSE")
  file(RENAME "${usr}/${CPACK_CP935_DOC_DIR}/LICENSE" "${doc}/copyright")
  file(GLOB left "${usr}/${CPACK_CP935_DOC_DIR}/*")
  if(NOT left AND NOT "${usr}/${CPACK_CP935_DOC_DIR}" STREQUAL "${doc}")
    file(REMOVE_RECURSE "${usr}/${CPACK_CP935_DOC_DIR}")
  endif()
endif()
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * ${CPACK_CP935_CHANGELOG_ENTRY}\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip changelog failed")
endif()

# The Python package where Debian's python3 looks whatever its version.
if(CPACK_CP935_PYTHON_DIR AND NOT CPACK_CP935_PYTHON_DIR STREQUAL CPACK_CP935_DEB_PYTHON_DIR AND
   EXISTS "${usr}/${CPACK_CP935_PYTHON_DIR}")
  get_filename_component(parent "${usr}/${CPACK_CP935_DEB_PYTHON_DIR}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(RENAME "${usr}/${CPACK_CP935_PYTHON_DIR}" "${usr}/${CPACK_CP935_DEB_PYTHON_DIR}")
  # Its old parents, now empty (lib/python3.N).
  get_filename_component(old "${usr}/${CPACK_CP935_PYTHON_DIR}" DIRECTORY)
  file(GLOB left "${old}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${old}")
  endif()
endif()
