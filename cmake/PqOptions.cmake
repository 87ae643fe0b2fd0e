# Compiler flags shared by every target of the project. Kept in a function
# applied per target so that the build also works as a subproject.
# Every function and variable in a section of its own, so that the link of
# a production program or shared library drops what none of its entry
# points reaches (pq_production_links, cmake/PqObjectList.cmake) and the
# unreached-code check can see what that was.
set(PQ_COMPILE_OPTIONS -Wall -Wextra -ffunction-sections -fdata-sections)
set(PQ_LINK_OPTIONS "")
if(PQ_WERROR)
  list(APPEND PQ_COMPILE_OPTIONS -Werror)
endif()
# g++ 12's optimiser-driven warnings misfire inside the standard library's
# inlined string and vector copies at -O2 and above (impossible overlaps,
# bounds and "maybe uninitialized" small-string buffers). The debug build,
# which CI runs with -Werror, keeps every one of them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PQ_COMPILE_OPTIONS -Wno-restrict
       $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>
       $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds>
       $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overflow>
       $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overread>)
endif()
if(PQ_SANITIZE)
  list(APPEND PQ_COMPILE_OPTIONS -fsanitize=address,undefined -fno-omit-frame-pointer
       -fno-sanitize-recover=undefined)
  list(APPEND PQ_LINK_OPTIONS -fsanitize=address,undefined)
endif()
# The sanitizers' runtimes, for LD_PRELOAD of a program built elsewhere (a
# JVM) that loads one of our libraries: they must come first. "" without.
set(PQ_SANITIZER_PRELOAD "")
if(PQ_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE pq_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE pq_ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(PQ_SANITIZER_PRELOAD "${pq_asan}:${pq_ubsan}")
endif()
if(PQ_TSAN)
  list(APPEND PQ_COMPILE_OPTIONS -fsanitize=thread -fno-omit-frame-pointer)
  list(APPEND PQ_LINK_OPTIONS -fsanitize=thread)
endif()
# Fuzz builds: every library carries libFuzzer's coverage instrumentation;
# only the fuzz programs themselves link the fuzzer runtime (fuzz/).
if(PQ_BUILD_FUZZ)
  list(APPEND PQ_COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
  list(APPEND PQ_LINK_OPTIONS -fsanitize=fuzzer-no-link)
endif()

function(pq_apply_options target)
  target_compile_options(${target} PRIVATE ${PQ_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${PQ_LINK_OPTIONS})
endfunction()
