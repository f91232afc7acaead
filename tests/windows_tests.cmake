# Tests of the Windows launch and sandbox; included from tests/CMakeLists.txt
# in the Windows build. CTest runs them under Wine (the toolchain's emulator).

hook_chain_test(suite_win32_test SOURCES suite_win32_test.cc
                LIBS hook_chain_driver hook_chain_sandbox hook_chain_test_config)
hook_chain_target_path(suite_path "${CMAKE_BINARY_DIR}/hook_chain.exe")
string(REPLACE "\\" "\\\\" suite_literal "${suite_path}")
target_compile_definitions(suite_win32_test PRIVATE FAKE_TOOL_PATH="${fake_tool_literal}"
                                                    HOOK_CHAIN_EXE="${suite_literal}")
add_dependencies(suite_win32_test fake_tool hook_chain)

# The suite on several threads, a few rounds: each process start costs more
# under Wine, so this is far shorter than the POSIX load test.
add_test(NAME suite_several_threads COMMAND hook_chain --repeat 5 --test-threads 4)
set_tests_properties(suite_several_threads PROPERTIES ENVIRONMENT NO_COLOR=1)

hook_chain_test(sandbox_win32_test SOURCES sandbox_win32_test.cc
                LIBS hook_chain_driver hook_chain_sandbox hook_chain_test_config)
hook_chain_test(standin_win32_test SOURCES standin_win32_test.cc
                LIBS hook_chain_driver hook_chain_sandbox hook_chain_test_config)


# No narrow file-name or environment call in the suite's own code, judged on
# the libraries hook_chain.exe is linked from (a host-side check: Wine runs
# in a UTF-8 locale, where a narrow call would work and prove nothing).
set(suite_libraries hook_chain_os hook_chain_records hook_chain_text hook_chain_runner
                    hook_chain_sandbox hook_chain_driver hook_chain_cases hook_chain_app)
list(TRANSFORM suite_libraries PREPEND "$<TARGET_FILE:" OUTPUT_VARIABLE suite_library_files)
list(TRANSFORM suite_library_files APPEND ">")
add_test(NAME windows_suite_makes_no_narrow_call
         COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} "-DLIBRARIES=${suite_library_files}"
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/windows_narrow_calls.cmake)
