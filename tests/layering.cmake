# Fails when a folder includes a header from a folder at its own level or
# above it: the program on top, then the cases, then driver, sandbox and
# runner, then the small shared pieces. The stand-in may use the bottom only.
#   cmake -DSOURCE_DIR=... -P layering.cmake
cmake_minimum_required(VERSION 3.25)
set(level_app 4)
set(level_cases 3)
set(level_driver 2)
set(level_sandbox 2)
set(level_runner 2)
set(level_records 1)
set(level_os 1)
set(level_text 1)
set(level_config 1)
set(level_standin 2)

set(upward "")
foreach(folder app cases driver sandbox runner records os text config standin)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cc"
                            "${SOURCE_DIR}/${folder}/*.in")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
      if(target STREQUAL folder)
        continue()
      endif()
      if(NOT DEFINED level_${target} OR NOT level_${target} LESS level_${folder}
         OR target STREQUAL "standin")
        file(RELATIVE_PATH where "${SOURCE_DIR}" "${source}")
        list(APPEND upward "${where}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(upward)
  list(JOIN upward "\n  " upward)
  message(FATAL_ERROR "includes that do not point down a layer (move the piece they need lower):\n  ${upward}")
endif()
