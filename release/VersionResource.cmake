# lumenport_add_version_resource(TARGET DESCRIPTION ORIGINAL_FILENAME)
#
# Gives a Windows target the version resource that Explorer shows under file
# properties, from the project version; its product version also names the
# commit (LUMENPORT_COMMIT), as Explorer shows it under Details. Windows builds only; RC must be enabled
# (enable_language(RC)) in this directory or above. A target may carry only one
# VERSIONINFO: the call does nothing for a target that has an .rc source already.
function(lumenport_add_version_resource target description original_filename)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.rc$")
      message(STATUS "${target} has a resource script already (${source}); no version resource added")
      return()
    endif()
  endforeach()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(LUMENPORT_RC_FILETYPE VFT_APP)
  else()
    set(LUMENPORT_RC_FILETYPE VFT_DLL)
  endif()
  set(LUMENPORT_RC_DESCRIPTION "${description}")
  set(LUMENPORT_RC_ORIGINAL_FILENAME "${original_filename}")
  get_filename_component(LUMENPORT_RC_INTERNAL_NAME "${original_filename}" NAME_WE)

  set(script ${CMAKE_BINARY_DIR}/generated/${target}_version.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${script} @ONLY)
  target_sources(${target} PRIVATE ${script})
endfunction()
