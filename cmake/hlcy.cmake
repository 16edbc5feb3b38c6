# Helpers shared by the libraries: one static library per source tree, one test binary per test file.

# -Wno-restrict: GCC 12 reports false overlaps in inlined std::string concatenation (GCC bug 105329).
set(HLCY_WARNINGS -Wall -Wextra -Wshadow)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND HLCY_WARNINGS -Wno-restrict)
endif()

# hlcy_library(name dir...): a static library of every .cpp under the dirs except *_test.cpp.
function(hlcy_library name)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  # Only the fuzz/ tree of this checkout: the checkout itself may sit under a directory called fuzz.
  list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/fuzz/")
  if(sources)
    add_library(${name} STATIC ${sources})
  else()
    add_library(${name} STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  target_compile_options(${name} PRIVATE ${HLCY_WARNINGS})
endfunction()

# hlcy_tests(lib dir...): every *_test.cpp under the dirs becomes a GoogleTest binary linked to lib.
function(hlcy_tests lib)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
    foreach(test IN LISTS tests)
      get_filename_component(base ${test} NAME_WE)
      set(target ${lib}_${base})
      add_executable(${target} ${test})
      target_compile_options(${target} PRIVATE ${HLCY_WARNINGS} -UNDEBUG)
      target_compile_definitions(${target} PRIVATE HLCY_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")
      target_link_libraries(${target} PRIVATE ${lib} GTest::gtest GTest::gtest_main GTest::gmock)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
    endforeach()
  endforeach()
endfunction()
