/*
 * usbMsd_test.cpp --
 *
 *    The USB mass-storage device over a flat disk image, through the
 *    connection layer and the controller double, the test playing the
 *    guest's bulk-only driver: the thirteen host/device cases, the
 *    control requests, refused CBWs, the CSW in mid data stage, the local
 *    command set (MODE SENSE, REQUEST SENSE, READ CAPACITY, READ(6) and
 *    READ(16) without a data stage), every sector of a FAT image read back,
 *    writes landing in the image, and a READ(12) whose length does not fit
 *    32 bits.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "pollDefault/poll.h"
#include "qor/devices/usb/usbDesc.h"
#include "qor/devices/usb/usbFamilies.h"
#include "qor/devices/storage/usbMsd.h"
#include "qor/poll/qorPoll.h"
#include "qor/scsiPass.h"
#include "qor/usb/usb.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"
#include "testsupport/usbDouble.h"
#include "usbLayerFixture.h"

namespace {

// At 512 bytes a sector the disk is 1 MiB, and its last sector is 2047.
constexpr uint64_t kSectors = 2048;

// Lives on the stack of Run, which must not return while the completion can still reach it.
struct Wait {
   std::mutex lock;
   std::condition_variable cv;
   bool done = false;
};

void
Signal(UsbTransfer *t, int)
{
   auto *w = static_cast<Wait *>(t->clientData);
   // The flag is set and the waiter notified under the lock. Run cannot wake and destroy the
   // condition variable until this function has let go of it.
   std::lock_guard<std::mutex> g(w->lock);
   w->done = true;
   w->cv.notify_all();
}

// The data holds only the bytes that actually moved, so its size shows a short transfer.
struct Result {
   uint32_t status;
   std::vector<uint8_t> data;
};

// Builds the 31-byte command wrapper of the bulk-only transport. Its own numbers are copied in
// host order, which must be little-endian. A cbLength of 0 or more replaces the true length in
// byte 14, so that a test can send a wrong one.
std::vector<uint8_t>
Cbw(uint32_t tag, uint32_t hostLength, bool in, std::vector<uint8_t> cb, uint8_t lun = 0,
    int cbLength = -1)
{
   std::vector<uint8_t> c(31, 0);
   const uint32_t sig = MSD_CBW_SIGNATURE;
   memcpy(c.data(), &sig, 4);
   memcpy(c.data() + 4, &tag, 4);
   memcpy(c.data() + 8, &hostLength, 4);
   c[12] = in ? 0x80 : 0;
   c[13] = lun;
   c[14] = (uint8_t)(cbLength >= 0 ? cbLength : (int)cb.size());
   // A command block fills at most 16 bytes; a shorter one leaves zeros behind it.
   memcpy(c.data() + 15, cb.data(), std::min<size_t>(cb.size(), 16));
   return c;
}

// SCSI numbers are big-endian, unlike those of the wrapper: sector 200 puts 200 in byte 5, and two
// blocks put 2 in byte 8.
std::vector<uint8_t>
Rw10(uint8_t op, uint32_t lba, uint16_t blocks)
{
   return {op, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba,
           0, (uint8_t)(blocks >> 8), (uint8_t)blocks, 0};
}

class UsbMsdTest : public UsbLayerFixture {
protected:
   UsbMsdTest() : UsbLayerFixture(2) {}
   void SetUp() override
   {
      UsbLayerFixture::SetUp();
      // A failed ASSERT in the base SetUp returns only from that function, so the failure has to
      // be checked here before the disk is created.
      if (HasFatalFailure()) {
         return;
      }
      path_ = root_.path("vm/stick.pqdk");
      DiskLibCreateParams p = {};
      p.adapter = 3;
      p.kind = DISKLIB_KIND_MONOLITHIC_FLAT;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      p.path = path_.c_str();
      p.capacity = kSectors;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::string text = TestSupport_ReadFile(path_);
      // The descriptor names the data file in the first quoted string after the word FLAT. If the
      // word is missing, the search starts at npos and finds nothing, which the assertion below
      // catches.
      size_t q = text.find('"', text.find("FLAT"));
      ASSERT_NE(q, std::string::npos);
      extent_ = root_.path("vm/" + text.substr(q + 1, text.find('"', q + 1) - q - 1));
      // The sectors are filled before any device opens the disk, by writing the extent file
      // directly.
      FillImage();
   }
   /* A FAT file system when the host has its maker, else a pattern of every sector. */
   void FillImage()
   {
      std::string cmd = "/usr/sbin/mkfs.vfat -n PQTEST " + extent_ + " >/dev/null 2>&1";
      if (access("/usr/sbin/mkfs.vfat", X_OK) != 0 || system(cmd.c_str()) != 0) {
         std::string bytes(kSectors * 512, '\0');
         for (size_t i = 0; i < bytes.size(); i++) {
            // Since 7 * 512 is a multiple of 256, the first term repeats in every sector. Adding
            // the sector number makes neighbours differ: sector 0 starts with 0 and sector 1 with
            // 1.
            bytes[i] = (char)(i * 7 + (i >> 9));
         }
         ASSERT_TRUE(TestSupport_WriteFile(extent_, bytes));
      }
   }
   std::vector<uint8_t> ImageBytes(uint64_t offset, size_t length)
   {
      // Reads the extent file itself and bypasses the disk library, so the device's answers are
      // compared with an independent source. After a write, remove the device first.
      std::string all = TestSupport_ReadFile(extent_);
      EXPECT_GE(all.size(), offset + length);
      return std::vector<uint8_t>(all.begin() + (long)offset, all.begin() + (long)(offset + length));
   }
   UsbDevice *Connect(bool writeProtect = false)
   {
      EXPECT_EQ(UsbDev_ConnectFile(path_.c_str(), "disk", writeProtect), 0);
      UsbDevice *d = ctl_->get()->devices;
      EXPECT_NE(d, nullptr);
      if (d != nullptr) {
         // SET_CONFIGURATION 1, as a guest driver would send before it uses the bulk pipes.
         EXPECT_EQ(Run(d, d->controlPipe, UsbSetup{0, 9, 1, 0, 0}, {}, 0).status, 0u);
      }
      return d;
   }
   /* One transfer; waits (bounded) for its completion. */
   static Result Run(UsbDevice *d, UsbPipe *pipe, UsbSetup setup, std::vector<uint8_t> out,
                     size_t inLength)
   {
      // The transfer and the wait record are locals, so the transfer must have completed or been
      // cancelled before this function returns.
      UsbTransfer t{};
      Wait w;
      t.pipe = pipe;
      t.setup = setup;
      // With no bytes to send this is an IN transfer. The 0xEE fill keeps bytes the device never
      // wrote from passing as zeros.
      t.data = out.empty() ? std::vector<uint8_t>(inLength, 0xEE) : out;
      t.completion = Signal;
      t.clientData = &w;
      Usb_SubmitTransfer(&t);
      std::unique_lock<std::mutex> g(w.lock);
      // The predicate also covers a completion that ran inside Usb_SubmitTransfer, before the wait
      // began.
      bool done = w.cv.wait_for(g, std::chrono::seconds(30), [&] { return w.done; });
      if (!done) {
         ADD_FAILURE() << "the transfer did not complete";
         // Signal takes this same lock, so a completion raised by the cancel below would deadlock
         // if it were still held.
         g.unlock();
         Usb_CancelEndpoint(d, pipe->endpointAddress);
         // 99 is this helper's own mark for a transfer that never completed.
         return Result{99, {}};
      }
      return Result{t.status, std::vector<uint8_t>(t.data.begin(), t.data.begin() + t.actualLength)};
   }
   static UsbPipe *In(UsbDevice *d) { return d->endpoints[UsbDev_EndpointSlot(MSD_IN_ENDPOINT)]; }
   static UsbPipe *Out(UsbDevice *d) { return d->endpoints[UsbDev_EndpointSlot(MSD_OUT_ENDPOINT)]; }
   static Result Control(UsbDevice *d, UsbSetup s) { return Run(d, d->controlPipe, s, {}, s.length); }
   static Result SendOut(UsbDevice *d, std::vector<uint8_t> bytes)
   {
      return Run(d, Out(d), UsbSetup{}, std::move(bytes), 0);
   }
   static Result ReadIn(UsbDevice *d, size_t n) { return Run(d, In(d), UsbSetup{}, {}, n); }
   // Tests call this between the stages, to check the phase, residue and halts that a guest would
   // learn only later from a stall or the CSW.
   static MsdView View(UsbDevice *d)
   {
      MsdView v{};
      EXPECT_TRUE(Msd_Inspect(d, &v));
      return v;
   }
   /* The CSW: status, tag and residue checked against the expected. */
   static void ExpectCsw(UsbDevice *d, uint32_t tag, uint8_t status, uint32_t residue)
   {
      // The 13 bytes are signature, tag, residue and status. Reading them also finishes the
      // command, which must happen before the next CBW is accepted.
      Result r = ReadIn(d, 13);
      ASSERT_EQ(r.status, 0u);
      ASSERT_EQ(r.data.size(), 13u);
      uint32_t sig, gotTag, gotResidue;
      memcpy(&sig, r.data.data(), 4);
      memcpy(&gotTag, r.data.data() + 4, 4);
      memcpy(&gotResidue, r.data.data() + 8, 4);
      EXPECT_EQ(sig, (uint32_t)MSD_CSW_SIGNATURE);
      EXPECT_EQ(gotTag, tag);
      EXPECT_EQ(gotResidue, residue);
      EXPECT_EQ(r.data[12], status);
   }
   /* A bulk-only reset and both halts cleared. */
   static void Recover(UsbDevice *d)
   {
      // The class reset comes first and drops a command that is waiting for its data or CSW stage;
      // the two CLEAR_FEATURE requests then reopen the pipes.
      EXPECT_EQ(Control(d, UsbSetup{0x21, 0xFF, 0, 0, 0}).status, 0u);
      EXPECT_EQ(Control(d, UsbSetup{0x02, 1, 0, MSD_IN_ENDPOINT, 0}).status, 0u);
      EXPECT_EQ(Control(d, UsbSetup{0x02, 1, 0, MSD_OUT_ENDPOINT, 0}).status, 0u);
   }

   std::string path_;
   std::string extent_;
};

TEST_F(UsbMsdTest, TheThirteenCases)
{
   UsbDevice *d = Connect();
   ASSERT_NE(d, nullptr);
   const std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0};
   // Residue is the host's length minus the command's own, in 32 bits: case 5 gives 1024 - 512 =
   // 512, case 4 gives 0 - 512 = 0xFFFFFE00, and case 7 gives 2048 - 4096 = 0xFFFFF800. In phase 1
   // the device has data to send, in 2 it expects data, and in 3 only the CSW is left. Status 2 is
   // a phase error.
   struct Case {
      const char *label;
      std::vector<uint8_t> cb;
      uint32_t hostLength;
      bool in;
      uint8_t phase, status;
      uint32_t residue;
      bool inHalted;
   } cases[] = {
      {"1 Hn = Dn", tur, 0, false, 3, 0, 0, false},
      {"2 Hi > Dn", tur, 512, true, 3, 0, 512, true},
      {"3 Ho > Dn", tur, 512, false, 3, 0, 512, true},
      {"4 Hn < Di", Rw10(0x28, 0, 1), 0, false, 3, 2, 0xFFFFFE00u, false},
      {"5 Hi > Di", Rw10(0x28, 0, 1), 1024, true, 1, 0, 512, false},
      {"6 Hi = Di (8 blocks, 4096)", Rw10(0x28, 0, 8), 4096, true, 1, 0, 0, false},
      {"7 Hi < Di (8 blocks, 2048)", Rw10(0x28, 0, 8), 2048, true, 1, 2, 0xFFFFF800u, true},
      {"8 Ho <> Di", Rw10(0x28, 0, 1), 512, false, 3, 2, 0, false},
      {"9 Hn < Do", Rw10(0x2A, 0, 1), 0, false, 3, 2, 0xFFFFFE00u, false},
      {"10 Hi <> Do", Rw10(0x2A, 0, 1), 512, true, 3, 2, 0, false},
      {"11 Ho > Do", Rw10(0x2A, 0, 1), 1024, false, 2, 0, 512, false},
      {"12 Ho = Do", Rw10(0x2A, 0, 1), 512, false, 2, 0, 0, false},
      {"13 Ho < Do", Rw10(0x2A, 0, 2), 512, false, 2, 2, 0xFFFFFE00u, true},
   };
   uint32_t tag = 100;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_EQ(SendOut(d, Cbw(++tag, c.hostLength, c.in, c.cb)).status, 0u);
      MsdView v = View(d);
      EXPECT_EQ(v.phase, c.phase);
      EXPECT_EQ(v.cswStatus, c.status);
      EXPECT_EQ(v.residue, c.residue);
      EXPECT_EQ(v.inHalted, c.inHalted);
      // Even when the host meant to send data, as in cases 3 and 13, it is the IN pipe that halts.
      EXPECT_FALSE(v.outHalted);
      // A row stops after its command stage, so data and CSW are still unread; without the reset
      // the next CBW would be refused.
      Recover(d);
   }
   /* Case 6 whole: the data, then the CSW. */
   ASSERT_EQ(SendOut(d, Cbw(7, 4096, true, Rw10(0x28, 8, 8))).status, 0u);
   Result data = ReadIn(d, 4096);
   ASSERT_EQ(data.status, 0u);
   EXPECT_EQ(data.data, ImageBytes(8 * 512, 4096));
   ExpectCsw(d, 7, 0, 0);
   /* A 13-byte read in mid data-in gets the CSW. */
   ASSERT_EQ(SendOut(d, Cbw(8, 4096, true, Rw10(0x28, 0, 8))).status, 0u);
   EXPECT_EQ(ReadIn(d, 512).data.size(), 512u);
   // The residue is 0 although only 512 of the 4096 bytes were read: it was settled when the
   // command arrived, not counted as the data moved.
   ExpectCsw(d, 8, 0, 0);
   /* Case 7 after the host cleared the halt: the 2048 bytes it asked for. */
   ASSERT_EQ(SendOut(d, Cbw(9, 2048, true, Rw10(0x28, 0, 8))).status, 0u);
   // The stalled read does not use up the data; the same 2048 bytes are there once the halt is
   // cleared.
   EXPECT_EQ(ReadIn(d, 2048).status, (uint32_t)USBDEV_STATUS_STALLED);
   EXPECT_EQ(Control(d, UsbSetup{0x02, 1, 0, MSD_IN_ENDPOINT, 0}).status, 0u);
   Result part = ReadIn(d, 2048);
   EXPECT_EQ(part.data, ImageBytes(0, 2048));
   ExpectCsw(d, 9, 2, 0xFFFFF800u);
}

TEST_F(UsbMsdTest, ControlRequests)
{
   UsbDevice *d = Connect();
   ASSERT_NE(d, nullptr);
   // The setup fields are request type, request, value, index and length. The refused rows each
   // break one rule, such as address 128 when 127 is the highest, or a max LUN reply of other than
   // one byte.
   struct Case {
      const char *label;
      UsbSetup setup;
      uint32_t status;
      std::vector<uint8_t> reply;
   } cases[] = {
      {"device status", {0x80, 0, 0, 0, 2}, 0, {1, 0}},
      {"interface status", {0x81, 0, 0, 0, 2}, 0, {0, 0}},
      {"endpoint status", {0x82, 0, 0, MSD_IN_ENDPOINT, 2}, 0, {0, 0}},
      {"status of no endpoint", {0x82, 0, 0, 0x85, 2}, 3, {}},
      {"status with wValue", {0x80, 0, 1, 0, 2}, 3, {}},
      {"set address", {0x00, 5, 7, 0, 0}, 0, {}},
      {"address 128", {0x00, 5, 128, 0, 0}, 3, {}},
      {"configuration", {0x80, 8, 0, 0, 1}, 0, {1}},
      {"configuration 2", {0x00, 9, 2, 0, 0}, 3, {}},
      {"interface", {0x81, 10, 0, 0, 1}, 0, {0}},
      {"set interface", {0x01, 11, 0, 0, 0}, 0, {}},
      {"max LUN", {0xA1, 0xFE, 0, 0, 1}, 0, {0}},
      {"max LUN of length 2", {0xA1, 0xFE, 0, 0, 2}, 3, {}},
      {"reset", {0x21, 0xFF, 0, 0, 0}, 0, {}},
      {"unknown", {0x40, 0x33, 0, 0, 0}, 3, {}},
      {"no such descriptor", {0x80, 6, 0x0500, 0, 7}, 3, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      Result r = Control(d, c.setup);
      EXPECT_EQ(r.status, c.status);
      // A refused request has no reply worth comparing.
      if (c.status == 0) {
         EXPECT_EQ(r.data, c.reply);
      }
   }
   // The high byte of the value is the descriptor type. Asking for 255 bytes must return just the
   // descriptor: a configuration is 9 + 9 + 7 + 7 = 32 bytes with its interface and two endpoints.
   struct Desc {
      uint16_t value;
      size_t length;
   } descs[] = {{0x0100, 18}, {0x0200, 32}, {0x0600, 10}, {0x0700, 32}};
   for (const Desc &e : descs) {
      Result r = Control(d, UsbSetup{0x80, 6, e.value, 0, 255});
      EXPECT_EQ(r.data.size(), e.length) << e.value;
   }
   Result config = Control(d, UsbSetup{0x80, 6, 0x0200, 0, 255});
   ASSERT_EQ(config.data.size(), 32u);
   // The interface descriptor follows the 9-byte configuration descriptor, and its bytes 5 to 7
   // hold class, subclass and protocol.
   EXPECT_EQ(config.data[9 + 5], 8);      /* mass storage */
   EXPECT_EQ(config.data[9 + 6], 6);      /* SCSI transparent */
   EXPECT_EQ(config.data[9 + 7], 0x50);   /* bulk-only */
   EXPECT_EQ(Control(d, UsbSetup{0x80, 6, 0x0303, USBDESC_LANG_US, 255}).status, 0u);
   /* SET_FEATURE halts an endpoint that GET_STATUS then reports. */
   EXPECT_EQ(Control(d, UsbSetup{0x02, 3, 0, MSD_OUT_ENDPOINT, 0}).status, 0u);
   EXPECT_EQ(Control(d, UsbSetup{0x82, 0, 0, MSD_OUT_ENDPOINT, 2}).data,
             (std::vector<uint8_t>{1, 0}));
   // This CBW is well formed, so the stall comes from the halt alone.
   EXPECT_EQ(SendOut(d, Cbw(1, 0, false, {0, 0, 0, 0, 0, 0})).status,
             (uint32_t)USBDEV_STATUS_STALLED);
}

TEST_F(UsbMsdTest, RefusedCbwsHaltTheOutPipe)
{
   UsbDevice *d = Connect();
   ASSERT_NE(d, nullptr);
   const std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0};
   // A valid wrapper with its last byte cut off, so that only the size is wrong.
   std::vector<uint8_t> short30 = Cbw(1, 0, false, tur);
   short30.pop_back();
   // The whole LUN byte must be 0, not just its low four bits, and the command block length must
   // lie between 1 and 16.
   struct Case {
      const char *label;
      std::vector<uint8_t> bytes;
   } cases[] = {
      {"LUN 1", Cbw(1, 0, false, tur, 1)},
      {"LUN in the high nibble", Cbw(1, 0, false, tur, 0x10)},
      {"CB length 0", Cbw(1, 0, false, tur, 0, 0)},
      {"CB length 17", Cbw(1, 0, false, tur, 0, 17)},
      {"a 30-byte OUT", short30},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(SendOut(d, c.bytes).status, (uint32_t)USBDEV_STATUS_STALLED);
      EXPECT_TRUE(View(d).outHalted);
      // A refused CBW leaves the OUT pipe halted, and the next row could not send anything without
      // this.
      Recover(d);
   }
   /* A second CBW while one is saved. */
   ASSERT_EQ(SendOut(d, Cbw(2, 0, false, tur)).status, 0u);
   // The first command has no data stage and waits for its CSW to be read, so a new one may not
   // start yet.
   EXPECT_EQ(SendOut(d, Cbw(3, 0, false, tur)).status, (uint32_t)USBDEV_STATUS_STALLED);
}

TEST_F(UsbMsdTest, TheLocalCommandSet)
{
   UsbDevice *d = Connect();
   ASSERT_NE(d, nullptr);
   uint32_t tag = 0;
   // Sends the CBW and reads the data stage, if there is one. The CSW is left to the caller, who
   // must fetch it before the next command.
   auto command = [&](std::vector<uint8_t> cb, uint32_t length) {
      EXPECT_EQ(SendOut(d, Cbw(++tag, length, true, std::move(cb))).status, 0u);
      return length > 0 ? ReadIn(d, length).data : std::vector<uint8_t>{};
   };
   // Returns 18 bytes of fixed-format sense, with the sense key in byte 2 and the additional code
   // in byte 12. REQUEST SENSE itself must succeed.
   auto requestSense = [&]() {
      std::vector<uint8_t> s = command({0x03, 0, 0, 0, 18, 0}, 18);
      ExpectCsw(d, tag, 0, 0);
      return s;
   };
   /* MODE SENSE(6): all pages, page 8, page control 3, a mismatched allocation. */
   EXPECT_EQ(command({0x1A, 0, 0x3F, 0, 4, 0}, 4), (std::vector<uint8_t>{3, 0, 0, 0}));
   // The first reply byte, 3, counts the bytes after it; the third would carry the write-protect
   // bit.
   ExpectCsw(d, tag, 0, 0);
   (void)command({0x1A, 0, 0x08, 0, 4, 0}, 4);
   ExpectCsw(d, tag, 1, 0);
   std::vector<uint8_t> sense = requestSense();
   // Key 5 is an illegal request and code 0x24 an invalid field in the command block.
   EXPECT_EQ(sense[2], 5);
   EXPECT_EQ(sense[12], 0x24);
   (void)command({0x1A, 0, 0xFF, 0, 4, 0}, 4);
   ExpectCsw(d, tag, 1, 0);
   // 0xFF is page 0x3F with page control 3, which asks for saved values; code 0x39 says that
   // saving is not supported.
   EXPECT_EQ(requestSense()[12], 0x39);
   (void)command({0x1A, 0, 0x3F, 0, 8, 0}, 4);
   // The command block allows 8 bytes while the CBW announces 4, and this disagreement alone fails
   // the command.
   ExpectCsw(d, tag, 1, 0);
   /* Any other command resets the sense to the default. */
   EXPECT_EQ(SendOut(d, Cbw(++tag, 0, false, {0, 0, 0, 0, 0, 0})).status, 0u);
   ExpectCsw(d, tag, 0, 0);
   sense = requestSense();
   EXPECT_EQ(sense[0], 0x70);
   EXPECT_EQ(sense[2], 0);
   /* READ CAPACITY(10). */
   std::vector<uint8_t> cap = command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
   // Big-endian: the last sector is 0x07FF = 2047, not the count of 2048, and the block size is
   // 0x0200 = 512.
   EXPECT_EQ(cap, (std::vector<uint8_t>{0, 0, 0x07, 0xFF, 0, 0, 0x02, 0}));
   ExpectCsw(d, tag, 0, 0);
   /* INQUIRY: a removable direct-access device. */
   std::vector<uint8_t> inq = command({0x12, 0, 0, 0, 36, 0}, 36);
   ASSERT_EQ(inq.size(), 36u);
   EXPECT_EQ(inq[0], 0);
   EXPECT_EQ(inq[1], 0x80);
   ExpectCsw(d, tag, 0, 0);
   /* READ(6) and READ(16) have no data stage here: they fail as unsupported. */
   for (std::vector<uint8_t> cb : {std::vector<uint8_t>{0x08, 0, 0, 0, 1, 0},
                                   std::vector<uint8_t>{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 1, 0, 0}}) {
      SCOPED_TRACE(cb[0]);
      ASSERT_EQ(SendOut(d, Cbw(++tag, 512, true, cb)).status, 0u);
      MsdView v = View(d);
      EXPECT_EQ(v.phase, 3);
      EXPECT_TRUE(v.inHalted);
      // Code 0x20 is an invalid operation code.
      EXPECT_EQ(v.sense[12], 0x20);
      EXPECT_EQ(Control(d, UsbSetup{0x02, 1, 0, MSD_IN_ENDPOINT, 0}).status, 0u);
      // Nothing moved, so the residue is the full 512. The halt has to be cleared first, because
      // the CSW comes through the same pipe.
      ExpectCsw(d, tag, 1, 512);
   }
}

TEST_F(UsbMsdTest, EverySectorReadsBackAndWritesLandInTheImage)
{
   UsbDevice *d = Connect();
   ASSERT_NE(d, nullptr);
   std::vector<uint8_t> all;
   uint32_t tag = 0;
   // 128 sectors make 65536 bytes, so 16 commands cover the disk.
   for (uint32_t lba = 0; lba < kSectors; lba += 128) {
      ASSERT_EQ(SendOut(d, Cbw(++tag, 65536, true, Rw10(0x28, lba, 128))).status, 0u);
      Result r = ReadIn(d, 65536);
      ASSERT_EQ(r.status, 0u);
      all.insert(all.end(), r.data.begin(), r.data.end());
      ExpectCsw(d, tag, 0, 0);
   }
   EXPECT_TRUE(all == ImageBytes(0, kSectors * 512)) << "the image differs";
   /* WRITE(12) of two sectors at 100. */
   std::vector<uint8_t> bytes(1024);
   for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = (uint8_t)(0xA5 ^ i);
   }
   // In the 12-byte form the sector stands in bytes 2 to 5 and the count in bytes 6 to 9.
   std::vector<uint8_t> cb = {0xAA, 0, 0, 0, 0, 100, 0, 0, 0, 2, 0, 0};
   ASSERT_EQ(SendOut(d, Cbw(++tag, 1024, false, cb)).status, 0u);
   // The data arrives in two transfers of one sector each, so the device must carry its position
   // over from one to the next.
   EXPECT_EQ(SendOut(d, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 512)).status, 0u);
   EXPECT_EQ(SendOut(d, std::vector<uint8_t>(bytes.begin() + 512, bytes.end())).status, 0u);
   ExpectCsw(d, tag, 0, 0);
   /* A WRITE(10) of two sectors with one sector of data: only that one is written. */
   std::vector<uint8_t> second = ImageBytes(201 * 512, 512);
   ASSERT_EQ(SendOut(d, Cbw(++tag, 512, false, Rw10(0x2A, 200, 2))).status, 0u);
   EXPECT_EQ(SendOut(d, std::vector<uint8_t>(512, 0x5A)).status, 0u);
   // The host announced less than the command writes, which halts the IN pipe that the CSW needs.
   // The residue is 512 - 1024, or 0xFFFFFE00.
   EXPECT_EQ(Control(d, UsbSetup{0x02, 1, 0, MSD_IN_ENDPOINT, 0}).status, 0u);
   ExpectCsw(d, tag, 2, 0xFFFFFE00u);
   Usb_RemoveDevice(d);   /* the disk is closed: its bytes are in the file */
   EXPECT_EQ(ImageBytes(100 * 512, 1024), bytes);
   EXPECT_EQ(ImageBytes(200 * 512, 512), std::vector<uint8_t>(512, 0x5A));
   // Sector 201 was part of the command but got no data, so it must keep the bytes read before the
   // write.
   EXPECT_EQ(ImageBytes(201 * 512, 512), second);
}

TEST_F(UsbMsdTest, AWriteProtectedDiskRefusesWrites)
{
   UsbDevice *d = Connect(true);
   ASSERT_NE(d, nullptr);
   ASSERT_EQ(SendOut(d, Cbw(1, 4, true, {0x1A, 0, 0x3F, 0, 4, 0})).status, 0u);
   // 0x80 in the third byte is the write-protect bit, through which a guest learns the state
   // before it tries to write.
   EXPECT_EQ(ReadIn(d, 4).data, (std::vector<uint8_t>{3, 0, 0x80, 0}));
   ExpectCsw(d, 1, 0, 0);
   std::vector<uint8_t> before = ImageBytes(0, 512);
   ASSERT_EQ(SendOut(d, Cbw(2, 512, false, Rw10(0x2A, 0, 1))).status, 0u);
   // The data stage is still accepted in full; the refusal appears only in the CSW, as status 1
   // with residue 0.
   EXPECT_EQ(SendOut(d, std::vector<uint8_t>(512, 0x11)).status, 0u);
   ExpectCsw(d, 2, 1, 0);
   // Removal closes the disk before the file is compared, so a write still held back would show
   // up.
   Usb_RemoveDevice(d);
   EXPECT_EQ(ImageBytes(0, 512), before);
}

TEST_F(UsbMsdTest, AReadTwelveWhoseLengthWrapsMovesNothing)
{
   UsbDevice *d = Connect();
   ASSERT_NE(d, nullptr);
   /* 0x00800001 blocks of 512 bytes: 2^32 + 512, which 32 bits would hold as 512. */
   std::vector<uint8_t> cb = {0xA8, 0, 0, 0, 0, 0, 0x00, 0x80, 0x00, 0x01, 0, 0};
   ASSERT_EQ(SendOut(d, Cbw(5, 512, true, cb)).status, 0u);
   MsdView v = View(d);
   EXPECT_EQ(v.phase, 3);
   // Cut to 32 bits, the length would equal the host's 512 and look like a matching read. Status 2
   // shows that the full length was compared.
   EXPECT_EQ(v.cswStatus, 2);
   EXPECT_TRUE(v.inHalted);
   EXPECT_EQ(v.outstanding, 0);
   EXPECT_EQ(ReadIn(d, 512).status, (uint32_t)USBDEV_STATUS_STALLED);
   EXPECT_EQ(Control(d, UsbSetup{0x02, 1, 0, MSD_IN_ENDPOINT, 0}).status, 0u);
   // The residue wraps to 0, so only the status tells the host that the read failed.
   ExpectCsw(d, 5, 2, 512 - 512u);   /* residue 512 - (2^32 + 512) in 32 bits */
   /* A data stage above 16 MiB is refused the same way. */
   ASSERT_EQ(SendOut(d, Cbw(6, 32u << 20, true, Rw10(0x28, 0, 1))).status, 0u);
   // Here the command asks for a single block; it is the host's 32 MiB that is refused.
   EXPECT_EQ(View(d).cswStatus, 2);
   EXPECT_TRUE(View(d).inHalted);
}

}  // namespace

/* ---- a host device through SCSI pass-through ---- */

namespace {

// The transport callback is a plain function, so its log and the switch below are globals. The
// test sets both before it attaches anything.
std::vector<uint8_t> hostOps;
bool hostOpens = true;

// Plays the host drive. On entry *length is the room in the buffer, and on return it must say how
// many bytes were delivered; a read leaves it unchanged because it fills the buffer.
int
HostDriveSend(void *, const uint8_t *cdb, size_t cdbLength, uint8_t *sense, uint8_t *buffer,
              uint32_t *length, int)
{
   hostOps.push_back(cdb[0]);
   EXPECT_GE(cdbLength, 6u);
   switch (cdb[0]) {
   case 0x28:
      memset(buffer, 0xA5, *length);
      return SCSIPASS_GOOD;
   case 0x5A:   /* MODE SENSE(10): a short reply */
      memset(buffer, 0x11, 8);
      *length = 8;
      return SCSIPASS_GOOD;
   default:
      // Sense key 2 with code 0x3A: not ready, no medium present.
      ScsiPass_StoreSense(sense, 2, 0x3A, 0);
      *length = 0;
      return SCSIPASS_CHECK;
   }
}

const ScsiPassTransport kHostDrive = {HostDriveSend, nullptr};

int
OpenHostDrive(const char *name, bool, bool, ScsiPassHandle **out)
{
   // A refused open returns 0 and leaves *out as it was.
   if (!hostOpens) {
      return 0;
   }
   *out = ScsiPass_NewHandle(name, &kHostDrive, nullptr);
   return SCSIPASS_OPENED;
}

}  // namespace

TEST_F(UsbMsdTest, APassThroughDeviceHandsItsCommandsToTheHostDevice)
{
   hostOps.clear();
   hostOpens = false;
   // The previous opener is kept and put back at the end, so later tests do not open this drive.
   ScsiPassOpenFn old = ScsiPass_SetOpener(OpenHostDrive);
   // The first attach meets a refusing opener. The same name attaches right afterwards, so the
   // failure leaves nothing behind that blocks it.
   EXPECT_EQ(Msd_AttachByName("/dev/host-optical", "cdrom", true), 11);
   hostOpens = true;
   ASSERT_EQ(Msd_AttachByName("/dev/host-optical", "cdrom", true), 0);
   UsbDevice *d = ctl_->get()->devices;
   ASSERT_NE(d, nullptr);
   ASSERT_EQ(Run(d, d->controlPipe, UsbSetup{0, 9, 1, 0, 0}, {}, 0).status, 0u);

   /* READ(10) of one block moves 2048 bytes, the host device's. */
   ASSERT_EQ(SendOut(d, Cbw(1, 2048, true, Rw10(0x28, 0, 1))).status, 0u);
   Result data = ReadIn(d, 2048);
   EXPECT_EQ(data.data, std::vector<uint8_t>(2048, 0xA5));
   ExpectCsw(d, 1, 0, 0);
   /* A short reply to another command grows the residue by what did not move. */
   ASSERT_EQ(SendOut(d, Cbw(2, 64, true, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 64, 0})).status, 0u);
   EXPECT_EQ(ReadIn(d, 64).status, 0u);
   // The drive delivered 8 of the 64 bytes, which leaves 56. The command itself still succeeds.
   ExpectCsw(d, 2, 0, 56);
   /* The host's check condition fails the command; event status never reaches it. */
   ASSERT_EQ(SendOut(d, Cbw(3, 0, false, {0, 0, 0, 0, 0, 0})).status, 0u);
   ExpectCsw(d, 3, 1, 0);
   ASSERT_EQ(SendOut(d, Cbw(4, 8, true, {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0})).status, 0u);
   /* The failed data stage halts the IN pipe; the CSW follows the cleared halt. */
   EXPECT_EQ(ReadIn(d, 8).status, (uint32_t)USBDEV_STATUS_STALLED);
   EXPECT_EQ(Control(d, UsbSetup{0x02, 1, 0, MSD_IN_ENDPOINT, 0}).status, 0u);
   // No byte moved, so the residue is the whole 8.
   ExpectCsw(d, 4, 1, 8);
   // Opcode 0x4A is missing because the device answers it itself. The log was cleared before the
   // attach, so this also shows that attaching sent the drive no command.
   EXPECT_EQ(hostOps, (std::vector<uint8_t>{0x28, 0x5A, 0x00}));
   Usb_RemoveDevice(d);
   (void)ScsiPass_SetOpener(old);
}
