# LUMENPORT_COMMIT: the commit the sources are built from, as the first 12 hex
# digits of its hash, or "unknown" where the source tree is not a git checkout of
# its own (an unpacked archive). It goes into `lumenport-panel --version` and the
# binaries' version resource, so that a player can name the commit that
# scripts/check-reproducible.sh rebuilds. A fixed length, not git's shortest
# unique one: that depends on how many objects a clone holds, and the bytes of a
# release must depend on the commit alone.
#
# Configuring again follows the commit: when HEAD, the branch it names or the
# packed refs change, the build reruns CMake first.
set(LUMENPORT_COMMIT unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE git_toplevel OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result ERROR_QUIET)
  # Not the commit of some repository the tree happens to lie in.
  if(git_result EQUAL 0)
    file(REAL_PATH "${git_toplevel}" git_toplevel)
    file(REAL_PATH "${CMAKE_SOURCE_DIR}" source_dir)
  endif()
  if(git_result EQUAL 0 AND git_toplevel STREQUAL source_dir)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify --quiet "HEAD^{commit}"
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE git_hash OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE git_result ERROR_QUIET)
    if(git_result EQUAL 0 AND git_hash MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${git_hash}" 0 12 LUMENPORT_COMMIT)
    endif()
    set(git_refs HEAD packed-refs)
    execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref --quiet HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE git_branch OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE git_result ERROR_QUIET)
    if(git_result EQUAL 0)
      list(APPEND git_refs "${git_branch}")
    endif()
    foreach(git_ref IN LISTS git_refs)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path "${git_ref}"
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        OUTPUT_VARIABLE git_ref_file OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_result ERROR_QUIET)
      # Only files that exist: a missing one would make every build configure again.
      if(git_result EQUAL 0 AND EXISTS "${git_ref_file}")
        set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_ref_file}")
      endif()
    endforeach()
  endif()
endif()
message(STATUS "lumenport ${PROJECT_VERSION}, commit ${LUMENPORT_COMMIT}")
