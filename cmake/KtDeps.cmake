# Third-party dependencies, all from Debian 12 packages installed by scripts/setup
# (SQLCipher is the one exception: see cmake/Sqlcipher.cmake).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(KT_LIBSSH REQUIRED IMPORTED_TARGET libssh>=0.10)
pkg_check_modules(KT_CURL REQUIRED IMPORTED_TARGET libcurl)
# libcurl's headers alone: the HTTP client loads the library itself on its first request (see
# app/env/http_client.cpp), so nothing of ours links it.
add_library(kt_curl_headers INTERFACE)
target_include_directories(kt_curl_headers SYSTEM INTERFACE ${KT_CURL_INCLUDE_DIRS})
target_compile_options(kt_curl_headers INTERFACE ${KT_CURL_CFLAGS_OTHER})
pkg_check_modules(KT_ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(KT_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(KT_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(KT_GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gobject-2.0)
pkg_check_modules(KT_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(KT_PNG REQUIRED IMPORTED_TARGET libpng)
if(KT_BUILD_SHELL)
  pkg_check_modules(KT_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11 xext)
  # WebKit's flags export every symbol of the program (for GtkBuilder's signal lookup, which we do
  # not use). Exported, the program's own copies of libstdc++'s inline helpers are what
  # JavaScriptCore's calls bind to, and the sanitizer build's checks in them misread its objects.
  foreach(_kt_prop INTERFACE_LINK_OPTIONS INTERFACE_LINK_LIBRARIES)
    get_target_property(_kt_flags PkgConfig::KT_GTK ${_kt_prop})
    if(_kt_flags)
      list(REMOVE_ITEM _kt_flags "-Wl,--export-dynamic")
      set_target_properties(PkgConfig::KT_GTK PROPERTIES ${_kt_prop} "${_kt_flags}")
    endif()
  endforeach()
endif()

# Header-only libraries.
find_path(KT_ASIO_INCLUDE asio.hpp REQUIRED)
add_library(kt_asio INTERFACE)
target_include_directories(kt_asio SYSTEM INTERFACE "${KT_ASIO_INCLUDE}")
target_compile_definitions(kt_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# Debian ships cpp-httplib compiled (declarations in the header, code in libcpp-httplib.so);
# its pkg-config file carries the feature defines the library was built with.
pkg_check_modules(KT_CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(kt_httplib INTERFACE)
target_link_libraries(kt_httplib INTERFACE PkgConfig::KT_CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

if(EXISTS "${CMAKE_SOURCE_DIR}/cmake/Sqlcipher.cmake")
  include(Sqlcipher)
endif()
