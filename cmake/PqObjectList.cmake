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
#       GENERATED <file> GENERATED_TEST <target> also writes <file>: the
#       production targets' sources that the build makes in its own tree
#       (generated sources and headers), one absolute path a line, for the
#       include-level check (tests/docs/dependencies_test.cpp), which takes
#       each for a file of the module whose binary directory holds it;
#       <target> depends on the targets that make them.
#   pq_object_list_line(<target> <variable>)
#       appends <target>'s line of such a list to <variable>.
function(pq_object_list_line target variable)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(${variable} "${${variable}}${target}\t${source_dir}\t${binary_dir}\t$<JOIN:$<TARGET_OBJECTS:${target}>,\t>\n"
      PARENT_SCOPE)
endfunction()

# The sources of <target> that lie in the build tree (absolute paths).
function(_pq_generated_sources out target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(made "")
  foreach(src ${sources})
    if(src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${source_dir}")
    string(FIND "${abs}" "${PROJECT_BINARY_DIR}/" at)
    if(at EQUAL 0 AND abs MATCHES "\\.(cpp|c|h)$")
      list(APPEND made "${abs}")
    endif()
  endforeach()
  set(${out} ${made} PARENT_SCOPE)
endfunction()

function(pq_production_object_list)
  cmake_parse_arguments(L "" "OUTPUT;TEST;GENERATED;GENERATED_TEST" "" ${ARGN})
  set(lines "")
  set(targets "")
  set(generated "")
  set(generators "")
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
    _pq_generated_sources(made ${target})
    if(made)
      list(APPEND generated ${made})
      list(APPEND generators ${target})
    endif()
  endforeach()
  file(GENERATE OUTPUT "${L_OUTPUT}" CONTENT "${lines}")
  if(targets)
    add_dependencies(${L_TEST} ${targets})
  endif()
  if(L_GENERATED)
    list(REMOVE_DUPLICATES generated)
    list(SORT generated)
    list(JOIN generated "\n" text)
    file(GENERATE OUTPUT "${L_GENERATED}" CONTENT "${text}\n")
    if(generators)
      add_dependencies(${L_GENERATED_TEST} ${generators})
    endif()
  endif()
endfunction()
