/*
 * mksInterface.cpp --
 *
 *    Accessors of the keyboard, mouse and screen interface record.
 */
#include "mksinterface/mksInterface.h"

bool
MKSInterface_IsPresent(MKSInterface *mks)
{
   int32_t present = 0;
   if (Vmdb_GetInt(mks->ctx, "present", &present) < 0) {
      return false;
   }
   return present != 0;
}
