# The desktop shell's logic without any desktop library: the command bridge's
# dispatcher, window permissions, the built-in configuration, the asset table
# reader and the notifications placement. Builds and tests without a display.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

add_library(shell_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/acl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assets.cpp
  ${PROJECT_SOURCE_DIR}/src/window/placement.cpp)
target_include_directories(shell_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(shell_core PUBLIC platform nlohmann_json::nlohmann_json fmt::fmt PkgConfig::BROTLI)

# Host tool: folder -> Brotli-compressed asset table (C++ source).
add_executable(asset_codegen ${CMAKE_CURRENT_LIST_DIR}/asset_codegen.cpp)
target_link_libraries(asset_codegen PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# quillory_asset_table(<target> <folder> <function>): a library defining
# `const AssetTable& <function>()` (namespace vexaloft_host_v2_lib::assets)
# from every file of <folder>, regenerated when a file there changes.
function(quillory_asset_table target folder function)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND asset_codegen ${folder} ${out} ${function}
    DEPENDS asset_codegen ${inputs}
    COMMENT "Compressing ${folder} into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC shell_core)
endfunction()

# The front end as built by scripts/build (npm run build in frontend/). When
# the folder is missing at configure time a placeholder page stands in, so the
# program still builds.
set(QUILLORY_FRONTEND_DIST ${PROJECT_SOURCE_DIR}/frontend/dist CACHE PATH "Built front-end folder compressed into the program")
if(EXISTS ${QUILLORY_FRONTEND_DIST}/index.html)
  set(frontend_folder ${QUILLORY_FRONTEND_DIST})
else()
  message(STATUS "No front end at ${QUILLORY_FRONTEND_DIST}: using the placeholder page")
  set(frontend_folder ${CMAKE_CURRENT_LIST_DIR}/placeholder_frontend)
endif()
quillory_asset_table(frontend_assets ${frontend_folder} frontend_assets)
