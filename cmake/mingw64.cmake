# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# flavour, which has std::thread). Libraries are searched in the MinGW sysroot
# and in the cache folders scripts/windows-deps.sh fills
# (DEDOVIZER_CACHE, default ~/.cache/dedovizer), never in the Linux system.
# Tests and tools built here run through Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DEDOVIZER_MINGW_HOST x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${DEDOVIZER_MINGW_HOST}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${DEDOVIZER_MINGW_HOST}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${DEDOVIZER_MINGW_HOST}-windres)
set(DEDOVIZER_MINGW_SYSROOT /usr/${DEDOVIZER_MINGW_HOST})

# The cache prefixes: of each package (mingw64-<package>-<version>[-<key>])
# the folder completed last, so a rebuild with other settings replaces an
# older folder, which stays for builds configured before.
if(DEFINED ENV{DEDOVIZER_CACHE})
  set(_dedovizer_cache "$ENV{DEDOVIZER_CACHE}")
else()
  set(_dedovizer_cache "$ENV{HOME}/.cache/dedovizer")
endif()
file(GLOB _dedovizer_prefixes LIST_DIRECTORIES true "${_dedovizer_cache}/mingw64-*")
set(_dedovizer_packages "")
foreach(_p IN LISTS _dedovizer_prefixes)
  get_filename_component(_name "${_p}" NAME)
  if(NOT EXISTS "${_p}/.complete" OR NOT _name MATCHES "^mingw64-([A-Za-z_-]+)-[0-9]")
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" _pkg)
  file(TIMESTAMP "${_p}/.complete" _when "%s" UTC)
  if(NOT DEFINED _dedovizer_when_${_pkg} OR _when GREATER _dedovizer_when_${_pkg})
    set(_dedovizer_when_${_pkg} ${_when})
    set(_dedovizer_newest_${_pkg} "${_p}")
  endif()
  list(APPEND _dedovizer_packages ${_pkg})
endforeach()
list(REMOVE_DUPLICATES _dedovizer_packages)
set(DEDOVIZER_MINGW_PREFIXES "")
foreach(_pkg IN LISTS _dedovizer_packages)
  list(APPEND DEDOVIZER_MINGW_PREFIXES "${_dedovizer_newest_${_pkg}}")
endforeach()

# Found paths from a cache folder no longer chosen (a rebuild replaced it)
# are looked up again.
get_cmake_property(_dedovizer_cached CACHE_VARIABLES)
foreach(_var IN LISTS _dedovizer_cached)
  get_property(_type CACHE ${_var} PROPERTY TYPE)
  if(NOT _type MATCHES "^(PATH|FILEPATH|STRING)$")
    continue()
  endif()
  if(NOT "${${_var}}" MATCHES "${_dedovizer_cache}/(mingw64-[^/;]+)")
    continue()
  endif()
  list(FIND DEDOVIZER_MINGW_PREFIXES "${_dedovizer_cache}/${CMAKE_MATCH_1}" _at)
  if(_at LESS 0)
    unset(${_var} CACHE)
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH ${DEDOVIZER_MINGW_PREFIXES} ${DEDOVIZER_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runtime folders of the DLLs the programs load: the compiler's runtime
# (libstdc++, libgcc_s, winpthread), zlib and the cached OpenSSL.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
  OUTPUT_VARIABLE _dedovizer_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_dedovizer_gccdir "${_dedovizer_libstdcxx}" DIRECTORY)
set(DEDOVIZER_MINGW_DLL_DIRS ${_dedovizer_gccdir} ${DEDOVIZER_MINGW_SYSROOT}/lib)
foreach(_p IN LISTS DEDOVIZER_MINGW_PREFIXES)
  if(IS_DIRECTORY "${_p}/bin")
    list(APPEND DEDOVIZER_MINGW_DLL_DIRS "${_p}/bin")
  endif()
endforeach()

set(DEDOVIZER_MINGW_DLL_DIRS "${DEDOVIZER_MINGW_DLL_DIRS}" CACHE INTERNAL "Folders of the DLLs Windows programs load")

find_program(DEDOVIZER_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(DEDOVIZER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DEDOVIZER_WINE})
endif()
