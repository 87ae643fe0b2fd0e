/*
 * scsiAdapter_test.cpp --
 *
 *    The SCSI adapter table over adapters of the test's own: hot add and
 *    hot remove with their guest events, the guest-support hints, world
 *    wide names as a table, the boot order, and the firmware's device
 *    table in guest memory (the checksums, the chain, an empty table, and
 *    an image whose header points past the mapped range), and the fatal
 *    disk-file messages as the user gets them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/eventQueue.h"
#include "qor/devices/storage/ide.h"
#include "qor/disk/scsiAdapter.h"
#include "qor/disk/scsiAdapterConsts.h"

namespace {

/* A target of the test: present or not, with fixed geometry. */
struct FakeDisk {
   // Read on each call of FakePresent, so FakeTargets can switch a unit off between two table
   // builds without making a new target.
   bool present;
   uint32_t product;
};

bool
FakePresent(void *d)
{
   return static_cast<FakeDisk *>(d)->present;
}

void
FakeGeometry(void *, ScsiTargetGeometry *g)
{
   g->cylinders = 1024;
   g->heads = 16;
   g->sectors = 63;
   // 1024 * 16 * 63 = 1032192 = 0xFC000, so the low byte of the size is 0. The table test relies
   // on that differing from the image's 0xEE filler.
   g->count = 1024 * 16 * 63;
}

uint8_t
FakeType(void *)
{
   return 0;
}

const char *
FakeTypeText(void *)
{
   return "Disk";
}

uint32_t
FakeProduct(void *d)
{
   return static_cast<FakeDisk *>(d)->product;
}

const ScsiTargetOps kFakeOps = {FakePresent, FakeGeometry, FakeType, FakeTypeText, FakeProduct};

std::vector<int> attached, detached;

// Stands in for the bus's attach: it notes the target number and returns a heap object with null
// ops. The null ops mark it for TearDown as one to delete.
ScsiTarget *
FakeAttach(void *, int target, const char *)
{
   attached.push_back(target);
   return new ScsiTarget{nullptr, 0, nullptr, nullptr, nullptr, nullptr};
}

// Frees the target but leaves the slot in the adapter as it is. Clearing the slot is up to
// ScsiAdapter_DetachDisk, and the hot remove test checks it.
void
FakeDetach(ScsiAdapter *adapter, int target)
{
   detached.push_back(target);
   delete adapter->targets[target];
}

const ScsiBusOps kFakeBus = {FakeAttach, nullptr, FakeDetach};

struct Outcome {
   int calls = 0;
   // Starts at 1 so that a 0 can only have come from the callback.
   int status = 1;
};

void
Record(int status, void *data)
{
   Outcome *o = static_cast<Outcome *>(data);
   o->calls++;
   o->status = status;
}

std::vector<std::string> hints;
int hintAnswer = 0;

// Answers each hint with the value the test set and notes its id. A null id is stored as an empty
// string, since a std::string can't be built from a null pointer.
int
AnswerHint(int, const char *msgId, const char *)
{
   hints.push_back(msgId != nullptr ? msgId : "");
   return hintAnswer;
}

class ScsiAdapterTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      attached.clear();
      detached.clear();
      hints.clear();
      hintAnswer = 0;
      // A fresh adapter has empty target slots, and the queue is drained at the end of SetUp, so a
      // test sees only its own events.
      adapter_ = ScsiAdapter{};
      adapter_.index = 0;
      adapter_.eventQueue = 77;
      adapter_.bus = &kFakeBus;
      adapter_.registers = registers_;
      (void)EventQueue_Take(77);
   }
   void TearDown() override
   {
      // Some tests never register the adapter and one unregisters it itself, so this is asked
      // first.
      if (ScsiAdapter_Exists(0)) {
         ScsiAdapter_Unregister(&adapter_);
      }
      for (ScsiTarget *&t : adapter_.targets) {
         // Only targets made by FakeAttach are on the heap. Those set by FakeTargets are members
         // of the fixture and must not be deleted; they are told apart by their ops.
         if (t != nullptr && t->ops == nullptr) {
            delete t;
         }
         t = nullptr;
      }
      EventQueue_Reset();
      DeviceHarness::TearDown();
   }
   /* Targets of fake disks (not owned by the bus). */
   void FakeTargets(const std::vector<std::pair<int, bool>> &units)
   {
      for (const auto &u : units) {
         // The product number is 40 plus the unit, so unit 3 shows up in the firmware table as
         // "Disk 43".
         disks_[u.first] = FakeDisk{u.second, 40u + (uint32_t)u.first};
         targets_[u.first] = ScsiTarget{nullptr, 0, nullptr, nullptr, &kFakeOps, &disks_[u.first]};
         adapter_.targets[u.first] = &targets_[u.first];
      }
   }
   ScsiAdapter adapter_;
   uint32_t registers_[1] = {0xFE01234Fu};
   FakeDisk disks_[SCSI_TARGETS] = {};
   ScsiTarget targets_[SCSI_TARGETS] = {};
};

TEST_F(ScsiAdapterTest, HotAddAndHotRemoveTellTheGuest)
{
   // Target 2 can be added. Target 7 is configured as present as well, so its refusal below can't
   // be put down to the configuration.
   LoadSettings("scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
                "scsi0:2.present = \"TRUE\"\nscsi0:7.present = \"TRUE\"\n");
   EXPECT_FALSE(ScsiAdapter_HotAdd(0, 2));   /* no adapter registered */
   ASSERT_EQ(ScsiAdapter_Register(&adapter_), 0);
   EXPECT_TRUE(ScsiAdapter_Exists(0));
   EXPECT_FALSE(ScsiAdapter_Exists(6));
   EXPECT_FALSE(ScsiAdapter_HotAdd(6, 2));
   EXPECT_NE(LogText().find("no adapter 6"), std::string::npos);
   // Targets run from 0 to 15, so 16 is the first number out of range.
   EXPECT_FALSE(ScsiAdapter_HotAdd(0, 16));
   EXPECT_FALSE(ScsiAdapter_HotAdd(0, 7));   /* the adapter's own target */
   EXPECT_FALSE(ScsiAdapter_HotAdd(0, 3));   /* not present in the configuration */
   EXPECT_TRUE(attached.empty());

   ASSERT_TRUE(ScsiAdapter_HotAdd(0, 2));
   EXPECT_EQ(attached, std::vector<int>({2}));
   std::vector<EventQueueEvent> events = EventQueue_Take(77);
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].type, 100u);
   // The first byte is the target and byte 8 the kind of event: 1 for an added disk here,
   // SCSI_EVENT_REMOVING for the removal below.
   EXPECT_EQ(events[0].bytes, std::vector<uint8_t>({2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));

   /* The removal waits for the guest; a second one fails meanwhile. */
   Outcome o, again;
   ASSERT_TRUE(ScsiAdapter_HotRemove(0, 2, Record, &o));
   // A removal is already pending for this target. The refused call must not run its callback
   // either, which the sum of both counts shows.
   EXPECT_FALSE(ScsiAdapter_HotRemove(0, 2, Record, &again));
   EXPECT_EQ(o.calls + again.calls, 0);
   EXPECT_TRUE(detached.empty());
   events = EventQueue_Take(77);
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].bytes[8], SCSI_EVENT_REMOVING);
   // This ends the pending removal: the bus detaches the target, the callback runs once with
   // status 0, the configuration's present value turns false and the slot is cleared.
   ASSERT_TRUE(ScsiAdapter_DetachDisk(&adapter_, 2));   /* the guest let it go */
   EXPECT_EQ(detached, std::vector<int>({2}));
   EXPECT_EQ(o.calls, 1);
   EXPECT_EQ(o.status, 0);
   // The default is true, so a false answer must come from a stored value.
   EXPECT_FALSE(Config_GetBool(true, "scsi0:2.present"));
   EXPECT_EQ(adapter_.targets[2], nullptr);
   EXPECT_FALSE(ScsiAdapter_HotRemove(0, 2, Record, &again));   /* nothing there any more */
}

TEST_F(ScsiAdapterTest, AdaptersThatTakeNoEventsDetachAtOnce)
{
   // Refusing guest events matters for buslogic but not for lsilogic, which still gets its event.
   // For pvscsi nothing is posted even without refusing.
   struct Case {
      const char *model;
      bool refuses;
      bool posted;
   } cases[] = {{"lsilogic", true, true}, {"buslogic", false, true}, {"buslogic", true, false},
                {"pvscsi", false, false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.model) + (c.refuses ? " refusing" : ""));
      // Loaded anew each round because a finished removal leaves the target's present value false,
      // and the hot add would then be refused.
      LoadSettings(std::string("scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"") + c.model +
                   "\"\nscsi0:4.present = \"TRUE\"\n");
      adapter_.refusesGuestEvents = c.refuses;
      ASSERT_EQ(ScsiAdapter_Register(&adapter_), 0);
      EXPECT_EQ(ScsiAdapter_PostEvent(0, 4, SCSI_EVENT_ADDED), c.posted);
      ASSERT_TRUE(ScsiAdapter_HotAdd(0, 4));
      Outcome o;
      ASSERT_TRUE(ScsiAdapter_HotRemove(0, 4, Record, &o));
      // With an event posted the removal waits for the guest, so no callback has run yet. Without
      // one it is finished before HotRemove returns.
      EXPECT_EQ(o.calls, c.posted ? 0 : 1);
      if (c.posted) {
         ASSERT_TRUE(ScsiAdapter_DetachDisk(&adapter_, 4));
      }
      EXPECT_EQ(o.calls, 1);
      // The next round registers index 0 again, so this one has to leave it free; the events left
      // in the queue are dropped as well.
      ScsiAdapter_Unregister(&adapter_);
      (void)EventQueue_Take(77);
   }
}

TEST_F(ScsiAdapterTest, TheGuestSupportHints)
{
   MsgCallback cb;
   // The current handlers are read first and only the hint handler is replaced; the others stay in
   // place.
   Msg_GetHandlers(&cb);
   cb.hint = AnswerHint;
   Msg_SetHandlers(&cb);
   // Answer 1 turns the result false and answer 0 lets it pass, but only where a hint is shown.
   // The cases without a hint are given 1 and must still succeed, which shows that the answer
   // isn't used there.
   struct Case {
      const char *what;
      std::string lines;
      int answer;
      bool ok;
      size_t hints;
   } cases[] = {
      {"no disk", "scsi0.present = \"TRUE\"\n", 1, true, 0},
      {"a disk on an absent adapter, answered 1", "scsi1:2.present = \"TRUE\"\n", 1, false, 1},
      {"a disk on an absent adapter, answered 0", "scsi1:2.present = \"TRUE\"\n", 0, true, 1},
      {"an LSI adapter the guest needs a driver for",
       "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\nscsi0:0.present = \"TRUE\"\n"
       SCSI_GUEST_LSI_HINT_SETTING " = \"TRUE\"\n",
       1, false, 1},
      {"a bus-master adapter with its driver hint answered 0",
       "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n" SCSI_GUEST_BUSLOGIC_HINT_SETTING
       " = \"TRUE\"\n",
       0, true, 1},
      {"no hint asked for", "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n", 1, true, 0},
   };
   for (const Case &c : cases) {
      LoadSettings(c.lines);
      hints.clear();
      hintAnswer = c.answer;
      EXPECT_EQ(ScsiAdapter_CheckGuestSupport(), c.ok) << c.what;
      EXPECT_EQ(hints.size(), c.hints) << c.what;
   }
}

TEST_F(ScsiAdapterTest, WorldWideNames)
{
   // For adapter 1 these bytes give 50:0b:f4:c3:44:55:67:70. The start up to the digit c is fixed,
   // the 3 is the low digit of byte 3, 44 and 55 are copied, 66 becomes 67 for this index, and 77
   // loses its low digit.
   const std::string uuid = "uuid.bios = \"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff\"\n";
   struct Case {
      const char *what;
      std::string extra;
      uint64_t wwn;
      const char *saved;
   } cases[] = {
      {"none stored: generated", "", 0x500bf4c344556770ull, "50:0b:f4:c3:44:55:67:70"},
      {"22 characters: replaced", "scsi1.wwn = \"50:0b:f4:c3:44:55:67:7\"\n",
       0x500bf4c344556770ull, "50:0b:f4:c3:44:55:67:70"},
      {"this machine's: kept", "scsi1.wwn = \"aa:bb:cc:d3:44:55:67:7f\"\n",
       0xaabbccd34455677full, "aa:bb:cc:d3:44:55:67:7f"},
      {"another machine's: replaced", "scsi1.wwn = \"50:0b:f4:c3:44:55:66:70\"\n",
       0x500bf4c344556770ull, "50:0b:f4:c3:44:55:67:70"},
      {"another machine's, kept by the setting",
       "scsi1.wwn = \"01:02:03:04:05:06:07:08\"\nscsi1.wwn.keep = \"TRUE\"\n",
       0x0102030405060708ull, "01:02:03:04:05:06:07:08"},
      {"unreadable: replaced", "scsi1.wwn = \"zz:0b:f4:c3:44:55:67:70\"\n",
       0x500bf4c344556770ull, "50:0b:f4:c3:44:55:67:70"},
   };
   for (const Case &c : cases) {
      LoadSettings(uuid + c.extra);
      uint64_t wwn = 0;
      ASSERT_TRUE(ScsiAdapter_GetWwn(1, &wwn)) << c.what;
      EXPECT_EQ(wwn, c.wwn) << c.what;
      // The name must also be in the configuration afterwards, whether it was generated, replaced
      // or kept. The string belongs to the caller, who frees it.
      char *saved = Config_GetString("", "scsi1.wwn");
      EXPECT_STREQ(saved, c.saved) << c.what;
      free(saved);
   }
   /* The byte rules: index 0 keeps byte 6; the low digit is always 0. */
   uint8_t id[16];
   memset(id, 0xAB, sizeof id);
   char text[SCSI_WWN_TEXT_LENGTH + 1];
   ASSERT_TRUE(ScsiAdapter_MakeWwn(0, id, text));
   EXPECT_STREQ(text, "50:0b:f4:cb:ab:ab:ab:a0");
   uint8_t bytes[8];
   ASSERT_TRUE(ScsiAdapter_ParseWwn(text, bytes));
   EXPECT_TRUE(ScsiAdapter_WwnMatches(0, bytes, id));
   // The same name doesn't match adapter 1, because byte 6 depends on the index.
   EXPECT_FALSE(ScsiAdapter_WwnMatches(1, bytes, id));
   bytes[7] = 0xAF;   /* the low digit does not count */
   EXPECT_TRUE(ScsiAdapter_WwnMatches(0, bytes, id));
   bytes[3] = 0x1B;   /* nor does the high digit of byte 3 */
   EXPECT_TRUE(ScsiAdapter_WwnMatches(0, bytes, id));
   // Byte 4 comes straight from the id, so a change there does count.
   bytes[4] = 0;
   EXPECT_FALSE(ScsiAdapter_WwnMatches(0, bytes, id));
   EXPECT_FALSE(ScsiAdapter_ParseWwn("50:0b:f4:c3:44:55:67:7", bytes));
}

TEST_F(ScsiAdapterTest, TheBootOrderPutsTheNamedUnitsFirst)
{
   // Entries of other controllers, a repeated unit and a unit out of range are passed over, and
   // the controller name is matched without regard to case. For adapter 0 that leaves 3 and 1.
   LoadSettings(std::string(SCSI_BOOT_ORDER_SETTING) +
                " = \"scsi0:3, ide0:0, SCSI1:2, scsi0:1, scsi0:3, scsi0:99\"\n");
   int order[SCSI_TARGETS];
   ASSERT_EQ(ScsiAdapter_BootOrder(0, order), 16);
   // The named units come first in the order of the setting, then the rest in ascending order, so
   // that each of the 16 units appears once.
   EXPECT_EQ(std::vector<int>(order, order + 16),
             std::vector<int>({3, 1, 0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
   ASSERT_EQ(ScsiAdapter_BootOrder(1, order), 16);
   EXPECT_EQ(order[0], 2);
   EXPECT_EQ(order[1], 0);
}

/* A firmware image: the header's tables and the first device entry. */
std::vector<uint8_t>
Image(size_t length, uint16_t first)
{
   // The filler 0xEE makes bytes the table writer has not touched easy to recognise.
   std::vector<uint8_t> image(length, 0xEE);
   auto put16 = [&](size_t at, uint16_t v) {
      image[at] = (uint8_t)v;
      image[at + 1] = (uint8_t)(v >> 8);
   };
   // The tables lie end to end for 16 units: sizes from 0x100 at 4 bytes each, geometry from 0x140
   // at 8 bytes each, and the boot order from 0x1C0. The word at 0x1A gives the place of the first
   // device entry.
   put16(0x0C, 0x0100);
   put16(0x0E, 0x0100);
   put16(0x10, 0x0140);
   put16(0x14, 0x01C0);
   put16(0x1A, first);
   // An entry that doesn't fit is left out, so a test can ask for a header that points past the
   // end without this helper writing there.
   if (first + 32u <= length) {
      memcpy(&image[first], "$PnP", 4);
      for (size_t i = 4; i < 32; i++) {
         image[first + i] = 0;
      }
      put16(first + 22, 0x1234);
   }
   return image;
}

uint16_t
Get16(const std::vector<uint8_t> &image, size_t at)
{
   return (uint16_t)(image[at] | image[at + 1] << 8);
}

TEST_F(ScsiAdapterTest, TheFirmwareTableChainsThePresentDevicesInBootOrder)
{
   LoadSettings(std::string(SCSI_BOOT_ORDER_SETTING) + " = \"scsi0:3,scsi0:1\"\n");
   // Unit 0 has a target that says it is not present, which is a different case from an empty slot
   // such as unit 2.
   FakeTargets({{0, false}, {1, true}, {3, true}, {5, true}});
   std::vector<uint8_t> image = Image(4096, 0x200);
   ASSERT_EQ(ScsiAdapter_WriteFirmwareTable(&adapter_, image.data(), image.size()), 0x120);
   EXPECT_EQ(std::vector<uint8_t>(image.begin() + 0x1C0, image.begin() + 0x1C3),
             std::vector<uint8_t>({3, 1, 5}));

   /* The chain from the first entry: numbers, names, vectors, checksums. */
   std::vector<int> units;
   size_t place = 0x200;
   for (int i = 0; i < 3; i++) {
      uint8_t sum = 0;
      for (size_t b = 0; b < 32; b++) {
         // The sum wraps at 256; the checksum byte in each entry has to bring all 32 bytes to
         // zero.
         sum = (uint8_t)(sum + image[place + b]);
      }
      EXPECT_EQ(sum, 0) << "entry " << i;
      EXPECT_EQ(image[place + 19], i + 1);
      // The first entry's vector is the template for the later ones: 0x1234, 0x1334, 0x1434.
      EXPECT_EQ(Get16(image, place + 22), 0x1234 + 0x100 * i);
      std::string name(reinterpret_cast<const char *>(&image[Get16(image, place + 16)]));
      // The name ends in the unit's number, so its last character tells which unit the entry
      // describes.
      units.push_back(name.back() - '0');
      EXPECT_EQ(name.substr(0, 8), "Disk 4" + std::to_string(units.back()) + " ");
      EXPECT_EQ(Get16(image, place + 16), place + 32);
      EXPECT_EQ(Get16(image, place + 16) % 4, 0u);
      if (i < 2) {
         // The word at offset 6 links to the next entry. It has to lead forward and to a multiple
         // of 4, which also means that the walk can't go round in a circle.
         size_t next = Get16(image, place + 6);
         EXPECT_GT(next, place);
         EXPECT_EQ(next % 4, 0u);
         place = next;
      }
   }
   EXPECT_EQ(units, std::vector<int>({3, 1, 5}));
   /* The per-unit tables: geometry of unit 3, its size; an absent unit untouched. */
   EXPECT_EQ(Get16(image, 0x140 + 8 * 3), 1024);
   EXPECT_EQ(Get16(image, 0x140 + 8 * 3 + 2), 16);
   EXPECT_EQ(image[0x100 + 4 * 3], (uint8_t)(1024 * 16 * 63));
   // Still the filler: the size of a unit that isn't present is not written.
   EXPECT_EQ(image[0x100 + 4 * 0], 0xEE);

   /* Without a present device: 0x100 and the first entry zeroed. */
   FakeTargets({{1, false}, {3, false}, {5, false}});
   image = Image(4096, 0x200);
   ASSERT_EQ(ScsiAdapter_WriteFirmwareTable(&adapter_, image.data(), image.size()), 0x100);
   EXPECT_EQ(std::vector<uint8_t>(image.begin() + 0x200, image.begin() + 0x220),
             std::vector<uint8_t>(32, 0));
}

TEST_F(ScsiAdapterTest, AnImagePointingPastItsMappingWritesNothingOutside)
{
   FakeTargets({{1, true}, {2, true}});
   struct Case {
      const char *what;
      size_t length;
      uint16_t first;
   } cases[] = {{"the first entry past the end", 0x400, 0x3F0},
                {"the second entry's name past the end", 0x258, 0x200},
                {"a header cut short", 0x10, 0x200}};
   for (const Case &c : cases) {
      // Built with at least 0x20 bytes, since the helper writes header words up to 0x1B; the
      // resize below then cuts the header to the case's length.
      std::vector<uint8_t> image = Image(std::max<size_t>(c.length, 0x20), c.first);
      image.resize(c.length + 256);   /* a guard behind the mapped bytes */
      std::fill(image.begin() + (long)c.length, image.end(), 0x5A);
      // The writer is told the mapped length only, not that of the vector with its guard. An entry
      // at 0x3F0 would need 32 bytes up to 0x410 and so cross the end at 0x400.
      EXPECT_EQ(ScsiAdapter_WriteFirmwareTable(&adapter_, image.data(), c.length), -1) << c.what;
      EXPECT_EQ(std::vector<uint8_t>(image.begin() + (long)c.length, image.end()),
                std::vector<uint8_t>(256, 0x5A))
         << c.what;
   }

   /* Through guest memory: the mapping is released and 0xC0000-0xFFFFF invalidated. */
   SetUpRam(2);
   // With the image at 0xE0000 an entry at 0xFFF0 starts at 0xEFFF0 and would run on to 0xF0010,
   // into the 64 bytes of 0x77 placed at 0xF0000.
   std::vector<uint8_t> image = Image(0x100, 0xFFF0);
   ASSERT_TRUE(GuestMem_Write((uint32_t)image.size(), 0xE0000, 0, image.data()));
   std::vector<uint8_t> behind(64, 0x77);
   ASSERT_TRUE(GuestMem_Write((uint32_t)behind.size(), 0xF0000, 0, behind.data()));
   (void)GuestMem_TakeInvalidated();
   GuestRegFile regs{};
   // A real-mode segment counts units of 16 bytes: 0xE000 * 16 = 0xE0000, where the image was
   // written.
   regs.selectors[1] = 0xE000;   /* the code segment */
   GuestRegFile *old = GuestReg_SetFile(&regs);
   EXPECT_EQ(ScsiAdapter_BuildFirmwareTable(&adapter_), -1);
   GuestReg_SetFile(old);
   EXPECT_EQ(GuestMem_LiveMappings(), 0);
   EXPECT_EQ(adapter_.firmwareMapping, nullptr);
   std::vector<GuestMemInvalidRange> ranges = GuestMem_TakeInvalidated();
   // The range is invalidated although the build failed. Its length is stored less one: 0xC0000 +
   // 0x3FFFF = 0xFFFFF, the last byte.
   ASSERT_EQ(ranges.size(), 1u);
   EXPECT_EQ(ranges[0].first, 0xC0000u);
   EXPECT_EQ(ranges[0].lengthMinus1, 0x3FFFFu);
   GuestMemMapping *h = nullptr;
   auto *p = static_cast<uint8_t *>(GuestMem_Map(0xF0000, 0, 64, 0, GUESTMEM_ACCESS_READ, &h));
   ASSERT_FALSE(GuestMem_MapFailed(p));
   EXPECT_EQ(std::vector<uint8_t>(p, p + 64), behind);
   GuestMem_Unmap(&h);

   /* A well-formed image there is written, EBX gets the register rounded down. */
   image = Image(0x400, 0x200);
   ASSERT_TRUE(GuestMem_Write((uint32_t)image.size(), 0xE0000, 0, image.data()));
   GuestReg_SetFile(&regs);
   EXPECT_EQ(ScsiAdapter_BuildFirmwareTable(&adapter_), 0x120);
   GuestReg_SetFile(old);
   // The adapter's register holds 0xFE01234F; the low four bits are cleared on the way to EBX.
   EXPECT_EQ(regs.r[GUESTREG_EBX], 0xFE012340u);
   EXPECT_EQ(GuestMem_LiveMappings(), 0);
}

/* The questions the user was asked: "<id>|<text>" each; the answer given. */
std::vector<std::string> questions;
int questionAnswer = 0;

int
AnswerQuestion(const char *const *, int, const char *msgId, const char *text)
{
   std::string q = std::string(msgId != nullptr ? msgId : "") + "|" + (text != nullptr ? text : "");
   questions.push_back(q);
   fprintf(stderr, "asked: %s\n", q.c_str());   // what a death test's child shows
   return questionAnswer;
}

TEST_F(ScsiAdapterTest, TheFatalDiskMessagesAskThenStopUnlessTheUserGoesOn)
{
   LoadSettings("scsi0:1.fileName = \"disk-one.pqdk\"\n");
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   cb.question = AnswerQuestion;
   Msg_SetHandlers(&cb);
   DeviceDesc disk{};
   disk.name = "scsi0:1";
   /* Kind 0 answered "continue": the question names the file (or the fixed text) and returns. */
   struct Asked {
      const DeviceDesc *device;
      const char *file;
   };
   // Without a device there is no file name to look up, and the fixed text takes its place in the
   // question.
   for (Asked a : {Asked{&disk, "disk-one.pqdk"}, Asked{nullptr, "(no disk)"}}) {
      SCOPED_TRACE(a.file);
      questions.clear();
      questionAnswer = 0;
      ScsiAdapter_FatalDiskMessage(a.device, SCSI_DISK_MSG_QUESTION);
      ASSERT_EQ(questions.size(), 1u);
      // rfind with position 0 can only match at the start, so this tests the prefix.
      EXPECT_EQ(questions[0].rfind("msg.scsi.diskQuestion|", 0), 0u) << questions[0];
      EXPECT_NE(questions[0].find(std::string("\"") + a.file + "\""), std::string::npos)
         << questions[0];
   }
   /* Every other outcome tells the user first and then stops the process. */
   struct Stop {
      int kind;
      int answer;
      const char *shown;   // the message id and file the user saw, then the panic
   };
   // The question stops the process only when answered 1. The other two kinds stop it even with
   // the answer 0 that lets the question go on.
   const Stop stops[] = {
      {SCSI_DISK_MSG_QUESTION, 1, "asked: msg.scsi.diskQuestion\\|.*disk-one.pqdk"},
      {SCSI_DISK_MSG_LOST, 0, "asked: msg.scsi.diskLost\\|.*disk-one.pqdk"},
      {SCSI_DISK_MSG_DAMAGED, 0, "asked: msg.scsi.diskDamaged\\|.*disk-one.pqdk"},
   };
   for (const Stop &c : stops) {
      SCOPED_TRACE(c.kind);
      questionAnswer = c.answer;
      // If the message returned, the child would leave with exit code 0, which doesn't count as a
      // death, and the case would fail. The pattern also needs the question to come before the
      // stop in the output.
      EXPECT_DEATH(
         {
            ScsiAdapter_FatalDiskMessage(&disk, c.kind);
            fprintf(stderr, "went on\n");
            exit(0);
         },
         std::string(c.shown) + ".*stopping on a failure of the disk file \"disk-one.pqdk\"");
   }
   /* The IDE controller's disk message is the same message, about its unit's target. */
   questions.clear();
   questionAnswer = 0;
   EXPECT_EQ(Ide_DiskMessage(1, 0, SCSI_DISK_MSG_QUESTION), 0);
   ASSERT_EQ(questions.size(), 1u);
   EXPECT_EQ(questions[0].rfind("msg.scsi.diskQuestion|", 0), 0u) << questions[0];
   // The answer is still 0 here, so it is the kind of message that ends the process.
   EXPECT_DEATH(Ide_DiskMessage(1, 0, SCSI_DISK_MSG_LOST), "asked: msg.scsi.diskLost");
}

TEST_F(ScsiAdapterTest, ADiskErrorOfATargetWithoutADiskIsLoggedAsSuch)
{
   // No adapter is registered and no target set in this test, so the report has no disk to name
   // and must still log the unit it was given.
   ScsiAdapter_ReportDiskError(0, 3);
   EXPECT_NE(LogText().find("scsi0:3 has no disk entry"), std::string::npos) << LogText();
}

}  // namespace
