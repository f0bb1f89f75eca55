# The web front-end: vite builds frontend/ into the build folder and tsc checks its types;
# embed_frontend then compresses every file (brotli, round trip checked), computes the
# script hashes of the content-security policy and writes a C++ source of byte arrays.
# It is a library of its own (tavo_frontend_assets), linked by the program and by the
# shell's browser tests only, so the unit tests never wait for the front-end build.

find_program(TAVO_NODE NAMES node nodejs)
if(NOT TAVO_NODE)
  message(FATAL_ERROR "Node.js >= 18 is needed to build the front-end (scripts/setup installs it)")
endif()
execute_process(COMMAND "${TAVO_NODE}" -p "process.versions.node.split('.')[0]"
                OUTPUT_VARIABLE TAVO_NODE_MAJOR OUTPUT_STRIP_TRAILING_WHITESPACE)
if(TAVO_NODE_MAJOR LESS 18)
  message(FATAL_ERROR "Node.js >= 18 is needed to build the front-end; ${TAVO_NODE} is ${TAVO_NODE_MAJOR}")
endif()

set(TAVO_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/frontend")
set(TAVO_FRONTEND_DIST "${PROJECT_BINARY_DIR}/frontend/dist")
set(TAVO_FRONTEND_STAMP "${PROJECT_BINARY_DIR}/frontend/built.stamp")
set(TAVO_FRONTEND_CPP "${PROJECT_BINARY_DIR}/generated/embedded_frontend.cpp")

file(GLOB_RECURSE tavo_frontend_inputs CONFIGURE_DEPENDS
     "${TAVO_FRONTEND_DIR}/src/*" "${TAVO_FRONTEND_DIR}/shell/*" "${TAVO_FRONTEND_DIR}/public/*")
list(APPEND tavo_frontend_inputs
     "${TAVO_FRONTEND_DIR}/index.html" "${TAVO_FRONTEND_DIR}/vite.config.ts"
     "${TAVO_FRONTEND_DIR}/tsconfig.json" "${TAVO_FRONTEND_DIR}/package-lock.json"
     "${TAVO_FRONTEND_DIR}/tools/rawHtml.mjs")

add_custom_command(
  OUTPUT "${TAVO_FRONTEND_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${TAVO_FRONTEND_DIST}"
  COMMAND "${TAVO_NODE}" node_modules/vite/bin/vite.js build --logLevel error
          --outDir "${TAVO_FRONTEND_DIST}" --emptyOutDir
  COMMAND "${TAVO_NODE}" node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
  COMMAND "${CMAKE_COMMAND}" -E touch "${TAVO_FRONTEND_STAMP}"
  WORKING_DIRECTORY "${TAVO_FRONTEND_DIR}"
  DEPENDS ${tavo_frontend_inputs}
  COMMENT "Building the front-end (vite build, tsc --noEmit)"
  VERBATIM)

add_executable(embed_frontend "${PROJECT_SOURCE_DIR}/src/app/shell/embed/embed_frontend.cpp")
target_link_libraries(embed_frontend PRIVATE PkgConfig::BROTLIENC PkgConfig::BROTLIDEC OpenSSL::Crypto
                      tavo_warnings)

add_custom_command(
  OUTPUT "${TAVO_FRONTEND_CPP}"
  COMMAND embed_frontend "${TAVO_FRONTEND_DIST}" "${TAVO_FRONTEND_CPP}"
  DEPENDS embed_frontend "${TAVO_FRONTEND_STAMP}"
  COMMENT "Embedding the front-end"
  VERBATIM)

add_library(tavo_frontend_assets STATIC "${TAVO_FRONTEND_CPP}")
target_include_directories(tavo_frontend_assets PUBLIC "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(tavo_frontend_assets PRIVATE tavo_warnings)
