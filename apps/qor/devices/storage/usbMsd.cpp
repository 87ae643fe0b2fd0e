/*
 * usbMsd.cpp --
 *
 *    The USB mass-storage family (see usbMsd.h): its entries, attach and
 *    descriptors, the control requests, the bulk-only transport and the
 *    local SCSI command set over the disk library.
 */
#include "qor/devices/storage/usbMsd.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "config/config.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "log/log.h"
#include "misc/byteOrder.h"
#include "qor/devices/storage/scsiBus.h"
#include "qor/devices/storage/scsiDisk.h"
#include "qor/devices/usb/usbDesc.h"
#include "qor/devices/usb/usbFamilies.h"
#include "qor/scsiPass.h"
#include "qor/disk/disk.h"
#include "qor/deviceRegistry/device.h"
#include "qor/usb/usb.h"
#include "sync/userlock.h"

namespace {

const char *const kNames[] = {"disk", nullptr};

enum : uint8_t {
   OP_TEST_UNIT_READY = 0x00,
   OP_REZERO = 0x01,
   OP_REQUEST_SENSE = 0x03,
   OP_READ6 = 0x08,
   OP_WRITE6 = 0x0A,
   OP_INQUIRY = 0x12,
   OP_MODE_SENSE6 = 0x1A,
   OP_START_STOP = 0x1B,
   OP_SEND_DIAGNOSTIC = 0x1D,
   OP_PREVENT_ALLOW = 0x1E,
   OP_READ_CAPACITY10 = 0x25,
   OP_READ10 = 0x28,
   OP_WRITE10 = 0x2A,
   OP_SEEK10 = 0x2B,
   OP_VERIFY10 = 0x2F,
   OP_READ16 = 0x88,
   OP_GET_EVENT_STATUS = 0x4A,
   OP_WRITE16 = 0x8A,
   OP_READ12 = 0xA8,
   OP_WRITE12 = 0xAA,
   SENSE_NOT_READY = 2,
   SENSE_ILLEGAL_REQUEST = 5,
   ASC_INVALID_OPCODE = 0x20,
   ASC_INVALID_FIELD = 0x24,
   ASC_SAVING_UNSUPPORTED = 0x39,
};

enum : uint8_t { PHASE_IN = 1, PHASE_OUT = 2, PHASE_NONE = 3 };

struct MsdEntry {
   RuxDeviceLocator locator;
   uint32_t writeProtect;
   std::string name;
   bool passThrough;
   uint32_t index;
};

struct MsdFamily {
   UsbBackend *backend;
   std::vector<MsdEntry> entries;
   std::bitset<MSD_MAX_DEVICES> used;
   bool removable;
};
MsdFamily *family;

struct MsdState {
   UsbDevice *device;
   uint32_t index;
   uint8_t *buffer;
   uint64_t bufferSize;
   uint32_t done;
   uint32_t toMove;
   uint8_t cbw[MSD_CBW_LENGTH];
   bool cbwSaved;
   uint32_t tag;
   uint32_t residue;
   uint8_t status;
   uint8_t phase;
   uint8_t outstanding;
   bool resetDeferred;
   std::deque<UsbTransfer *> parked;
   UsbTransfer *parkedIn;
   uint8_t sense[MSD_SENSE_LENGTH];
   DiskLibHandle *disk;
   ScsiPassHandle *pass;    /* a host device's handle instead of a disk */
   bool writeProtect;
   bool halted[USBDEV_ENDPOINT_SLOTS];
};

/* Fixed-format sense, no error. */
const uint8_t kDefaultSense[MSD_SENSE_LENGTH] = {0x70, 0, 0, 0, 0, 0, 0, 10};

uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint32_t Be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void
PutBe32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}
/* ---- descriptors ---- */

constexpr uint8_t kConfig[32] = {
   9, 2, 32, 0, 1, 1, 0, 0xC0, 0,
   9, 4, 0, 0, 2, 8, 6, 0x50, 0,        /* mass storage, SCSI transparent, bulk-only */
   7, 5, MSD_IN_ENDPOINT, 2, 64, 0, 0,
   7, 5, MSD_OUT_ENDPOINT, 2, 64, 0, 0,
};
constexpr uint8_t kQualifier[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};

void
SetDescriptors(UsbDevice *d, uint32_t index)
{
   uint8_t device[18];
   UsbFamily_DeviceDescriptor("disk", USBFAMILY_PRODUCT_DISK, device);
   device[16] = 3;   /* serial number string */
   UsbDesc_Set(d, USBDESC_DEVICE, 0, 0, device, sizeof device);
   UsbDesc_Set(d, USBDESC_CONFIG, 0, 0, kConfig, sizeof kConfig);
   UsbDesc_Set(d, 6, 0, 0, kQualifier, sizeof kQualifier);
   uint8_t other[sizeof kConfig];
   memcpy(other, kConfig, sizeof other);
   other[1] = 7;
   UsbDesc_Set(d, 7, 0, 0, other, sizeof other);
   UsbDesc_SetString(d, 1, USBDESC_LANG_US, USBFAMILY_MAKER);
   UsbDesc_SetString(d, 2, USBDESC_LANG_US, MSD_NAME);
   char serial[16];
   snprintf(serial, sizeof serial, "%012u", index + 1);
   UsbDesc_SetString(d, 3, USBDESC_LANG_US, serial);
}

/* ---- entries ---- */

MsdEntry *
Msd_NewEntry(const char *name, const char *type, bool writeProtect)
{
   size_t i = 0;
   while (i < MSD_MAX_DEVICES && family->used.test(i)) {
      i++;
   }
   if (i == MSD_MAX_DEVICES) {
      Log_Message("USB disk: no free device index for \"%s\".\n", name);
      return nullptr;
   }
   family->used.set(i);
   MsdEntry e{};
   memset(&e.locator, 0, sizeof e.locator);
   if (strlen(name) >= sizeof e.locator.name) {
      Log_Message("USB disk: the name \"%s\" is cut in its locator.\n", name);
   }
   strncpy(e.locator.name, name, sizeof e.locator.name - 1);
   uint32_t key1 = UsbFamily_Key1(UsbFamily_VendorId(),
                                  UsbFamily_ProductId("disk", USBFAMILY_PRODUCT_DISK));
   e.locator.id = ((uint64_t)UsbFamily_Key2(USBFAMILY_DISK, (uint32_t)i + 1) << 32) | key1;
   e.locator.speeds = 2;
   e.locator.flags = RUXLOC_KIND_VIRTUAL << RUXLOC_KIND_SHIFT;
   e.writeProtect = writeProtect;
   e.name = name;
   e.passThrough = type != nullptr && type[0] != '\0' && strcmp(type, MSD_DEFAULT_TYPE) != 0;
   e.index = (uint32_t)i;
   family->entries.push_back(e);
   return &family->entries.back();
}

void
RemoveEntry(uint64_t id)
{
   auto &list = family->entries;
   for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->locator.id == id) {
         family->used.reset(it->index);
         list.erase(it);
         return;
      }
   }
}

MsdEntry *
FindEntry(uint64_t id)
{
   return UsbFamily_FindEntry(family->entries, id);
}

/* ---- transfers ---- */

MsdState *Of(UsbDevice *d) { return static_cast<MsdState *>(d->classState); }

bool &
Halted(MsdState *s, uint8_t endpoint)
{
   return s->halted[UsbDev_EndpointSlot(endpoint)];
}

void
FreeBuffer(MsdState *s)
{
   free(s->buffer);
   s->buffer = nullptr;
   s->bufferSize = 0;
}

void
ClearCommand(MsdState *s)
{
   FreeBuffer(s);
   s->cbwSaved = false;
   s->done = 0;
   s->toMove = 0;
   s->phase = 0;
}

void
BulkOnlyReset(MsdState *s)
{
   if (s->outstanding > 0) {
      s->resetDeferred = true;
      return;
   }
   ClearCommand(s);
}

void Dispatch(UsbTransfer *t);

/* The command is over (under the USB lock). */
void
CommandDone(MsdState *s, bool ok)
{
   if (!ok) {
      s->status = MSD_CSW_FAILED;
   }
   s->outstanding--;
   if (s->outstanding > 0) {
      return;
   }
   if (s->resetDeferred) {
      s->resetDeferred = false;
      ClearCommand(s);
   }
   std::deque<UsbTransfer *> again;
   again.swap(s->parked);
   if (s->parkedIn != nullptr) {
      again.push_front(s->parkedIn);
      s->parkedIn = nullptr;
   }
   for (UsbTransfer *t : again) {
      Dispatch(t);
   }
}

void
SetIllegal(MsdState *s, uint8_t asc)
{
   s->sense[2] = SENSE_ILLEGAL_REQUEST;
   s->sense[12] = asc;
   s->sense[13] = 0;
}

/* A disk completion: under the USB lock. */
void
DiskDone(void *data, DiskLibError result)
{
   UserRecMutex_Lock(Main_GetPollLock());
   auto *s = static_cast<MsdState *>(data);
   bool ok = DiskLib_IsSuccess(result);
   if (!ok) {
      s->sense[2] = SENSE_NOT_READY;
      s->sense[12] = 0xFF;
      s->sense[13] = 0xFF;
   }
   CommandDone(s, ok);
   UserRecMutex_Unlock(Main_GetPollLock());
}

/* Copies a reply into the buffer (at most its size); the command succeeds. */
bool
Reply(MsdState *s, const uint8_t *data, size_t length)
{
   if (s->buffer != nullptr && length > 0) {
      memcpy(s->buffer, data, std::min<uint64_t>(length, s->bufferSize));
   }
   return true;
}

/* A command of a pass-through device: to the host device, except event status (fails). */
void
RunPassThrough(MsdState *s)
{
   const uint8_t *cb = s->cbw + 15;
   if (cb[0] == OP_GET_EVENT_STATUS) {
      CommandDone(s, false);
      return;
   }
   struct Pass {
      MsdState *s;
      uint32_t asked;
      uint32_t moved;
   } pass{s, (uint32_t)s->bufferSize, (uint32_t)s->bufferSize};
   int direction = s->phase == PHASE_IN    ? SCSIPASS_DIR_IN
                   : s->phase == PHASE_OUT ? SCSIPASS_DIR_OUT
                                           : SCSIPASS_DIR_NONE;
   ScsiPass_Send(
      s->pass, cb, s->cbw[14] & 0x1F, s->sense, s->buffer, &pass.moved, direction, 0,
      [](void *data, int code) {
         auto *p = static_cast<Pass *>(data);
         uint8_t op = p->s->cbw[15];
         bool read = op == OP_READ6 || op == OP_READ10 || op == OP_READ12 || op == OP_READ16;
         if (!read && p->moved < p->asked) {
            p->s->residue += p->asked - p->moved;
         }
         CommandDone(p->s, code == SCSIPASS_GOOD);
      },
      &pass);
}

/* Runs the local command set; asynchronous commands end through DiskDone. */
void
RunCommand(MsdState *s)
{
   s->outstanding++;
   if (s->pass != nullptr) {
      RunPassThrough(s);
      return;
   }
   const uint8_t *cb = s->cbw + 15;
   uint8_t op = cb[0];
   if (op != OP_REQUEST_SENSE) {
      memcpy(s->sense, kDefaultSense, sizeof s->sense);
   }
   bool ok = false;
   switch (op) {
   case OP_TEST_UNIT_READY:
   case OP_REZERO:
   case OP_START_STOP:
   case OP_SEND_DIAGNOSTIC:
   case OP_PREVENT_ALLOW:
   case OP_SEEK10:
   case OP_VERIFY10:
      ok = true;
      break;
   case OP_REQUEST_SENSE:
      ok = Reply(s, s->sense, sizeof s->sense);
      break;
   case OP_INQUIRY: {
      uint8_t data[36] = {0x00, 0, 0x02, 0x02, 31};
      data[1] = family->removable ? 0x80 : 0x00;
      memcpy(data + 8, "Pelqar  ", 8);
      memcpy(data + 16, "USB disk        ", 16);
      memcpy(data + 32, "1.0 ", 4);
      ok = Reply(s, data, sizeof data);
      break;
   }
   case OP_MODE_SENSE6: {
      uint8_t page = cb[2] & 0x3F, control = cb[2] >> 6;
      uint32_t hostLength = Le32(s->cbw + 8);
      if (page == 0x3F && cb[3] == 0 && control != 1 && cb[4] == hostLength) {
         if (control == 3) {
            SetIllegal(s, ASC_SAVING_UNSUPPORTED);
            break;
         }
         const uint8_t header[4] = {3, 0, (uint8_t)(s->writeProtect ? 0x80 : 0), 0};
         ok = Reply(s, header, std::min<size_t>(sizeof header, hostLength));
         break;
      }
      SetIllegal(s, ASC_INVALID_FIELD);
      break;
   }
   case OP_READ_CAPACITY10: {
      DiskLibInfo *info = nullptr;
      DiskLibError e = DiskLib_GetInfo(s->disk, &info);
      if (!DiskLib_IsSuccess(e) || info == nullptr) {
         DiskDone(s, e);
         return;
      }
      uint8_t data[8];
      uint64_t last = info->capacity > 0 ? info->capacity - 1 : 0;
      PutBe32(data, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)last);
      PutBe32(data + 4, MSD_BLOCK);
      DiskLib_FreeInfo(info);
      ok = Reply(s, data, sizeof data);
      break;
   }
   case OP_READ10:
   case OP_READ12:
   case OP_WRITE10:
   case OP_WRITE12: {
      bool write = op == OP_WRITE10 || op == OP_WRITE12;
      uint64_t lba = Be32(cb + 2);
      uint64_t count = op == OP_READ10 || op == OP_WRITE10 ? (uint64_t)(cb[7] << 8 | cb[8])
                                                           : (uint64_t)Be32(cb + 6);
      /*
       * Never more than the buffer holds; a write moves only the sectors
       * the host sent (a shorter data stage leaves the rest of the
       * buffer unwritten by the host).
       */
      count = std::min<uint64_t>(count, (write ? s->done : s->bufferSize) / MSD_BLOCK);
      if (write && s->writeProtect) {
         s->sense[2] = 7;   /* data protect */
         s->sense[12] = 0x27;
         break;
      }
      if (count == 0) {
         ok = true;
         break;
      }
      DiskLibError e = write ? DiskLib_WriteSectors(s->disk, lba, count, s->buffer, DiskDone, s)
                             : DiskLib_ReadSectors(s->disk, lba, count, s->buffer, DiskDone, s);
      if (e != DISKLIBERR_PENDING) {
         DiskDone(s, e);
      }
      return;
   }
   default:
      Log_Message("USB disk: command 0x%02x is not supported.\n", op);
      SetIllegal(s, ASC_INVALID_OPCODE);
      break;
   }
   CommandDone(s, ok);
}

/* The device's direction and length of a CB (64-bit: a 32-bit count times the block). */
void
DeviceStage(const uint8_t *cb, uint32_t hostLength, uint32_t block, uint8_t *direction,
            uint64_t *length)
{
   switch (cb[0]) {
   case OP_READ6:
   case OP_READ16:
      *direction = PHASE_IN;
      *length = 0;
      break;
   case OP_WRITE6:
   case OP_WRITE16:
      *direction = PHASE_OUT;
      *length = 0;
      break;
   case OP_READ10:
   case OP_WRITE10:
      *direction = cb[0] == OP_READ10 ? PHASE_IN : PHASE_OUT;
      *length = (uint64_t)(cb[7] << 8 | cb[8]) * block;
      break;
   case OP_READ12:
   case OP_WRITE12:
      *direction = cb[0] == OP_READ12 ? PHASE_IN : PHASE_OUT;
      *length = (uint64_t)Be32(cb + 6) * block;
      break;
   default: {
      uint8_t d = ScsiDisk_OpcodeDirection(cb[0]);
      *direction = d == SCSI_DIR_IN ? PHASE_IN : d == SCSI_DIR_OUT ? PHASE_OUT : PHASE_NONE;
      /* A command without data moves nothing, whatever the host offers. */
      *length = *direction == PHASE_NONE ? 0 : hostLength;
      break;
   }
   }
   if (*length == 0) {
      *direction = PHASE_NONE;
   }
}

void
ProcessCbw(MsdState *s)
{
   uint32_t hostLength = Le32(s->cbw + 8);
   uint8_t hostDir = hostLength == 0 ? PHASE_NONE : (s->cbw[12] & 0x80) ? PHASE_IN : PHASE_OUT;
   uint8_t devDir;
   uint64_t devLength;
   DeviceStage(s->cbw + 15, hostLength, s->pass != nullptr ? MSD_PASS_BLOCK : MSD_BLOCK, &devDir,
               &devLength);
   s->tag = Le32(s->cbw + 4);
   s->residue = (uint32_t)(hostLength - (uint32_t)devLength);
   s->done = 0;
   uint64_t larger = std::max<uint64_t>(hostLength, devLength);
   if (devLength > 0xFFFFFFFFull || larger > MSD_BUFFER_MAX) {
      /* More than a data stage can hold: refused as a phase error, nothing moves. */
      Log_Message("USB disk: a command of %llu bytes is refused.\n", (unsigned long long)larger);
      s->phase = PHASE_NONE;
      s->status = MSD_CSW_PHASE_ERROR;
      s->toMove = 0;
      Halted(s, MSD_IN_ENDPOINT) = true;
      return;
   }
   s->bufferSize = larger;
   s->toMove = (uint32_t)std::min<uint64_t>(hostLength, devLength);
   if (s->bufferSize > 0) {
      size_t size = (size_t)((s->bufferSize + 4095) & ~4095ull);
      s->buffer = static_cast<uint8_t *>(aligned_alloc(4096, size));
      memset(s->buffer, 0, size);
   }
   if (devDir == PHASE_NONE) {
      s->phase = PHASE_NONE;
      s->status = MSD_CSW_PASSED;
      s->toMove = 0;
      if (hostDir != PHASE_NONE) {
         Halted(s, MSD_IN_ENDPOINT) = true;
      }
      RunCommand(s);
      return;
   }
   if (devDir == hostDir) {
      s->phase = devDir;
      s->status = MSD_CSW_PASSED;
      if (hostLength < devLength) {
         Halted(s, MSD_IN_ENDPOINT) = true;
         s->status = MSD_CSW_PHASE_ERROR;
      }
      if (devDir == PHASE_IN) {
         RunCommand(s);
      }
      return;
   }
   s->phase = PHASE_NONE;
   s->status = MSD_CSW_PHASE_ERROR;
   s->toMove = 0;
}

bool
IsCbw(const UsbTransfer *t)
{
   return t->data.size() == MSD_CBW_LENGTH && Le32(t->data.data()) == MSD_CBW_SIGNATURE;
}

void
BulkOut(MsdState *s, UsbTransfer *t)
{
   if (IsCbw(t)) {
      const uint8_t *c = t->data.data();
      uint8_t cbLength = c[14];
      if (c[13] != 0 || (cbLength & 0xE0) != 0 || cbLength < 1 || cbLength > 16 ||
          s->cbwSaved) {
         Halted(s, MSD_OUT_ENDPOINT) = true;
         UsbFamily_Complete(t, USBDEV_STATUS_STALLED, 0);
         return;
      }
      memcpy(s->cbw, c, MSD_CBW_LENGTH);
      s->cbwSaved = true;
      ProcessCbw(s);
      UsbFamily_Complete(t, USBDEV_STATUS_DONE, MSD_CBW_LENGTH);
      return;
   }
   if (s->phase == PHASE_OUT) {
      uint32_t n = (uint32_t)std::min<size_t>(t->data.size(), s->toMove - s->done);
      if (n > 0) {   /* an empty transfer has no data to copy (nor, maybe, a buffer) */
         memcpy(s->buffer + s->done, t->data.data(), n);
      }
      s->done += n;
      UsbFamily_Complete(t, USBDEV_STATUS_DONE, n);
      if (s->done == s->toMove) {
         RunCommand(s);
         if (s->outstanding == 0 && s->parkedIn != nullptr) {
            UsbTransfer *in = s->parkedIn;
            s->parkedIn = nullptr;
            Dispatch(in);
         }
      }
      return;
   }
   Halted(s, MSD_OUT_ENDPOINT) = true;
   UsbFamily_Complete(t, USBDEV_STATUS_STALLED, 0);
}

void
BulkIn(MsdState *s, UsbTransfer *t)
{
   if (s->outstanding > 0) {
      s->parked.push_back(t);
      return;
   }
   if (s->cbwSaved && (s->done == s->toMove || t->data.size() == MSD_CSW_LENGTH)) {
      if (t->data.size() < MSD_CSW_LENGTH) {
         Halted(s, MSD_IN_ENDPOINT) = true;
         UsbFamily_Complete(t, USBDEV_STATUS_STALLED, 0);
         return;
      }
      uint8_t *p = t->data.data();
      ByteOrder_PutLE32(p, MSD_CSW_SIGNATURE);
      ByteOrder_PutLE32(p + 4, s->tag);
      ByteOrder_PutLE32(p + 8, s->residue);
      p[12] = s->status;
      ClearCommand(s);
      UsbFamily_Complete(t, USBDEV_STATUS_DONE, MSD_CSW_LENGTH);
      return;
   }
   if (s->cbwSaved && s->phase == PHASE_IN) {
      uint32_t n = (uint32_t)std::min<size_t>(t->data.size(), s->toMove - s->done);
      if (n > 0) {
         memcpy(t->data.data(), s->buffer + s->done, n);
      }
      s->done += n;
      UsbFamily_Complete(t, USBDEV_STATUS_DONE, n);
      return;
   }
   if (s->cbwSaved && s->phase == PHASE_OUT) {
      /* The host reads while the device waits for data: kept for after the data. */
      s->parkedIn = t;
      Halted(s, MSD_IN_ENDPOINT) = true;
      return;
   }
   Halted(s, MSD_IN_ENDPOINT) = true;
   UsbFamily_Complete(t, USBDEV_STATUS_STALLED, 0);
}

void
Bulk(MsdState *s, UsbTransfer *t)
{
   uint8_t ep = t->pipe->endpointAddress;
   if (ep != MSD_IN_ENDPOINT && ep != MSD_OUT_ENDPOINT) {
      Log_Warning("USB disk: a bulk transfer to endpoint 0x%02x.\n", ep);
      UsbFamily_Complete(t, USBDEV_STATUS_FAILED, 0);
      return;
   }
   if (s->device->configuration == 0) {
      Halted(s, ep) = true;
   }
   if (Halted(s, ep)) {
      UsbFamily_Complete(t, USBDEV_STATUS_STALLED, 0);
      return;
   }
   if (ep == MSD_OUT_ENDPOINT) {
      BulkOut(s, t);
   } else {
      BulkIn(s, t);
   }
}

/* The control requests; -1 stalls. */
int
Control(MsdState *s, const UsbSetup *u, uint8_t *data, size_t room)
{
   UsbDevice *d = s->device;
   auto pipeOf = [&](uint16_t index) -> bool {
      int slot = UsbDev_EndpointSlot((uint8_t)index);
      return (index & 0x0F) == 0 || d->endpoints[slot] != nullptr;
   };
   switch (u->request) {
   case 0:
      if (u->value != 0 || u->length != 2 || room < 2) {
         return -1;
      }
      if (u->type == 0x80) {
         data[0] = 1;
         data[1] = 0;
         return 2;
      }
      if (u->type == 0x81) {
         data[0] = data[1] = 0;
         return 2;
      }
      if (u->type == 0x82 && pipeOf(u->index)) {
         data[0] = Halted(s, (uint8_t)u->index) ? 1 : 0;
         data[1] = 0;
         return 2;
      }
      return -1;
   case 1:
   case 3:
      if (u->type != 0x02 || u->value != 0 || u->length != 0 || !pipeOf(u->index)) {
         return -1;
      }
      Halted(s, (uint8_t)u->index) = u->request == 3;
      return 0;
   case 5:
      return u->type == 0 && u->value < 128 && u->index == 0 && u->length == 0 ? 0 : -1;
   case 6:
      return UsbDesc_Get(d, (uint8_t)(u->value >> 8), (uint8_t)u->value, u->index,
                         std::min<size_t>(room, u->length), data);
   case 8:
      if (u->type != 0x80 || u->value != 0 || u->index != 0 || u->length != 1 || room < 1) {
         return -1;
      }
      data[0] = (uint8_t)d->configuration;
      return 1;
   case 9:
      if (u->type != 0 || u->index != 0 || u->length != 0 || u->value >= 2) {
         return -1;
      }
      UsbDev_SetConfiguration(d, u->value);
      if (u->value != 0) {
         BulkOnlyReset(s);
      }
      return 0;
   case 10:
      if (u->type != 0x81 || u->value != 0 || u->index != 0 || u->length != 1 ||
          d->configuration == 0 || room < 1) {
         return -1;
      }
      data[0] = 0;
      return 1;
   case 11:
      return u->type == 0x01 && u->value == 0 && u->index == 0 && u->length == 0 &&
                   d->configuration != 0
                ? 0
                : -1;
   case 0xFE:
      if (u->type != 0xA1 || u->value != 0 || u->index != 0 || u->length != 1 || room < 1) {
         return -1;
      }
      data[0] = 0;
      return 1;
   case 0xFF:
      if (u->type != 0x21 || u->value != 0 || u->index != 0 || u->length != 0) {
         return -1;
      }
      BulkOnlyReset(s);
      return 0;
   default:
      Log_Warning("USB disk: an unknown control request.\n");
      Log_Message("USB disk: request %02x %02x %04x %04x %04x.\n", u->type, u->request, u->value,
                  u->index, u->length);
      return -1;
   }
}

void
Dispatch(UsbTransfer *t)
{
   MsdState *s = Of(t->pipe->device);
   if (s == nullptr) {
      UsbFamily_Complete(t, USBDEV_STATUS_FAILED, 0);
      return;
   }
   if (s->outstanding > 0 && s->resetDeferred) {
      s->parked.push_back(t);
      return;
   }
   switch (t->pipe->attributes & 3) {
   case 0:
      UsbFamily_CompleteControl(t, Control(s, &t->setup, t->data.data(), t->data.size()),
                                USBDEV_STATUS_STALLED);
      return;
   case 2:
      Bulk(s, t);
      return;
   default:
      Log_Warning("USB disk: a transfer of type %u.\n", t->pipe->attributes & 3);
      UsbFamily_Complete(t, USBDEV_STATUS_FAILED, 0);
      return;
   }
}

void
Cancel(UsbDevice *d, uint8_t endpoint)
{
   MsdState *s = Of(d);
   if (s == nullptr) {
      return;
   }
   if (endpoint == MSD_IN_ENDPOINT && s->parkedIn != nullptr) {
      UsbTransfer *t = s->parkedIn;
      s->parkedIn = nullptr;
      UsbFamily_Complete(t, USBDEV_STATUS_CANCELLED, 0);
   }
   std::deque<UsbTransfer *> kept;
   while (!s->parked.empty()) {
      UsbTransfer *t = s->parked.front();
      s->parked.pop_front();
      if (t->pipe->endpointAddress == endpoint) {
         UsbFamily_Complete(t, USBDEV_STATUS_CANCELLED, 0);
      } else {
         kept.push_back(t);
      }
   }
   s->parked.swap(kept);
}

void
Destroy(UsbDevice *d)
{
   MsdState *s = Of(d);
   if (s == nullptr) {
      return;
   }
   Cancel(d, MSD_IN_ENDPOINT);
   Cancel(d, MSD_OUT_ENDPOINT);
   if (s->disk != nullptr) {
      (void)DiskLib_Sync(s->disk);
      (void)DiskLib_Close(s->disk);
   }
   ScsiPass_Close(s->pass, 3);
   s->pass = nullptr;
   FreeBuffer(s);
   d->classState = nullptr;
   UsbFamily_ReleaseRecord(d);
   if (family != nullptr) {
      RemoveEntry(((uint64_t)d->key2 << 32) | d->key1);
   }
   delete s;
}

void
Reset(UsbDevice *d)
{
   MsdState *s = Of(d);
   if (s != nullptr) {
      memset(s->halted, 0, sizeof s->halted);
      BulkOnlyReset(s);
   }
}

const UsbDeviceClass kClass = {"disk", Dispatch, Cancel, Reset, Destroy};

int
Attach(UsbBackend *backend, MsdEntry *entry, bool addToList, UsbDevice **out)
{
   DiskLibHandle *disk = nullptr;
   ScsiPassHandle *pass = nullptr;
   if (entry->passThrough) {
      ScsiPass_Setup();
      if (ScsiPass_Open(entry->name.c_str(), true, false, &pass) != SCSIPASS_OPENED) {
         Log_Message("USB disk: host device \"%s\" does not open.\n", entry->name.c_str());
         return MSD_NO_ENTRY;
      }
   } else {
      DiskLibError e = Disk_OpenChain(entry->name.c_str(), entry->writeProtect ? 12 : 8, &disk);
      if (!DiskLib_IsSuccess(e)) {
         Log_Message("USB disk: \"%s\" does not open.\n", entry->name.c_str());
         return MSD_NO_ENTRY;
      }
   }
   RuxDeviceLocator locator = entry->locator;
   UsbAttachRequest request{&locator, 0, 0};
   UsbDevice *d = nullptr;
   int rc = Usb_AttachDevice(backend, &request, true, nullptr, &d);
   if (rc != 0) {
      if (disk != nullptr) {
         (void)DiskLib_Close(disk);
      }
      ScsiPass_Close(pass, 3);
      return rc;
   }
   auto *s = new MsdState();
   s->device = d;
   s->index = entry->index;
   s->disk = disk;
   s->pass = pass;
   s->writeProtect = entry->writeProtect != 0;
   memcpy(s->sense, kDefaultSense, sizeof s->sense);
   SetDescriptors(d, entry->index);
   d->deviceClass = &kClass;
   d->classState = s;
   Usb_Kick(&locator, addToList);
   char recordName[32];
   (void)snprintf(recordName, sizeof recordName, MSD_DEVICE_NAME_FMT, entry->index);
   UsbFamily_RegisterRecord(d, recordName, false, false);
   if (out != nullptr) {
      *out = d;
   }
   return 0;
}

/* A new entry connected through the layer; its identifier in *id. */
int
AttachByName(const char *name, const char *type, bool writeProtect, uint64_t *id)
{
   UserRecMutex_Lock(Main_GetPollLock());
   int rc;
   if (family == nullptr) {
      Log_Warning("USB disk: there are no USB disks in this machine.\n");
      rc = MSD_NO_FAMILY;
   } else {
      MsdEntry *e = Msd_NewEntry(name, type, writeProtect);
      if (e == nullptr) {
         Log_Warning("USB disk: no more USB disks can be connected.\n");
         rc = MSD_NO_INDEX;
      } else {
         RuxDeviceLocator locator = e->locator;
         rc = Usb_ConnectByAddress(&locator, false);
         if (rc != 0) {
            RemoveEntry(locator.id);
         } else if (id != nullptr) {
            *id = locator.id;
         }
      }
   }
   UserRecMutex_Unlock(Main_GetPollLock());
   return rc;
}

/* ---- the backend ---- */

bool
Start(UsbBackend *instance, UserRecMutex *, int, int)
{
   family = new MsdFamily();
   family->backend = instance;
   family->removable = Config_GetBool(true, "%s", MSD_SETTING_REMOVABLE);
   Usb_ClearPending(instance);
   return true;
}

void
Stop(UsbBackend *)
{
   delete family;
   family = nullptr;
}

int
List(UsbBackend *, RuxDeviceLocator *out, int max)
{
   return UsbFamily_ListLocators(family->entries, out, max);
}

int
Connect(UsbBackend *instance, const UsbConnectBackendRequest *request)
{
   MsdEntry *e = FindEntry(request->locator->id);
   if (e == nullptr) {
      return MSD_NO_ENTRY;
   }
   return Attach(instance, e, request->updateList, nullptr);
}

int
ConnectFromSetting(UsbBackend *instance, const UsbSettingRequest *request, UsbDevice **device)
{
   if (request->deviceNumber < 0) {
      /* A file named by the user: through the layer's connect checks. */
      const char *name = request->requestValue != nullptr ? request->requestValue : "";
      bool writeProtect = request->value != nullptr && strcmp(request->value, "TRUE") == 0;
      uint64_t id = 0;
      int rc = AttachByName(name, MSD_DEFAULT_TYPE, writeProtect, &id);
      if (rc == 0 && device != nullptr) {
         *device = Usb_FindDevice((uint32_t)id, (uint32_t)(id >> 32));
      }
      return rc;
   }
   char *file = Config_GetString(nullptr, MSD_SETTING_SLOT_FILE, request->deviceNumber);
   char *kind = Config_GetString(nullptr, MSD_SETTING_SLOT_TYPE, request->deviceNumber);
   std::string name = file != nullptr ? file : "";
   std::string type = kind != nullptr ? kind : MSD_DEFAULT_TYPE;
   free(file);
   free(kind);
   bool writeProtect = Config_GetBool(true, MSD_SETTING_SLOT_READONLY, request->deviceNumber);
   if (name.empty()) {
      return MSD_NO_ENTRY;
   }
   MsdEntry *e = Msd_NewEntry(name.c_str(), type.c_str(), writeProtect);
   if (e == nullptr) {
      return MSD_NO_INDEX;
   }
   uint64_t id = e->locator.id;
   int rc = Attach(instance, e, false, device);
   if (rc != 0) {
      RemoveEntry(id);
   }
   return rc;
}

}  // namespace

const UsbBackendDesc *
Msd_Backend(void)
{
   static const UsbBackendDesc desc =
      UsbFamily_BackendDesc(kNames, Start, Stop, Connect, List, ConnectFromSetting);
   return &desc;
}

int
Msd_AttachByName(const char *name, const char *type, bool writeProtect)
{
   return AttachByName(name, type, writeProtect, nullptr);
}

bool
Msd_Inspect(const UsbDevice *device, MsdView *out)
{
   const MsdState *s =
      device->deviceClass == &kClass ? static_cast<const MsdState *>(device->classState) : nullptr;
   if (s == nullptr) {
      return false;
   }
   out->phase = s->phase;
   out->cswStatus = s->status;
   out->residue = s->residue;
   out->inHalted = s->halted[UsbDev_EndpointSlot(MSD_IN_ENDPOINT)];
   out->outHalted = s->halted[UsbDev_EndpointSlot(MSD_OUT_ENDPOINT)];
   out->outstanding = s->outstanding;
   out->sense = s->sense;
   return true;
}
