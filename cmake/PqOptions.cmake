# Compiler flags shared by every target of the project. Kept in a function
# applied per target so that the build also works as a subproject.
set(PQ_COMPILE_OPTIONS -Wall -Wextra)
set(PQ_LINK_OPTIONS "")
if(PQ_WERROR)
  list(APPEND PQ_COMPILE_OPTIONS -Werror)
endif()
# g++ 12 reports impossible overlaps inside std::string's inlined copies at
# -O2 and above (a known false positive of that release's -Wrestrict).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PQ_COMPILE_OPTIONS -Wno-restrict)
endif()
if(PQ_SANITIZE)
  list(APPEND PQ_COMPILE_OPTIONS -fsanitize=address,undefined -fno-omit-frame-pointer
       -fno-sanitize-recover=undefined)
  list(APPEND PQ_LINK_OPTIONS -fsanitize=address,undefined)
endif()
if(PQ_TSAN)
  list(APPEND PQ_COMPILE_OPTIONS -fsanitize=thread -fno-omit-frame-pointer)
  list(APPEND PQ_LINK_OPTIONS -fsanitize=thread)
endif()

function(pq_apply_options target)
  target_compile_options(${target} PRIVATE ${PQ_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${PQ_LINK_OPTIONS})
endfunction()
