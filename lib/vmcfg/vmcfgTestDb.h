/*
 * vmcfgTestDb.h --
 *
 *    For the module's tests: a database whose "/vm/#/qor/" carries the
 *    declared tree of a virtual machine's VM process node, and one with
 *    a host element's settings and the user's hints as state nodes.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

/* A state node: name/val declared by value, then its request list ("req/#", "new"). */
inline void
VmCfgTest_DeclareStateNode(VmdbSchemaDecl *d, const char *name,
                           VmdbError (*value)(VmdbSchemaDecl *),
                           void (*inRequest)(VmdbSchemaDecl *) = nullptr)
{
   VmdbSchemaDecl_Node(d, 0, name, VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(d, 0);
   VmdbSchemaDecl_Node(d, 0, "val", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(d, 0);
   value(d);
   VmdbSchemaDecl_Leave(d, 0);
   VmdbSchema_DeclareStateRequests(d);
   if (inRequest != nullptr) {
      VmdbSchemaDecl_ChangePath(d, 0, "req/#");
      inRequest(d);
      VmdbSchemaDecl_ChangePath(d, 0, "../..");
   }
   VmdbSchemaDecl_Leave(d, 0);
}

/*
 * Allocates the database and a context at "/" with "/host2/#/" holding
 * "settingsState" and the input of "cmd/##/op/setHostSettings", and the
 * user tree "/user/" with the preferences and the hints.
 */
inline void
VmCfgTest_AllocHostUserDb(VmdbDb **db, VmdbCtx **ctx)
{
   ASSERT_EQ(Vmdb_AllocDb(db), 0);
   ASSERT_EQ(Vmdb_AllocCtx(*db, ctx), 0);
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, *db, "test", VMDB_PERM_READ);
   for (const char *dir : {"host2", "#"}) {
      VmdbSchemaDecl_Node(&d, 0, dir, VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, 0);
   }
   VmCfgTest_DeclareStateNode(&d, "settingsState", VmdbSchema_DeclareHostSettings);
   int depth = 0;
   for (const char *dir : {"cmd", "##", "op", "setHostSettings", "in"}) {
      VmdbSchemaDecl_Node(&d, 0, dir, VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, 0);
      depth++;
   }
   VmdbSchemaDecl_Link(&d, 0, "val", "../../../../../../settingsState/val");
   for (int i = 0; i < depth + 2; i++) {
      VmdbSchemaDecl_Leave(&d, 0);
   }
   ASSERT_GE(VmdbSchema_DeclareUserRoot(&d), 0);
   ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);
}

/* The node's text ("" for none); a failed read fails the test. */
inline std::string
VmCfgTest_Text(VmdbCtx *ctx, const std::string &path)
{
   char *value = nullptr;
   EXPECT_GE(Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value), 0) << path;
   std::string text = value != nullptr ? value : "";
   free(value);
   return text;
}

/* Sets the node; a refusal fails the test. */
inline void
VmCfgTest_Set(VmdbCtx *ctx, const std::string &path, const char *value)
{
   EXPECT_EQ(Vmdb_Set(ctx, path.c_str(), value), 0) << path;
}
