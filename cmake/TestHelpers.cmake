# The helpers that add the build's tests (tests/ and the tools' tests),
# included by the top-level CMakeLists.txt when the tests are built. Sources
# named relative to the calling folder stay relative to it; the shared test
# support comes from tests/.

set(LUMENPORT_TESTS_DIR ${PROJECT_SOURCE_DIR}/tests)

# lumenport_wine_test(<test> [ENVIRONMENT <VAR=VALUE>...] [PROPERTIES <name> <value>...])
#
# Puts the CTest test <test> in the Wine fixture: it runs in the build tree's
# prefix (LUMENPORT_WINE_ENV, from cmake/WinePrefix.cmake, then the ENVIRONMENT
# given) with the wineserver started first, labelled "wine". PROPERTIES are set
# beside those.
function(lumenport_wine_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ENVIRONMENT;PROPERTIES")
  set(environment ${LUMENPORT_WINE_ENV} ${arg_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED wine ENVIRONMENT "${environment}" LABELS wine ${arg_PROPERTIES})
endfunction()

# lumenport_test_environment(<test> [<VAR=VALUE>...])
#
# The environment of a test that runs natively or under Wine: on Windows the
# test is in the Wine fixture (lumenport_wine_test), the variables given beside
# the prefix's.
function(lumenport_test_environment name)
  if(WIN32)
    lumenport_wine_test(${name} ENVIRONMENT ${ARGN})
  elseif(ARGN)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARGN}")
  endif()
endfunction()

# lumenport_unit_test(<name> <source>...)
#
# A GoogleTest executable of internal tests. Natively each test case runs in its
# own process; under Wine the executable runs as one test.
function(lumenport_unit_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE lumenport_test_support GTest::gmock)
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    # The block's mapping name is global to the Wine session, whatever the
    # temporary directory: tests that map it must not run side by side.
    lumenport_wine_test(${name} PROPERTIES RESOURCE_LOCK shared_input_block)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
  endif()
endfunction()

# lumenport_add_usb_gtest(<target> [TIMEOUT <seconds>])
#
# Registers the GoogleTest executable <target> with CTest: one CTest test (and so one
# process) per test case, each started through umockdev-wrapper and labelled "usb".
# Links <target> against lumenport_virtual_controller (tools/virtual-controller); link
# GoogleTest (e.g. GTest::gtest_main) yourself.
#
# The wrapper also runs the test listing at build time. ASAN_OPTIONS=verify_asan_link_order=0
# is set for both, since under AddressSanitizer the preload would otherwise be refused for
# coming before the ASan runtime.
function(lumenport_add_usb_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIMEOUT" "")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  target_link_libraries(${target} PRIVATE lumenport_virtual_controller)
  # gtest_discover_tests runs both the listing and every test through this launcher.
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
    env ASAN_OPTIONS=verify_asan_link_order=0 ${UMOCKDEV_WRAPPER})
  gtest_discover_tests(${target}
    PROPERTIES
      LABELS usb
      TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT ASAN_OPTIONS=verify_asan_link_order=0)
endfunction()

# lumenport_usb_test(<name> <source>...)
#
# A GoogleTest executable of tests through the emulated controller, natively
# only: registered by lumenport_add_usb_gtest (one process per test case, started
# through umockdev-wrapper, labelled "usb"), linked as lumenport_unit_test's are.
function(lumenport_usb_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE lumenport_test_support GTest::gmock)
  lumenport_add_usb_gtest(${name})
endfunction()

# lumenport_test_host(<name> <source>)
#
# A program that loads the built library at run time, as a game's host does.
# Its chuni_io_jvs_init takes the input block's writer lock in the user's
# temporary directory for as long as it tries to open a controller: tests that
# run such a program there hold the resource shared_input_writer, so that two
# of them never meet as two games would.
function(lumenport_test_host name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(${name} lumenport)
endfunction()

# lumenport_log_lines_test(NAME OUT ERR [CHECK_OPTIONS ...] COMMAND PROGRAM ARGS... [ENVIRONMENT VAR=VALUE...])
#
# A test that runs a host program and compares the library's log lines with what
# is expected (tests/expect_log_lines.sh): under Wine through wine-run.sh, in the
# Wine fixture. Every host program returns from main right after its library
# logged, so on Windows the process may stop the library's writer thread inside a
# write: the line it was writing may then come out twice (--one-may-repeat), never
# not at all. A loaded machine makes that likelier, for one line as for a hundred.
function(lumenport_log_lines_test name expected_out expected_err)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "CHECK_OPTIONS;COMMAND;ENVIRONMENT")
  set(runner "")
  if(WIN32)
    set(runner ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)
    list(PREPEND arg_CHECK_OPTIONS --one-may-repeat)
  endif()
  add_test(NAME ${name} COMMAND ${LUMENPORT_TESTS_DIR}/expect_log_lines.sh ${arg_CHECK_OPTIONS}
    "${expected_out}" "${expected_err}" -- ${runner} ${arg_COMMAND})
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK shared_input_writer)
  lumenport_test_environment(${name} ${arg_ENVIRONMENT})
endfunction()
