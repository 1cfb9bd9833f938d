# libFuzzer targets: each x_fuzz.cpp beside the code it drives becomes a program `x_fuzz` in
# build/<preset>/fuzz/, built only when KT_FUZZ is on (the fuzz preset, with clang). A target
# compiles the few files it drives rather than linking their whole layer, which keeps the
# fuzz build short. Each target's seed corpus is testing/fuzz/corpus/x_fuzz/; testing/fuzz/run
# runs them.

add_custom_target(kt_fuzz)

# kt_fuzz_target(<repo-relative x_fuzz.cpp> [SOURCES <repo-relative source...>] [LIBS <lib...>])
function(kt_fuzz_target file)
  if(NOT KT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  get_filename_component(stem "${file}" NAME_WE)
  set(srcs "${CMAKE_SOURCE_DIR}/${file}")
  foreach(s IN LISTS A_SOURCES)
    list(APPEND srcs "${CMAKE_SOURCE_DIR}/${s}")
  endforeach()
  add_executable(${stem} ${srcs})
  target_link_libraries(${stem} PRIVATE ${A_LIBS} kt_warnings)
  target_include_directories(${stem} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/testing/fuzz")
  target_compile_definitions(${stem} PRIVATE KT_FUZZ_DATA_DIR="${CMAKE_SOURCE_DIR}/testing/fuzz")
  target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_dependencies(kt_fuzz ${stem})
  set_property(GLOBAL APPEND PROPERTY KT_FUZZ_FILES "${CMAKE_SOURCE_DIR}/${file}")
endfunction()

# Fails the configure when an x_fuzz.cpp has no target, so that none is silently left out.
function(kt_fuzz_check_all)
  if(NOT KT_FUZZ)
    return()
  endif()
  get_property(known GLOBAL PROPERTY KT_FUZZ_FILES)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/app/*_fuzz.cpp" "${CMAKE_SOURCE_DIR}/libs/*_fuzz.cpp"
       "${CMAKE_SOURCE_DIR}/tun-helper/*_fuzz.cpp")
  foreach(f IN LISTS all)
    if(NOT f IN_LIST known)
      message(FATAL_ERROR "${f} has no fuzz target: add a kt_fuzz_target() for it")
    endif()
  endforeach()
endfunction()
