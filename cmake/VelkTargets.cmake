# Shared helpers: every target gets the same warnings and sanitizer flags, and every test
# registers itself under labels so the sanitizer builds can build and run just their share.

set(VELK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)

if(VELK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(VELK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELK_SANITIZE must be '', 'address' or 'thread'")
endif()

# Test programs are built to run once per change, not to be measured: their own sources get
# VELK_TEST_OPTIMIZATION (after the build type's flags), and with GCC they link the plain code of
# libraries that are optimised at link time (velk_link_time_optimization) instead of redoing that
# optimisation for every program. Libraries, the product and the benchmarks keep the build type's flags.
set(VELK_TEST_OPTIMIZATION "" CACHE STRING "Optimisation flag for the test programs' own sources, e.g. -O0")

# Optimises the library at link time in optimised GCC builds (the sanitizer and fuzz builds keep plain
# objects). Its objects also carry plain code, which the test programs link without the linker plugin.
# Such a program lists the library once: the archive's index names the link-time symbols too, and a
# second listing would load the members that "define" them a second time.
function(velk_link_time_optimization target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT VELK_SANITIZE STREQUAL "")
    return()
  endif()
  include(CheckIPOSupported)
  check_ipo_supported(RESULT supported LANGUAGES CXX)
  if(supported)
    set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION_RELWITHDEBINFO ON
                                               INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-ffat-lto-objects>)
  endif()
endfunction()

function(velk_warnings target)
  target_compile_options(${target} PRIVATE ${VELK_WARNINGS})
  if(VELK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# velk_library(NAME [HEADER_ONLY] SOURCES ... LIBS ... PRIVATE_LIBS ...)
# Public headers live in include/<NAME>/, sources in src/.
function(velk_library name)
  cmake_parse_arguments(ARG "HEADER_ONLY" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_HEADER_ONLY)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  velk_warnings(${name})
endfunction()

# velk_test(NAME SOURCES ... LIBS ... LABELS ... [ENVIRONMENT ...])
# Labels: "unit" (no display, runs under ASan+UBSan in CI), "tsan" (also runs under ThreadSanitizer),
# "gui" (Qt offscreen), "e2e" (several processes, sshd on 127.0.0.1).
# A bus address that reaches nothing: tests get it unless a wrapper gives them a private bus.
set(VELK_NO_BUS "unix:path=/nonexistent/velk-tests-use-a-private-bus")
set(VELK_TEST_HOME_WRAPPER "${CMAKE_SOURCE_DIR}/platform/testing/run-in-own-home.sh")

function(velk_test name)
  if(NOT VELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "WRAPPER" "SOURCES;LIBS;LABELS;ENVIRONMENT;DEFINITIONS;INCLUDES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_INCLUDES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  velk_warnings(${name})
  if(VELK_TEST_OPTIMIZATION)
    target_compile_options(${name} PRIVATE ${VELK_TEST_OPTIMIZATION})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${name} PRIVATE -fno-lto -fno-use-linker-plugin)
  endif()
  # One CTest entry per test program: GoogleTest reports each failing case in the output. Every program
  # runs in a temporary home of its own (HOME, XDG folders, XDG_RUNTIME_DIR), never the user's, under the
  # reaper, which ends whatever it started and left running, when it ends or is killed at its timeout.
  # WRAPPER: a program that runs the test inside the environment it needs (a private bus, say).
  add_test(NAME ${name} COMMAND ${VELK_TEST_HOME_WRAPPER} $<TARGET_FILE:velk-test-reaper> ${ARG_WRAPPER}
    $<TARGET_FILE:${name}> --gtest_brief=1)
  add_dependencies(${name} velk-test-reaper)
  # The timeout catches a hang. The sanitizers slow a program several times over, and on a two-core
  # machine running tests side by side the engine's model tests take some 300 s under AddressSanitizer.
  set(timeout 300)
  if(VELK_SANITIZE)
    set(timeout 900)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${timeout})
  # No test reaches the machine's buses: one that needs a bus runs under a wrapper that starts a private
  # one (which sets its own session address), and neither bus can be autolaunched with its services.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "DBUS_SESSION_BUS_ADDRESS=${VELK_NO_BUS};DBUS_SYSTEM_BUS_ADDRESS=${VELK_NO_BUS};${ARG_ENVIRONMENT}")
  foreach(label IN LISTS ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY VELK_TESTS_${label} ${name})
  endforeach()
endfunction()

# Adds to "fuzzers" every target below `dir` whose name ends in "Fuzzer" or "fuzzer".
function(velk_collect_fuzzers dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    if(target MATCHES "[Ff]uzzer$")
      add_dependencies(fuzzers ${target})
    endif()
  endforeach()
  get_property(children DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    velk_collect_fuzzers("${child}")
  endforeach()
endfunction()

# Aggregate targets "tests-<label>" so a sanitizer build compiles only what it runs, and "fuzzers" for
# the libFuzzer targets (they exist only when the compiler is clang).
function(velk_finish_test_groups)
  add_custom_target(fuzzers)
  velk_collect_fuzzers("${CMAKE_SOURCE_DIR}")
  foreach(label unit tsan gui e2e)
    get_property(targets GLOBAL PROPERTY VELK_TESTS_${label})
    add_custom_target(tests-${label})
    if(targets)
      add_dependencies(tests-${label} ${targets})
    endif()
  endforeach()
endfunction()
