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

# The production links.
#
#   pq_production_binary(<target>)
#       marks <target> (a program or shared library) as one the system
#       ships, or a tool its build runs: pq_program, pq_module SHARED and
#       pq_shared_deliverable mark theirs; a list file that makes one with
#       add_executable or add_library marks it itself.
#   pq_production_links(OUTPUT <file>)
#       links every marked target of the default build as
#       pq_production_link does, and writes <file> at generate time: their
#       lines, then an "other" line for each program or shared library of
#       the default build that is neither marked nor a test program (a
#       helper or a double the tests load). Read by the unreached-code
#       check (tests/docs/unreachedCode_test.cpp). Called once, at the end
#       of the top-level list file, in every build.
#   pq_production_link(<target> <variable>)
#       links <target> with --gc-sections, so that what none of its entry
#       points reaches is left out (every object is compiled with a section
#       a function, cmake/PqOptions.cmake), and appends its line to
#       <variable>: "<target> TAB <kind> TAB <file>", <kind> "exports" for a
#       shared library without an export list (PQ_EXPORTS_ALL) or a program
#       that exports its symbols (ENABLE_EXPORTS), which keep every function
#       of default visibility, "entry" for the others, whose kept code is
#       what their entry points reach. An "exports" line goes on with the
#       static libraries the target links, directly or through others (TAB
#       between them), so that the check can link it again.
function(pq_production_binary target)
  set_property(TARGET ${target} PROPERTY PQ_PRODUCTION TRUE)
endfunction()

# Sets <variable> to the files of the static libraries <target> links,
# directly or through the libraries it links.
function(pq_static_link_closure target variable)
  set(pending ${target})
  set(seen "")
  set(files "")
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(direct ${current} LINK_LIBRARIES)
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    foreach(dep ${direct} ${interface})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Z_]+,(.*)>$" "\\1" dep "${dep}")
      if(NOT TARGET "${dep}" OR dep IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${dep})
      get_target_property(imported ${dep} IMPORTED)
      get_target_property(type ${dep} TYPE)
      if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
        list(APPEND files "$<TARGET_FILE:${dep}>")
        list(APPEND pending ${dep})
      endif()
    endforeach()
  endwhile()
  set(${variable} "${files}" PARENT_SCOPE)
endfunction()

function(pq_production_link target variable)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  get_target_property(exports_all ${target} PQ_EXPORTS_ALL)
  get_target_property(type ${target} TYPE)
  get_target_property(exports ${target} ENABLE_EXPORTS)
  set(line "${target}\tentry\t$<TARGET_FILE:${target}>")
  if(exports_all OR (type STREQUAL "EXECUTABLE" AND exports))
    pq_static_link_closure(${target} archives)
    string(REPLACE ";" "\t" archives "${archives}")
    set(line "${target}\texports\t$<TARGET_FILE:${target}>\t${archives}")
  endif()
  set(${variable} "${${variable}}${line}\n" PARENT_SCOPE)
endfunction()

function(pq_production_links)
  cmake_parse_arguments(L "" "OUTPUT" "" ${ARGN})
  set(lines "")
  set(others "")
  pq_default_build_targets(all)
  foreach(target ${all})
    get_target_property(type ${target} TYPE)
    get_target_property(production ${target} PQ_PRODUCTION)
    get_target_property(label ${target} PQ_TEST_LABEL)
    if(production)
      pq_production_link(${target} lines)
    elseif(NOT label AND type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      string(APPEND others "${target}\tother\t$<TARGET_FILE:${target}>\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT "${L_OUTPUT}" CONTENT "${lines}${others}")
endfunction()
