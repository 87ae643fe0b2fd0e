/*
 * usbCheckpoint_test.cpp --
 *
 *    A connected USB device with transfers queued in two pipes, saved and
 *    restored through a real checkpoint file: the restored queues,
 *    address slot and interface table equal the saved ones, and the
 *    independent Python reader of checkpoint files lists the pipe items
 *    indexed by endpoint slot.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "qor/state/checkpoint.h"
#include "qor/state/testHelpers/stateFixture.h"
#include "qor/usb/usb.h"
#include "testsupport/tempRoot.h"

namespace {

/* Interface 0 (alternates 0 and 1) with IN 1 and, in alternate 1, IN 3; interface 1 with OUT 2. */
const std::vector<uint8_t> kConfig = {
   9, 2, 46, 0, 2, 1, 0, 0x80, 50,
   9, 4, 0, 0, 1, 3, 0, 0, 0,    7, 5, 0x81, 3, 8, 0, 10,
   9, 4, 0, 1, 1, 3, 0, 0, 0,    7, 5, 0x83, 3, 16, 0, 4,
   9, 4, 1, 0, 1, 8, 6, 0x50, 0, 7, 5, 0x02, 2, 0, 2, 0,
};

// The pipe's queue takes the transfer. Values are chosen to differ: flags 3 gives status 0x13, and
// two packets get offsets 0 and 8 and statuses 0 and 1, so mixed-up transfers or fields show in
// the comparison.
UsbTransfer *
Queue(UsbPipe *p, uint32_t state, std::vector<uint8_t> data, size_t packets, uint32_t flags)
{
   UsbTransfer *t = new UsbTransfer();
   t->pipe = p;
   t->state = state;
   t->data = std::move(data);
   for (size_t i = 0; i < packets; i++) {
      t->packets.push_back(UsbPacket{(uint32_t)(i * 8), 8, (uint32_t)i});
   }
   t->flags = flags;
   t->status = 0x10 + flags;
   t->actualLength = (uint32_t)t->data.size();
   p->queue.push_back(t);
   return t;
}

// The device is not linked into the controller's list or a port, and has no pipes yet. The caller
// opens them and fills the address slot.
UsbDevice *
MakeDevice(UsbController *c)
{
   UsbDevice *d = new UsbDevice();
   d->controller = c;
   d->address = USBDEV_NO_ADDRESS;
   d->descriptors.push_back(UsbDescriptor{0x200, 2, 0, 0x409, kConfig});
   d->descriptors.push_back(UsbDescriptor{0x100, 1, 0, 0, {18, 1, 0, 2}});
   return d;
}

// One function for both directions, so save and restore use the same group name and the same call
// of Usb_CheckpointDevice.
int
RunCheckpoint(const std::string &path, bool saving, UsbDevice *d)
{
   CheckpointCtx ctx{};
   ctx.dumper = Dumper_Create(nullptr, nullptr);
   ctx.phase = saving ? CHECKPOINT_PHASE_SAVING : CHECKPOINT_PHASE_RESTORING;
   bool ok;
   if (saving) {
      // The first failing step ends the chain, so a failed save is not completed by
      // Dumper_EndSave.
      ok = Dumper_BeginSave(ctx.dumper, 1, path.c_str(), true, 6) &&
           Dumper_BeginGroup(ctx.dumper, "usb0") && Usb_CheckpointDevice(&ctx, d, false) &&
           Dumper_EndGroup(ctx.dumper) && Dumper_EndSave(ctx.dumper, 1);
   } else {
      ok = Dumper_BeginRestore(ctx.dumper, path.c_str(), false) == DUMPER_SUCCESS &&
           Dumper_BeginRestoreGroup(ctx.dumper, "usb0") && Usb_CheckpointDevice(&ctx, d, false);
      Dumper_EndRestoreGroup(ctx.dumper, "usb0");
      // The end call stands before ok so that it runs even when the restore has failed already.
      ok = Dumper_EndRestore(ctx.dumper, false) && ok;
   }
   free(ctx.dumper);
   return ok;
}

// A copy of the values of a transfer. The pipe pointer is left out, since it differs between the
// saved and the restored device.
struct TransferView {
   uint32_t state, flags, status, actual;
   std::vector<uint8_t> data;
   std::vector<uint32_t> packets;
   bool operator==(const TransferView &) const = default;
};

// Packets are flattened to three numbers each: the two made by Queue become 0 8 0 8 8 1.
std::vector<TransferView>
View(const UsbPipe *p)
{
   std::vector<TransferView> v;
   for (const UsbTransfer *t : p->queue) {
      TransferView x{t->state, t->flags, t->status, t->actualLength, t->data, {}};
      for (const UsbPacket &k : t->packets) {
         x.packets.insert(x.packets.end(), {k.offset, k.length, k.status});
      }
      v.push_back(x);
   }
   return v;
}

TEST(UsbCheckpoint, ADeviceWithQueuedTransfersComesBackFromAFile)
{
   TempRoot root;
   UsbControllerOps ops{};
   ops.name = "test";
   ops.pipeExtra = 8;
   UsbController c{};
   c.ops = &ops;
   UsbDevice *d = MakeDevice(&c);
   d->configuration = 1;
   Usb_OpenControlPipe(d);
   Usb_RebuildInterfaces(d);
   // Has to come before Usb_OpenConfiguration, which opens the endpoints of the chosen alternate.
   // Alternate 1 has IN 3 and not IN 1, hence slot 19 is set and slot 17 is empty. IN endpoints
   // sit at 16 plus their number.
   d->interfaces[0].second = 1;   /* interface 0 runs alternate 1 */
   Usb_OpenConfiguration(d, true);
   d->address = 5;
   d->pendingAddress = 5;
   c.addressSlots[5] = d;
   ASSERT_NE(d->endpoints[19], nullptr);   /* IN 3 */
   ASSERT_NE(d->endpoints[2], nullptr);    /* OUT 2 */
   ASSERT_EQ(d->endpoints[17], nullptr);
   Queue(d->endpoints[19], USBDEV_XFER_DONE, {1, 2, 3, 4}, 2, 1);
   // No data and no packets: the case in which neither block is written.
   Queue(d->endpoints[19], USBDEV_XFER_DONE, {}, 0, 2);
   Queue(d->endpoints[19], USBDEV_XFER_QUEUED, {9}, 0, 3);   /* not saved: not done */
   // Longer than the 512-byte packet size that the descriptor gives for this endpoint.
   Queue(d->endpoints[2], USBDEV_XFER_DONE, std::vector<uint8_t>(700, 0x5A), 0, 4);
   std::vector<TransferView> in19 = View(d->endpoints[19]);
   // Drops the queued transfer from the expected list, since the save stops in front of it.
   in19.pop_back();
   std::vector<TransferView> out2 = View(d->endpoints[2]);

   std::string file = root.path("usb.pqss");
   ASSERT_TRUE(RunCheckpoint(file, true, d));

   // A fresh controller with empty address slots, so the slot checked below can have been filled
   // only by the restore.
   UsbController c2{};
   c2.ops = &ops;
   UsbDevice *back = MakeDevice(&c2);
   // Without this the descriptors set by MakeDevice could hide a restore that reads none.
   back->descriptors.clear();
   ASSERT_TRUE(RunCheckpoint(file, false, back));
   EXPECT_EQ(back->configuration, 1u);
   EXPECT_EQ(back->address, 5);
   EXPECT_EQ(c2.addressSlots[5], back);
   EXPECT_EQ(back->interfaces, d->interfaces);
   ASSERT_EQ(back->descriptors.size(), 2u);
   EXPECT_EQ(back->descriptors[0].bytes, kConfig);
   EXPECT_EQ(back->descriptors[0].language, 0x409);
   ASSERT_NE(back->endpoints[19], nullptr);
   ASSERT_NE(back->endpoints[2], nullptr);
   EXPECT_EQ(back->endpoints[17], nullptr);
   EXPECT_EQ(View(back->endpoints[19]), in19);
   EXPECT_EQ(View(back->endpoints[2]), out2);
   // MakeDevice opened no control pipe, so this one comes from the restore.
   EXPECT_NE(back->controlPipe, nullptr);

   /* The control pipe (slot 0), OUT 2 (slot 2) and IN 3 (slot 19). */
   EXPECT_EQ(StateTest_RunCommand("PYTHONPATH='" CHECKPOINT_READER_DIR "' python3 -c \"import sys, "
                                  "checkpointReader as r; v, g = r.read(sys.argv[1]); "
                                  "print(sorted(tuple(i.indices) for i in g['usb0'] "
                                  "if i.name == 'usb.xferCount'))\" '" + file + "'"),
             "[(0,), (2,), (19,)]\n");
   // Both controllers are still alive here, and the pipes go before the devices that hold them.
   Usb_ClosePipes(d, true);
   Usb_ClosePipes(back, true);
   delete d;
   delete back;
}

}  // namespace
