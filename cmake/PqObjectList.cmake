# The production objects of the build, for the symbol-level layer check
# (tests/docs/symbolDependencies_test.cpp).
#
#   pq_production_object_list(OUTPUT <file> TEST <target>)
#       writes <file> at generate time: one line a production target,
#       "<target> TAB <source dir> TAB <binary dir> TAB <object> TAB ...",
#       the objects as the build lists them ($<TARGET_OBJECTS:...>), so
#       an object a moved source left behind is never read. A production
#       target is every library and program of the default build that is
#       not a test program (the PQ_TEST_LABEL property); which of its
#       objects are production code the test decides by their sources.
#       <target> (the test) depends on all of them, so building it builds
#       what it reads. Called once, at the end of the top-level list file.
#   pq_object_list_line(<target> <variable>)
#       appends <target>'s line of such a list to <variable>.
function(pq_object_list_line target variable)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(${variable} "${${variable}}${target}\t${source_dir}\t${binary_dir}\t$<JOIN:$<TARGET_OBJECTS:${target}>,\t>\n"
      PARENT_SCOPE)
endfunction()

function(pq_production_object_list)
  cmake_parse_arguments(L "" "OUTPUT;TEST" "" ${ARGN})
  set(lines "")
  set(targets "")
  pq_default_build_targets(all)
  foreach(target ${all})
    get_target_property(type ${target} TYPE)
    get_target_property(label ${target} PQ_TEST_LABEL)
    if(label OR NOT type MATCHES
       "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    pq_object_list_line(${target} lines)
    list(APPEND targets ${target})
  endforeach()
  file(GENERATE OUTPUT "${L_OUTPUT}" CONTENT "${lines}")
  if(targets)
    add_dependencies(${L_TEST} ${targets})
  endif()
endfunction()
