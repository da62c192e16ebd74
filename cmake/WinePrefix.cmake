# The Wine prefix a Windows build tree's programs run in, and its architecture.
#
# Wine refuses a prefix made for the other architecture ("WINEARCH set to win32
# but '...' is a 64-bit installation"), so each build tree has a prefix of its
# own, made for its bitness: a win32 prefix for the 32-bit build, as where only
# 32-bit Wine is installed, and a win64 one for the 64-bit build, which runs
# 32-bit programs too. Everything that runs Wine on a build tree takes the
# prefix from here:
#   LUMENPORT_WINE_ENV  the environment of the tests (ctest), a CMake list
#   <build>/wine-env.sh the same for the scripts (demo.sh, bench.sh), to source
# cmake/wine-prefix.sh makes the prefix ready (and, for the tests, starts its
# persistent wineserver).
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(LUMENPORT_WINE_ARCH win64)
else()
  set(LUMENPORT_WINE_ARCH win32)
endif()
set(LUMENPORT_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(LUMENPORT_WINE_ENV
  "WINEPREFIX=${LUMENPORT_WINE_PREFIX}"
  "WINEARCH=${LUMENPORT_WINE_ARCH}"
  "WINEDEBUG=-all"
  "WINEDLLOVERRIDES=mscoree,mshtml=")

# The build folder in single quotes for the shell, whatever it holds.
string(REPLACE "'" "'\\''" LUMENPORT_WINE_BUILD_DIR_QUOTED "${CMAKE_BINARY_DIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-env.sh.in ${CMAKE_BINARY_DIR}/wine-env.sh @ONLY)
