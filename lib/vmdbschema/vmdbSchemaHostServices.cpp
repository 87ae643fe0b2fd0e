/*
 * vmdbSchemaHostServices.cpp --
 *
 *    The host services' whole schema run. It has a condition of its own
 *    (the host services' flags decide whether the managed-VM policy trees
 *    are declared), which a description file cannot say, so it is written
 *    here with the steps of a declaration run; the trees themselves come
 *    from the description files' functions.
 */
#include "vmdbschema/vmdbSchemaHostServices.h"

#include "vmdb/vmdbSchema.h"
#include "vmdbschema/vmdbSchemaDecls.h"

namespace {

const char kSource[] = "lib/vmdbschema/viriSchema";

/*
 * Where the host services keep a virtual machine's subtrees while its VM
 * process starts: its policy state and an offline migration's command.
 */
const char *const kStashParents[] = {"appdata", "Pelqar", "viri", "vm", "#"};

/* Enters each name in turn as a directory node. */
template <size_t N>
void
EnterAll(VmdbSchemaDecl *d, const char *const (&names)[N])
{
   for (const char *name : names) {
      VmdbSchemaDecl_Node(d, __LINE__, name, VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(d, __LINE__);
   }
}

template <size_t N>
void
LeaveAll(VmdbSchemaDecl *d, const char *const (&)[N])
{
   for (size_t i = 0; i < N; i++) {
      VmdbSchemaDecl_Leave(d, __LINE__);
   }
}

} // namespace

VmdbError
VmdbSchema_DeclareHostServices(VmdbDb *db, uint32_t serviceFlags)
{
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, kSource, VMDB_PERM_READ);
   VmdbSchema_DeclareUserRoot(&d);
   VmdbSchema_DeclareHostRoot(&d);
   VmdbSchema_DeclareVmRoot(&d);
   if ((serviceFlags & VMDB_HOST_SERVICES_NO_POLICIES) == 0) {
      VmdbSchema_DeclareHotfixes(&d);
      VmdbSchema_DeclarePolicyRootList(&d);
   }

   /*
    * The policy state of each virtual machine below "appdata": the value
    * is open to peers like a request's copy, the nodes above it keep the
    * flags in force.
    */
   const uint32_t open = VMDB_PERM_READ | VMDB_PERM_SET | VMDB_PERM_UNSET;
   EnterAll(&d, kStashParents);
   static const char *const policyState[] = {"mvm", "policyState"};
   EnterAll(&d, policyState);
   uint32_t kept = d.flags[d.depth];
   VmdbSchemaDecl_ChildFlags(&d, open);
   VmdbSchemaDecl_Node(&d, __LINE__, "val", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, __LINE__);
   VmdbSchema_DeclarePolicyStateVal(&d);
   VmdbSchemaDecl_Leave(&d, __LINE__);
   VmdbSchemaDecl_ChildFlags(&d, kept);
   LeaveAll(&d, policyState);

   /* An offline migration's operation, as the VM process's tree has it. */
   static const char *const qor[] = {"qor"};
   EnterAll(&d, qor);
   kept = d.flags[d.depth];
   VmdbSchemaDecl_ChildFlags(&d, open);
   VmdbSchemaDecl_Node(&d, __LINE__, "migrateState", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, __LINE__);
   VmdbSchema_DeclareMigrateState(&d);
   VmdbSchemaDecl_Leave(&d, __LINE__);
   VmdbSchemaDecl_ChildFlags(&d, kept);
   LeaveAll(&d, qor);
   LeaveAll(&d, kStashParents);
   return VmdbSchemaDecl_End(&d, kSource, __LINE__);
}
