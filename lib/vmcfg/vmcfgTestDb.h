/*
 * vmcfgTestDb.h --
 *
 *    For the module's tests: a database whose "/vm/#/qor/" carries the
 *    declared tree of a virtual machine's VM process node.
 */
#pragma once

#include <gtest/gtest.h>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbSchema.h"
#include "vmdbschema/vmdbSchemaDecls.h"

/* Allocates the database and a context at "/" with the qor tree declared. */
inline void
VmCfgTest_AllocQorDb(VmdbDb **db, VmdbCtx **ctx)
{
   ASSERT_EQ(Vmdb_AllocDb(db), 0);
   ASSERT_EQ(Vmdb_AllocCtx(*db, ctx), 0);
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, *db, "test", VMDB_PERM_READ);
   for (const char *dir : {"vm", "#", "qor"}) {
      VmdbSchemaDecl_Node(&d, 0, dir, VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, 0);
   }
   ASSERT_GE(VmdbSchema_DeclareQorTree(&d), 0);
   for (int i = 0; i < 3; i++) {
      VmdbSchemaDecl_Leave(&d, 0);
   }
   ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);
}
