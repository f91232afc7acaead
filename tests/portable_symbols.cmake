# Fails when a program of the portable build imports a call that only Linux
# has: such a program would not even load on macOS or the BSDs.
#   cmake -DNM=nm -DPROGRAMS="a;b" -P portable_symbols.cmake
cmake_minimum_required(VERSION 3.25)
set(linux_only
    pipe2 dup3 accept4 close_range closefrom pidfd_open pidfd_send_signal
    posix_spawn_file_actions_addclosefrom_np posix_spawn_file_actions_addchdir_np
    posix_spawn_file_actions_addfchdir_np
    sigabbrev_np sigdescr_np strerrordesc_np strerrorname_np
    epoll_create epoll_create1 epoll_ctl epoll_wait epoll_pwait signalfd eventfd timerfd_create
    inotify_init inotify_init1 memfd_create getrandom copy_file_range splice tee vmsplice
    sync_file_range fallocate prctl secure_getenv get_nprocs)
set(failed "")
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND "${NM}" -D --undefined-only "${program}"
                  OUTPUT_VARIABLE imports RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not list the imports of ${program}: ${error}")
  endif()
  string(REGEX MATCHALL "[^ \n]+\n" names "${imports}")
  foreach(line IN LISTS names)
    string(STRIP "${line}" name)
    string(REGEX REPLACE "@.*" "" name "${name}")
    if(name IN_LIST linux_only)
      list(APPEND failed "${program}: ${name}")
    endif()
  endforeach()
  message(STATUS "${program}:\n${imports}")
endforeach()
if(failed)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "Linux-only calls in the portable build (put each behind os/posix_features.h "
                      "with a fallback):\n  ${failed}")
endif()
