/*
 * mksInterfaceInt.h --
 *
 *    Declarations shared inside the MKS interface module (and its tests).
 */
#pragma once

#include "mksinterface/mksInterface.h"

/*
 * The completion of a "view/val" write on a database that is not
 * distributed: data is the written value (freed here); a write that met
 * newer data (-20) is made again with it.
 */
void MKSIFViewCompleteCb(MKSInterface *mks, void *data, VmdbError status);
