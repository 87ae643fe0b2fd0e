/*
 * vmdbReqSecurity.h --
 *
 *    The password change of the running encrypted machine
 *    ("qor/security/passwordChangeStart/"), and the managed-VM command
 *    node ("qor/policy/cmd/##/op") whose operations record a snapshot in
 *    the policy and apply a policy update. Both handlers (VmdbReq_OnPasswordChange,
 *    VmdbReq_OnPolicyCommand) are rows of the request table
 *    (vmdbReqRegister.h) and run on the poll loop's thread.
 */
#pragma once

#define VMDBREQ_PATH_PASSWORD_START "qor/security/passwordChangeStart"
#define VMDBREQ_PASSWORD_OLD "oldPassword"
#define VMDBREQ_PASSWORD_NEW "newPassword"
#define VMDBREQ_PASSWORD_CIPHER "AES-128"
#define VMDBREQ_POLICY_OP_RECORD "recordSnapshotUID"
#define VMDBREQ_POLICY_OP_UPDATE "setTarpoPolicies"
#define VMDBREQ_MSG_PASSWORD_FAILED \
   "@&!*@*@(qor.security.passwordChangeFailed)The password of the virtual machine could not " \
   "be changed."
