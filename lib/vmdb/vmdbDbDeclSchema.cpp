/*
 * vmdbDbDeclSchema.cpp --
 *
 *    The database's own built-in schema (connection records, the info
 *    command area), declared by every new database. Its nodes are declared
 *    with the schema-declaration helpers, which are not built yet; until
 *    then a new database holds only its root.
 */
#include "vmdb/vmdbInt.h"

VmdbError
VmdbDbDeclSchema(VmdbDb *)
{
   return VMDB_S_OK;
}
