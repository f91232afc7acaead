# Fails when the suite's own code (its static libraries, SQLite and the C++
# runtime aside) calls a narrow Windows or C runtime function that takes a
# file name or an environment value: those go through the ANSI code page,
# which cannot hold most of Unicode. Every such call must be the wide one.
#   cmake -DNM=x86_64-w64-mingw32-nm -DLIBRARIES="a.a;b.a" -P windows_narrow_calls.cmake
cmake_minimum_required(VERSION 3.25)
set(narrow
    CreateFileA CreateDirectoryA RemoveDirectoryA DeleteFileA MoveFileA MoveFileExA CopyFileA
    GetFileAttributesA GetFileAttributesExA SetFileAttributesA FindFirstFileA FindFirstFileExA
    FindNextFileA GetTempPathA GetTempFileNameA GetFullPathNameA GetLongPathNameA
    GetCurrentDirectoryA SetCurrentDirectoryA GetModuleFileNameA CreateProcessA
    GetEnvironmentVariableA SetEnvironmentVariableA GetEnvironmentStringsA
    ExpandEnvironmentStringsA LoadLibraryA LoadLibraryExA CreateHardLinkA CreateSymbolicLinkA
    fopen freopen _open _sopen _stat _stat32 _stat64 _stati64 stat _access _chmod _mkdir _rmdir
    _unlink unlink remove rename _chdir _getcwd getenv _putenv putenv _popen system _findfirst
    _findfirst64 _findnext _findnext64 opendir)
set(found "")
foreach(library IN LISTS LIBRARIES)
  execute_process(COMMAND "${NM}" --undefined-only "${library}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not list the symbols of ${library}: ${error}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
  set(member "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(.+):$")
      set(member "${CMAKE_MATCH_1}")
    elseif(line MATCHES "U (__imp_)?([A-Za-z_0-9]+)$" AND CMAKE_MATCH_2 IN_LIST narrow)
      list(APPEND found "${library} (${member}): ${CMAKE_MATCH_2}")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " found)
  message(FATAL_ERROR "narrow calls in the suite's own code (use the wide call, with the name "
                      "converted from UTF-8 by os/wide.h):\n  ${found}")
endif()
list(LENGTH LIBRARIES count)
message(STATUS "no narrow file-name or environment call in the suite's ${count} libraries")
