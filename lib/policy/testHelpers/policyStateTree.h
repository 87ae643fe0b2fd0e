/*
 * policyStateTree.h --
 *
 *    The VMDB tree a test's policy state lives in: "/policy/val/" with the
 *    policy state's declared nodes, and the effects the state reaches as
 *    "../../policyEffect/". For the tests of the policy library and of the
 *    programs that install its hooks.
 */
#pragma once

#include "vmdb/vmdb.h"
#include "vmdb/vmdbSchema.h"
#include "vmdbschema/vmdbSchemaDecls.h"

/* The base path of the test's policy state. */
#define POLICY_TEST_BASE "/policy/val/"

inline VmdbError
PolicyTest_DeclareSchema(VmdbDb *db)
{
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "policyTest", VMDB_PERM_READ);
   VmdbSchemaDecl_ChildFlags(&d, VMDB_PERM_READ | VMDB_PERM_SET | VMDB_PERM_UNSET);
   VmdbSchemaDecl_Node(&d, __LINE__, "policy", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, __LINE__);
   VmdbSchemaDecl_Node(&d, __LINE__, "val", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, __LINE__);
   VmdbSchema_DeclarePolicyStateVal(&d);
   VmdbSchemaDecl_Leave(&d, __LINE__);
   VmdbSchemaDecl_Leave(&d, __LINE__);
   /* The effects the policy state reaches as "../../policyEffect/" from "/policy/val/". */
   VmdbSchemaDecl_Node(&d, __LINE__, "policyEffect", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, __LINE__);
   for (const char *name : {"failedPasswordAuth", "needsPWChange", "passwordReset"}) {
      VmdbSchemaDecl_Node(&d, __LINE__, name, VMDB_TYPE_BOOLEAN, "0");
   }
   VmdbSchemaDecl_Leave(&d, __LINE__);
   return VmdbSchemaDecl_End(&d, "policyTest", __LINE__);
}
