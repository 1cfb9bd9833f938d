# The UI build embedded into kestrune-app: runs the Vite build of web/ (npm ci first when
# node_modules is missing or older than package-lock.json), compresses every file with Brotli
# and compiles the table of the embedded asset set, with the scripts' CSP hashes, into
# kt_web_assets. -DKT_WEB_DIST=<dir> uses a prebuilt UI build instead of running npm.
set(KT_WEB_DIST "" CACHE PATH "Prebuilt UI build to embed instead of building web/")

function(kt_add_web_assets)
  set(web "${CMAKE_SOURCE_DIR}/web")
  set(gen "${CMAKE_BINARY_DIR}/generated")
  set(table "${gen}/web_assets_table.cpp")

  add_executable(kt_embed_web_assets "${CMAKE_SOURCE_DIR}/app/shell/tools/embed_web_assets.cpp")
  target_link_libraries(kt_embed_web_assets PRIVATE PkgConfig::KT_BROTLI OpenSSL::Crypto kt_warnings)

  if(KT_WEB_DIST)
    set(dist "${KT_WEB_DIST}")
    file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${dist}/*")
    set(dist_stamp ${dist_files})
  else()
    find_program(KT_NPM npm)
    if(NOT KT_NPM)
      message(FATAL_ERROR "npm is needed to build the UI (web/); install nodejs and npm or set KT_WEB_DIST")
    endif()
    set(dist "${CMAKE_BINARY_DIR}/web-dist")
    set(dist_stamp "${CMAKE_BINARY_DIR}/web-dist.stamp")
    file(GLOB_RECURSE web_srcs CONFIGURE_DEPENDS "${web}/src/*")
    add_custom_command(
      OUTPUT "${dist_stamp}"
      COMMAND "${CMAKE_COMMAND}" -DNPM=${KT_NPM} -DWEB=${web} -DOUT=${dist} -DSTAMP=${dist_stamp}
              -P "${CMAKE_SOURCE_DIR}/cmake/KtWebBuild.cmake"
      DEPENDS ${web_srcs} "${web}/index.html" "${web}/package.json" "${web}/package-lock.json"
              "${web}/vite.config.ts" "${web}/tsconfig.json" "${CMAKE_SOURCE_DIR}/cmake/KtWebBuild.cmake"
      COMMENT "Building the UI (Vite)"
      VERBATIM)
  endif()

  add_custom_command(
    OUTPUT "${table}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${gen}"
    COMMAND "${CMAKE_COMMAND}" -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:kt_embed_web_assets> "${dist}" "${table}"
    DEPENDS kt_embed_web_assets ${dist_stamp}
    COMMENT "Embedding the UI assets (Brotli, CSP hashes)"
    VERBATIM)

  add_library(kt_web_assets STATIC "${table}")
  # The generated table includes the asset types of the main layer, and nothing else.
  target_include_directories(kt_web_assets PRIVATE "${CMAKE_BINARY_DIR}/include/kt_main")
  target_link_libraries(kt_web_assets PUBLIC kt_base)
endfunction()
