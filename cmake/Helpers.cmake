include(GoogleTest)

# cv_test_environment(target NAME=VALUE...): the environment of a test program,
# when its tests are listed and when each runs. It goes through env(1) as the
# target's launcher, because a list given to gtest_discover_tests' PROPERTIES
# keeps only its first entry.
function(cv_test_environment target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "env;${ARGN}")
endfunction()

# The test programs' own code (the cases, not the code they test, which keeps
# the build's flags) compiles at -O1: GoogleTest's and Asio's templates cost
# half the time to build there, and a test runs no slower for it.
function(cv_test_compile_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

# cv_add_test(name SOURCES... LIBS ...): one GoogleTest executable, registered with ctest.
function(cv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  cv_test_compile_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CV_TEST_OUTPUT_DIRECTORY})
  # No test plays on this machine's sound card: those that listen use the disk driver.
  cv_test_environment(${name} "CIRROVOX_BIN_DIR=${CMAKE_BINARY_DIR}/bin" SDL_AUDIODRIVER=dummy)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_TIMEOUT 30)
endfunction()

# cv_add_library(name SOURCES... LIBS ...): a static core library rooted at the project's top.
function(cv_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads)
endfunction()

# cv_add_qt_library(name SOURCES... LIBS ...): a static library of Qt code (moc run on its headers).
function(cv_add_qt_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  cv_add_library(${name} SOURCES ${L_SOURCES} LIBS ${L_LIBS} Qt6::Widgets)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
endfunction()

# cv_add_qt_program(name SOURCES... LIBS ...): a desktop program of the suite.
function(cv_add_qt_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} Qt6::Widgets)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/common/qt/tsan_suppressions.cpp)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
endfunction()

# The plain build's Qt tests write their screenshots into the docs; the
# sanitizer builds draw the same windows and keep their pictures to themselves.
if(CIRROVOX_SANITIZE OR CIRROVOX_TSAN)
  set(CV_SCREENSHOT_DIR ${CMAKE_BINARY_DIR}/screenshots)
else()
  set(CV_SCREENSHOT_DIR ${PROJECT_SOURCE_DIR}/docs/screenshots)
endif()

# cv_add_qt_test(name SOURCES... LIBS ...): a GoogleTest executable with a
# QApplication on the offscreen platform (tests/support/qt_main.cpp).
function(cv_add_qt_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  cv_test_compile_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} cv_qt_test_main GTest::gmock Threads::Threads)
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/common/qt/tsan_suppressions.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CV_TEST_OUTPUT_DIRECTORY} AUTOMOC ON)
  cv_test_environment(${name} "CIRROVOX_BIN_DIR=${CMAKE_BINARY_DIR}/bin" SDL_AUDIODRIVER=dummy
                      QT_QPA_PLATFORM=offscreen "CIRROVOX_SCREENSHOT_DIR=${CV_SCREENSHOT_DIR}")
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_TIMEOUT 30)
endfunction()
