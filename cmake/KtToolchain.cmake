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

if(KT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings for our own code; third-party targets do not use this.
add_library(kt_warnings INTERFACE)
target_compile_options(kt_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Wno-missing-field-initializers -Wno-restrict>)
