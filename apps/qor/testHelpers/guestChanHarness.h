/*
 * guestChanHarness.h --
 *
 *    The guest's side of the guest I/O-port channel for tests: loads a
 *    register block, delivers an IN or OUT on port 0x6B2E (or a repeated
 *    byte IN or OUT on 0x6B2F) with the global device lock held as the
 *    virtual CPU holds it, and stores the registers back.
 */
#pragma once

#include <cstdint>
#include <string>

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "sync/userlock.h"
#include "vmdb/vmdb.h"

/* An access to port 0x6B2E of size bytes with regs loaded; the read value (0 for a write). */
inline uint32_t
GuestChanHarness_Access(GuestRegFile &regs, uint32_t size, bool read)
{
   GuestRegFile *old = GuestReg_SetFile(&regs);
   UserRecMutex *global = Main_GetPollLock();
   UserRecMutex_Lock(global);
   uint32_t value = 0;
   GuestChan_PortHandler(size, read ? GUESTCHAN_DIR_READ : 0, &value);
   UserRecMutex_Unlock(global);
   GuestReg_SetFile(old);
   if (read) {
      /* The IN's value lands in the low bytes of EAX. */
      uint32_t keep = size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
      regs.r[GUESTREG_EAX] = (regs.r[GUESTREG_EAX] & ~keep) | (value & keep);
   }
   return read ? value : 0;
}

/* Command cmd with the magic and EBX as the guest set it; the answer (also left in EAX). */
inline uint32_t
GuestChanHarness_Command(int cmd, GuestRegFile &regs)
{
   regs.r[GUESTREG_EAX] = GUESTCHAN_MAGIC;
   regs.r[GUESTREG_ECX] = (regs.r[GUESTREG_ECX] & 0xFFFF0000u) | ((uint32_t)cmd & 0xFFFF);
   return GuestChanHarness_Access(regs, 4, true);
}

/* A repeated byte access of count bytes to port 0x6B2F; the port's answer. */
inline int
GuestChanHarness_Bulk(GuestRegFile &regs, uint32_t count, bool read, void *buffer)
{
   GuestRegFile *old = GuestReg_SetFile(&regs);
   UserRecMutex *global = Main_GetPollLock();
   UserRecMutex_Lock(global);
   int n = GuestChan_HbPortHandler(nullptr, GUESTCHAN_HB_PORT, count, 1,
                                   read ? GUESTCHAN_DIR_READ : 0, buffer);
   UserRecMutex_Unlock(global);
   GuestReg_SetFile(old);
   return n;
}

/*
 * Writes the disabling node name of the VM tree's guest isolation group as
 * a VMDB client would (the VMDB link set up), or removes it (unset); false
 * when VMDB refuses.
 */
inline bool
GuestChanHarness_SetIsolation(const char *name, bool value, bool unset = false)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return false;
   }
   std::string path = std::string(GUESTCHAN_ISOLATION_PATH) + name;
   VmdbError rc = unset ? Vmdb_Unset(ctx, path.c_str()) : Vmdb_SetBool(ctx, path.c_str(), value);
   Vmdb_FreeCtx(ctx);
   return rc >= 0;
}
