/*
 * hostDeviceInfo.cpp --
 *
 *    Accessors of host-device records.
 */
#include "hostdeviceinfo/hostDeviceInfo.h"

uint8_t
HostDeviceRecord_IsScsi(const HostDeviceRecord *record)
{
   return record->isScsi;
}

HostDeviceRecord *
HostDeviceRecord_Next(const HostDeviceRecord *record)
{
   return record->next;
}
