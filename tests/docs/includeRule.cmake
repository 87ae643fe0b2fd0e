# cmake -P includeRule.cmake: the build holds the dependency rule. With a
# production target's own include flags (FLAGS: one include directory a
# line, as the build passes them to the compiler), a one-line source that
# includes ALLOWED (a header its line in docs/dependencies.txt allows)
# compiles, and one that includes FORBIDDEN (a header of a module its rule
# does not reach) fails with the header not found; the same FORBIDDEN
# source compiles with lib/ and apps/ whole (WHOLE), so that the refusal is
# the include path's and not the header's.
#   -DCXX=<compiler> -DSTD=<standard flag> -DFLAGS=<file> -DWHOLE=<dirs>
#   -DALLOWED=<include> -DFORBIDDEN=<include> -DWORK=<scratch directory>
#   -DROOT=<top of the source tree>
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${FLAGS}" dirs)
if(NOT dirs)
  message(FATAL_ERROR "${FLAGS} names no include directory")
endif()
# As the build passes them: the tree's own directories with -I, those of
# the system's packages with -isystem, the compiler's own not at all.
set(module_flags "")
foreach(d ${dirs})
  string(FIND "${d}" "${ROOT}/" at)
  if(at EQUAL 0)
    list(APPEND module_flags "-I${d}")
  elseif(NOT d STREQUAL "/usr/include")
    list(APPEND module_flags "-isystem${d}")
  endif()
endforeach()
list(REMOVE_DUPLICATES module_flags)
set(whole_flags "")
foreach(d ${WHOLE})
  list(APPEND whole_flags "-I${d}")
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(failures "")

# Compiles a source that includes <header> with <flags>; sets rc and output.
function(compile header flags)
  string(MAKE_C_IDENTIFIER "${header}" stem)
  set(src "${WORK}/${stem}.cpp")
  file(WRITE "${src}" "#include \"${header}\"\n")
  execute_process(COMMAND "${CXX}" ${STD} -fsyntax-only ${flags} "${src}"
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc "${code}" PARENT_SCOPE)
  set(output "${out}" PARENT_SCOPE)
endfunction()

compile("${ALLOWED}" "${module_flags}")
if(NOT rc EQUAL 0)
  string(APPEND failures "the allowed ${ALLOWED} does not compile with the module's flags:\n${output}\n")
endif()

compile("${FORBIDDEN}" "${module_flags}")
string(REGEX REPLACE "([][+.*^$()|?\\\\])" "\\\\\\1" quoted "${FORBIDDEN}")
if(rc EQUAL 0)
  string(APPEND failures "the forbidden ${FORBIDDEN} compiles with the module's flags\n")
elseif(NOT output MATCHES "${quoted}'?: No such file|'${quoted}' file not found")
  string(APPEND failures "the forbidden ${FORBIDDEN} fails otherwise than not found:\n${output}\n")
endif()

compile("${FORBIDDEN}" "${whole_flags};${module_flags}")
if(NOT rc EQUAL 0)
  string(APPEND failures "${FORBIDDEN} does not compile with lib/ and apps/ whole either:\n${output}\n")
endif()

file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
