/*
 * paraScsi_test.cpp --
 *
 *    The paravirtual SCSI adapter with the harness playing the monitor's
 *    register file (it writes cmdData and sends the message codes) and the
 *    guest driver (ring-state page, request and completion rings,
 *    descriptors and lists in guest memory) against a RAM-backed disk:
 *    ring set-ups, kicks, completions with sense and failures, the
 *    configuration pages (UTF-16 fields compared with iconv's conversion),
 *    scatter-gather lists and their limits, a guest-overwritten log2 word,
 *    pre-configuration, disabling and enabling, and checkpoints.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "deviceHarness.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/storage/paraScsi.h"
#include "qor/devices/storage/paraScsiInt.h"
#include "qor/devices/storage/scsiBusInt.h"
#include "qor/devices/storage/scsiDisk.h"
#include "qor/disk/diskScsiAdapter.h"
#include "qor/disk/scsiAdapter.h"
#include "qor/state/checkpoint.h"
#include "scsiTestDisk.h"

namespace {

// The values count 4096-byte pages, so the state page starts at address 0x100000. The request and
// completion rings may take 32 pages each, 0x110 to 0x12F and 0x140 to 0x15F. These ranges must
// stay apart from each other and from the byte addresses below.
constexpr uint32_t kStatePage = 0x100;   // guest page numbers
constexpr uint32_t kReqPage = 0x110;
constexpr uint32_t kCmpPage = 0x140;
constexpr uint64_t kData = 0x400000;
constexpr uint64_t kSense = 0x300000;
constexpr uint64_t kList = 0x380000;

// Gives the expected bytes of a configuration page's text. Naming the little-endian form keeps
// iconv from writing a byte order mark, and the result ends where iconv stopped writing, so it has
// no terminator and no padding.
std::vector<uint8_t>
Utf16(const std::string &text)
{
   iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
   std::vector<char> out(text.size() * 4 + 4);
   char *in = const_cast<char *>(text.data());
   size_t inLeft = text.size(), outLeft = out.size();
   char *o = out.data();
   iconv(cd, &in, &inLeft, &o, &outLeft);
   iconv_close(cd);
   return std::vector<uint8_t>(out.data(), o);
}

class ParaScsiTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      SetUpRam(16);
   }
   // The attached targets were created from the disk's device pointer, so the devices are unlinked
   // before the holder that owns the disk is released.
   void TearDown() override
   {
      Device_UnlinkAll();
      disk_.reset();
      DeviceHarness::TearDown();
   }
   // Brings up scsi0 as a guest's firmware and driver would and leaves target 0 attached, but sets
   // up no rings. The ASSERT macros return only from this helper, so a test body goes on after a
   // failure here.
   void PowerOn(const std::string &extra = "")
   {
      LoadSettings("scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"pvscsi\"\n" + extra);
      ASSERT_TRUE(CreatePciBus());
      a_ = ParaScsi_Get(0);
      ASSERT_NE(a_, nullptr);
      uint32_t key = PciFunc_Key(a_->function);
      // The shift binds before the mask, so this takes bits 3 to 7 of the key: a key of 0x80 gives
      // device 16.
      dev_ = key >> 3 & 31;
      // Both base address registers are written before the command register, so that decoding
      // starts with the final addresses. The 0x7 turns on I/O space, memory space and bus
      // mastering together.
      ConfigWrite(0, dev_, 0, 0x14, 4, 0xF0000000u);
      ConfigWrite(0, dev_, 0, 0x10, 4, 0xD000);
      ConfigWrite(0, dev_, 0, 0x04, 2, 0x7);
      ASSERT_TRUE(a_->shared->enabled);
      ASSERT_TRUE(a_->barMapped);
      disk_ = std::make_unique<ScsiRamDiskHolder>(4096);
      ASSERT_TRUE(ScsiBus_AttachTarget(a_->bus, 0, ScsiDisk_Create(disk_->device())));
      // The target is attached straight to the bus, so its bit in the adapter's mask is set by
      // hand: bit 0 for target 0.
      a_->targetMask |= 1;
   }
   // The 16-byte buffer carries the arguments in and the result out. Words past the fourth are
   // dropped, and missing ones are zero. If a handler leaves the buffer alone, the value returned
   // is just the first two argument words.
   uint64_t Message(uint16_t code, std::vector<uint32_t> body = {})
   {
      uint8_t b[16] = {};
      if (!body.empty()) {
         memcpy(b, body.data(), std::min<size_t>(body.size() * 4, 16));
      }
      MonChannel_Deliver(a_->channelId, code, b);
      uint64_t v;
      memcpy(&v, b, 8);
      return v;
   }
   /* The register file's command data of a ring set-up, then the message; its result. */
   uint64_t SetUpRings(uint32_t q, uint32_t c)
   {
      uint32_t *d = a_->shared->cmdData;
      // 640 bytes are 160 words, which covers the last one used, word 131. Clearing them leaves
      // the upper half of each 64-bit page number zero.
      memset(d, 0, 640);
      d[0] = q;
      d[1] = c;
      d[2] = kStatePage;
      // Page numbers take two words each: the request pages fill words 4 to 67 and the completion
      // pages words 68 to 131. All 32 of each are supplied whatever the counts say, so a refused
      // set-up is refused for its counts.
      for (uint32_t i = 0; i < 32; i++) {
         d[4 + 2 * i] = kReqPage + i;
         d[68 + 2 * i] = kCmpPage + i;
      }
      return Message(PARASCSI_CMD_SETUP_RINGS);
   }
   // The index counts 32-bit words, not bytes, in the same way as the RS_ constants passed to it.
   static uint32_t Word(uint32_t page, uint32_t index)
   {
      uint32_t v;
      auto b = Read((uint64_t)page * 4096 + 4 * index, 4);
      memcpy(&v, b.data(), 4);
      return v;
   }
   static void SetWord(uint32_t page, uint32_t index, uint32_t v)
   {
      ASSERT_TRUE(GuestMem_Write(4, page * 4096 + 4 * index, 0, &v));
   }
   // Copies the bytes out and drops the mapping before returning, so the result is a snapshot that
   // later adapter writes do not change.
   static std::vector<uint8_t> Read(uint64_t address, uint32_t n)
   {
      std::vector<uint8_t> out(n);
      GuestMemMapping *h = nullptr;
      void *p = GuestMem_Map((uint32_t)address, 0, n, 0, GUESTMEM_ACCESS_READ, &h);
      EXPECT_FALSE(GuestMem_MapFailed(p));
      memcpy(out.data(), p, n);
      GuestMem_Unmap(&h);
      return out;
   }
   static void Write(uint64_t address, const void *p, uint32_t n)
   {
      ASSERT_TRUE(GuestMem_Write(n, (uint32_t)address, 0, p));
   }
   // The defaults describe a command to target 0, unit 0, with no data and no sense buffer, so a
   // test sets only the fields it is about.
   struct Desc {
      uint64_t context = 0, data = 0, length = 0, sense = 0;
      uint32_t senseLength = 0, flags = 0;
      std::vector<uint8_t> cdb;
      uint8_t lun = 0, target = 0;
   };
   // Lays out the 128-byte request descriptor; bytes not set here stay zero. The command bytes
   // have 16 bytes of room, from 40 up to their length at 56, so a longer command would run into
   // that length.
   static std::vector<uint8_t> Encode(const Desc &d)
   {
      std::vector<uint8_t> b(128, 0);
      memcpy(&b[0], &d.context, 8);
      memcpy(&b[8], &d.data, 8);
      memcpy(&b[16], &d.length, 8);
      memcpy(&b[24], &d.sense, 8);
      memcpy(&b[32], &d.senseLength, 4);
      memcpy(&b[36], &d.flags, 4);
      memcpy(&b[40], d.cdb.data(), d.cdb.size());
      b[56] = (uint8_t)d.cdb.size();
      b[58] = d.lun;
      b[67] = d.target;
      return b;
   }
   /* Queues descriptors at the producer index (one-page request ring assumed by slot). */
   void Queue(const std::vector<Desc> &ds, uint32_t q = 1)
   {
      // The producer index runs freely and is reduced to a slot only for addressing. The consumer
      // index is not looked at, so the caller must not queue more than the ring has free.
      uint32_t prod = Word(kStatePage, RS_REQ_PROD);
      for (const Desc &d : ds) {
         // The mask needs q to be a power of two and to match the ring set-up. With one page,
         // index 33 lands in slot 1; with two pages, index 40 is slot 40, which is 1024 bytes into
         // the second page.
         uint32_t slot = prod & (q * 32 - 1);
         auto b = Encode(d);
         Write((uint64_t)(kReqPage + slot / 32) * 4096 + (slot % 32) * 128, b.data(), 128);
         prod++;
      }
      // The index is published after the descriptors are in memory. The adapter still does nothing
      // until a kick is sent.
      SetWord(kStatePage, RS_REQ_PROD, prod);
   }
   struct Cmp {
      uint64_t context, transferred;
      uint32_t senseLength;
      uint16_t host, scsi;
   };
   // Takes a slot already reduced to the ring size, not a free-running index. A page holds 128
   // entries of 32 bytes, so slot 130 is 64 bytes into the second page.
   static Cmp Completion(uint32_t slot)
   {
      auto b = Read((uint64_t)(kCmpPage + slot / 128) * 4096 + (slot % 128) * 32, 32);
      Cmp c;
      memcpy(&c.context, &b[0], 8);
      memcpy(&c.transferred, &b[8], 8);
      memcpy(&c.senseLength, &b[16], 4);
      memcpy(&c.host, &b[20], 2);
      memcpy(&c.scsi, &b[22], 2);
      return c;
   }
   // Builds a READ(10) command, whose address and block count are big-endian: block 0x1234 puts
   // 0x12 and 0x34 in bytes 4 and 5. The disk's blocks are 512 bytes, so two blocks need a data
   // length of 1024.
   static std::vector<uint8_t> Read10(uint32_t lba, uint32_t blocks)
   {
      return {0x28, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8),
              (uint8_t)lba, 0, (uint8_t)(blocks >> 8), (uint8_t)blocks, 0};
   }
   // The offset is in bytes, so callers multiply a block number by 512. This reads the backing
   // image directly and so gives the expected data independently of the adapter.
   std::vector<uint8_t> Image(uint64_t offset, size_t length)
   {
      auto &img = disk_->disk().image;
      return std::vector<uint8_t>(img.begin() + (long)offset, img.begin() + (long)(offset + length));
   }
   // Counts over everything the harness has recorded as sent since the start, keeping only this
   // adapter's channel.
   size_t InterruptUpdates() const
   {
      size_t n = 0;
      for (const auto &m : Sent()) {
         n += m.channel == a_->channelId && m.code == PARASCSI_MSG_INTERRUPT;
      }
      return n;
   }

   // Borrowed, never freed by the fixture. The helpers go through it, so a test that replaces the
   // adapter must point it at the new one.
   ParaScsiAdapter *a_ = nullptr;
   uint32_t dev_ = 0;
   std::unique_ptr<ScsiRamDiskHolder> disk_;
};

TEST_F(ParaScsiTest, RingSetUps)
{
   PowerOn();
   struct Case {
      uint32_t q, c;
      uint64_t result;
   };
   // Three pages is not a power of two, 64 is above the limit of 32, and zero is empty. The
   // refused 64 comes right after an accepted 32 by 32, so it also checks that a failed set-up
   // clears what an earlier one had stored.
   for (Case k : {Case{3, 1, 0}, Case{32, 32, 1}, Case{64, 1, 0}, Case{1, 0, 0}, Case{1, 1, 1}}) {
      SCOPED_TRACE(std::to_string(k.q) + " " + std::to_string(k.c));
      EXPECT_EQ(SetUpRings(k.q, k.c), k.result);
      EXPECT_EQ(a_->ringsMapped, k.result == 1);
      if (k.result == 1) {
         // The words hold the logarithm of the entry count. A request page has 32 entries, so 32
         // pages give 1024 and 10, one page 5. A completion page has 128, so 32 pages give 4096
         // and 12, one page 7.
         EXPECT_EQ(Word(kStatePage, RS_REQ_LOG2), k.q == 32 ? 10u : 5u);
         EXPECT_EQ(Word(kStatePage, RS_CMP_LOG2), k.c == 32 ? 12u : 7u);
      } else {
         EXPECT_EQ(a_->reqPages, 0u);
         EXPECT_EQ(a_->reqPageNums[0], 0xFFFFFFFFu);
         EXPECT_EQ(a_->cmpPageNums[31], 0xFFFFFFFFu);
      }
   }
   /* A page number above 32 bits. */
   a_->shared->cmdData[4 + 2 * 0 + 1] = 1;
   EXPECT_EQ(Message(PARASCSI_CMD_SETUP_RINGS), 0u);
}

TEST_F(ParaScsiTest, KickTakesAtMostTheRing)
{
   PowerOn();
   ASSERT_EQ(SetUpRings(1, 1), 1u);
   Message(PARASCSI_CMD_KICK);   // producer = consumer: nothing
   EXPECT_EQ(Word(kStatePage, RS_CMP_PROD), 0u);
   std::vector<Desc> ds(40);
   for (size_t i = 0; i < ds.size(); i++) {
      ds[i].context = 100 + i;
      ds[i].cdb = {0x00, 0, 0, 0, 0, 0};
      ds[i].flags = 0x4;
   }
   /* Forty on a ring of 32: the first 32 now (two passes of the slots as the guest refills). */
   Queue(std::vector<Desc>(ds.begin(), ds.begin() + 32));
   Message(PARASCSI_CMD_KICK);
   EXPECT_EQ(Word(kStatePage, RS_REQ_CONS), 32u);
   // Indexes 32 to 39 wrap to slots 0 to 7 and overwrite descriptors that the first kick has
   // already consumed.
   Queue(std::vector<Desc>(ds.begin() + 32, ds.end()));
   SetWord(kStatePage, RS_REQ_PROD, 40);
   // Moving the consumer index back makes the distance 40 on a ring of 32. The next kick must stop
   // after 32 entries and leave the other 8 for the one after it.
   SetWord(kStatePage, RS_REQ_CONS, 0);   // the guest claims 40 new ones
   Message(PARASCSI_CMD_KICK);
   EXPECT_EQ(Word(kStatePage, RS_REQ_CONS), 32u);   // at most the ring's 32
   Message(PARASCSI_CMD_KICK);
   EXPECT_EQ(Word(kStatePage, RS_REQ_CONS), 40u);
   // The three kicks that found work completed 32, 32 and 8 requests. That stays below the 128
   // entries of the completion ring, so slot 0 still holds the first completion.
   EXPECT_EQ(Word(kStatePage, RS_CMP_PROD), 72u);
   EXPECT_EQ(Completion(0).context, 100u);
   EXPECT_EQ(Completion(0).host, 0);
   EXPECT_GE(InterruptUpdates(), 72u);
}

TEST_F(ParaScsiTest, CompletionsWithDataSenseAndFailures)
{
   PowerOn();
   ASSERT_EQ(SetUpRings(1, 1), 1u);
   Desc read;
   read.context = 1;
   read.data = kData;
   read.length = 1024;
   read.cdb = Read10(9, 2);
   read.flags = 0x8;
   // An unsupported opcode sent without a sense buffer; the copy below differs in offering one.
   // Together they show the two places sense data can go.
   Desc unknownKeep;
   unknownKeep.context = 2;
   unknownKeep.cdb = {0xC5, 0, 0, 0, 0, 0};
   Desc unknownCopy = unknownKeep;
   unknownCopy.context = 3;
   unknownCopy.sense = kSense;
   unknownCopy.senseLength = 64;
   Desc absent;
   absent.context = 4;
   absent.data = kData;
   absent.length = 512;
   absent.cdb = Read10(0, 1);
   absent.target = 5;
   Queue({read, unknownKeep, unknownCopy, absent});
   Message(PARASCSI_CMD_KICK);
   Cmp c0 = Completion(0), c1 = Completion(1), c2 = Completion(2), c3 = Completion(3);
   EXPECT_EQ(c0.transferred, 1024u);
   EXPECT_EQ(Read(kData, 1024), Image(9 * 512, 1024));
   // SCSI status 2 is CHECK CONDITION.
   EXPECT_EQ(c1.scsi, 2);
   EXPECT_EQ(c1.senseLength, 0u);   // kept with the target
   EXPECT_EQ(ScsiBus_GetTarget(a_->bus, 0)->keptSenseLength, 18u);
   EXPECT_EQ(c2.senseLength, 18u);
   // Byte 2 of fixed-format sense data carries the sense key, and 5 means ILLEGAL REQUEST.
   EXPECT_EQ(Read(kSense + 2, 1)[0], 5);
   // Only target 0 is attached, so the request to target 5 fails with a host status and moves no
   // data.
   EXPECT_EQ(c3.host, 0x11);
   EXPECT_EQ(c3.transferred, 0u);

   /* A request issued alone completes out of band. */
   uint64_t descAddr = 0x390000, oob = 0x391000;
   auto b = Encode(read);
   Write(descAddr, b.data(), 128);
   // The command data is an array of 32-bit words, so the descriptor address fills words 0 and 1
   // and the completion address words 2 and 3.
   memcpy(a_->shared->cmdData, &descAddr, 8);
   memcpy(a_->shared->cmdData + 2, &oob, 8);
   Message(PARASCSI_CMD_ISSUE);
   auto o = Read(oob, 32);
   uint64_t transferred;
   // The entry written out of band has the same layout as one in the ring, with the transferred
   // count at byte 8.
   memcpy(&transferred, &o[8], 8);
   EXPECT_EQ(transferred, 1024u);
}

TEST_F(ParaScsiTest, ConfigurationPages)
{
   PowerOn();
   // Requests one page and returns its first 512 bytes. The buffer is filled with 0xEE beforehand,
   // so zeros in the result were written by the adapter and are not left over from fresh memory.
   auto page = [&](uint32_t number, uint32_t low, uint32_t type) {
      uint64_t result = 0x3A0000;
      std::vector<uint8_t> junk(4096, 0xEE);
      Write(result, junk.data(), 4096);
      memcpy(a_->shared->cmdData, &result, 8);
      a_->shared->cmdData[2] = low;
      a_->shared->cmdData[3] = type;
      a_->shared->cmdData[4] = number;
      Message(PARASCSI_CMD_CONFIG_PAGE);
      return Read(result, 512);
   };
   auto u16 = [](const std::vector<uint8_t> &p, size_t at, size_t n) {
      std::vector<uint8_t> v(p.begin() + (long)at, p.begin() + (long)(at + n));
      // Strips the zero padding a whole UTF-16 unit at a time. Going byte by byte would also
      // remove the zero upper byte of a last ASCII letter: 41 00 00 00 must become 41 00.
      while (v.size() >= 2 && v[v.size() - 1] == 0 && v[v.size() - 2] == 0) {
         v.resize(v.size() - 2);
      }
      return v;
   };
   auto p = page(0x1958, 0, 0x2120);
   uint16_t length, host;
   memcpy(&length, &p[4], 2);
   memcpy(&host, &p[6], 2);
   EXPECT_EQ(length, 120);
   EXPECT_EQ(host, 0);
   uint64_t node;
   memcpy(&node, &p[16], 8);
   EXPECT_EQ(node, a_->sasAddress);
   char serial[24];
   // The expected serial number is the controller's own address as 16 lower-case hexadecimal
   // digits, padded with zeros.
   snprintf(serial, sizeof serial, "%016llx", (unsigned long long)a_->sasAddress);
   EXPECT_EQ(u16(p, 24, 128), Utf16(PARASCSI_MANUFACTURER));
   EXPECT_EQ(u16(p, 152, 128), Utf16(serial));
   EXPECT_EQ(u16(p, 280, 64), Utf16(PARASCSI_VERSION_TEXT));
   EXPECT_EQ(u16(p, 408, 64), Utf16(PARASCSI_VERSION_TEXT));
   uint32_t phys;
   memcpy(&phys, &p[472], 4);
   EXPECT_EQ(phys, 16u);

   struct Case {
      uint32_t number, low, type;
      uint16_t length, host;
   };
   // The refusals fall into two kinds. A page number, address type or PHY number that does not fit
   // gives 0x1A, while a target address with no device behind it, such as 2 or 20, gives 0x11.
   // Both shorten the page length to 4.
   for (Case k : {Case{0x1958, 0, 0x2121, 4, 0x1A}, Case{0x1959, 3, 0x2122, 10, 0},
                  Case{0x1959, 16, 0x2122, 4, 0x1A}, Case{0x195A, 0, 0x2122, 10, 0},
                  Case{0x195A, 0, 0x2121, 10, 0}, Case{0x195A, 0x10000, 0x2121, 4, 0x1A},
                  Case{0x195A, 20, 0x2122, 4, 0x11}, Case{0x195A, 2, 0x2122, 4, 0x11},
                  Case{0x1234, 0, 0, 4, 0x1A}}) {
      SCOPED_TRACE(k.number);
      auto q = page(k.number, k.low, k.type);
      memcpy(&length, &q[4], 2);
      memcpy(&host, &q[6], 2);
      EXPECT_EQ(length, k.length);
      EXPECT_EQ(host, k.host);
   }
   auto phy = page(0x1959, 3, 0x2122);
   uint64_t v;
   memcpy(&v, &phy[16], 8);
   // The controller's node uses the base address itself and each PHY number is offset by one more,
   // so PHY 3 is expected at base plus 4.
   EXPECT_EQ(v, a_->sasAddress + 4);
   EXPECT_EQ(phy[32], 0);   // no target at PHY 3
}

TEST_F(ParaScsiTest, ScatterGatherListsAndTheirLimits)
{
   PowerOn();
   ASSERT_EQ(SetUpRings(1, 1), 1u);
   // Appends one 16-byte list element: a 64-bit address, a 32-bit length and 32-bit flags.
   auto element = [](std::vector<uint8_t> &list, uint64_t address, uint32_t length,
                     uint32_t flags) {
      uint8_t e[16];
      memcpy(e, &address, 8);
      memcpy(e + 8, &length, 4);
      memcpy(e + 12, &flags, 4);
      list.insert(list.end(), e, e + 16);
   };
   /* Three segments, the second behind a chain element. */
   std::vector<uint8_t> first, second;
   element(first, kData, 300, 0);
   // Flag 1 marks a chain element: its address leads to the next part of the list and it carries
   // no data itself. The data segments of 300, 212 and 512 bytes add up to the 1024 requested.
   element(first, kList + 0x1000, 0, 1);
   element(second, kData + 0x2000, 212, 0);
   element(second, kData + 0x4000, 512, 0);
   Write(kList, first.data(), (uint32_t)first.size());
   Write(kList + 0x1000, second.data(), (uint32_t)second.size());
   Desc d;
   d.context = 7;
   d.data = kList;
   d.length = 1024;
   // Bit 0x1 says that the data field holds the address of a list rather than of the data.
   d.flags = 0x1 | 0x8;
   d.cdb = Read10(40, 2);
   /* An element 8 bytes before a page end. */
   std::vector<uint8_t> edge;
   element(edge, kData, 1024, 0);
   // The list starts at 0x382FF8 and the page ends at 0x383000, so a 16-byte element would cross
   // the boundary. Writing only its first half is enough, because the request must be refused.
   Write(kList + 0x2FF8, edge.data(), 8);
   Desc crossing = d;
   crossing.context = 8;
   crossing.data = kList + 0x2FF8;
   /* More than 1,024 entries (across chained pages). */
   std::vector<uint8_t> many;
   // Each page holds 255 one-byte segments and a chain element, 256 elements filling its 4096
   // bytes. Four pages give 1020 segments, so the limit is passed early on the fifth page, long
   // before the 2048 bytes of the command are covered.
   for (uint32_t pg = 0; pg < 5; pg++) {
      std::vector<uint8_t> l;
      for (uint32_t i = 0; i < 255; i++) {
         element(l, kData, 1, 0);
      }
      element(l, kList + 0x10000 + 0x1000 * (pg + 1), 0, 1);
      Write(kList + 0x10000 + 0x1000 * pg, l.data(), (uint32_t)l.size());
   }
   Desc tooMany = d;
   tooMany.context = 9;
   tooMany.data = kList + 0x10000;
   tooMany.length = 2048;
   tooMany.cdb = Read10(0, 4);
   Queue({d, crossing, tooMany});
   Message(PARASCSI_CMD_KICK);
   Cmp ok = Completion(0), cross = Completion(1), many2 = Completion(2);
   EXPECT_EQ(ok.host, 0);
   EXPECT_EQ(ok.transferred, 1024u);
   // The pieces are joined in list order, so segments that were swapped or skipped would show up
   // as a mismatch with the image.
   std::vector<uint8_t> got = Read(kData, 300);
   auto b2 = Read(kData + 0x2000, 212), b3 = Read(kData + 0x4000, 512);
   got.insert(got.end(), b2.begin(), b2.end());
   got.insert(got.end(), b3.begin(), b3.end());
   EXPECT_EQ(got, Image(40 * 512, 1024));
   EXPECT_EQ(cross.host, SCSI_HOST_INVALID_PARAMETER);
   EXPECT_EQ(cross.transferred, 0u);
   EXPECT_EQ(many2.host, SCSI_HOST_INVALID_PARAMETER);
}

TEST_F(ParaScsiTest, AnOverwrittenLog2WordDoesNotDisturbCompletions)
{
   PowerOn();
   ASSERT_EQ(SetUpRings(1, 1), 1u);
   // Done after the set-up, so the adapter already knows its ring size. Deriving the size from
   // this word again would mean shifting by 40, beyond a 32-bit value.
   SetWord(kStatePage, RS_CMP_LOG2, 40);
   for (uint32_t round = 0; round < 3; round++) {
      std::vector<Desc> ds(20);
      for (uint32_t i = 0; i < 20; i++) {
         ds[i].context = round * 100 + i;
         ds[i].cdb = {0x00, 0, 0, 0, 0, 0};
      }
      Queue(ds);
      Message(PARASCSI_CMD_KICK);
      // Catches the consumer up after each round, so the completion ring never looks full.
      SetWord(kStatePage, RS_CMP_CONS, Word(kStatePage, RS_CMP_PROD));
   }
   EXPECT_EQ(Word(kStatePage, RS_CMP_PROD), 60u);
   // Slot 59 is the last of the 60 completions: round 2, entry 19, hence context 219.
   EXPECT_EQ(Completion(59 % 128).context, 219u);
   EXPECT_EQ(Word(kStatePage, RS_CMP_LOG2), 40u);
}

TEST_F(ParaScsiTest, AbortResetsAndTheFullRing)
{
   PowerOn();
   ASSERT_EQ(SetUpRings(1, 1), 1u);
   // Holding the disk's completions keeps the three reads pending, so that the abort and the reset
   // have something to act on.
   disk_->disk().hold = true;
   Desc r;
   r.data = kData;
   r.length = 512;
   r.cdb = Read10(1, 1);
   std::vector<Desc> ds(3, r);
   for (uint32_t i = 0; i < 3; i++) {
      ds[i].context = 0x500 + i;
   }
   Queue(ds);
   Message(PARASCSI_CMD_KICK);
   a_->shared->cmdData[0] = 0x501;
   a_->shared->cmdData[1] = 0;
   Message(PARASCSI_CMD_ABORT);
   // The aborted request was queued second but completes first, so slots follow the order of
   // completion, not of submission.
   EXPECT_EQ(Completion(0).context, 0x501u);
   EXPECT_EQ(Completion(0).scsi, SCSI_STATUS_TASK_ABORTED);
   Message(PARASCSI_CMD_RESET_DEVICE, {0});
   // The device reset completes the two reads left after the abort, which makes three.
   EXPECT_EQ(Word(kStatePage, RS_CMP_PROD), 3u);
   disk_->disk().hold = false;
   disk_->disk().ReleaseAll();
   ReplayEvent_Pump();
   EXPECT_EQ(Word(kStatePage, RS_CMP_PROD), 3u);   // late host completions dropped
   /* A full completion ring drops with a log line. */
   SetWord(kStatePage, RS_CMP_PROD, 128);
   SetWord(kStatePage, RS_CMP_CONS, 0);
   Desc t;
   t.context = 0x600;
   t.cdb = {0x00, 0, 0, 0, 0, 0};
   Queue({t});
   Message(PARASCSI_CMD_KICK);
   EXPECT_EQ(Word(kStatePage, RS_CMP_PROD), 128u);
   EXPECT_NE(LogText().find("completion ring is full"), std::string::npos);
   Message(PARASCSI_CMD_RESET);
   EXPECT_FALSE(a_->ringsMapped);
   EXPECT_EQ(a_->reqPages, 0u);
   EXPECT_EQ(a_->shared->monitorReset[2], 0xFFFFFFFFu);
}

TEST_F(ParaScsiTest, PreConfigurationOfTwoInstances)
{
   LoadSettings(
      "scsi1.present = \"TRUE\"\nscsi1.virtualDev = \"pvscsi\"\n"
      "scsi2.present = \"TRUE\"\nscsi2.virtualDev = \"lsilogic\"\n"
      "scsi3.present = \"TRUE\"\nscsi3.virtualDev = \"pvscsi\"\n");
   EXPECT_STREQ(ParaScsi_PreConfigure(), PARASCSI_MONITOR_PART);
   // Slots are handed out in index order to the paravirtual adapters alone: 1 and 3 get slots 0
   // and 1, the adapter of another type at 2 takes none, and the absent 0 gives -1.
   EXPECT_EQ(ParaScsi_SlotOf(1), 0);
   EXPECT_EQ(ParaScsi_SlotOf(3), 1);
   EXPECT_EQ(ParaScsi_SlotOf(0), -1);
   // Asking for the exact size and then for one byte more pins down the size of each named block.
   // Two page-aligned pages fit into three pages wherever the block begins.
   EXPECT_NE(SharedArea_AllocNamed(PARASCSI_PAGES_BLOCK, 3 * 4096), nullptr);
   EXPECT_EQ(SharedArea_AllocNamed(PARASCSI_PAGES_BLOCK, 3 * 4096 + 1), nullptr);
   EXPECT_NE(SharedArea_AllocNamed(PARASCSI_SLOTS_BLOCK, 2 * 1520), nullptr);
   EXPECT_EQ(SharedArea_AllocNamed(PARASCSI_SLOTS_BLOCK, 2 * 1520 + 1), nullptr);
   ASSERT_TRUE(CreatePciBus());
   ASSERT_NE(ParaScsi_Get(1), nullptr);
   ASSERT_NE(ParaScsi_Get(3), nullptr);
   EXPECT_EQ(ParaScsi_Get(3)->page - ParaScsi_Get(1)->page, 4096);
   EXPECT_EQ((uintptr_t)ParaScsi_Get(1)->page % 4096, 0u);
}

TEST_F(ParaScsiTest, DisableCancelsAndEnableMapsAgain)
{
   PowerOn();
   ASSERT_EQ(SetUpRings(1, 1), 1u);
   disk_->disk().hold = true;
   Desc r;
   r.context = 0x77;
   r.data = kData;
   r.length = 512;
   r.cdb = Read10(1, 1);
   Queue({r});
   Message(PARASCSI_CMD_KICK);
   ASSERT_EQ(ScsiBus_Outstanding(a_->bus), 1u);
   // Clears bit 2 of the command register and leaves I/O and memory decoding on.
   ConfigWrite(0, dev_, 0, 0x04, 2, 0x3);   // bus mastering off
   EXPECT_FALSE(a_->shared->enabled);
   // The guest's request and the host's I/O are counted separately: the request is cancelled at
   // once, while the read already given to the disk stays in flight.
   EXPECT_EQ(ScsiBus_Outstanding(a_->bus), 0u);
   EXPECT_FALSE(a_->ringsMapped);
   EXPECT_EQ(ScsiBus_HostIOInFlight(a_->bus), 1u);   // not waited for
   EXPECT_EQ(Word(kStatePage, RS_CMP_PROD), 1u);     // its completion mapped the rings for it
   // No new set-up message is sent, so the adapter has to map the rings again from the page
   // numbers it kept.
   ConfigWrite(0, dev_, 0, 0x04, 2, 0x7);
   EXPECT_TRUE(a_->ringsMapped);
   disk_->disk().hold = false;
   disk_->disk().ReleaseAll();
   EXPECT_EQ(ScsiBus_HostIOInFlight(a_->bus), 0u);
   // The released read finishes after its request was cancelled and must not post a second
   // completion, even though the rings are mapped again.
   EXPECT_EQ(Word(kStatePage, RS_CMP_PROD), 1u);
}

TEST_F(ParaScsiTest, CheckpointRoundTripAndADamagedMaxTargets)
{
   PowerOn();
   ASSERT_EQ(SetUpRings(2, 1), 1u);
   disk_->disk().hold = true;
   Desc r;
   r.context = 0x99;
   r.data = kData;
   r.length = 1024;
   r.flags = 0x8;
   r.cdb = Read10(50, 2);
   // The ring has two request pages here, so the page count must be passed for the slot mask to
   // match.
   Queue({r}, 2);
   Message(PARASCSI_CMD_KICK);
   CheckpointCtx prepare{};
   prepare.phase = CHECKPOINT_PHASE_PREPARE;
   // The read is still held at this point, so the checkpoint is taken with one request
   // outstanding.
   EXPECT_EQ(a_->desc.checkpoint.phase(&prepare, &a_->desc), 1);
   EXPECT_FALSE(a_->ringsMapped);
   std::string path = root_.path("ps.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "scsi0", [&](CheckpointCtx *ctx) {
      return a_->desc.checkpoint.checkpoint(ctx, &a_->desc) == CHECKPOINT_DONE;
   }));
   uint64_t sas = a_->sasAddress;
   /* The saving run goes on and completes once. */
   CheckpointCtx finish{};
   finish.phase = CHECKPOINT_PHASE_FINISHING;
   EXPECT_EQ(a_->desc.checkpoint.phase(&finish, &a_->desc), 1);
   EXPECT_TRUE(a_->ringsMapped);
   disk_->disk().hold = false;
   disk_->disk().ReleaseAll();
   ReplayEvent_Pump();
   EXPECT_EQ(Word(kStatePage, RS_CMP_PROD), 1u);

   /* Restored into a new adapter, with guest memory as it was. */
   SetWord(kStatePage, RS_CMP_PROD, 0);
   std::vector<uint8_t> zero(1024, 0);
   Write(kData, zero.data(), 1024);
   Device_Unlink(&a_->desc);
   ParaScsiAdapter *b = nullptr;
   ASSERT_TRUE(ParaScsi_CreateInstance("scsi0", 0, &b));
   a_ = b;
   // The saved request is addressed to target 0, so the disk is attached before the checkpoint is
   // read.
   ASSERT_TRUE(ScsiBus_AttachTarget(a_->bus, 0, ScsiDisk_Create(disk_->device())));
   ASSERT_TRUE(RestoreCheckpoint(path, "scsi0", [&](CheckpointCtx *ctx) {
      return a_->desc.checkpoint.checkpoint(ctx, &a_->desc) == CHECKPOINT_DONE;
   }));
   EXPECT_EQ(a_->reqPages, 2u);
   EXPECT_EQ(a_->sasAddress, sas);
   /* The restored header enabled the function; in run phase 0 that maps the rings. */
   EXPECT_TRUE(a_->shared->enabled);
   EXPECT_EQ(ScsiBus_Outstanding(a_->bus), 1u);
   // The finishing phase carries the restored request through. The disk no longer holds its
   // completions, so the result can be checked right after the call.
   EXPECT_EQ(a_->desc.checkpoint.phase(&finish, &a_->desc), 1);
   EXPECT_TRUE(a_->ringsMapped);
   EXPECT_EQ(Word(kStatePage, RS_CMP_PROD), 1u);
   EXPECT_EQ(Completion(0).context, 0x99u);
   EXPECT_EQ(Completion(0).transferred, 1024u);
   EXPECT_EQ(Read(kData, 1024), Image(50 * 512, 1024));

   /* A file whose maxTargets says 8 is refused. */
   std::string damaged = root_.path("ps8.chk");
   ASSERT_TRUE(SaveCheckpoint(damaged, "scsi0", [&](CheckpointCtx *ctx) {
      // The value is wrong only while the file is being written. It is back at 16 before the
      // restore, so the last check shows that the refused file left the adapter's own value alone.
      a_->maxTargets = 8;
      bool ok = a_->desc.checkpoint.checkpoint(ctx, &a_->desc) == CHECKPOINT_DONE;
      a_->maxTargets = 16;
      return ok;
   }));
   EXPECT_FALSE(RestoreCheckpoint(damaged, "scsi0", [&](CheckpointCtx *ctx) {
      return a_->desc.checkpoint.checkpoint(ctx, &a_->desc) == CHECKPOINT_DONE;
   }));
   EXPECT_EQ(a_->maxTargets, 16u);
}

}  // namespace

namespace {

TEST_F(ParaScsiTest, UnplugDetachesTheTargetThroughTheControllerTable)
{
   // The setting marks the disk as present, so that the unplug has an entry to turn off.
   PowerOn("scsi0:0.present = \"TRUE\"\n");
   ScsiAdapter *table = ScsiAdapter_Get(0);
   ASSERT_EQ(table, &a_->ctl.table);   // the emulation took the index over
   /* The disk layer's device: its removal ends its registration; the holder frees it. */
   disk_->device()->desc.remove = [](DeviceDesc *desc) { Device_Cleanup(desc); };
   Device_Register(&disk_->device()->desc);
   // PowerOn attached the target to the bus only. Filling the table entry as well lets the checks
   // below cover all three places the unplug must clear: the bus, the table and the setting.
   table->targets[0] = DiskScsi_NewTarget(disk_->device());
   ASSERT_TRUE(SetUpRings(1, 1) == 1u);
   Message(PARASCSI_CMD_UNPLUG, {0});
   EXPECT_EQ(ScsiBus_GetTarget(a_->bus, 0), nullptr);
   EXPECT_EQ(table->targets[0], nullptr);
   EXPECT_FALSE(Config_GetBool(true, "scsi0:0.present"));
   /* The guest's next request to it finds no target. */
   Desc r;
   r.context = 5;
   r.cdb = {0x00, 0, 0, 0, 0, 0};
   Queue({r});
   Message(PARASCSI_CMD_KICK);
   EXPECT_EQ(Completion(0).host, 0x11);
}

}  // namespace
