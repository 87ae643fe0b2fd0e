# The dependency rule (docs/dependencies.txt) held by the compiler: every
# production target compiles with an include path that holds only the
# headers of its own module and of the modules its line allows, taken
# transitively (a header of an allowed module includes that module's own
# allowed ones; a group of the list, the base library, counts as one
# module). An include the rule forbids then fails to compile ("No such
# file") where it is written, not only in the dependency test.
#
#   pq_module_includes(<target> [MODULE <dir>])
#       gives target its module's include tree as its PRIVATE include path
#       (nothing goes to the targets that link it). The module is <dir>, or
#       else the one module every plain source of the target lies in, or
#       else the module of the calling directory; the target's property
#       PQ_MODULE names it. Outside every module (tests/, fuzz/, bench/)
#       the target gets lib/ and apps/ whole.
#   pq_module_include_dirs(<variable> <dir>)
#       sets variable to the include path of module <dir>.
#
# A module is what the dependency test calls one (tests/docs/moduleDirs.h):
# lib/<dir> and apps/<dir> that hold code, the directories below one that
# only groups others (apps/lib), and every folder of apps/qor and
# apps/qor/devices (testHelpers/ and testdata/ stay with their parent). A
# module's include tree lies in the build tree, includeTrees/<module>/
# (modules whose rules reach the same modules, as a cycle's members do,
# share the tree of the first of them), with the two roots lib/ and apps/
# that every include is resolved against: a symbolic link to each allowed
# module's directory, and a real directory where a directory holds modules
# of its own (apps/qor, apps/qor/devices, apps/lib), with links to the
# files and folders that belong to an allowed module. A file's own
# directory still comes first for its quoted includes.
#
# The list is read at every configure, and an edit of it configures again;
# so does a file added to or removed from one of the real directories.
set(PQ_DEPENDENCY_LIST "${PROJECT_SOURCE_DIR}/docs/dependencies.txt")
set(PQ_INCLUDE_TREES_DIR "${PROJECT_BINARY_DIR}/includeTrees")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PQ_DEPENDENCY_LIST}")

# Whether the directory <dir> (absolute) itself holds a source file.
function(_pq_holds_code out dir)
  file(GLOB hits LIST_DIRECTORIES false "${dir}/*.cpp" "${dir}/*.h" "${dir}/*.c")
  if(hits)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The immediate subdirectories of <rel> (relative to the source tree), by name.
function(_pq_subdirs out rel)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${PROJECT_SOURCE_DIR}/${rel}"
       "${PROJECT_SOURCE_DIR}/${rel}/*")
  set(dirs "")
  foreach(e ${entries})
    if(IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${rel}/${e}")
      list(APPEND dirs "${e}")
    endif()
  endforeach()
  list(SORT dirs)
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# Those of the directories <parent>/<name>... that hold code themselves,
# less the test folders (testHelpers/, testdata/), which stay with their parent.
function(_pq_code_subdirs out parent)
  set(found "")
  foreach(d ${ARGN})
    if(NOT d STREQUAL "testHelpers" AND NOT d STREQUAL "testdata")
      _pq_holds_code(code "${PROJECT_SOURCE_DIR}/${parent}/${d}")
      if(code)
        list(APPEND found "${parent}/${d}")
      endif()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Reads the tree's modules and the list into global properties:
#   PQ_MODULES                    every module directory
#   PQ_MODULE_CONTAINERS          every directory with a module below it
#   PQ_DEPS_ALLOWED:<module>      the modules its line names
#   PQ_DEPS_GROUP:<module>        the members of its group (itself if none)
function(_pq_read_dependency_rule)
  set(modules "")
  foreach(top lib apps)
    _pq_subdirs(children "${top}")
    foreach(d ${children})
      _pq_code_subdirs(found "${top}" "${d}")
      if(NOT found)
        # A directory that only groups others (apps/lib).
        _pq_subdirs(grand "${top}/${d}")
        _pq_code_subdirs(found "${top}/${d}" ${grand})
      endif()
      list(APPEND modules ${found})
    endforeach()
  endforeach()
  foreach(parent apps/qor apps/qor/devices)
    _pq_subdirs(children "${parent}")
    _pq_code_subdirs(found "${parent}" ${children})
    list(APPEND modules ${found})
  endforeach()
  list(REMOVE_DUPLICATES modules)
  set(containers "")
  foreach(m ${modules})
    get_filename_component(up "${m}" DIRECTORY)
    while(up)
      list(APPEND containers "${up}")
      get_filename_component(up "${up}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES containers)
  # Every tree is made again, from the list as it is now.
  file(REMOVE_RECURSE "${PQ_INCLUDE_TREES_DIR}")
  set_property(GLOBAL PROPERTY PQ_MODULES ${modules})
  set_property(GLOBAL PROPERTY PQ_MODULE_CONTAINERS ${containers})
  # What each real directory of the trees holds, once: PQ_TREE_ENTRIES:<dir>
  # its entries, PQ_TREE_OWNER:<dir>/<entry> the module an entry belongs to
  # ("<container>" for a directory with modules below). A file added to a
  # real directory configures again.
  list(SORT containers)
  foreach(c ${containers})
    if(c IN_LIST modules)
      set(owner "${c}")
    else()
      get_filename_component(up "${c}" DIRECTORY)
      get_property(owner GLOBAL PROPERTY "PQ_CONTAINER_OWNER:${up}")
    endif()
    file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE "${PROJECT_SOURCE_DIR}/${c}"
         "${PROJECT_SOURCE_DIR}/${c}/*")
    set_property(GLOBAL PROPERTY "PQ_TREE_ENTRIES:${c}" ${entries})
    foreach(e ${entries})
      set(rel "${c}/${e}")
      if(rel IN_LIST containers)
        set(of "<container>")
      elseif(IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${rel}" AND rel IN_LIST modules)
        set(of "${rel}")
      else()
        set(of "${owner}")
      endif()
      set_property(GLOBAL PROPERTY "PQ_TREE_OWNER:${rel}" "${of}")
    endforeach()
    # The module the container's own files belong to, for those below it.
    set_property(GLOBAL PROPERTY "PQ_CONTAINER_OWNER:${c}" "${owner}")
  endforeach()

  # "module: dep ..." (lines that start with white space continue it),
  # "group <name>: module ...", '#' comments.
  file(STRINGS "${PQ_DEPENDENCY_LIST}" lines)
  set(current "")
  foreach(line ${lines})
    string(FIND "${line}" "#" hash)
    if(hash GREATER_EQUAL 0)
      string(SUBSTRING "${line}" 0 ${hash} line)
    endif()
    if(line MATCHES "^[ \t]*$")
      continue()
    endif()
    if(line MATCHES "^[ \t]")
      if(NOT current)
        message(FATAL_ERROR "${PQ_DEPENDENCY_LIST}: a continuation without a module: ${line}")
      endif()
      separate_arguments(words UNIX_COMMAND "${line}")
      set_property(GLOBAL APPEND PROPERTY "PQ_DEPS_ALLOWED:${current}" ${words})
    elseif(line MATCHES "^group +([^: ]+) *:(.*)$")
      separate_arguments(members UNIX_COMMAND "${CMAKE_MATCH_2}")
      foreach(m ${members})
        set_property(GLOBAL PROPERTY "PQ_DEPS_GROUP:${m}" ${members})
      endforeach()
      set(current "")
    elseif(line MATCHES "^([^: \t]+):(.*)$")
      set(current "${CMAKE_MATCH_1}")
      separate_arguments(words UNIX_COMMAND "${CMAKE_MATCH_2}")
      set_property(GLOBAL APPEND PROPERTY "PQ_DEPS_ALLOWED:${current}" ${words})
    else()
      message(FATAL_ERROR "${PQ_DEPENDENCY_LIST}: not a module's line: ${line}")
    endif()
  endforeach()
endfunction()

# The module a path relative to the source tree belongs to: the longest
# module directory that is the path or lies above it ("" for none).
function(_pq_owner out rel)
  get_property(modules GLOBAL PROPERTY PQ_MODULES)
  set(best "")
  string(LENGTH "${best}" best_len)
  foreach(m ${modules})
    string(LENGTH "${m}" len)
    if(len GREATER best_len AND (rel STREQUAL m OR rel MATCHES "^${m}/"))
      set(best "${m}")
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The modules whose headers module <m> may reach: itself and its allowed
# modules, with theirs in turn; a group's members count as one.
function(_pq_closure out m)
  set(todo "${m}")
  set(seen "")
  while(todo)
    list(POP_FRONT todo n)
    if(DEFINED _pq_seen_${n})
      continue()
    endif()
    set(_pq_seen_${n} TRUE)
    list(APPEND seen "${n}")
    get_property(allowed GLOBAL PROPERTY "PQ_DEPS_ALLOWED:${n}")
    get_property(group GLOBAL PROPERTY "PQ_DEPS_GROUP:${n}")
    foreach(a ${allowed} ${group})
      if(NOT DEFINED _pq_seen_${a})
        list(APPEND todo "${a}")
      endif()
    endforeach()
  endwhile()
  list(SORT seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fills <dest> with what of the source directory <rel> (a directory with
# modules below it) belongs to the modules of <reach>.
function(_pq_fill_tree rel dest reach)
  file(MAKE_DIRECTORY "${dest}")
  get_property(entries GLOBAL PROPERTY "PQ_TREE_ENTRIES:${rel}")
  foreach(e ${entries})
    get_property(of GLOBAL PROPERTY "PQ_TREE_OWNER:${rel}/${e}")
    if(of STREQUAL "<container>")
      _pq_fill_tree("${rel}/${e}" "${dest}/${e}" "${reach}")
    elseif(of AND of IN_LIST reach)
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${rel}/${e}" "${dest}/${e}" SYMBOLIC)
    endif()
  endforeach()
endfunction()

function(pq_module_include_dirs out module)
  get_property(root GLOBAL PROPERTY "PQ_TREE_OF:${module}")
  if(NOT root)
    # Modules whose rule reaches the same modules (a cycle's members) share
    # one tree, named after the first of them.
    _pq_closure(reach "${module}")
    string(SHA1 key "${reach}")
    get_property(root GLOBAL PROPERTY "PQ_TREE_FOR:${key}")
    if(NOT root)
      string(REPLACE "/" "_" id "${module}")
      set(root "${PQ_INCLUDE_TREES_DIR}/${id}")
      file(REMOVE_RECURSE "${root}")
      foreach(top lib apps)
        _pq_fill_tree("${top}" "${root}/${top}" "${reach}")
      endforeach()
      set_property(GLOBAL PROPERTY "PQ_TREE_FOR:${key}" "${root}")
    endif()
    set_property(GLOBAL PROPERTY "PQ_TREE_OF:${module}" "${root}")
  endif()
  set(${out} "${root}/lib" "${root}/apps" PARENT_SCOPE)
endfunction()

function(pq_module_includes target)
  cmake_parse_arguments(I "" "MODULE" "" ${ARGN})
  set(module "${I_MODULE}")
  if(NOT module)
    # The module of the target's own sources.
    get_target_property(sources ${target} SOURCES)
    set(dirs "")
    foreach(src ${sources})
      if(NOT src MATCHES "^\\$<")
        get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        get_filename_component(dir "${abs}" DIRECTORY)
        list(APPEND dirs "${dir}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES dirs)
    set(owners "")
    foreach(dir ${dirs})
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
      _pq_owner(of "${rel}")
      if(of)   # not generated in the build tree
        list(APPEND owners "${of}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES owners)
    list(LENGTH owners count)
    if(count GREATER 1)
      message(FATAL_ERROR "${target}: its sources lie in several modules (${owners}); "
              "name the one whose rule they follow with MODULE")
    endif()
    set(module "${owners}")
  endif()
  if(NOT module)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    _pq_owner(module "${rel}")
  endif()
  if(NOT module)
    target_include_directories(${target} PRIVATE ${PQ_INCLUDE_DIRS})
    return()
  endif()
  pq_module_include_dirs(dirs "${module}")
  target_include_directories(${target} PRIVATE ${dirs})
  set_property(TARGET ${target} PROPERTY PQ_MODULE "${module}")
endfunction()

_pq_read_dependency_rule()
