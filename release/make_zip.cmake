# Assembles the download: cmake -DSTAGE=dir -DPACKAGE=name -DZIP=file
#   -DENTRIES="source=name|source=name|..." -P make_zip.cmake
# copies each source to STAGE/PACKAGE/name and zips STAGE/PACKAGE into ZIP, so
# that everything unpacks into one folder named PACKAGE. A zip is never left
# half written: it is built beside ZIP and renamed.
foreach(variable STAGE PACKAGE ZIP ENTRIES)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "make_zip.cmake: ${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/${PACKAGE})
string(REPLACE "|" ";" entries "${ENTRIES}")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^(.+)=([^=/]+)$")
    message(FATAL_ERROR "make_zip.cmake: bad entry '${entry}'")
  endif()
  set(source "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "make_zip.cmake: ${source} does not exist")
  endif()
  file(COPY_FILE "${source}" "${STAGE}/${PACKAGE}/${name}" ONLY_IF_DIFFERENT)
endforeach()

set(partial "${ZIP}.partial")
file(REMOVE "${partial}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf "${partial}" --format=zip -- "${PACKAGE}"
  WORKING_DIRECTORY ${STAGE}
  RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "make_zip.cmake: zipping ${STAGE}/${PACKAGE} failed")
endif()
file(RENAME "${partial}" "${ZIP}")
