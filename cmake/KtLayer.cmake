# Layer libraries. Each layer gets an include root of its own under the build tree that shows
# only its folders (a link to each), so a file that includes a layer its target does not link
# fails to compile. Include spellings stay repository-relative ("app/services/ssh/x.hpp").

# kt_layer(<target> DIRS <repo-relative dir...> [EXCLUDE <repo-relative file...>]
#          [PUBLIC <lib...>] [PRIVATE <lib...>])
function(kt_layer target)
  cmake_parse_arguments(A "" "" "DIRS;EXCLUDE;PUBLIC;PRIVATE" ${ARGN})
  set(root "${CMAKE_BINARY_DIR}/include/${target}")
  set(srcs)
  foreach(d IN LISTS A_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${d}/*.cpp")
    list(APPEND srcs ${s})
    get_filename_component(parent "${root}/${d}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    if(NOT IS_SYMLINK "${root}/${d}")
      file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${d}" "${root}/${d}" SYMBOLIC)
    endif()
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  foreach(ex IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs "${CMAKE_SOURCE_DIR}/${ex}")
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC "${root}")
  target_link_libraries(${target} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE} kt_warnings)
  set_property(GLOBAL APPEND PROPERTY KT_LAYER_DIRS_${target} ${A_DIRS})
endfunction()

# kt_layer_tests(<name> DIRS <repo-relative dir...> LIBS <lib...>): one unit-test binary for
# every *_test.cpp below the folders.
function(kt_layer_tests name)
  if(NOT KT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DIRS;LIBS" ${ARGN})
  set(tests)
  foreach(d IN LISTS A_DIRS)
    file(GLOB_RECURSE t CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${d}/*_test.cpp")
    list(APPEND tests ${t})
  endforeach()
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${A_LIBS} kt_testing_support GTest::gtest GTest::gmock GTest::gtest_main kt_warnings)
  # Listing a sanitizer build's tests takes seconds on a loaded machine; the default limit of 5
  # would drop the whole binary's tests from a run.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
