# Compiler warnings and the helpers every folder uses to declare its tests.

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wconversion -Wno-sign-conversion -Werror)

# orv_add_test(NAME SOURCES... [LIBS ...] [LABELS ...] [RESOURCE_LOCK NAME] [LEAKY_LIBRARIES])
# One GoogleTest executable whose cases CTest runs one by one; it can include the shared helpers of testing/support.
# RESOURCE_LOCK keeps its cases from running at the same time as each other (and as other tests holding NAME).
# LEAKY_LIBRARIES: the program loads a system library that leaks by itself (OpenSSL's pkcs11 engine), whose leaks
# a sanitizer build then follows through frames without frame pointers (ORV_SANITIZER_FULL_STACKS).
function(orv_add_test name)
  cmake_parse_arguments(ARG "LEAKY_LIBRARIES" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} orv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set(props "")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_LEAKY_LIBRARIES AND ORV_SANITIZER_FULL_STACKS)
    list(APPEND props ENVIRONMENT_MODIFICATION "${ORV_SANITIZER_FULL_STACKS}")
  endif()
  if(props)
    list(PREPEND props PROPERTIES)
  endif()
  orv_discover_tests(${name} ${props})
endfunction()

# orv_add_display_test(NAME [SCREEN WIDTHxHEIGHTxDEPTH] COMMAND ...)
# A test whose command shows real windows: it runs on an X server of its own (testing/support/run-on-xvfb), with
# Qt kept off OpenGL. Without Xvfb it is skipped, and fails with ORV_REQUIRE_ALL_TESTS=1.
function(orv_add_display_test name)
  cmake_parse_arguments(ARG "" "SCREEN" "COMMAND" ${ARGN})
  if(NOT ARG_SCREEN)
    set(ARG_SCREEN 1280x1024x24)
  endif()
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/testing/support/run-on-xvfb --screen ${ARG_SCREEN} -- ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endfunction()

# orv_discover_tests(TARGET [PROPERTIES ...])
# CTest's tests for the cases of a GoogleTest executable. Their names are the cases' own: a parameterised case
# ends in the name its suite's name generator gives, never in the printed parameter, whose bytes or addresses
# would change from one build to the next (and which `ctest -R` or `--rerun-failed` could not name).
function(orv_discover_tests target)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES NO_PRETTY_TYPES ${ARGN})
endfunction()
