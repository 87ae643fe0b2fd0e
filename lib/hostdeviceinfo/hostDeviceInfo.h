/*
 * hostDeviceInfo.h --
 *
 *    Records of the host services' device lists. A list is a chain of
 *    HostDeviceRecord through their next links; the record holds, so far,
 *    only what its accessors read.
 */
#pragma once

#include <cstdint>

struct HostDeviceRecord {
   HostDeviceRecord *next;   /* the next record of the list, NULL at the end */
   uint8_t isScsi;           /* the device is reached over SCSI */
};

/* The record's is-SCSI byte, unchanged. */
uint8_t HostDeviceRecord_IsScsi(const HostDeviceRecord *record);
/* The next record of the list, or NULL after the last. */
HostDeviceRecord *HostDeviceRecord_Next(const HostDeviceRecord *record);
