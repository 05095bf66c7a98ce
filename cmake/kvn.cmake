# Flags shared by every target of ours.
add_library(kvn_flags INTERFACE)
target_compile_options(kvn_flags INTERFACE -Wall -Wextra $<$<BOOL:${KVN_WERROR}>:-Werror> -ffp-contract=off)
target_compile_definitions(kvn_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS TBB_PREVIEW_MEMORY_POOL=1)
if(KVN_SANITIZE)
  set(_kvn_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(kvn_flags INTERFACE ${_kvn_san})
  target_link_options(kvn_flags INTERFACE ${_kvn_san})
endif()
if(KVN_TSAN)
  set(_kvn_tsan -fsanitize=thread -fno-omit-frame-pointer)
  # Asio orders its handlers with fences, which the sanitizer does not model; its queues are under
  # mutexes, which it does.
  target_compile_options(kvn_flags INTERFACE -Wno-tsan)
  target_compile_options(kvn_flags INTERFACE ${_kvn_tsan})
  target_link_options(kvn_flags INTERFACE ${_kvn_tsan})
  # Every program of this build allocates through the C library, where the sanitizer sees it.
  add_library(kvn_tsan_allocator OBJECT ${PROJECT_SOURCE_DIR}/platform/tsan/scalable_allocator.cpp)
  target_compile_options(kvn_tsan_allocator PRIVATE ${_kvn_tsan})
  target_link_libraries(kvn_tsan_allocator PRIVATE TBB::tbbmalloc)
  target_link_libraries(kvn_flags INTERFACE
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:$<TARGET_OBJECTS:kvn_tsan_allocator>>")
endif()

# kvn_library(<name> SOURCES ... DEPS ...): one static library per layer folder.
function(kvn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC kvn_flags ${ARG_DEPS})
  if(KVN_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# kvn_test(<name> SOURCES ... DEPS ...): a GoogleTest program registered with CTest.
function(kvn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kvn_flags ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The code under test is built as the build type says; the tests' own code needs no optimising,
  # and building it unoptimised takes a fifth less time.
  target_compile_options(${name} PRIVATE -O0)
  if(KVN_SANITIZE OR KVN_TSAN)
    # A sanitized program takes most of a second to start, longer than most of its tests run: it
    # runs as a few shards instead, each one process running its share of the program's tests
    # (only the failures are printed).
    set(_shards 4)
    math(EXPR _last "${_shards} - 1")
    foreach(_i RANGE ${_last})
      add_test(NAME ${name}_shard${_i} COMMAND ${name} --gtest_brief=1)
      set_tests_properties(${name}_shard${_i} PROPERTIES LABELS ${name} TIMEOUT 900
        ENVIRONMENT "KVN_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};GTEST_TOTAL_SHARDS=${_shards};GTEST_SHARD_INDEX=${_i}")
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KVN_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}" LABELS ${name})
  endif()
endfunction()
