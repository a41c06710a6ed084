# libFuzzer targets.
#
# With ORV_BUILD_FUZZERS=ON (clang only) the whole build is compiled with coverage instrumentation,
# AddressSanitizer and UndefinedBehaviorSanitizer, so the library code under a target is checked as well as the
# target itself; the targets land in <build>/fuzz and the `orv_fuzzers` target builds all of them and nothing
# else. scripts/ci/fuzz.sh runs every fuzz_* executable it finds there.
#
# In an ordinary build each target is linked instead with a small driver that replays its seed corpus, and that
# replay runs as a CTest test: the targets keep compiling under g++, and inputs that once crashed stay fixed
# once they are added to the corpus. In a fuzzing build the same test runs the fuzzer itself over its corpus once
# (-runs=0), so a tree built with ORV_BUILD_FUZZERS=ON and ORV_SANITIZE=address,undefined serves both the
# sanitized test suite and the fuzzing run (scripts/ci/sanitizers.sh, scripts/ci/fuzz.sh).
#
# orv_add_fuzzer(fuzz_NAME SOURCES... [LIBS ...] [CORPUS dir])

if(ORV_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORV_BUILD_FUZZERS needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  # Bounds assertions and vector annotations let the sanitizer see reads past size() within capacity().
  # Annotations need every library of a program built with them, which the prebuilt test framework of a
  # sanitizer tree is not: there the fuzz targets keep the assertions only.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  if(NOT ORV_SANITIZE)
    add_compile_definitions(_GLIBCXX_SANITIZE_VECTOR)
  endif()
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(orv_fuzzers)
endif()

function(orv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT name MATCHES "^fuzz_")
    message(FATAL_ERROR "orv_add_fuzzer: ${name} must start with fuzz_ for the fuzzing script to find it")
  endif()
  set(corpus "")
  if(ARG_CORPUS)
    get_filename_component(corpus "${ARG_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()

  if(ORV_BUILD_FUZZERS)
    add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(ORV_SANITIZE)
      # libFuzzer brings libstdc++ in ahead of a shared sanitizer runtime, whose allocator would then not be the
      # one the program uses: a fuzz target loads none of our modules, so it takes the runtime statically.
      target_link_options(${name} PRIVATE -static-libsan)
    endif()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
    add_dependencies(orv_fuzzers ${name})
    file(WRITE "${CMAKE_BINARY_DIR}/fuzz/seeds/${name}" "${corpus}")
    if(ORV_BUILD_TESTS AND corpus)
      add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 "${corpus}")
    endif()
  elseif(ORV_BUILD_TESTS AND corpus)
    add_executable(${name}_replay ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS}
                   ${PROJECT_SOURCE_DIR}/testing/fuzz/FuzzReplayMain.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    add_test(NAME ${name}_corpus COMMAND ${name}_replay "${corpus}")
  endif()
endfunction()
