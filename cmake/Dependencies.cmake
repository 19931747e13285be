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

# cpp-httplib: Debian ships the header beside a compiled library built with
# OpenSSL, zlib and Brotli support. Its pkg-config file carries the matching
# switches; without them the header's classes would not match the library's.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(cv_httplib INTERFACE)
target_link_libraries(cv_httplib INTERFACE PkgConfig::CPPHTTPLIB Threads::Threads)

# libsndfile: reading sound files of any common format (Debian libsndfile1-dev).
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
add_library(cv_sndfile INTERFACE)
target_link_libraries(cv_sndfile INTERFACE PkgConfig::SNDFILE)

# libopus: the voice codec of the stand-in voice host (Debian libopus-dev).
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
add_library(cv_opus INTERFACE)
target_link_libraries(cv_opus INTERFACE PkgConfig::OPUS)

# CLI11: command-line arguments of every program (Debian libcli11-dev, header only).
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(cv_cli11 INTERFACE)
target_include_directories(cv_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})

# libsoxr: sample-rate conversion (Debian libsoxr-dev).
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
add_library(cv_soxr INTERFACE)
target_link_libraries(cv_soxr INTERFACE PkgConfig::SOXR)

# X11 with the XInput2 extension: the system-wide key listener of the input
# layer (Debian libx11-dev, libxi-dev); XTest injects keys in its tests
# (libxtst-dev).
pkg_check_modules(XINPUT2 REQUIRED IMPORTED_TARGET x11 xi)
add_library(cv_x11 INTERFACE)
target_link_libraries(cv_x11 INTERFACE PkgConfig::XINPUT2)
pkg_check_modules(XTEST REQUIRED IMPORTED_TARGET xtst)
add_library(cv_xtest INTERFACE)
target_link_libraries(cv_xtest INTERFACE PkgConfig::XTEST cv_x11)

# SDL2: joysticks of the input layer, audio of the sound layer (Debian libsdl2-dev).
if(NOT TARGET cv_sdl2)
  pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
  add_library(cv_sdl2 INTERFACE)
  target_link_libraries(cv_sdl2 INTERFACE PkgConfig::SDL2)
endif()

# Qt 6 Widgets: the windows of the desktop programs (Debian qt6-base-dev).
# Each program keeps its Qt front thin; its core library has no Qt widgets.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network Test)
