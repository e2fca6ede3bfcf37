# One static library per folder of src/, named kelo_<folder>, from every .cpp in it (and its
# subfolders when RECURSE is given). A folder's public headers are included as "folder/x.hpp".
# PROGRAM_SOURCES names some of those files (relative to src/) that are compiled once, apart from
# the library, and linked as objects into each program that links it: the seam's backend
# (platform/backend.hpp) is one, called by the seam's library, which a program's link line puts
# after this one, so an archive member would not be taken.
function(kelo_add_module name)
  cmake_parse_arguments(M "RECURSE" "" "DEPS;PROGRAM_SOURCES" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  if(M_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  set(program_sources)
  foreach(file ${M_PROGRAM_SOURCES})
    set(path ${PROJECT_SOURCE_DIR}/src/${file})
    if(NOT path IN_LIST sources)
      message(FATAL_ERROR "kelo_add_module(${name}): PROGRAM_SOURCES ${file} is not a source of src/${name}/")
    endif()
    list(REMOVE_ITEM sources ${path})
    list(APPEND program_sources ${path})
  endforeach()
  string(REPLACE "/" "_" target kelo_${name})
  if(NOT sources)
    # A module still being written: keep the build configurable.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  else()
    kelo_batches(sources ${target} ${PROJECT_SOURCE_DIR}/src ${sources})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE kelo_warnings)
  if(program_sources)
    add_library(${target}_program OBJECT ${program_sources})
    target_link_libraries(${target}_program PRIVATE ${target} kelo_warnings)
    # Executables only: a library that links this one hands them on to its own programs.
    target_sources(${target} INTERFACE
      "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:$<TARGET_OBJECTS:${target}_program>>")
  endif()
endfunction()

# Test code is compiled for build speed: in the optimised build, -O1 with line tables only. It
# nearly halves the time of a test file, most of which goes into optimising and describing code that
# runs once; the modules under test keep the build type's flags.
function(kelo_test_compile_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
endfunction()

# Sources are compiled KELO_UNITY_BATCH at a time: each batch is one translation unit that
# includes them (0 compiles each on its own, as an IDE's per-file commands want). The files of one
# module, or of one test program, include mostly the same headers and instantiate mostly the same
# templates (Asio, JSON, the runtime's tasks, the test framework), so a batch compiles in a fraction
# of the time of its files one by one. A batch includes its sources by their path under `root`
# (src/ or tests/, both on the include path), so that a clone in another folder writes the same
# batch and the compiler cache finds it. Names private to one source (its unnamed namespace) are
# therefore shared with the others of its batch: each source names its own apart.
set(KELO_UNITY_BATCH 8 CACHE STRING "Sources per translation unit (0: each on its own)")

function(kelo_batches out target root)
  if(NOT KELO_UNITY_BATCH GREATER 0)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  # As many batches as the limit needs, the files shared out evenly among them.
  list(LENGTH ARGN total)
  math(EXPR batch_count "(${total} + ${KELO_UNITY_BATCH} - 1) / ${KELO_UNITY_BATCH}")
  math(EXPR per_batch "(${total} + ${batch_count} - 1) / ${batch_count}")
  set(batches "")
  set(content "")
  set(count 0)
  set(left ${total})
  foreach(source ${ARGN})
    file(RELATIVE_PATH relative ${root} ${source})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR left "${left} - 1")
    if(count EQUAL per_batch OR left EQUAL 0)
      list(LENGTH batches index)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${index}.cpp)
      # Written only when it changes, so that configuring again recompiles nothing.
      file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated: sources compiled together.\n${content}")
      list(APPEND batches ${batch})
      set(content "")
      set(count 0)
    endif()
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes the included sources for headers, and warns of every type they declare that
    # uses their unnamed namespaces.
    set_source_files_properties(${batches} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# One test program per folder of tests/, kelo_<folder>_tests ("/" made "_"), from every .cpp in
# it and its subfolders, except the subfolders EXCLUDE names (relative to the folder): those are
# test programs of their own.
function(kelo_add_tests name)
  cmake_parse_arguments(T "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  foreach(folder ${T_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/tests/${name}/${folder}/")
  endforeach()
  string(REPLACE "/" "_" target kelo_${name}_tests)
  if(NOT sources)
    return()
  endif()
  # Every test program carries the ThreadSanitizer suppressions Asio needs, and initialises
  # OpenSSL before main so that its exit handler runs after the process-wide runtime has ended:
  # the objects of kelo_test_common (tests/common/*.cpp, compiled once).
  kelo_batches(compiled ${target} ${PROJECT_SOURCE_DIR}/tests ${sources})
  add_executable(${target} ${compiled} $<TARGET_OBJECTS:kelo_test_common>)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${T_DEPS} OpenSSL::Crypto GTest::gmock GTest::gtest_main kelo_warnings)
  kelo_test_compile_options(${target})
  # Each test is labelled with its program's folder, so that ctest -L runs one program's tests.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KELO_TEST_BIN_DIR=${PROJECT_BINARY_DIR}" LABELS ${name})
endfunction()
