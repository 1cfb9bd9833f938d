# Folder conventions: every x.cpp in a folder belongs to a library, every x_test.cpp is a
# unit test of it, every x_bench.cpp a benchmark. Adding a file needs no CMake edit.

# kt_discover_tests(<target> [TEST_FILTER f] PROPERTIES ...): gtest_discover_tests with what every
# test binary here needs. PROPERTIES must come last. Listing a sanitizer build's tests takes
# seconds on a loaded machine (the default limit of 5 would drop a whole binary from a run), and a
# test counts as skipped only on the skip guard's marker (testing/support/skip_guard.hpp): a suite
# whose set-up failed prints "[  SKIPPED ]" for its tests and must count as failed.
function(kt_discover_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${ARGN}
                       SKIP_REGULAR_EXPRESSION "kt-skip:clean")
endfunction()

# kt_folder_sources(<out-var> [EXCLUDE name.cpp ...]): non-test sources of this folder.
function(kt_folder_sources out)
  cmake_parse_arguments(A "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  foreach(ex IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# kt_folder_tests(<name> LIBS <libs...> [LABEL unit]): one test binary for the folder's *_test.cpp.
function(kt_folder_tests name)
  if(NOT KT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "LABEL" "LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${A_LIBS} kt_testing_support GTest::gtest GTest::gmock kt_test_main kt_warnings)
  kt_discover_tests(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT 300)
endfunction()

# kt_folder_benches(<name> LIBS <libs...>): one benchmark binary for the folder's *_bench.cpp.
function(kt_folder_benches name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp")
  if(NOT benches)
    return()
  endif()
  foreach(b IN LISTS benches)
    get_filename_component(stem "${b}" NAME_WE)
    add_executable(${stem} "${b}")
    target_link_libraries(${stem} PRIVATE ${A_LIBS} benchmark::benchmark kt_warnings)
    target_include_directories(${stem} PRIVATE "${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()
