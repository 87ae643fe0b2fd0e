# Helpers for module libraries, their tests, programs and benchmarks.
#
#   pq_module(NAME <dir> [SHARED] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#       static library pq_<dir> (SHARED: libpq_<dir>.so, one copy in the
#       process for every program and shared library that links it);
#       include paths start at lib/ and apps/.
#   pq_test(MODULE <dir> SOURCES ... [DEPS ...] [NAME <target>])
#       GoogleTest program pq_<dir>_test (or NAME), labelled <dir>; tests,
#       test helpers and benchmarks see lib/ and apps/ whole (PQ_INCLUDE_DIRS).
#   pq_program(NAME <name> SOURCES ... [DEPS ...])
#       a program; its include path is its module's include tree too.
#   pq_helper(NAME <name> SOURCES ... [DEPS ...])
#       a small program that tests start as a second process.
#   pq_bench(NAME <name> SOURCES ... [DEPS ...])
#   pq_default_build_targets(<variable>)
#       every target of the default build, directory by directory.
#   pq_labelled_tests_target()
#       the target pq_labelled_tests (see below).
#   pq_install(<target> <destination>)
#       installs a program's or shared library's file with its INSTALL_RPATH.
#   pq_shared_deliverable(NAME <name> MODULE <target> MAP <version script> SOURCES ...)
#       the shared library "<name>.dll": the module linked whole, exporting
#       exactly the names of the version script and binding its own references;
#       the platform layer is the process's one libpq_platform.so.
set(PQ_INCLUDE_DIRS "${PROJECT_SOURCE_DIR}/lib" "${PROJECT_SOURCE_DIR}/apps")
include(PqIncludeTrees)
# Every test's own time-out in seconds (the TIMEOUT property of each test),
# so that a test that hangs ends also under a plain "ctest -L <module>".
set(PQ_TEST_TIMEOUT 600)

function(pq_module)
  cmake_parse_arguments(M "SHARED" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target pq_${M_NAME})
  if(M_SHARED)
    # Found beside the program's own shared libraries: lib/ of the install
    # tree, where they find it through their own $ORIGIN.
    add_library(${target} SHARED ${M_SOURCES})
    install(TARGETS ${target} LIBRARY DESTINATION lib)
    # No export list: it exports every function of default visibility.
    set_property(TARGET ${target} PROPERTY PQ_EXPORTS_ALL TRUE)
    pq_production_binary(${target})
  else()
    add_library(${target} STATIC ${M_SOURCES})
  endif()
  pq_module_includes(${target})
  if(M_DEPS)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  endif()
  if(M_PRIVATE_DEPS)
    target_link_libraries(${target} PRIVATE ${M_PRIVATE_DEPS})
  endif()
  # The base library's modules call each other in cycles (log and panic,
  # for instance); let the linker repeat them as often as needed.
  set_property(TARGET ${target} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
  pq_apply_options(${target})
endfunction()

function(pq_test)
  if(NOT PQ_BUILD_TESTS)
    return()
  endif()
  # SERIAL: ctest runs the program's tests with nothing else beside them
  # (for exchanges between processes whose timing a loaded machine upsets).
  cmake_parse_arguments(T "SERIAL" "MODULE;NAME" "SOURCES;DEPS" ${ARGN})
  if(T_NAME)
    set(target ${T_NAME})
  else()
    set(target pq_${T_MODULE}_test)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${PQ_INCLUDE_DIRS})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock
                        pq_testsupport)
  pq_apply_options(${target})
  set(serial "")
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${T_MODULE} TIMEOUT ${PQ_TEST_TIMEOUT} ${serial}
    DISCOVERY_TIMEOUT 60)
  set_property(TARGET ${target} PROPERTY PQ_TEST_LABEL ${T_MODULE})
endfunction()

function(pq_helper)
  if(NOT PQ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(H "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${H_NAME} ${H_SOURCES})
  target_include_directories(${H_NAME} PRIVATE ${PQ_INCLUDE_DIRS})
  target_link_libraries(${H_NAME} PRIVATE ${H_DEPS})
  pq_apply_options(${H_NAME})
endfunction()

function(pq_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  pq_module_includes(${P_NAME})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS})
  pq_apply_options(${P_NAME})
  # The shared platform layer is installed in lib/ beside bin/.
  set_target_properties(${P_NAME} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  pq_install(${P_NAME} bin)
  pq_production_binary(${P_NAME})
endfunction()

# Installs the file of a program or shared library that links shared
# libraries of the build into <destination>, and gives the installed copy
# the target's INSTALL_RPATH (none when it is empty). install(TARGETS)
# would have CMake link the build tree's copy with a RUNPATH ending in
# empty elements, the room it edits the install path into; the loader
# takes an empty element for the working directory, so a program of the
# build tree run from another user's directory would load that user's
# libraries. The build tree's copy keeps exactly its link directories.
function(pq_install target destination)
  install(PROGRAMS "$<TARGET_FILE:${target}>" DESTINATION "${destination}")
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  install(CODE "set(pq_rpath \"$<TARGET_PROPERTY:${target},INSTALL_RPATH>\")
if(pq_rpath)
  file(RPATH_SET FILE \"${installed}\" NEW_RPATH \"\${pq_rpath}\")
else()
  file(RPATH_REMOVE FILE \"${installed}\")
endif()")
endfunction()

function(pq_bench)
  if(NOT PQ_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_include_directories(${B_NAME} PRIVATE ${PQ_INCLUDE_DIRS})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  pq_apply_options(${B_NAME})
endfunction()

# Adds every immediate subdirectory of the calling directory that has a
# CMakeLists.txt, in name order.
function(pq_add_subdirectories)
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir "${child}" DIRECTORY)
    add_subdirectory("${dir}")
  endforeach()
endfunction()

# The usual module: every *.cpp of the directory except *_test.cpp goes into
# pq_<dir>; every *_test.cpp goes into one test program pq_<dir>_test that
# links the module and TEST_DEPS.
function(pq_auto_module)
  cmake_parse_arguments(A "SHARED" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources "")
  set(test_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  set(shared "")
  if(A_SHARED)
    set(shared SHARED)
  endif()
  pq_module(NAME ${A_NAME} ${shared} SOURCES ${lib_sources} DEPS ${A_DEPS}
            PRIVATE_DEPS ${A_PRIVATE_DEPS})
  if(test_sources)
    pq_test(MODULE ${A_NAME} SOURCES ${test_sources} DEPS pq_${A_NAME} ${A_TEST_DEPS})
  endif()
endfunction()

function(pq_shared_deliverable)
  cmake_parse_arguments(D "" "NAME;MODULE;MAP" "SOURCES" ${ARGN})
  add_library(${D_NAME} SHARED ${D_SOURCES})
  pq_module_includes(${D_NAME})
  target_link_libraries(${D_NAME} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${D_MODULE}>")
  set_target_properties(${D_NAME} PROPERTIES PREFIX "" OUTPUT_NAME "${D_NAME}" SUFFIX ".dll"
    CXX_VISIBILITY_PRESET hidden BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN"
    LINK_DEPENDS "${D_MAP}")
  target_link_options(${D_NAME} PRIVATE -Wl,-Bsymbolic "-Wl,--version-script=${D_MAP}")
  pq_apply_options(${D_NAME})
  pq_install(${D_NAME} lib)
  pq_production_binary(${D_NAME})
endfunction()

# Sets <variable> to every target of the default build (not
# EXCLUDE_FROM_ALL), directory by directory from the top. Call it at the
# end of the top-level list file, after every directory has been added.
function(pq_default_build_targets variable)
  set(pending "${PROJECT_SOURCE_DIR}")
  set(found "")
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
      if(NOT excluded)
        list(APPEND found ${target})
      endif()
    endforeach()
  endwhile()
  set(${variable} "${found}" PARENT_SCOPE)
endfunction()

# The target pq_labelled_tests builds what "ctest -L <PQ_TEST_LABELS>" runs
# and leaves out the other labels' test programs: the test programs whose
# label matches PQ_TEST_LABELS (a ctest -L expression, which is a CMake
# regular expression too), every program and shared library of the default
# build that is not a test program (tests start the programs, their helpers
# and the libraries those load), and whatever a chosen test program names
# through $<TARGET_FILE:...> in its compile definitions. A test program is a
# target with the PQ_TEST_LABEL property (pq_test, the fuzz replays).
# Called once, at the end of the top-level list file, after every
# directory has been added.
function(pq_labelled_tests_target)
  set(PQ_TEST_LABELS "" CACHE STRING
      "ctest -L expression whose test programs the target pq_labelled_tests builds")
  set(chosen "")
  pq_default_build_targets(targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY)$")
      continue()
    endif()
    get_target_property(label ${target} PQ_TEST_LABEL)
    if(NOT label)
      list(APPEND chosen ${target})
    elseif(PQ_TEST_LABELS AND label MATCHES "${PQ_TEST_LABELS}")
      list(APPEND chosen ${target})
      get_target_property(defs ${target} COMPILE_DEFINITIONS)
      if(defs)
        string(REGEX MATCHALL "TARGET_FILE(_DIR)?:[A-Za-z0-9_.+-]+>" refs "${defs}")
        foreach(ref ${refs})
          string(REGEX REPLACE "^TARGET_FILE(_DIR)?:([^>]+)>$" "\\2" named "${ref}")
          list(APPEND chosen ${named})
        endforeach()
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES chosen)
  add_custom_target(pq_labelled_tests)
  if(chosen)
    add_dependencies(pq_labelled_tests ${chosen})
  endif()
endfunction()
