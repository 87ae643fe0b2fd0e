/*
 * deviceGuest.cpp --
 *
 *    The device registry's guest commands (see deviceGuest.h).
 */
#include "qor/guestrpc/deviceGuest.h"

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/guestrpc/vmState.h"

#include "log/log.h"

#include <cstdint>
#include <cstring>

namespace {

/* Command 11: one word of the connectable-device table, answered in EBX (and EAX). */
uint32_t
DeviceGuestQuery(void *context)
{
   (void)context;
   uint32_t reg = GuestReg_Get(GUESTREG_EBX);
   uint32_t index = reg >> 16;
   uint32_t offset = reg & 0xFFFF;
   if (offset >= 37) {
      Log_Warning("Device: the guest asked for offset %u of the device table.\n", offset);
      return GUESTCHAN_NO_ANSWER;
   }
   if (offset == 0) {
      Device_FillGuestTable();
   }
   const DeviceGuestEntry *e = Device_GetGuestEntry(index);
   if (e == nullptr) {
      Log_Warning("Device: the guest asked for device %u.\n", index);
      return GUESTCHAN_NO_ANSWER;
   }
   if (e->name[0] == '\0') {
      return GUESTCHAN_NO_ANSWER;
   }
   uint32_t word = 0;
   memcpy(&word, reinterpret_cast<const uint8_t *>(e) + offset, sizeof word);  // 36 + 4 <= 40
   GuestReg_Set(GUESTREG_EBX, word);
   return word;
}

/* Command 12: connects (EBX bit 31) or disconnects device EBX & 0x7FFFFFFF; 1 when it now is so. */
uint32_t
DeviceGuestConnect(void *context)
{
   (void)context;
   uint32_t reg = GuestReg_Get(GUESTREG_EBX);
   uint32_t index = reg & 0x7FFFFFFF;
   bool connect = (reg & 0x80000000u) != 0;
   const DeviceGuestEntry *e = Device_GetGuestEntry(index);
   if (e == nullptr) {
      Log_Warning("Device: the guest asked to connect device %u.\n", index);
      return GUESTCHAN_NO_ANSWER;
   }
   if (e->name[0] == '\0' || !Device_IsGuestVisible(e->name)) {
      Log_Warning("Device: device %u is not visible to the guest.\n", index);
      return GUESTCHAN_NO_ANSWER;
   }
   char name[DEVICE_GUEST_NAME_SIZE];
   memcpy(name, e->name, sizeof name);
   Device_ConnectByName(name, connect);
   return e->connected == (connect ? 1 : 0) ? 1u : 0u;
}

}  // namespace

void
Device_RegisterGuestCommands(void)
{
   /* The guest sees the devices whose removable-media entry lets it control their connection. */
   (void)Device_SetGuestVisibleRule(VmState_DeviceGuestControl);
   GuestChan_RegisterCmd(DEVICE_GUEST_CMD_QUERY, DEVICE_GUEST_QUERY_DISABLE, DeviceGuestQuery,
                         nullptr, Main_GetPollLock(), 0);
   GuestChan_RegisterCmd(DEVICE_GUEST_CMD_CONNECT, DEVICE_GUEST_CONNECT_DISABLE,
                         DeviceGuestConnect, nullptr, Main_GetPollLock(), 0);
}
