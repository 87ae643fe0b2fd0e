/*
 * vmdbSchemaDump.h --
 *
 *    The declaring functions of the schema description files found by
 *    name, and a dump of what they declare: the text that tests compare
 *    with fixtures. The functions themselves are declared in the
 *    generated header "vmdbschema/vmdbSchemaDecls.h".
 *
 *    A dump has one line per schema node, in the database's order (paths
 *    compared byte by byte, so LC_ALL=C sort keeps it):
 *
 *       PATH TYPE FLAGS DEFAULT [values "V1" "V2" ...] [target "T"] [link]
 *
 *    TYPE is none, string, integer, boolean, one-of, reference, child or
 *    binary; DEFAULT is "-" for none or the text in double quotes (\" and
 *    \\ escaped, as every text of the line); "link" marks a node copied by
 *    a link.
 */
#pragma once

#include <cstddef>

#include "vmdb/vmdbSchema.h"

/* The declaring function of that name, or NULL. */
VmdbSchemaDeclFn VmdbSchema_FindDeclaration(const char *name);
/* The root caller of that name (a whole run on a database), or NULL. */
VmdbSchemaRootFn VmdbSchema_FindRootDeclaration(const char *name);

/* One call of a dump's run: the named function, entered at mountPath with mountFlags. */
struct VmdbSchemaDumpCall {
   const char *mountPath;    /* absolute, with its final "/" */
   uint32_t mountFlags;
   const char *name;
};

/*
 * Declares into a fresh database, as one run checked like a root
 * caller's, each call in order: the mount path's components as nodes of
 * type none (flags 1; a repeat is harmless), then the named declaring
 * function entered at the mount with the call's flags in force (at "/"
 * the run's own flags hold: 1, or what earlier calls left there, as in a
 * root caller's run of several root functions). A root caller's name, as the only call and at "/", runs that whole run
 * instead. *dump is then the dump of every node below dumpPath, without
 * the nodes a fresh database has unless withBuiltIn; the caller frees it
 * with free(). Returns the run's status (*dump NULL when negative), -6 for
 * an unknown name or a bad path, -7 without memory.
 */
VmdbError VmdbSchema_DumpDeclared(const VmdbSchemaDumpCall *calls, size_t count,
                                  const char *dumpPath, bool withBuiltIn, char **dump);

/* *dump: the dump of the schema nodes of db strictly below path (free()). */
VmdbError VmdbSchema_DumpSchema(VmdbDb *db, const char *path, char **dump);
