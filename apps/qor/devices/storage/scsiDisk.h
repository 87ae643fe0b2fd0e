/*
 * scsiDisk.h --
 *
 *    The SCSI target of a disk or CD/DVD drive of the machine: a small
 *    command interpreter (INQUIRY with the vital product data pages 0x00,
 *    0x80 and 0x83, TEST UNIT READY, REQUEST SENSE, READ CAPACITY (10) and
 *    (16), READ and WRITE (6, 10, 16), VERIFY (10), MODE SENSE (6, 10)
 *    with the caching and geometry pages, START STOP UNIT, PREVENT ALLOW
 *    MEDIUM REMOVAL, SYNCHRONIZE CACHE, REPORT LUNS) over the disk's
 *    guest I/O path (Disk_QueueIO) or the drive's image file. Any other
 *    command answers CHECK CONDITION, ILLEGAL REQUEST, invalid command
 *    operation code; LUNs other than 0 answer as not present.
 *
 *    Transfers move in steps of at most 1 MiB through a bounce buffer.
 *    Runs under the adapter's lock (scsiBus.h).
 */
#pragma once

#include <cstdint>

#include "qor/disk/scsiAdapter.h"

struct DiskDevice;
struct ScsiBus;
struct UserRecMutex;
struct ScsiTargetDev;

enum : uint32_t {
   SCSI_DISK_BLOCK = 512,
   SCSI_CDROM_BLOCK = 2048,
   SCSI_DISK_STEP = 1u << 20,
};

/* The data direction of a disk command (SCSI_DIR_IN, SCSI_DIR_OUT or SCSI_DIR_NONE). */
uint8_t ScsiDisk_OpcodeDirection(uint8_t opcode);

/* A new target over disk (kept by pointer; the disk layer owns it). */
ScsiTargetDev *ScsiDisk_Create(DiskDevice *disk);
/* The target's capacity in blocks and its block size. */
uint64_t ScsiDisk_Blocks(ScsiTargetDev *target);
uint32_t ScsiDisk_BlockSize(ScsiTargetDev *target);

/*
 * The SAS address of the target at (adapter index, target id), from its
 * disk's identity with the top nibble 5; false when there is no such
 * disk or it has no identity.
 */
bool ScsiTarget_GetSasAddress(int adapterIndex, int targetId, uint64_t *out);

/*
 * An adapter emulation's record in the SCSI controller table: its bus
 * operations put the configured disk of a target (defined at power-on, or
 * now for a hot add) on the adapter's bus as a disk target, enter it in
 * the adapter's target mask, and take it off again.
 */
struct ScsiHostCtl {
   ScsiAdapter table;
   ScsiBus *bus;
   uint32_t *targetMask;
};
void ScsiHostCtl_Init(ScsiHostCtl *ctl, int index, ScsiBus *bus, uint32_t *targetMask);
/*
 * The slot numbers of the controllers (0-3) whose presence setting is on
 * and whose kind is kind, in index order (-1 for the others); the count.
 */
int ScsiHostCtl_AssignSlots(int kind, int slotOf[4]);
/* Attaches target from its settings under lock; *handle the target's descriptor part. */
bool ScsiHostCtl_Attach(ScsiHostCtl *ctl, UserRecMutex *lock, int target, void **handle);
/* Attaches every target whose presence setting is on. */
void ScsiHostCtl_AttachConfigured(ScsiHostCtl *ctl, UserRecMutex *lock);
/* Takes the adapter out of the controller table, frees its targets and destroys its bus. */
void ScsiHostCtl_Destroy(ScsiHostCtl *ctl);

/* A SCSI adapter's instance of table (instances or slots by index 0-3), none out of range. */
template <class T, int N>
T
ScsiHostCtl_At(T (&table)[N], int index, T none)
{
   return index >= 0 && index < N ? table[index] : none;
}

/*
 * The PCI header of an adapter function: vendor and device ids from their
 * settings (also the subsystem ids), the class code with revision 1, an I/O
 * BAR 0 and interrupt pin A; the rest of the size bytes cleared.
 */
void ScsiHostPci_InitHeader(uint8_t *config, uint32_t size, int32_t vendorDefault,
                            const char *vendorSetting, int32_t deviceDefault,
                            const char *deviceSetting, uint32_t pciClass);
/* A register of the header the guest may write: its writable bits, and for a BAR its low bits. */
struct ScsiHostPciReg {
   uint32_t reg;
   uint32_t writable;
   bool bar;
   uint32_t barLowBits;
};
/*
 * A config access of the dword reg (a multiple of 4) under flags: a read
 * sets *value and returns false; a write stores the writable bits of regs
 * (a BAR with its low bits kept) and returns true.
 */
bool ScsiHostPci_Access(uint8_t *config, const ScsiHostPciReg *regs, uint32_t count, uint32_t reg,
                        uint32_t flags, uint32_t *value);
