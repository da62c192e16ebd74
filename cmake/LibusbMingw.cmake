# libusb_static: a static libusb for this Windows build's architecture
# (LUMENPORT_MINGW_HOST), cross-built from Debian's libusb-1.0 source package,
# which scripts/install-deps.sh unpacks into LUMENPORT_LIBUSB_SOURCE. The build
# only builds: nothing is fetched here.
#
# The cross-build is a step of the build, not of configuring: ExternalProject's
# configure, build and install steps run once, before the first file that
# includes libusb.h, and their stamps keep later builds from running them again.
# A changed command (another host, other flags) runs the steps again. Their
# output goes to the step logs in the stamp folder, shown when a step fails.
#
# Two builds of one commit give the same libusb-1.0.a wherever they lie: the
# source and build folders are mapped to relative names in what is compiled.
# libusb's configure refuses a folder with blanks ("unsafe srcdir value") and
# make splits CFLAGS at blanks, so where this build tree's path holds such
# characters, libusb is built in a private folder of its own under the
# temporary folder instead.
include(ExternalProject)

set(LUMENPORT_LIBUSB_SOURCE /usr/local/src/lumenport/libusb-1.0 CACHE PATH
  "libusb's unpacked source (Debian's libusb-1.0 source package), as scripts/install-deps.sh leaves it")
file(REAL_PATH ${LUMENPORT_LIBUSB_SOURCE} libusb_source)
if(NOT EXISTS ${libusb_source}/configure OR NOT EXISTS ${libusb_source}/libusb/version.h)
  message(FATAL_ERROR "No libusb source at ${LUMENPORT_LIBUSB_SOURCE} (LUMENPORT_LIBUSB_SOURCE): "
    "run scripts/install-deps.sh, which unpacks it there")
endif()

# A path that configure takes and that survives make's splitting of CFLAGS.
function(lumenport_is_safe_path path out)
  if(path MATCHES "[ \t\n\\\\\"#$&'`]")
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

lumenport_is_safe_path("${libusb_source}" source_safe)
if(NOT source_safe)
  message(FATAL_ERROR "libusb's configure cannot take the source folder ${libusb_source}: "
    "point LUMENPORT_LIBUSB_SOURCE at a copy whose path has no blanks")
endif()

# The name the source folder has in what is built: that of the unpacked
# upstream tarball, libusb-1.0-<version>.
file(STRINGS ${libusb_source}/libusb/version.h libusb_version_lines
  REGEX "^#define LIBUSB_(MAJOR|MINOR|MICRO) [0-9]+")
foreach(part MAJOR MINOR MICRO)
  string(REGEX REPLACE ".*#define LIBUSB_${part} ([0-9]+).*" "\\1" libusb_${part} "${libusb_version_lines}")
endforeach()
set(libusb_source_name libusb-1.0-${libusb_MAJOR}.${libusb_MINOR}.${libusb_MICRO})

set(libusb_dir ${CMAKE_BINARY_DIR}/libusb)
set(libusb_prefix ${libusb_dir}/prefix)
lumenport_is_safe_path("${CMAKE_BINARY_DIR}" binary_safe)
if(binary_safe)
  set(libusb_work ${libusb_dir})
else()
  # Made once per tree and kept in the cache; a tree whose folder has gone (a
  # cleaned temporary folder) gets a new one, and the steps, whose stamps live
  # there too, run again.
  if(NOT LUMENPORT_LIBUSB_WORK OR NOT IS_DIRECTORY "${LUMENPORT_LIBUSB_WORK}")
    set(work_base "")
    foreach(base "$ENV{TMPDIR}" /tmp /var/tmp)
      lumenport_is_safe_path("${base}" base_safe)
      if(base AND base_safe AND IS_DIRECTORY "${base}")
        set(work_base ${base})
        break()
      endif()
    endforeach()
    if(NOT work_base)
      message(FATAL_ERROR "No temporary folder at a path without blanks to build libusb in (tried TMPDIR, /tmp, /var/tmp)")
    endif()
    execute_process(COMMAND mktemp -d ${work_base}/lumenport-libusb.XXXXXX
      OUTPUT_VARIABLE work RESULT_VARIABLE made OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "Could not make a folder to build libusb in under ${work_base}")
    endif()
    set(LUMENPORT_LIBUSB_WORK ${work} CACHE INTERNAL "the blank-free folder libusb is built in")
  endif()
  set(libusb_work ${LUMENPORT_LIBUSB_WORK})
endif()
set(libusb_build ${libusb_work}/build)
set(libusb_install ${libusb_work}/install)

# An explicit --build keeps configure in cross mode even where binfmt_misc would
# let it run its test programs through Wine.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_GNU_TYPE
  OUTPUT_VARIABLE libusb_build_type RESULT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT found EQUAL 0)
  message(FATAL_ERROR "dpkg-architecture not found (run scripts/install-deps.sh)")
endif()

# -g: the release keeps libusb's debugging information in its .debug files.
# assert() in libusb names its source files; they read libusb-1.0-<version>/...
set(libusb_flags "-O2 -g -ffile-prefix-map=${libusb_source}=${libusb_source_name} -ffile-prefix-map=${libusb_build}=.")
set(host ${LUMENPORT_MINGW_HOST})
# make runs on its own beside Ninja's jobs, one job a core (libusb is some thirty files).
cmake_host_system_information(RESULT libusb_jobs QUERY NUMBER_OF_LOGICAL_CORES)
ExternalProject_Add(libusb_mingw
  PREFIX ${libusb_dir}
  STAMP_DIR ${libusb_work}/steps
  TMP_DIR ${libusb_work}/tmp
  SOURCE_DIR ${libusb_source}
  BINARY_DIR ${libusb_build}
  INSTALL_DIR ${libusb_install}
  DOWNLOAD_COMMAND ""
  UPDATE_COMMAND ""
  CONFIGURE_COMMAND <SOURCE_DIR>/configure
    --build=${libusb_build_type} --host=${host} --prefix=<INSTALL_DIR>
    --enable-static --disable-shared --disable-examples-build --disable-tests-build
    CC=${host}-gcc-posix CXX=${host}-g++-posix AR=${host}-ar RANLIB=${host}-ranlib
    CFLAGS=${libusb_flags} CXXFLAGS=${libusb_flags}
  BUILD_COMMAND make -j${libusb_jobs}
  # The prefix holds the archive and the header only: no libtool archive, no
  # pkg-config file naming the work folder, never a DLL.
  INSTALL_COMMAND make install
    COMMAND ${CMAKE_COMMAND} -E copy <INSTALL_DIR>/lib/libusb-1.0.a ${libusb_prefix}/lib/libusb-1.0.a
    COMMAND ${CMAKE_COMMAND} -E copy <INSTALL_DIR>/include/libusb-1.0/libusb.h ${libusb_prefix}/include/libusb-1.0/libusb.h
  BUILD_BYPRODUCTS ${libusb_prefix}/lib/libusb-1.0.a
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON)

add_library(libusb_static STATIC IMPORTED)
set_target_properties(libusb_static PROPERTIES
  IMPORTED_LOCATION ${libusb_prefix}/lib/libusb-1.0.a
  INTERFACE_INCLUDE_DIRECTORIES ${libusb_prefix}/include/libusb-1.0)
# CMake wants an imported target's include folder to exist when it generates;
# the install step fills it.
file(MAKE_DIRECTORY ${libusb_prefix}/include/libusb-1.0)
# Whatever links libusb_static is compiled after the step, so that libusb.h is there.
add_dependencies(libusb_static libusb_mingw)
