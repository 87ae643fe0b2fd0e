/*
 * usbCheckpoint.cpp --
 *
 *    Checkpoints of the USB connection layer: a controller's phase
 *    function (a prepare that takes its devices off when the checkpoint's
 *    kind or the controller's removal asks for it, and the finish that
 *    resumes what the prepare held) and the save and restore of one
 *    connected device with its pipes and their queued transfers. Pipe
 *    items are indexed by the pipe's endpoint slot.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/state/checkpoint.h"
#include "qor/usb/usbInt.h"
#include "user/msg.h"

namespace {

/* The checkpoint kinds in which every device is disconnected. */
bool
UsbKindDisconnectsAll(int kind)
{
   // Kinds 6, 11 and 12, for example, leave the devices connected unless their controller is being
   // removed.
   return (kind >= 7 && kind <= 10) || kind == 13;
}

// Works in both directions: a save writes *v, a restore fills it. Callers therefore set the value
// first and use it after the call. An index of -1 is passed where there is none.
bool
UsbItem(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint32_t *v)
{
   return Checkpoint_Item32(ctx, name, i1, i2, v);
}

/* The device's descriptor set. */
void
UsbCheckpointDescriptors(CheckpointCtx *ctx, UsbDevice *d)
{
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t count = (uint32_t)d->descriptors.size();
   UsbItem(ctx, "usb.descCount", -1, -1, &count);
   if (!saving) {
      // Creates blank descriptors for the loop below to fill, since on restore the count has just
      // come from the checkpoint.
      d->descriptors.assign(count, UsbDescriptor{});
   }
   for (uint32_t i = 0; i < count; i++) {
      UsbDescriptor &desc = d->descriptors[i];
      uint32_t length = (uint32_t)desc.bytes.size();
      UsbItem(ctx, "usb.descId", (int32_t)i, -1, &desc.id);
      Checkpoint_Item8(ctx, "usb.descType", (int32_t)i, -1, &desc.type);
      Checkpoint_Item8(ctx, "usb.descIndex", (int32_t)i, -1, &desc.index);
      Checkpoint_Item16(ctx, "usb.descLanguage", (int32_t)i, -1, &desc.language);
      UsbItem(ctx, "usb.descLength", (int32_t)i, -1, &length);
      if (!saving) {
         // The buffer has to reach its restored length before the block is read into it.
         desc.bytes.assign(length, 0);
      }
      // An empty descriptor has a length item but no block, and both directions follow the same
      // test.
      if (length != 0) {
         Checkpoint_Block(ctx, "usb.desc", (int32_t)i, -1, desc.bytes.data(), length, 0);
      }
   }
}

// The pairs go into one block of two bytes each: (0, 1) and (1, 0) become 0 1 1 0. On restore they
// replace the device's present table.
void
UsbCheckpointInterfaces(CheckpointCtx *ctx, UsbDevice *d)
{
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t count = (uint32_t)d->interfaces.size();
   UsbItem(ctx, "usb.interfaceCount", -1, -1, &count);
   std::vector<uint8_t> table(count * 2);
   for (uint32_t i = 0; saving && i < count; i++) {
      table[i * 2] = d->interfaces[i].first;
      table[i * 2 + 1] = d->interfaces[i].second;
   }
   if (count != 0) {
      Checkpoint_Block(ctx, "usb.interfaces", -1, -1, table.data(), table.size(), 0);
   }
   if (!saving) {
      d->interfaces.clear();
      for (uint32_t i = 0; i < count; i++) {
         d->interfaces.push_back({table[i * 2], table[i * 2 + 1]});
      }
   }
}

// Saves the finished transfers at the head of the queue, or appends the restored ones in the same
// order. The count item is written even when it is 0, so each open pipe appears in the checkpoint.
void
UsbCheckpointPipe(CheckpointCtx *ctx, UsbPipe *p, int slot)
{
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t count = 0;
   if (saving) {
      for (UsbTransfer *t : p->queue) {
         if (t->state != USBDEV_XFER_DONE) {
            // Stops at the first unfinished transfer to keep the order: done, done, queued, done
            // saves 2, and the last one is left out although it is done.
            break;
         }
         count++;
      }
   }
   UsbItem(ctx, "usb.xferCount", slot, -1, &count);
   for (uint32_t i = 0; i < count; i++) {
      // A restored transfer is allocated here and handed to the pipe's queue below. Its sizes
      // start at 0 and are replaced by the items.
      UsbTransfer *t = saving ? p->queue[i] : new UsbTransfer();
      uint32_t packets = (uint32_t)t->packets.size();
      uint32_t length = (uint32_t)t->data.size();
      if (saving) {
         /* Queued data is kept compact: nothing beyond its length. */
         t->data.shrink_to_fit();
      }
      UsbItem(ctx, "usb.xferPackets", slot, (int32_t)i, &packets);
      UsbItem(ctx, "usb.xferFlags", slot, (int32_t)i, &t->flags);
      UsbItem(ctx, "usb.xferLength", slot, (int32_t)i, &length);
      UsbItem(ctx, "usb.xferStatus", slot, (int32_t)i, &t->status);
      UsbItem(ctx, "usb.xferActual", slot, (int32_t)i, &t->actualLength);
      if (!saving) {
         t->pipe = p;
         // Both arrays must have their final size before the blocks below are read into them.
         t->data.assign(length, 0);
         t->packets.assign(packets, UsbPacket{});
      }
      if (length != 0) {
         Checkpoint_Block(ctx, "usb.xferData", slot, (int32_t)i, t->data.data(), length, 0);
      }
      if (packets != 0) {
         // The packets are stored as raw memory, so the layout of UsbPacket is part of the
         // checkpoint format: changing the struct changes what older checkpoints mean.
         Checkpoint_Block(ctx, "usb.xferPacketDesc", slot, (int32_t)i, t->packets.data(),
                          (uint64_t)packets * sizeof(UsbPacket), 0);
      }
      if (!saving) {
         // Only finished transfers are saved, so the state needs no item of its own.
         t->state = USBDEV_XFER_DONE;
         p->queue.push_back(t);
      }
   }
}

}  // namespace

// Runs once for each controller. The prepare phase holds the layer; any other phase is taken as
// the finish.
int
Usb_CheckpointPhase(CheckpointCtx *ctx, void *data)
{
   UsbController *c = static_cast<UsbController *>(data);
   UsbLock lock;
   if (ctx->phase == CHECKPOINT_PHASE_PREPARE) {
      // From here until the finish, Usb_ConnectByAddress and Usb_AttachDevice answer
      // USB_CHECKPOINT_BUSY.
      usbLayer.checkpointBusy = true;
      bool all = UsbKindDisconnectsAll(ctx->kind);
      bool removing = c->device != nullptr && c->device->rt != nullptr &&
                      Device_IsRemovalPending(c->device);
      // Keys are collected first because Usb_Disconnect takes devices off the very list being
      // walked.
      std::vector<std::pair<uint32_t, uint32_t>> taken;
      for (UsbDevice *d = c->devices; d != nullptr; d = d->next) {
         if (all || removing) {
            taken.push_back({d->key1, d->key2});
         }
      }
      // The flag is shared by the layer, so several controllers with devices give one message for
      // each operation. The finish clears it.
      if (all && !taken.empty() && !usbLayer.warnedThisOperation) {
         Msg_PostFmt(2, USB_WARN_CHECKPOINT_DISCONNECT);
         usbLayer.warnedThisOperation = true;
      }
      for (const auto &keys : taken) {
         RuxDeviceLocator listed;
         // Removing the controller also forgets the port entries of its devices; a checkpoint that
         // merely disconnects keeps them.
         if (removing && UsbFindListed(keys.first, keys.second, &listed)) {
            if ((listed.path & 0xF) == USB_PATH_SPECIAL) {
               Log_Message("USB: device %08x:%08x has the special port path.\n", keys.first,
                           keys.second);
            } else {
               Usb_AutoconnectUpdate(&listed, false);
            }
         }
         UsbBackend *b = UsbDev_FromHandle(keys.first, keys.second);
         UsbDeviceEntry *e = UsbDev_FindEndpoint(b, keys.first, keys.second);
         if (e != nullptr) {
            e->marked = true;
            // Marks the backend for the finish, which calls its resume function if it has one.
            b->suspended = true;
         }
         (void)Usb_Disconnect(keys.first, keys.second);
      }
      c->suspended = true;
      return CHECKPOINT_DONE;
   }
   usbLayer.checkpointBusy = false;
   usbLayer.warnedThisOperation = false;
   c->suspended = false;
   // Walks every backend, not just those of this controller. The flag is cleared before resume is
   // called, so the finish of a second controller does not resume a backend twice.
   for (UsbBackend *b = usbLayer.backends; b != nullptr; b = b->next) {
      if (b->suspended) {
         b->suspended = false;
         if (b->desc->resume != nullptr) {
            b->desc->resume(b);
         }
      }
   }
   // checkpointBusy is down by now, so a connect that follows from this step is not refused as
   // busy. The request is dropped, not kept, if the machine is stopping or pendingMask is not 0.
   if (usbLayer.deferredWork) {
      usbLayer.deferredWork = false;
      if (!UsbVmStopping() && usbLayer.pendingMask == 0) {
         UsbReadinessStep();
      }
   }
   return CHECKPOINT_DONE;
}

bool
Usb_CheckpointDevice(CheckpointCtx *ctx, UsbDevice *d, bool reset)
{
   UsbLock lock;
   bool saving = Checkpoint_IsSaving(ctx);
   // Locals of 32 bits, since the items are that wide and the address fields of the device are
   // narrower.
   uint32_t config = d->configuration, address = d->address, pending = d->pendingAddress;
   UsbItem(ctx, "usb.config", -1, -1, &config);
   UsbItem(ctx, "usb.address", -1, -1, &address);
   UsbItem(ctx, "usb.pendingAddress", -1, -1, &pending);
   uint8_t halted = d->halted;
   if (!saving) {
      d->configuration = config;
      d->pendingAddress = (uint8_t)pending;
   }
   // A reset carries neither descriptors, interfaces nor the halted flag. On restore the interface
   // table is rebuilt, and the address item, though read, is not assigned.
   if (reset) {
      if (!saving) {
         Usb_RebuildInterfaces(d);
      }
   } else {
      UsbCheckpointDescriptors(ctx, d);
      UsbCheckpointInterfaces(ctx, d);
      Checkpoint_Item8(ctx, "usb.halted", -1, -1, &halted);
      if (!saving) {
         // The order matters: configuration, descriptors and interfaces are restored by now, and
         // the pipes are opened from them. They must exist before the last loop, which restores
         // queues into open endpoints.
         Usb_ClosePipes(d, true);
         Usb_OpenControlPipe(d);
         Usb_OpenConfiguration(d, true);
         UsbController *c = d->controller;
         // Frees the old slot only if it still points to this device, so another device's slot is
         // not cleared. The bound check lets through an address that has no slot.
         if (c != nullptr && d->address < USBDEV_ADDRESS_SLOTS && c->addressSlots[d->address] == d) {
            c->addressSlots[d->address] = nullptr;
         }
         d->address = (uint8_t)address;
         if (c != nullptr && d->address < USBDEV_ADDRESS_SLOTS) {
            c->addressSlots[d->address] = d;
         }
         d->halted = halted != 0;
      }
   }
   // The slot is the item index, so a restore must have the same endpoints open as the save had.
   for (int slot = 0; slot < USBDEV_ENDPOINT_SLOTS; slot++) {
      if (d->endpoints[slot] != nullptr) {
         UsbCheckpointPipe(ctx, d->endpoints[slot], slot);
      }
   }
   return true;
}
