# One directory is one package: a library zivo_<area>_<package> of its *.cc files and, when it has
# any, one test binary of its *_test.cc files registered with ctest.
#
#   zivo_package(LIBS <public deps>... [TEST_LIBS <test-only deps>...] [LABEL unit|netns|ui|slow])
#
# The name comes from the directory: base/error becomes zivo_base_error. Benchmarks (*_bench.cc)
# build into <target>_bench and are not registered as tests.
# g++ 12 warns on designated initializers that leave defaulted members out, which is their point.
set(ZIVO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(zivo_package)
  cmake_parse_arguments(P "" "LABEL" "LIBS;TEST_LIBS" ${ARGN})
  if(NOT P_LABEL)
    set(P_LABEL unit)
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "zivo_${rel}")
  string(REPLACE "-" "_" name "${name}")

  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(srcs)
  set(tests)
  set(benches)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_bench\\.cc$")
      list(APPEND benches ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()

  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_LIBS})
    target_compile_options(${name} PRIVATE ${ZIVO_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_LIBS})
  endif()
  set(ZIVO_PACKAGE ${name} PARENT_SCOPE)

  if(tests AND BUILD_TESTING)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_LIBS} GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_test PRIVATE ${ZIVO_WARNINGS})
    # Value-parameterised cases carry the names their suites give them; the printed value would
    # only widen every line (and a pointer's changes with every build).
    gtest_discover_tests(${name}_test
      TEST_PREFIX "${rel}."
      NO_PRETTY_VALUES
      DISCOVERY_MODE POST_BUILD
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${P_LABEL} TIMEOUT 300)
  endif()

  if(benches)
    add_executable(${name}_bench ${benches})
    target_link_libraries(${name}_bench PRIVATE ${name} zivo_tools_help_bench)
    target_compile_options(${name}_bench PRIVATE ${ZIVO_WARNINGS})
  endif()
endfunction()

# An executable of our own, built into <build>/bin.
#   zivo_program(<name> LIBS <deps>...)
function(zivo_program prog)
  cmake_parse_arguments(P "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  add_executable(${prog} ${srcs})
  target_link_libraries(${prog} PRIVATE ${P_LIBS})
  target_compile_options(${prog} PRIVATE ${ZIVO_WARNINGS})
endfunction()

# A cost for tests of this folder whose time is known to be long, so that ctest starts them first
# and they run beside the short ones, not nearly alone at the end of a parallel run (a fresh
# build has no timings of its own yet). Names as ctest lists them; call after the tests are made
# (gtest_discover_tests' own list of a folder is read before this one).
#   zivo_test_cost(<seconds> <test>...)
function(zivo_test_cost cost)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/zivo-test-cost.cmake)
  get_property(started DIRECTORY PROPERTY ZIVO_TEST_COST_FILE SET)
  if(NOT started)
    file(WRITE ${file} "")
    set_property(DIRECTORY PROPERTY ZIVO_TEST_COST_FILE ${file})
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
  foreach(t IN LISTS ARGN)
    file(APPEND ${file} "set_tests_properties([==[${t}]==] PROPERTIES COST ${cost})\n")
  endforeach()
endfunction()
