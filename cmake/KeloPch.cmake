# Precompiled headers (g++ only): the installed headers that nearly every source reads, compiled
# once for the modules of src/ and once for the test programs, and used by each through
# REUSE_FROM. Only installed headers are listed, never the project's own, so the precompiled
# file's text is the same in every clone (the compiler cache then finds it, and every object
# built with it) and a change of the project's headers never rebuilds it. A source still includes
# what it uses and builds the same without them; -DKELO_PCH=OFF turns them off.
option(KELO_PCH "Precompile the installed headers that most sources read (g++ builds)" ON)

set(KELO_PCH_ENABLED OFF)
if(KELO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KELO_PCH_ENABLED ON)
endif()

set(KELO_SRC_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <thread> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp> <fmt/format.h> <nlohmann/json.hpp>)
set(KELO_TEST_PCH_HEADERS ${KELO_SRC_PCH_HEADERS} <fstream> <future> <sstream>
  <gmock/gmock.h> <gtest/gtest.h>)

# The target that holds one set: an object library of its own, compiled with the flags and
# definitions of the targets that reuse it (g++ refuses a precompiled header built otherwise and
# reads the headers as text instead).
function(kelo_pch_holder name)
  cmake_parse_arguments(P "" "" "HEADERS;DEPS;SOURCES" ${ARGN})
  if(NOT P_SOURCES)
    set(P_SOURCES ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} OBJECT ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} kelo_warnings)
  if(KELO_PCH_ENABLED)
    target_precompile_headers(${name} PRIVATE ${P_HEADERS})
  endif()
endfunction()

function(kelo_reuse_pch target holder)
  if(KELO_PCH_ENABLED)
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endif()
endfunction()

# The set of src/: built with the definitions of support, on which every module but the logging
# facade and the error texts is built.
kelo_pch_holder(kelo_src_pch HEADERS ${KELO_SRC_PCH_HEADERS}
  DEPS fmt::fmt nlohmann_json::nlohmann_json Boost::headers Boost::url)
