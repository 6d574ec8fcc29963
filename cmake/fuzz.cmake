# The libFuzzer targets of fuzz/, in a build of their own:
#   cmake -S . -B build-fuzz -DKELVANE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
# Everything in that build is instrumented for coverage and built with
# AddressSanitizer and UndefinedBehaviorSanitizer; without the option no
# other build sees any of it.
option(KELVANE_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)
if(KELVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVANE_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_subdirectory(fuzz)
endif()
