# Third-party libraries, all from Debian packages installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS system url)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PNG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)

if(KELO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KELO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# lld links the large test programs several times faster than the default linker; it is used
# when installed (scripts/install-deps.sh installs it).
find_program(KELO_LLD ld.lld)
if(KELO_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_library(kelo_warnings INTERFACE)
target_compile_options(kelo_warnings INTERFACE -Wall -Wextra -Wpedantic
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wimplicit-fallthrough)
# g++ only: clang (the fuzz build) does not know the =local form, and the false report below is
# g++'s own.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kelo_warnings INTERFACE -Wshadow=local)
  # g++ 12 falsely reports Asio's coroutine frames as freed with a mismatched operator delete.
  target_compile_options(kelo_warnings INTERFACE -Wno-mismatched-new-delete)
  # g++ 12 at -O3 (the release build) takes the copy inside `"x" + std::string(...)` for one
  # between overlapping buffers of 2^63 bytes (GCC bug 105329, a g++ 12 regression): every source
  # or test that puts a literal before a string would warn.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(kelo_warnings INTERFACE -Wno-restrict)
  endif()
endif()
# Asio's coroutine support needs this on g++ 12.
target_compile_definitions(kelo_warnings INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(KELO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KELO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # g++ warns in every source that uses Asio that ThreadSanitizer does not model the memory
  # fences of Asio's handler blocks and reference counts; what TSan misreads of Asio is
  # suppressed at run time (tests/common).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT KELO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KELO_SANITIZE must be empty, address or thread")
endif()
