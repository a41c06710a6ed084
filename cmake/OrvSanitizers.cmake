# Sanitizer builds of the whole tree, for scripts/ci/sanitizers.sh.
#
#   ORV_SANITIZE        empty (default), "address,undefined" or "thread": the sanitizers every target is built with.
#                       Every library and program links the shared sanitizer runtime, so the shared modules keep
#                       their --no-undefined check (the runtime defines the sanitizer's symbols) and one runtime
#                       serves a process that loads our modules with dlopen.
#   ORV_SKIP_FOLDERS    top-level folders left out of the build (e.g. "client;signer"), for folders whose
#                       dependencies are missing on a machine or which cannot build under a sanitizer.
#
# Tests that load our modules into a program built without sanitizers (pkcs11-tool, p11tool) preload the runtime
# there: orv_sanitizer_host_test(TEST) sets their environment. Nothing changes when ORV_SANITIZE is empty.

set(ORV_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread (empty: none)")
set(ORV_SKIP_FOLDERS "" CACHE STRING "Top-level folders left out of the build")
set(ORV_SANITIZER_RUNTIME "")

if(ORV_SANITIZE)
  set(orv_sanitizer_flags -fsanitize=${ORV_SANITIZE} -fno-omit-frame-pointer)
  if(ORV_SANITIZE MATCHES "undefined")
    list(APPEND orv_sanitizer_flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${orv_sanitizer_flags})
  add_link_options(${orv_sanitizer_flags})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang links its runtime statically into programs only; the shared one also serves shared modules.
    add_link_options(-shared-libsan)
    if(ORV_SANITIZE MATCHES "address")
      set(orv_runtime_name libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
    elseif(ORV_SANITIZE MATCHES "thread")
      set(orv_runtime_name libclang_rt.tsan-${CMAKE_SYSTEM_PROCESSOR}.so)
    endif()
  elseif(ORV_SANITIZE MATCHES "address")
    set(orv_runtime_name libasan.so)
  elseif(ORV_SANITIZE MATCHES "thread")
    set(orv_runtime_name libtsan.so)
  endif()
  if(orv_runtime_name)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${orv_runtime_name}
                    OUTPUT_VARIABLE ORV_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang's runtime folder is not on the loader's path: our programs and modules find it by their run path.
      get_filename_component(orv_runtime_folder "${ORV_SANITIZER_RUNTIME}" DIRECTORY)
      add_link_options("LINKER:-rpath,${orv_runtime_folder}")
    endif()
  endif()
endif()

# orv_add_folder(FOLDER): add_subdirectory unless the folder is in ORV_SKIP_FOLDERS.
macro(orv_add_folder folder)
  if("${folder}" IN_LIST ORV_SKIP_FOLDERS)
    message(STATUS "Left out of this build: ${folder}/")
  else()
    add_subdirectory(${folder})
  endif()
endmacro()

# ORV_SANITIZER_HOST_ENVIRONMENT: the environment (NAME=VALUE words for env(1)) in which a program built without
# sanitizers loads our modules. Leaks of those programs are theirs, not ours. Empty without sanitizers.
set(ORV_SANITIZER_HOST_ENVIRONMENT "")
if(ORV_SANITIZER_RUNTIME)
  set(ORV_SANITIZER_HOST_ENVIRONMENT
      "LD_PRELOAD=${ORV_SANITIZER_RUNTIME} ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0")
endif()

# orv_sanitizer_host_test(TEST): the test runs programs built without sanitizers that load our modules.
function(orv_sanitizer_host_test test)
  if(ORV_SANITIZER_HOST_ENVIRONMENT)
    separate_arguments(environment UNIX_COMMAND "${ORV_SANITIZER_HOST_ENVIRONMENT}")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${environment})
  endif()
endfunction()

# ORV_SANITIZER_FULL_STACKS: an ENVIRONMENT_MODIFICATION entry for tests whose programs load a library that leaks
# by itself (OpenSSL's pkcs11 engine keeps the method tables it makes at binding). The leak report then follows
# the allocation through libraries built without frame pointers, so that cmake/OrvLeakSuppressions.txt can name
# that library's allocation and nothing of ours. Empty without AddressSanitizer.
set(ORV_SANITIZER_FULL_STACKS "")
if(ORV_SANITIZE MATCHES "address")
  set(ORV_SANITIZER_FULL_STACKS "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
endif()
