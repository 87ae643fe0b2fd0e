/*
 * vmdbReqGuestOps.cpp --
 *
 *    The guest operation and display command nodes (see
 *    vmdbReqGuestOps.h), in their least form until the guest's operations
 *    are served: every command is answered "error" -3.
 */
#include "qor/vmdbReq/vmdbReqGuestOps.h"

#include "qor/vmdbReq/vmdbReqRegister.h"

void
VmdbReq_OnGuestCommand(void *, VmdbChange *changes)
{
   VmdbReq_AnswerAll(changes, VMDB_E_NOT_IMPLEMENTED);
}

void
VmdbReq_OnDisplayCommand(void *, VmdbChange *changes)
{
   VmdbReq_AnswerAll(changes, VMDB_E_NOT_IMPLEMENTED);
}
