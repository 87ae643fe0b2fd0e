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

/* Where the host services keep the policy state of each virtual machine. */
const char *const kPolicyStateParents[] = {
   "appdata", "Pelqar", "viri", "vm", "#", "mvm", "policyState",
};
const size_t kPolicyStateDepth = sizeof kPolicyStateParents / sizeof kPolicyStateParents[0];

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
   for (const char *name : kPolicyStateParents) {
      VmdbSchemaDecl_Node(&d, __LINE__, name, VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, __LINE__);
   }
   uint32_t kept = d.flags[d.depth];
   VmdbSchemaDecl_ChildFlags(&d, VMDB_PERM_READ | VMDB_PERM_SET | VMDB_PERM_UNSET);
   VmdbSchemaDecl_Node(&d, __LINE__, "val", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, __LINE__);
   VmdbSchema_DeclarePolicyStateVal(&d);
   VmdbSchemaDecl_Leave(&d, __LINE__);
   VmdbSchemaDecl_ChildFlags(&d, kept);
   for (size_t i = 0; i < kPolicyStateDepth; i++) {
      VmdbSchemaDecl_Leave(&d, __LINE__);
   }
   return VmdbSchemaDecl_End(&d, kSource, __LINE__);
}
