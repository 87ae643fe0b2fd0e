// Shared by the policy fuzz targets: a database of its own whose "/val/"
// holds the policy state value of the system's schema.
#pragma once
#include <cstdlib>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbSchema.h"
#include "vmdbschema/vmdbSchemaDecls.h"

static inline VmdbDb *FuzzPolicy_Database(const char *name)
{
   VmdbDb *db = nullptr;
   if (Vmdb_AllocDb(&db) < 0) {
      abort();
   }
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, name, VMDB_PERM_READ);
   VmdbSchemaDecl_ChildFlags(&d, VMDB_PERM_READ | VMDB_PERM_SET | VMDB_PERM_UNSET);
   VmdbSchemaDecl_Node(&d, __LINE__, "val", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, __LINE__);
   VmdbSchema_DeclarePolicyStateVal(&d);
   VmdbSchemaDecl_Leave(&d, __LINE__);
   VmdbSchemaDecl_End(&d, name, __LINE__);
   return db;
}
