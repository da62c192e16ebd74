# libusb_static: a static libusb for this Windows build's architecture
# (LUMENPORT_MINGW_HOST), cross-built from Debian's source package by
# cmake/build-libusb-mingw.sh into <build>/libusb/prefix.
#
# The cross-build is a step of the build, not of configuring: a fresh tree
# builds it once, before the first file that includes libusb.h, and the step's
# stamps keep later builds from running it again. Touching the recipe runs it
# again; the recipe then rebuilds only if what it builds has changed (its own
# stamp in the prefix), which also lets a tree configured afresh keep its libusb.
# The output goes to <build>/libusb/steps/libusb_mingw-build-*.log, and is shown
# when the step fails.
include(ExternalProject)

set(libusb_dir ${CMAKE_BINARY_DIR}/libusb)
set(libusb_prefix ${libusb_dir}/prefix)
set(libusb_recipe ${CMAKE_CURRENT_LIST_DIR}/build-libusb-mingw.sh)
ExternalProject_Add(libusb_mingw
  PREFIX ${libusb_dir}
  STAMP_DIR ${libusb_dir}/steps
  DOWNLOAD_COMMAND ""
  CONFIGURE_COMMAND ""
  BUILD_COMMAND ${libusb_recipe} ${libusb_dir} ${LUMENPORT_MINGW_HOST}
  BUILD_BYPRODUCTS ${libusb_prefix}/lib/libusb-1.0.a
  INSTALL_COMMAND ""
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON)
ExternalProject_Add_StepDependencies(libusb_mingw build ${libusb_recipe})

add_library(libusb_static STATIC IMPORTED)
set_target_properties(libusb_static PROPERTIES
  IMPORTED_LOCATION ${libusb_prefix}/lib/libusb-1.0.a
  INTERFACE_INCLUDE_DIRECTORIES ${libusb_prefix}/include/libusb-1.0)
# CMake wants an imported target's include folder to exist when it generates;
# the recipe fills it.
file(MAKE_DIRECTORY ${libusb_prefix}/include/libusb-1.0)
# Whatever links libusb_static is compiled after the step, so that libusb.h is there.
add_dependencies(libusb_static libusb_mingw)
