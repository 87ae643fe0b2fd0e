# VMDB schema description files (*.decl; the format is described at the
# head of lib/vmdbschema/generator/vmdbSchemaGen.cpp).
#
#   pq_vmdb_schema(TARGET <library> HEADER <include name> FILES ...
#                  [PUBLIC] [REGISTRY <header of the registry's declarations>])
#       generates one source per description file into the library, and a
#       header declaring every declaring function (#include "<include name>");
#       PUBLIC gives the header to the library's users too. With REGISTRY
#       the library also gets VmdbSchema_FindDeclaration over its functions.
function(pq_vmdb_schema)
  cmake_parse_arguments(S "PUBLIC" "TARGET;HEADER;REGISTRY" "FILES" ${ARGN})
  set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/schemagen")
  set(sources "")
  foreach(file ${S_FILES})
    get_filename_component(name "${file}" NAME)
    list(APPEND sources "${gen_dir}/${name}.cpp")
  endforeach()
  set(args --root "${PROJECT_SOURCE_DIR}" --out-dir "${gen_dir}" --header "${S_HEADER}")
  if(S_REGISTRY)
    list(APPEND sources "${gen_dir}/vmdbSchemaRegistry.cpp")
    list(APPEND args --registry "${gen_dir}/vmdbSchemaRegistry.cpp" --registry-header "${S_REGISTRY}")
  endif()
  get_filename_component(header_dir "${gen_dir}/${S_HEADER}" DIRECTORY)
  file(MAKE_DIRECTORY "${header_dir}")
  add_custom_command(
    OUTPUT ${sources} "${gen_dir}/${S_HEADER}"
    COMMAND vmdbSchemaGen ${args} ${S_FILES}
    DEPENDS vmdbSchemaGen ${S_FILES}
    COMMENT "Generating the VMDB schema declarations of ${S_TARGET}"
    VERBATIM)
  target_sources(${S_TARGET} PRIVATE ${sources} "${gen_dir}/${S_HEADER}")
  if(S_PUBLIC)
    target_include_directories(${S_TARGET} PUBLIC "${gen_dir}")
  else()
    target_include_directories(${S_TARGET} PRIVATE "${gen_dir}")
  endif()
endfunction()
