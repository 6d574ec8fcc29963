# Third-party libraries of the Windows build, made for the target from
# Debian's sources: libbz2 from the bzip2 source package and libsodium from
# its own (fetched into the build directory with `apt-get source`),
# GoogleTest from /usr/src/googletest. They stand in for what
# find_package(BZip2), the libsodium lookup and find_package(GTest) find on
# a native build, so the rest of CMakeLists.txt is the same for both.

set(KELVANE_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps)
file(MAKE_DIRECTORY ${KELVANE_DEPS_DIR})

# --- libbz2 ---
set(KELVANE_BZIP2_SOURCE "" CACHE PATH "Unpacked bzip2 source (empty: fetch with apt-get source)")
if(NOT KELVANE_BZIP2_SOURCE)
  file(GLOB _bz2_dirs LIST_DIRECTORIES true ${KELVANE_DEPS_DIR}/bzip2-*)
  list(FILTER _bz2_dirs EXCLUDE REGEX "\\.(tar\\..*|dsc|gz|bz2|xz)$")
  if(NOT _bz2_dirs)
    message(STATUS "Fetching the bzip2 source package")
    execute_process(COMMAND apt-get source -qq bzip2
                    WORKING_DIRECTORY ${KELVANE_DEPS_DIR}
                    RESULT_VARIABLE _bz2_result OUTPUT_QUIET ERROR_VARIABLE _bz2_error)
    file(GLOB _bz2_dirs LIST_DIRECTORIES true ${KELVANE_DEPS_DIR}/bzip2-*)
    list(FILTER _bz2_dirs EXCLUDE REGEX "\\.(tar\\..*|dsc|gz|bz2|xz)$")
    if(NOT _bz2_dirs)
      message(FATAL_ERROR "apt-get source bzip2 failed (${_bz2_result}): ${_bz2_error}\n"
                          "It needs deb-src lines in the apt sources and dpkg-dev.")
    endif()
  endif()
  list(GET _bz2_dirs 0 _bz2_dir)
  set(KELVANE_BZIP2_SOURCE ${_bz2_dir} CACHE PATH "Unpacked bzip2 source (empty: fetch with apt-get source)" FORCE)
endif()
if(NOT EXISTS ${KELVANE_BZIP2_SOURCE}/bzlib.c)
  message(FATAL_ERROR "No bzip2 source in ${KELVANE_BZIP2_SOURCE}")
endif()

# bzlib.h includes <windows.h> on _WIN32 only to spell WINAPI. kelvane's
# portable code must not see windows.h's macros (CreateDirectory and friends
# would rename Platform's methods), so the library is built and used with
# plain declarations. The copy is ours, in the build directory.
file(READ ${KELVANE_BZIP2_SOURCE}/bzlib.h _bzlib_h)
string(REPLACE "#ifdef _WIN32\n#   include <windows.h>" "#if defined(_WIN32) && defined(BZ_WINDOWS_API)\n#   include <windows.h>"
       _bzlib_h_plain "${_bzlib_h}")
if(NOT _bzlib_h_plain STREQUAL _bzlib_h)
  file(WRITE ${KELVANE_BZIP2_SOURCE}/bzlib.h "${_bzlib_h_plain}")
endif()

add_library(kelvane_bz2 STATIC
  ${KELVANE_BZIP2_SOURCE}/blocksort.c ${KELVANE_BZIP2_SOURCE}/huffman.c
  ${KELVANE_BZIP2_SOURCE}/crctable.c ${KELVANE_BZIP2_SOURCE}/randtable.c
  ${KELVANE_BZIP2_SOURCE}/compress.c ${KELVANE_BZIP2_SOURCE}/decompress.c
  ${KELVANE_BZIP2_SOURCE}/bzlib.c)
target_include_directories(kelvane_bz2 SYSTEM PUBLIC ${KELVANE_BZIP2_SOURCE})
target_compile_options(kelvane_bz2 PRIVATE -w)
set_target_properties(kelvane_bz2 PROPERTIES OUTPUT_NAME bz2)
add_library(BZip2::BZip2 ALIAS kelvane_bz2)
# What FindBZip2 looks for; the target above is what is linked.
set(BZIP2_INCLUDE_DIR ${KELVANE_BZIP2_SOURCE} CACHE PATH "" FORCE)
set(BZIP2_LIBRARY_RELEASE ${CMAKE_BINARY_DIR}/libbz2.a CACHE FILEPATH "" FORCE)

# --- libsodium ---
# From Debian's libsodium source package, like bzip2. Its own builds are
# autotools and MSVC projects; the sources need nothing configured but the
# version header, which the MSVC build ships ready. Without the CPU feature
# macros of configure every file builds its portable form.
set(KELVANE_SODIUM_SOURCE "" CACHE PATH "Unpacked libsodium source (empty: fetch with apt-get source)")
if(NOT KELVANE_SODIUM_SOURCE)
  file(GLOB _sodium_dirs LIST_DIRECTORIES true ${KELVANE_DEPS_DIR}/libsodium-*)
  list(FILTER _sodium_dirs EXCLUDE REGEX "\\.(tar\\..*|dsc|gz|bz2|xz)$")
  if(NOT _sodium_dirs)
    message(STATUS "Fetching the libsodium source package")
    execute_process(COMMAND apt-get source -qq libsodium
                    WORKING_DIRECTORY ${KELVANE_DEPS_DIR}
                    RESULT_VARIABLE _sodium_result OUTPUT_QUIET ERROR_VARIABLE _sodium_error)
    file(GLOB _sodium_dirs LIST_DIRECTORIES true ${KELVANE_DEPS_DIR}/libsodium-*)
    list(FILTER _sodium_dirs EXCLUDE REGEX "\\.(tar\\..*|dsc|gz|bz2|xz)$")
    if(NOT _sodium_dirs)
      message(FATAL_ERROR "apt-get source libsodium failed (${_sodium_result}): ${_sodium_error}\n"
                          "It needs deb-src lines in the apt sources and dpkg-dev.")
    endif()
  endif()
  list(GET _sodium_dirs 0 _sodium_dir)
  set(KELVANE_SODIUM_SOURCE ${_sodium_dir} CACHE PATH "Unpacked libsodium source (empty: fetch with apt-get source)" FORCE)
endif()
set(_sodium_src ${KELVANE_SODIUM_SOURCE}/src/libsodium)
if(NOT EXISTS ${_sodium_src}/sodium/core.c OR NOT EXISTS ${KELVANE_SODIUM_SOURCE}/builds/msvc/version.h)
  message(FATAL_ERROR "No libsodium source in ${KELVANE_SODIUM_SOURCE}")
endif()
# The copy is ours, in the build directory.
configure_file(${KELVANE_SODIUM_SOURCE}/builds/msvc/version.h ${_sodium_src}/include/sodium/version.h COPYONLY)
file(GLOB_RECURSE _sodium_sources ${_sodium_src}/*.c)
add_library(kelvane_sodium STATIC ${_sodium_sources})
target_include_directories(kelvane_sodium SYSTEM PUBLIC ${_sodium_src}/include)
target_include_directories(kelvane_sodium PRIVATE ${_sodium_src}/include/sodium)
target_compile_definitions(kelvane_sodium PUBLIC SODIUM_STATIC)
target_compile_options(kelvane_sodium PRIVATE -w)
target_link_libraries(kelvane_sodium PUBLIC advapi32)
add_library(Sodium::Sodium ALIAS kelvane_sodium)

# --- GoogleTest ---
if(KELVANE_TESTS)
  set(KELVANE_GOOGLETEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest source")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KELVANE_GOOGLETEST_SOURCE} ${KELVANE_DEPS_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_gtest_target gtest gtest_main)
    if(NOT TARGET GTest::${_gtest_target})
      add_library(GTest::${_gtest_target} ALIAS ${_gtest_target})
    endif()
  endforeach()
  set(GTEST_INCLUDE_DIR ${KELVANE_GOOGLETEST_SOURCE}/include CACHE PATH "" FORCE)
  set(GTEST_LIBRARY ${KELVANE_DEPS_DIR}/googletest/libgtest.a CACHE FILEPATH "" FORCE)
  set(GTEST_MAIN_LIBRARY ${KELVANE_DEPS_DIR}/googletest/libgtest_main.a CACHE FILEPATH "" FORCE)
endif()
