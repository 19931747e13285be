include(GoogleTest)

# cv_add_test(name SOURCES... LIBS ...): one GoogleTest executable, registered with ctest.
function(cv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CV_TEST_OUTPUT_DIRECTORY})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    # No test plays on this machine's sound card: those that listen use the disk driver.
    PROPERTIES ENVIRONMENT "CIRROVOX_BIN_DIR=${CMAKE_BINARY_DIR}/bin;SDL_AUDIODRIVER=dummy"
    DISCOVERY_TIMEOUT 30)
endfunction()

# cv_add_library(name SOURCES... LIBS ...): a static core library rooted at the project's top.
function(cv_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads)
endfunction()
