/*
 * vmdbReq.cpp --
 *
 *    The VMDB request handlers' calls in their least form (see vmdbReq.h).
 */
#include "qor/vmdbReq.h"

void
VmdbReq_PublishCfgExtra(void)
{
}
