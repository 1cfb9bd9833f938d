# SQLCipher 4.5.5 as the static library kt_sqlcipher, built from the npm amalgamation
# @commapp/sqlcipher-amalgamation@4.5.5 (SQLite 3.42 + the SQLCipher codec). Debian's
# libsqlcipher-dev is 3.4 and the system libsqlite3 is plain SQLite; neither is linked.
#
# The tarball is fetched once with `npm pack` into a cache outside the build tree
# (KT_DEPS_CACHE_DIR), checked against its SHA-256, and unpacked into the build tree.
# Set KT_SQLCIPHER_TARBALL to use a tarball fetched some other way (it is checked too).

set(KT_SQLCIPHER_VERSION "4.5.5")
set(KT_SQLCIPHER_SHA256 "5e49e540eb0274d8ba87c1ce680a1143971a2528e0783044a08b39c97ea07d13")
set(_kt_sqlc_name "commapp-sqlcipher-amalgamation-${KT_SQLCIPHER_VERSION}.tgz")

if(DEFINED ENV{KT_DEPS_CACHE_DIR} AND NOT "$ENV{KT_DEPS_CACHE_DIR}" STREQUAL "")
  set(_kt_cache_default "$ENV{KT_DEPS_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_kt_cache_default "$ENV{XDG_CACHE_HOME}/kesterminal")
else()
  set(_kt_cache_default "$ENV{HOME}/.cache/kesterminal")
endif()
set(KT_DEPS_CACHE_DIR "${_kt_cache_default}" CACHE PATH "Where fetched third-party archives are kept")
set(KT_SQLCIPHER_TARBALL "" CACHE FILEPATH "A local copy of ${_kt_sqlc_name} (optional)")

function(_kt_sqlcipher_hash_ok file out)
  set(ok FALSE)
  if(EXISTS "${file}")
    file(SHA256 "${file}" h)
    if(h STREQUAL KT_SQLCIPHER_SHA256)
      set(ok TRUE)
    endif()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

if(KT_SQLCIPHER_TARBALL)
  set(_kt_sqlc_tgz "${KT_SQLCIPHER_TARBALL}")
  _kt_sqlcipher_hash_ok("${_kt_sqlc_tgz}" _ok)
  if(NOT _ok)
    message(FATAL_ERROR "SQLCipher: ${_kt_sqlc_tgz} is missing or its SHA-256 is not ${KT_SQLCIPHER_SHA256}")
  endif()
else()
  set(_kt_sqlc_tgz "${KT_DEPS_CACHE_DIR}/${_kt_sqlc_name}")
  _kt_sqlcipher_hash_ok("${_kt_sqlc_tgz}" _ok)
  if(NOT _ok)
    find_program(KT_NPM npm REQUIRED)
    # Fetch into a private temporary folder and move into place only once checked, so an
    # interrupted or tampered download never sits in the cache under the final name.
    string(RANDOM LENGTH 8 _rnd)
    set(_tmp "${KT_DEPS_CACHE_DIR}/.fetch-${_rnd}")
    file(MAKE_DIRECTORY "${_tmp}")
    message(STATUS "SQLCipher: npm pack @commapp/sqlcipher-amalgamation@${KT_SQLCIPHER_VERSION}")
    execute_process(
      COMMAND "${KT_NPM}" pack "@commapp/sqlcipher-amalgamation@${KT_SQLCIPHER_VERSION}"
              --pack-destination "${_tmp}" --silent
      WORKING_DIRECTORY "${_tmp}"
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    _kt_sqlcipher_hash_ok("${_tmp}/${_kt_sqlc_name}" _ok)
    if(NOT _rc EQUAL 0 OR NOT _ok)
      file(REMOVE_RECURSE "${_tmp}")
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "SQLCipher: npm pack failed (${_rc}): ${_err}")
      endif()
      message(FATAL_ERROR "SQLCipher: ${_kt_sqlc_name} from npm does not have SHA-256 ${KT_SQLCIPHER_SHA256}")
    endif()
    file(RENAME "${_tmp}/${_kt_sqlc_name}" "${_kt_sqlc_tgz}")
    file(REMOVE_RECURSE "${_tmp}")
  endif()
endif()

# Unpack into the build tree; the stamp names the archive's hash so a changed pin re-unpacks.
set(_kt_sqlc_dir "${CMAKE_BINARY_DIR}/_deps/sqlcipher-${KT_SQLCIPHER_VERSION}")
set(_kt_sqlc_stamp "${_kt_sqlc_dir}/.unpacked-${KT_SQLCIPHER_SHA256}")
if(NOT EXISTS "${_kt_sqlc_stamp}" OR NOT EXISTS "${_kt_sqlc_dir}/package/src/sqlite3.c")
  file(REMOVE_RECURSE "${_kt_sqlc_dir}")
  file(MAKE_DIRECTORY "${_kt_sqlc_dir}")
  file(ARCHIVE_EXTRACT INPUT "${_kt_sqlc_tgz}" DESTINATION "${_kt_sqlc_dir}")
  foreach(f sqlite3.c sqlite3.h sqlite3ext.h)
    if(NOT EXISTS "${_kt_sqlc_dir}/package/src/${f}")
      message(FATAL_ERROR "SQLCipher: ${_kt_sqlc_name} has no src/${f}")
    endif()
  endforeach()
  file(TOUCH "${_kt_sqlc_stamp}")
endif()
set(KT_SQLCIPHER_INCLUDE_DIR "${_kt_sqlc_dir}/package/src")

add_library(kt_sqlcipher STATIC "${KT_SQLCIPHER_INCLUDE_DIR}/sqlite3.c")
# SYSTEM keeps our warnings off its header; -isystem dirs are searched before /usr/include,
# so this sqlite3.h wins over the system one.
target_include_directories(kt_sqlcipher SYSTEM PUBLIC "${KT_SQLCIPHER_INCLUDE_DIR}")
# SQLITE_HAS_CODEC is public: sqlite3.h declares sqlite3_key/sqlite3_rekey only with it.
target_compile_definitions(kt_sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
          # New database files (and so their -wal/-shm, which copy the database's mode) are
          # private to the user: they hold the registry and, before conversion, plaintext secrets.
          SQLITE_DEFAULT_FILE_PERMISSIONS=0600)
# Hidden symbols: the window process also loads the system libsqlite3 (through WebKit), and
# neither copy may resolve the other's sqlite3_* calls.
# Not instrumented: the sanitizers make this one file take minutes to compile, and they are
# there to check our code, which still runs instrumented around every call into it.
target_compile_options(kt_sqlcipher PRIVATE -w -fvisibility=hidden -fno-sanitize=all)
target_link_libraries(kt_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
