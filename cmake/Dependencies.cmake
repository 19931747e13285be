# Header-only libraries from Debian packages, wrapped as interface targets.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(cv_asio INTERFACE)
target_include_directories(cv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(cv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(cv_asio INTERFACE Threads::Threads)

find_path(SIMPLEINI_INCLUDE_DIR SimpleIni.h REQUIRED)
add_library(cv_simpleini INTERFACE)
target_include_directories(cv_simpleini SYSTEM INTERFACE ${SIMPLEINI_INCLUDE_DIR})
# Our ini files are plain ASCII or UTF-8 bytes: no character conversion.
target_compile_definitions(cv_simpleini INTERFACE SI_NO_CONVERSION)
