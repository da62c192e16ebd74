# lumenport_add_preset_build(NAME PRESET <configure preset> BINARY_DIR <dir>
#                            TARGETS <target>... BYPRODUCTS <file>... [CACHE -D<var>=<value>...])
#
# A build step NAME that builds TARGETS of this source tree in a tree of its own
# at BINARY_DIR, configured with one of the presets: the way one build gets
# files of the other bitness (a Windows build tree holds one compiler). The
# preset is the one place that says how such a tree is configured; CACHE adds
# to it. BYPRODUCTS are the files of that tree this build uses.
#
# The tree is configured afresh when this step first runs, and again only after
# this tree itself is configured afresh (the step's stamps lie in CMakeFiles/).
# Its build runs on every build of this tree: only its own build knows whether
# something changed, and it does nothing when nothing did.
include(ExternalProject)

function(lumenport_add_preset_build name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PRESET;BINARY_DIR" "TARGETS;BYPRODUCTS;CACHE")
  ExternalProject_Add(${name}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${arg_BINARY_DIR}
    PREFIX ${CMAKE_BINARY_DIR}/CMakeFiles/${name}
    # cmake --preset reads the presets of the current folder.
    CONFIGURE_COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_SOURCE_DIR}
      ${CMAKE_COMMAND} --preset ${arg_PRESET} -B ${arg_BINARY_DIR} --fresh ${arg_CACHE}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${arg_BINARY_DIR} --target ${arg_TARGETS}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${arg_BYPRODUCTS}
    INSTALL_COMMAND ""
    LOG_CONFIGURE ON
    LOG_BUILD ON
    LOG_OUTPUT_ON_FAILURE ON)
endfunction()
