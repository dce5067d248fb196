# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread
# model, which std::thread needs): g++-mingw-w64-x86-64-posix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

# Libraries and headers for Windows only from MinGW's root and from the
# prefixes given (Qt built for Windows); programs (moc, rcc) from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${mingw_triple} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt for Windows takes moc, rcc and uic from the build machine's Qt, of the
# same version: Debian's, unless told otherwise.
if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr CACHE PATH "The build machine's Qt, for moc, rcc and uic")
endif()
if(NOT QT_HOST_PATH_CMAKE_DIR)
  file(GLOB host_qt_configs ${QT_HOST_PATH}/lib/*/cmake/Qt6/Qt6Config.cmake ${QT_HOST_PATH}/lib/cmake/Qt6/Qt6Config.cmake)
  if(host_qt_configs)
    list(GET host_qt_configs 0 host_qt_config)
    get_filename_component(host_qt_cmake_dir ${host_qt_config} DIRECTORY)
    get_filename_component(host_qt_cmake_dir ${host_qt_cmake_dir} DIRECTORY)
    set(QT_HOST_PATH_CMAKE_DIR ${host_qt_cmake_dir} CACHE PATH "The build machine's Qt's CMake folder")
  endif()
endif()

# The tests run under Wine when Wine is there.
find_program(UDP_PEERS_WINE NAMES wine)
if(UDP_PEERS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UDP_PEERS_WINE})
endif()
