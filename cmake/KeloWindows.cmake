# The Windows build (the windows preset, cross-built with mingw-w64): the platform seam with its
# Win32 backend, the few support sources the seam uses, the window captures over it, and the
# backend's test programs. fmt and nlohmann-json are used header-only from the host's headers and
# GoogleTest is compiled from its installed sources.
find_package(Threads REQUIRED)

# The host's fmt and nlohmann-json headers, seen through a folder of their own: the host's
# /usr/include as a whole must stay out of a cross build.
set(KELO_WINDOWS_HOST_HEADERS ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KELO_WINDOWS_HOST_HEADERS})
file(CREATE_LINK /usr/include/fmt ${KELO_WINDOWS_HOST_HEADERS}/fmt SYMBOLIC)
file(CREATE_LINK /usr/include/nlohmann ${KELO_WINDOWS_HOST_HEADERS}/nlohmann SYMBOLIC)
add_library(kelo_fmt_header_only INTERFACE)
target_include_directories(kelo_fmt_header_only SYSTEM INTERFACE ${KELO_WINDOWS_HOST_HEADERS})
target_compile_definitions(kelo_fmt_header_only INTERFACE FMT_HEADER_ONLY)

add_library(kelo_warnings INTERFACE)
target_compile_options(kelo_warnings INTERFACE -Wall -Wextra -Wpedantic
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wimplicit-fallthrough -Wshadow=local)

# Windows 10 is the oldest system the backend calls into.
set(KELO_WIN32_DEFINITIONS UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

add_library(kelo_support_win32 STATIC ${PROJECT_SOURCE_DIR}/src/support/utf.cpp)
target_include_directories(kelo_support_win32 PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kelo_support_win32 PRIVATE kelo_warnings)

# The seam (its own sources) and the Win32 backend, whose default_backend.cpp answers the seam's
# default backend (platform/backend.hpp) with the system itself.
file(GLOB kelo_seam_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/*.cpp)
file(GLOB kelo_win32_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/win32/*.cpp)
add_library(kelo_platform STATIC ${kelo_seam_sources} ${kelo_win32_sources})
target_include_directories(kelo_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(kelo_platform PRIVATE ${KELO_WIN32_DEFINITIONS})
target_link_libraries(kelo_platform PUBLIC kelo_support_win32 kelo_fmt_header_only Threads::Threads
  user32 gdi32 shell32 advapi32 ole32 oleaut32 PRIVATE kelo_warnings)

# The screen and window captures of src/capture/ over the seam, with the error type they answer:
# the tests call them against the real system. The PNG encoding (png_base64.cpp) stays out, as
# libpng and OpenSSL have no mingw-w64 builds here; a program that links this library supplies
# encode_png_base64 itself.
add_library(kelo_capture_win32 STATIC ${PROJECT_SOURCE_DIR}/src/capture/screenshot.cpp
  ${PROJECT_SOURCE_DIR}/src/capture/gdi_copy.cpp ${PROJECT_SOURCE_DIR}/src/capture/admission.cpp
  ${PROJECT_SOURCE_DIR}/src/error/agent_error.cpp)
target_link_libraries(kelo_capture_win32 PUBLIC kelo_platform PRIVATE kelo_warnings)

if(KELO_BUILD_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_subdirectory(tests/platform_win32)
endif()
