# Shared helpers: every target gets the same warnings and sanitizer flags, and every test
# registers itself under labels so the sanitizer builds can build and run just their share.

set(VELK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)

if(VELK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined)
elseif(VELK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELK_SANITIZE must be '', 'address' or 'thread'")
endif()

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
function(velk_test name)
  if(NOT VELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  velk_warnings(${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "${ARG_ENVIRONMENT}" TIMEOUT 120)
  foreach(label IN LISTS ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY VELK_TESTS_${label} ${name})
  endforeach()
endfunction()

# Aggregate targets "tests-<label>" so a sanitizer build compiles only what it runs.
function(velk_finish_test_groups)
  foreach(label unit tsan gui e2e)
    get_property(targets GLOBAL PROPERTY VELK_TESTS_${label})
    add_custom_target(tests-${label})
    if(targets)
      add_dependencies(tests-${label} ${targets})
    endif()
  endforeach()
endfunction()
