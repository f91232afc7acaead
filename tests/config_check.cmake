# Run with cmake -P. Checks the QUARV_BIN definition the build generates:
#   -DMODE=generate : a backslash path keeps its backslashes in QUARV_BIN and
#                     only QUARV_BIN_FWD gets forward slashes
#   -DMODE=refuse -DBAD=<path> : the path must be refused (the test expects failure)
#   -DMODE=accept -DGOOD=<path> : the path must be accepted
#   -DHOOK_CHAIN_WINDOWS_PATHS=ON : judge paths as a Windows build does
set(PROJECT_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")
set(CMAKE_BINARY_DIR "${OUT_DIR}")
include("${PROJECT_SOURCE_DIR}/config/quarv_path.cmake")

if(MODE STREQUAL "generate")
  hook_chain_quarv_path_source(file check "/opt/tools\\win\\quarv")
  file(READ "${file}" text)
  string(FIND "${text}" [[QUARV_BIN[] = "/opt/tools\\win\\quarv";]] at_bin)
  string(FIND "${text}" [[QUARV_BIN_FWD[] = "/opt/tools/win/quarv";]] at_fwd)
  if(at_bin EQUAL -1 OR at_fwd EQUAL -1)
    message(FATAL_ERROR "unexpected generated definition:\n${text}")
  endif()
elseif(MODE STREQUAL "refuse")
  hook_chain_check_quarv_bin("${BAD}")
elseif(MODE STREQUAL "accept")
  hook_chain_check_quarv_bin("${GOOD}")
endif()
