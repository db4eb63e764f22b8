# Shared helpers for the component CMakeLists files.

# Add every immediate sub-folder of the current source dir that holds a CMakeLists.txt.
function(tessaro_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tessaro_unit_test(<name> SOURCES <files...> [LIBS <targets...>])
# A GoogleTest program in build/tests, registered with CTest under <name>.
# GoogleTest's headers are compiled once (tessaro_unit_pch) and shared by every test program.
function(tessaro_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM tessaro_unit_pch)
  # The shared header-only helpers (tests/unit/support) for every test program.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/support)
  # g++ 12 at -O2 reports std::string concatenations of test literals as out of bounds
  # (known false positives of -Warray-bounds and -Wstringop-overflow); the sanitizer build checks the real bounds.
  target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # A hang is a failure, not a stalled run.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "TESSARO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                       TIMEOUT 120)
endfunction()
