# Checking QUARV_BIN and generating its definition; included by the build and
# by the configuration tests (cmake -P), so it needs nothing but its arguments,
# PROJECT_SOURCE_DIR and CMAKE_BINARY_DIR.

# settings.json is written by plain substitution, so a path holding a double
# quote or a control character would make a broken file: refuse it here.
# With HOOK_CHAIN_WINDOWS_PATHS set (a Windows build), absolute means what it
# means there: a drive letter and a separator, or a UNC path; "/opt/quarv"
# would be relative to the current drive.
function(hook_chain_check_quarv_bin value)
  if(HOOK_CHAIN_WINDOWS_PATHS)
    set(hint [[reconfigure with -DQUARV_BIN=C:\path\to\quarv.exe]])
    if(NOT value MATCHES [[^([A-Za-z]:[\/]|[\/][\/][^\/]+[\/][^\/]+)]])
      message(FATAL_ERROR "QUARV_BIN must be an absolute Windows path (a drive letter or "
                          "\\server\share), got '${value}'; ${hint}")
    endif()
  else()
    set(hint "reconfigure with -DQUARV_BIN=/absolute/path/to/quarv")
    if(NOT IS_ABSOLUTE "${value}")
      message(FATAL_ERROR "QUARV_BIN must be an absolute path, got '${value}'; ${hint}")
    endif()
  endif()
  string(HEX "${value}" hex)
  string(REGEX MATCHALL ".." bytes "${hex}")
  foreach(byte IN LISTS bytes)
    if(byte STRLESS "20" OR byte STREQUAL "7f" OR byte STREQUAL "22")
      message(FATAL_ERROR
              "QUARV_BIN must not hold a double quote or a control character, got '${value}'; ${hint}")
    endif()
  endforeach()
endfunction()

# Writes the definition of QUARV_BIN and QUARV_BIN_FWD for one suite
# executable into `out_var`'s file. Regenerated when the path changes.
function(hook_chain_quarv_path_source out_var name quarv_bin)
  hook_chain_check_quarv_bin("${quarv_bin}")
  string(REPLACE "\\" "/" fwd "${quarv_bin}")
  string(REPLACE "\\" "\\\\" QUARV_BIN_LITERAL "${quarv_bin}")
  set(QUARV_BIN_FWD_LITERAL "${fwd}")
  set(file "${CMAKE_BINARY_DIR}/config/${name}_quarv_path.cc")
  configure_file("${PROJECT_SOURCE_DIR}/config/quarv_path.cc.in" "${file}" @ONLY)
  set(${out_var} "${file}" PARENT_SCOPE)
endfunction()
