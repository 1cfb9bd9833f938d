# Compiler cache, linker and sanitizer settings shared by every target.
find_program(KT_CCACHE ccache)
if(KT_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${KT_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${KT_CCACHE}")
endif()

find_program(KT_MOLD mold)
if(KT_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(KT_SANITIZE OR KT_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# Coverage for libFuzzer in every object; only the fuzz programs link its driver.
if(KT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KT_FUZZ needs clang (the fuzz preset): libFuzzer is clang's")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Link-time optimisation: the whole program is seen at once, so two types of one name with
# different definitions are reported (-Wodr) and fail the link instead of picking one body.
if(KT_LTO)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT kt_ipo_ok OUTPUT kt_ipo_out LANGUAGES C CXX)
  if(NOT kt_ipo_ok)
    message(FATAL_ERROR "KT_LTO: link-time optimisation is not supported here: ${kt_ipo_out}")
  endif()
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
  add_link_options(-flto=auto -Wodr -Werror=odr -Werror=lto-type-mismatch)
endif()

# Warnings for our own code; third-party targets do not use this.
add_library(kt_warnings INTERFACE)
target_compile_options(kt_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Wno-missing-field-initializers>
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
if(KT_WERROR)
  target_compile_options(kt_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()
