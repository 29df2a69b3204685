# Cross build for 32-bit Windows with the MinGW-w64 compilers (Debian's
# g++-mingw-w64-i686). The "posix" flavour of the compilers is the one whose
# C++ library has std::mutex and std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TCLINK_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TCLINK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TCLINK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TCLINK_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${TCLINK_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TCLINK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
