/*
 * vmDevices.cpp --
 *
 *    The VM device table's record (contract in vmDevices.h).
 */
#include "qor/deviceCore/vmDevices.h"

namespace {

VMDevices *vmDevices = nullptr;

}  // namespace

VMDevices *
Main_GetVMDevices(void)
{
   return vmDevices;
}

VMDevices *
VMDevices_Create(void)
{
   vmDevices = new VMDevices{};
   return vmDevices;
}

void
VMDevices_Destroy(void)
{
   delete vmDevices;
   vmDevices = nullptr;
}
