# The libraries of the Windows cross build, prepared by
# scripts/windows-deps.sh in HOOK_CHAIN_WINDOWS_DEPS: SQLite and pugixml built
# from Debian's source packages, nlohmann/json's headers alone, and GoogleTest built
# here from the sources Debian ships in /usr/src/googletest.
set(HOOK_CHAIN_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/../windows-deps" CACHE PATH
    "Directory scripts/windows-deps.sh filled")
get_filename_component(deps "${HOOK_CHAIN_WINDOWS_DEPS}" ABSOLUTE)
if(NOT EXISTS "${deps}/lib/libsqlite3.a" OR NOT EXISTS "${deps}/lib/libpugixml.a")
  message(FATAL_ERROR "no Windows SQLite or pugixml in ${deps}; run scripts/windows-deps.sh ${deps} first")
endif()

add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES
  IMPORTED_LOCATION "${deps}/lib/libsqlite3.a"
  INTERFACE_INCLUDE_DIRECTORIES "${deps}/include")
set(SQLite3_INCLUDE_DIRS "${deps}/include")

add_library(pugixml::pugixml STATIC IMPORTED)
set_target_properties(pugixml::pugixml PROPERTIES
  IMPORTED_LOCATION "${deps}/lib/libpugixml.a"
  INTERFACE_INCLUDE_DIRECTORIES "${deps}/include")

add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE "${deps}/include")
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

if(HOOK_CHAIN_TESTS)
  set(gtest_disable_pthreads OFF)
  set(INSTALL_GTEST OFF)
  set(BUILD_GMOCK OFF)
  # Its CMake project defines GTest::gtest itself.
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()

# Paths the build knows as host paths, as the Windows programs under Wine see
# them: Wine maps the host's root to drive Z:.
function(hook_chain_target_path out_var host_path)
  string(REPLACE "/" "\\" windows "${host_path}")
  set(${out_var} "Z:${windows}" PARENT_SCOPE)
endfunction()
