/*
 * display_test.cpp --
 *
 *    Display memory sizing (the resolution that fits, rounding, the
 *    display count, the guest OS's limit and size and the product kind
 *    sized by the guest OS alone), the capability masks with and without extended
 *    defaults, the ROM function's registers and checkpoint, the host
 *    feature's restore on a host without support and its guest requests
 *    while recording and replaying, and the framebuffer's rectangle
 *    requests (clipped, changing the display memory, handed to a back-end
 *    double).
 */
#include "qor/state/displayCaps.h"
#include "qor/state/displayMem.h"

#include "qor/deviceRegistry/device.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/guestrpc/hostFeatureGuest.h"
#include "qor/display/displayMemBlock.h"
#include "qor/testHelpers/guestChanHarness.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/ui/uiForward.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/state/testHelpers/stateFixture.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "checkpointdumper/dumper.h"
#include "productState/productState.h"
#include "config/testHelpers/configFixture.h"
#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// The common ground of the display tests: a configured machine, capability state reset and the
// host feature's guest command installed. The derived fixtures call this SetUp first and this
// TearDown last, so their own extras sit inside it.
class DisplayTest : public StateFixture {
protected:
   void SetUp() override
   {
      SetUpMachine(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n");
      DisplayCaps_Reset();
      HostFeatureGuest_Install();   // as the guest channel's start does
   }
   void TearDown() override
   {
      // FramebufferTest allocates in its SetUp and never frees, so this call releases its display
      // memory. It runs before the base fixture takes the machine down.
      DisplayMem_Free();
      StateFixture::TearDown();
   }
};

/* A setting's value, or no value for 0. */
void
SetOrUnset(const char *name, int64_t value)
{
   // The table tests run many cases on one configuration, so a 0 has to remove the setting; merely
   // skipping it would leave the previous case's value in force.
   if (value != 0) {
      Config_SetInt64(value, "%s", name);
   } else {
      Config_Unset("%s", name);
   }
}

TEST_F(DisplayTest, DisplayMemorySizes)
{
   // The sizes work out as follows. 20000000 is rounded up to 306 x 65536 = 20054016. The full
   // screen needs 2560 x 1600 x 4 = 16384000, which is what a size setting of 8388608 is raised
   // to. The same 8388608 from a checkpoint is kept as it is, so the resolution gives way instead:
   // 1672 x 1254 x 4 = 8386752 fits, while the next 4:3 step, 1676 x 1257, would need 8426928.
   struct Case {
      bool autodetect;
      int64_t size;       /* the size setting, 0 unset */
      uint64_t saved;     /* the size a checkpoint recorded, 0 none */
      int32_t displays;   /* the display setting, 0 unset */
      uint64_t bytes;
      uint32_t width, height, maxDisplays;
      bool warned;
   } cases[] = {
      {true, 0, 0, 0, 16u << 20, 2560, 1600, 1, false},
      {false, 0, 8388608, 0, 8388608, 1672, 1254, 1, true},
      {false, 20000000, 0, 0, 20054016, 2560, 1600, 1, false},
      {false, 0, 0, 12, 16u << 20, 2560, 1600, 10, false},
      {false, 1u << 30, 0, 0, 128u << 20, 2560, 1600, 1, false},   /* limited to 128 MiB */
      {false, 8388608, 0, 0, 16384000, 2560, 1600, 1, false},     /* raised to what is needed */
      {true, 8388608, 0, 0, 16u << 20, 2560, 1600, 1, false},     /* ignored when autodetected */
   };
   // The last case leaves autodetection on and a size setting behind, and the 16-bit check after
   // the loop runs with them. Twelve displays are cut to DISPLAYMEM_MAX_DISPLAYS, and an unset
   // count gives one.
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + (c.autodetect ? " auto" : ""));
      Config_SetBool(c.autodetect, "%s", DISPLAYMEM_SETTING_AUTODETECT);
      SetOrUnset(DISPLAYMEM_SETTING_SIZE, c.size);
      SetOrUnset(DISPLAYMEM_SETTING_DISPLAYS, c.displays);
      DisplayMem_SetCheckpointSize(c.saved);
      // The check on the warning looks at the last message posted, so messages of the previous
      // case must be gone before the allocation.
      posted.clear();
      ASSERT_TRUE(DisplayMem_Allocate());
      EXPECT_EQ(DisplayMem_GetSize(), c.bytes);
      // The setting is a signed 32-bit number; the largest size here, 128 MiB, fits it.
      EXPECT_EQ(DisplayMem_GetSavedSizeSetting(), (int32_t)c.bytes);
      const DisplayAdapterState *a = DisplayMem_GetAdapter();
      EXPECT_EQ(a->maxWidth, c.width);
      EXPECT_EQ(a->maxHeight, c.height);
      EXPECT_EQ(a->maxDisplays, c.maxDisplays);
      EXPECT_EQ(a->bitsPerPixel, 32u);
      EXPECT_EQ(a->redMask, 0xFF0000u);
      // The message is expected only where the resolution had to shrink. A size that was limited,
      // raised or rounded passes without one.
      EXPECT_EQ(!posted.empty() && posted.back().id == "svga.resolutionReduced", c.warned);
      /* The framebuffer is the size asked for, and writable. */
      ASSERT_NE(DisplayMem_GetFramebuffer(), nullptr);
      // Writing the last byte shows that the block reaches the full rounded size, not just the
      // size that was configured.
      DisplayMem_GetFramebuffer()[c.bytes - 1] = 0x7E;
      DisplayMem_Free();
      EXPECT_EQ(DisplayMem_GetFramebuffer(), nullptr);
   }
   /* 16-bit colour when asked for. */
   Config_SetBool(true, "%s", DISPLAYMEM_SETTING_FORCE_16BIT);
   ASSERT_TRUE(DisplayMem_Allocate());
   EXPECT_EQ(DisplayMem_GetAdapter()->bitsPerPixel, 16u);
   // 0x07E0 is bits 5 to 10, the six green bits of a 5-6-5 pixel.
   EXPECT_EQ(DisplayMem_GetAdapter()->greenMask, 0x07E0u);
   /* A size read from a checkpoint is the size until memory is allocated. */
   DisplayMem_Free();
   DisplayMem_SetCheckpointSize(32u << 20);
   // No framebuffer exists at this point, so the answer can only come from the remembered size,
   // not from an allocation.
   EXPECT_EQ(DisplayMem_GetSize(), 32u << 20);
   // Zero means that no checkpoint recorded a size, so the 32 MiB are not left in place after the
   // test.
   DisplayMem_SetCheckpointSize(0);
}

TEST_F(DisplayTest, TheGuestOSLimitsAndSizesTheDisplayMemory)
{
   // Product word 0x10 is DISPLAYMEM_PRODUCT_GUEST_SIZE. With it the screen no longer sets the
   // minimum: dos asks for 2 MiB, gets 4 MiB, and the resolution shrinks to 1176 x 885 (4163040
   // bytes). For otherlinux 1 MiB is below DISPLAYMEM_MIN_NEEDED, and 1228800 rounded up to 64 KiB
   // gives 19 x 65536 = 1245184. Under 0x20 the full screen counts again, so 8 MiB become
   // 16384000.
   struct Case {
      const char *guest;
      uint32_t product;    /* the product word, 0 unset */
      int64_t size;        /* the size setting, 0 unset */
      int32_t guestSize;   /* the guest size setting, 0 the guest OS's default */
      uint64_t bytes;
      uint32_t width, height;
   } cases[] = {
      {"otherlinux", 0, 0, 0, 16u << 20, 2560, 1600},
      {"otherlinux", 0, 100u << 20, 0, 100u << 20, 2560, 1600},
      {"win95", 0, 100u << 20, 0, 64u << 20, 2560, 1600},          /* the 64 MiB limit */
      {"winnt", 0, 1u << 30, 0, 64u << 20, 2560, 1600},
      {"winxppro", 0, 1u << 30, 0, 128u << 20, 2560, 1600},
      {"windows7", 0, 0, 0, 32u << 20, 2560, 1600},                /* what the guest needs */
      {"windows7", 0, 0, 24u << 20, 24u << 20, 2560, 1600},        /* the setting wins */
      {"dos", 0, 0, 0, 16u << 20, 2560, 1600},                     /* less than the screen */
      /* Sized by the guest OS alone: its size, at least 640 x 480 x 4. */
      {"dos", 0x10, 2u << 20, 0, 4u << 20, 1176, 885},
      {"otherlinux", 0x10, 1u << 20, 0, 1245184, 640, 483},
      {"windows7", 0x10, 8u << 20, 0, 32u << 20, 2560, 1600},
      {"otherlinux", 0x10, 0, 0, 16u << 20, 2560, 1600},
      {"otherlinux", 0x20, 8u << 20, 0, 16384000, 2560, 1600},     /* another kind: the screen */
   };
   // With autodetection on, the size setting would be ignored and the cases could not tell the
   // guests apart.
   Config_SetBool(false, "%s", DISPLAYMEM_SETTING_AUTODETECT);
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.guest) + " " + std::to_string(c.product) + " " +
                   std::to_string(c.size));
      Config_SetString(c.guest, "guestOS");
      if (c.product != 0) {
         ProductState_Set(c.product, nullptr, nullptr, 1, 1);
      } else {
         // Cases without a product word need the state cleared, or the word of an earlier case
         // would still apply.
         ProductState_Reset();
      }
      SetOrUnset(DISPLAYMEM_SETTING_SIZE, c.size);
      SetOrUnset(DISPLAYMEM_SETTING_GUEST_SIZE, c.guestSize);
      ASSERT_TRUE(DisplayMem_Allocate());
      EXPECT_EQ(DisplayMem_GetSize(), c.bytes);
      EXPECT_EQ(DisplayMem_GetAdapter()->maxWidth, c.width);
      EXPECT_EQ(DisplayMem_GetAdapter()->maxHeight, c.height);
      DisplayMem_Free();
   }
   // The last case sets product word 0x20, which must not stay behind when the test ends.
   ProductState_Reset();
}

TEST_F(DisplayTest, CapabilityMasks)
{
   // The extended defaults add bit 0x200000 to mask A (0xBC3E2 to 0x2BC3E2) and bit 0x80 to mask B
   // (127 to 255). They need both the setting and a guest OS from the groups: winvista has the
   // setting on and still gets the plain masks.
   struct Case {
      bool extendedSetting;
      const char *guest;
      uint32_t a, b;
      bool version12;
   } cases[] = {
      {true, "other-64", 0x2BC3E2, 255, true},
      {false, "other-64", 0xBC3E2, 127, false},
      {true, "winvista", 0xBC3E2, 127, false},   /* not in the groups */
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.guest);
      Config_SetBool(c.extendedSetting, "%s", DISPLAYCAPS_SETTING_EXTENDED);
      Config_SetString(c.guest, "guestOS");
      EXPECT_EQ(DisplayCaps_GetMaskA(), c.a);
      EXPECT_EQ(DisplayCaps_GetMaskB(), c.b);
      EXPECT_EQ(DisplayCaps_NeedsVersion12(), c.version12);
   }
   /* An entry's disable and enable settings, then the mask setting. */
   Config_SetBool(false, "%s", DISPLAYCAPS_SETTING_EXTENDED);
   Config_SetBool(true, "svga.nocursor");
   Config_SetBool(true, "svga.commandBuffers");
   // The guest is still winvista from the last case, so the start is 0xBC3E2. The first setting
   // clears 0x20 and the second adds 0x100000, which gives 0x1BC3C2.
   EXPECT_EQ(DisplayCaps_GetMaskA(), (0xBC3E2u & ~0x20u) | 0x100000u);
   Config_SetLong(0xFFFF, "%s", DISPLAYCAPS_SETTING_MASK_A);
   // The mask setting is applied after the entry settings and can only take bits away: 0x1BC3C2 &
   // 0xFFFF = 0xC3C2.
   EXPECT_EQ(DisplayCaps_GetMaskA(), 0xC3C2u);
   EXPECT_EQ(DisplayCaps_GetBit17(), 0u);
   Config_SetBool(true, "%s", DISPLAYCAPS_SETTING_BIT17);
   // Bit 17 is decided apart from mask A: the mask setting is still 0xFFFF here and does not
   // remove 0x20000.
   EXPECT_EQ(DisplayCaps_GetBit17(), 0x20000u);
   Config_SetBool(true, "%s", DISPLAYCAPS_SETTING_NO_BIT17);
   // With both settings on, the one that turns the bit off wins.
   EXPECT_EQ(DisplayCaps_GetBit17(), 0u);
}

/* The bus side as the platform devices give it: which function is on the bus. */
RomFunction *onBus = nullptr;
// Cleared to play a bus that is full: the add callback then returns false and leaves nothing in
// onBus.
bool busHasSlot = true;
// The callbacks are lambdas without captures, as plain function pointers require, so their state
// lives in the two variables above. The second callback also checks that the function taken off
// the bus is the one that was put on.
const RomFunctionBusOps kTestBus = {
   [](RomFunction *fn) {
      onBus = busHasSlot ? fn : nullptr;
      return busHasSlot;
   },
   [](RomFunction *fn) {
      EXPECT_EQ(onBus, fn);
      onBus = nullptr;
   },
};

// Follows the function from two refused starts through its configuration registers to its removal.
// The refused starts come first because they must leave neither a registration nor a function
// behind.
TEST_F(DisplayTest, RomFunctionRegisters)
{
   EXPECT_FALSE(DisplayRom_IsRegistered());
   DeviceDesc *desc = nullptr;
   /* Without a bus, or without a slot on it, the function is not made. */
   RomFunction_SetBusOps(nullptr);
   EXPECT_FALSE(RomFunction_Init(&desc));
   RomFunction_SetBusOps(&kTestBus);
   busHasSlot = false;
   EXPECT_FALSE(RomFunction_Init(&desc));
   EXPECT_FALSE(DisplayRom_IsRegistered());
   EXPECT_EQ(RomFunction_Get(), nullptr);
   Msg_Reset(false);
   busHasSlot = true;
   ASSERT_TRUE(RomFunction_Init(&desc));
   EXPECT_TRUE(DisplayRom_IsRegistered());
   EXPECT_EQ(onBus, RomFunction_Get());
   RomFunction *fn = RomFunction_Get();
   ASSERT_NE(fn, nullptr);
   EXPECT_EQ(fn->coreRecord[9], 127u);
   // This is the usual PCI size probe on the expansion ROM register: write all ones and see which
   // bits hold. 0xFFFFC001 keeps the address bits from 14 up and the enable bit 0, so the ROM
   // takes 0x4000 bytes, 16 KiB.
   RomFunction_Config(0x30, 0, 0xFFFFFFFF, fn);
   EXPECT_EQ(RomFunction_Config(0x30, ROMFN_READ, 0, fn), 0xFFFFC001u);
   EXPECT_FALSE(fn->rom->mapped);                 /* memory not enabled yet */
   // Bit 1 of the command register enables memory access. The ROM is mapped only once this bit and
   // the enable bit in register 0x30 are both set, here in that second step.
   RomFunction_Config(0x04, 0, 0x2, fn);
   EXPECT_TRUE(fn->rom->mapped);
   // The mapping holds the register value as written, with the enable bit still in it.
   EXPECT_EQ(fn->rom->mapping, 0xFFFFC001u);
   RomFunction_Config(0x08, 0, 0x1234, fn);       /* other writes are ignored */
   EXPECT_EQ(RomFunction_Config(0x08, ROMFN_READ, 0, fn), 0u);
   // Offset 0x40 is register 16, the first one past the 64-byte header.
   EXPECT_EQ(RomFunction_Config(0x40, ROMFN_READ, 0, fn), 0u);   /* beyond register 15 */
   // Unlinking the devices and clearing the checkpoint modules together undo the start. The checks
   // below then find no registration, no function, and an empty bus.
   Device_UnlinkAll();
   Checkpoint_ClearModules();
   EXPECT_FALSE(DisplayRom_IsRegistered());
   EXPECT_EQ(RomFunction_Get(), nullptr);
   EXPECT_EQ(onBus, nullptr);
   // The bus operations are shared state, so the test's table is taken out again.
   RomFunction_SetBusOps(nullptr);
}

// Writes a checkpoint file by hand that holds just the feature's group with one "held" byte, then
// restores it on a host with and without support. This covers all four combinations.
TEST_F(DisplayTest, ARestoredHostFeatureNeedsTheHostsSupport)
{
   ASSERT_TRUE(Checkpoint_Init());
   ASSERT_TRUE(HostFeature_Init());
   std::string path = root_.path("vm/feature.pqss");
   for (uint8_t held : {0, 1}) {
      SCOPED_TRACE(held);
      DumperState *d = Dumper_Create(nullptr, nullptr);
      ASSERT_TRUE(Dumper_BeginSave(d, 1, path.c_str(), false, 0));
      // The group name has to be the one that the restore below asks for, and the item must be
      // written between the group's begin and end.
      ASSERT_TRUE(Dumper_BeginGroup(d, HOSTFEATURE_NAME));
      ASSERT_TRUE(Dumper_WriteItem(d, "held", -1, -1, &held, 1));
      ASSERT_TRUE(Dumper_EndGroup(d));
      ASSERT_TRUE(Dumper_EndSave(d, 1));
      free(d);
      for (bool support : {false, true}) {
         Config_SetBool(support, "%s", HOSTFEATURE_SETTING_SUPPORT);
         Msg_Reset(false);
         // The outcome arrives through the callback. Starting at -1 tells a callback that never
         // ran from a restore that reported 0.
         int result = -1;
         ASSERT_TRUE(Checkpoint_BeginRestore(HOSTFEATURE_NAME, path.c_str(), nullptr, 0,
                                             [](void *p, int r) { *static_cast<int *>(p) = r; },
                                             &result));
         // Only a feature that was held on a host without support fails the restore. A file with
         // held = 0 restores anywhere, since nothing has to be taken.
         EXPECT_EQ(result, held == 1 && !support ? 0 : 1) << support;
         EXPECT_EQ(HostFeature_IsHeld(), held == 1 && support);
      }
   }
   Msg_Reset(false);
}

/* The execution recorder's double: what the feature wrote, what a replay reads. */
struct RecorderDouble {
   // The payload word of every entry the feature wrote, without the header.
   std::vector<uint32_t> written;
   // Payload words for a replay, used up from the front. An empty queue plays a recording that has
   // no entry.
   std::deque<uint32_t> toRead;
   std::vector<std::string> failures;
   int unregistered = 0;
   // RecRead returns a pointer into this buffer, so an entry is valid only until the next read
   // overwrites it.
   uint8_t entry[HOSTFEATURE_RECORD_SIZE] = {};
};
RecorderDouble recorder;

// Hands out the double itself as the handle and 23 as the number, which the tests look for in
// HostFeature_GetChannel.
bool
RecRegister(const char *, MonitorRecordFn, void *, void **handle, int32_t *number)
{
   *handle = &recorder;
   *number = 23;
   return true;
}
void
RecUnregister(void *)
{
   recorder.unregistered++;
}
void
RecSlot(void *, int32_t, int32_t)
{
}
bool
RecWrite(void *, int32_t kind, uint8_t *entry, size_t size)
{
   EXPECT_EQ(kind, HOSTFEATURE_RECORD_KIND);
   EXPECT_EQ(size, (size_t)HOSTFEATURE_RECORD_SIZE);
   uint32_t word;
   // The word lies behind the record header in a plain byte buffer, so it is copied out rather
   // than read through a cast pointer.
   memcpy(&word, entry + MONITOR_RECORD_HEADER_SIZE, sizeof word);
   recorder.written.push_back(word);
   return true;
}
const uint8_t *
RecRead(void *, int32_t kind, size_t *size)
{
   // An entry of another kind and an empty queue look the same to the feature: there is no entry.
   if (kind != HOSTFEATURE_RECORD_KIND || recorder.toRead.empty()) {
      return nullptr;
   }
   memcpy(recorder.entry + MONITOR_RECORD_HEADER_SIZE, &recorder.toRead.front(), 4);
   recorder.toRead.pop_front();
   *size = sizeof recorder.entry;
   return recorder.entry;
}
void
RecFailure(const char *, const char *what)
{
   // Only notes the failure and returns, so the feature carries on and the test can check what it
   // did afterwards.
   recorder.failures.push_back(what);
}
const MonitorRecorderOps recorderOps = {RecRegister, RecUnregister, RecSlot,
                                        RecWrite,    RecRead,       RecFailure};

uint32_t modeWord;
uint32_t
ModeWord(void)
{
   // Stands in for the monitor's mode word, so that a test chooses recording, replaying or neither
   // (0) by setting modeWord.
   return modeWord;
}

// Adds what the guest command touches: the VM database, a monitor whose mode the test controls,
// and the recorder's double.
class HostFeatureTest : public DisplayTest {
protected:
   void SetUp() override
   {
      DisplayTest::SetUp();
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &ctx_));
      // The present operations are copied and just the mode word is replaced, so the rest of the
      // monitor behaves as before. The copy is a member because it has to live as long as it is
      // installed.
      monitor_ = *Monitor_Get();
      monitor_.modeWord = ModeWord;
      savedMonitor_ = Monitor_Install(&monitor_);
      savedRecorder_ = Monitor_InstallRecorderOps(&recorderOps);
      // The double is shared by the tests, so each one starts with a fresh one: no entries, no
      // failures, and a count of 0.
      recorder = RecorderDouble();
   }
   void TearDown() override
   {
      // Unlinking comes first: it frees the feature, which gives its number back to the recorder,
      // and that must still reach the double.
      Device_UnlinkAll();
      Monitor_InstallRecorderOps(savedRecorder_);
      Monitor_Install(savedMonitor_);
      Vmdb_FreeCtx(ctx_);
      VmVmdb_Shutdown();
      Msg_Reset(false);
      DisplayTest::TearDown();
   }

   VmdbCtx *ctx_ = nullptr;
   MonitorOps monitor_ = {};
   const MonitorOps *savedMonitor_ = nullptr;
   const MonitorRecorderOps *savedRecorder_ = nullptr;
};

// Runs one guest command per case with a newly made feature. An entry of 3 means requested and
// supported, 1 means requested without support, and 0 means not requested, even if the host has
// support. When replaying, the recorded entry decides: a 0 leaves the feature alone although both
// request and support are there now. Outside recording and replaying the feature is taken and
// nothing is written.
TEST_F(HostFeatureTest, GuestRequestsAreRecordedAndReplayedAsDecided)
{
   enum { NONE = -1 };
   const uint32_t rec = MONITOR_MODE_RECORDING, play = MONITOR_MODE_REPLAYING;
   struct Case {
      uint32_t mode;
      int recorded;      /* the replay's entry */
      bool requested;    /* the machine's request flag */
      bool support;      /* the host's */
      bool taken;
      int written;       /* what the recording got */
      bool stops;
      const char *message;
   } cases[] = {
      {rec, NONE, true, true, true, 3, false, nullptr},
      {rec, NONE, true, false, false, 1, true, "hostFeature.noSupportLive"},
      {rec, NONE, false, true, false, 0, false, nullptr},
      {play, 3, true, true, true, NONE, false, nullptr},
      /* Recorded without support: the replay does not take it, even on a host with support. */
      {play, 1, true, true, false, NONE, true, "hostFeature.noSupportReplay"},
      {play, 1, false, true, false, NONE, true, "hostFeature.notRequested"},
      {play, 0, true, true, false, NONE, false, nullptr},
      {0, NONE, true, true, true, NONE, false, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.recorded) + " " +
                   std::to_string(c.requested) + " " + std::to_string(c.support));
      ASSERT_TRUE(HostFeature_Init());
      EXPECT_EQ(HostFeature_GetChannel(), 23);
      modeWord = c.mode;
      recorder.written.clear();
      if (c.recorded != NONE) {
         // Only the replay cases queue an entry. The check near the end of the loop that the queue
         // is empty proves that it was read.
         recorder.toRead.push_back((uint32_t)c.recorded);
      }
      ASSERT_EQ(0, Vmdb_SetBool(ctx_, HOSTFEATURE_VMDB_REQUEST, c.requested));
      Config_SetBool(c.support, "%s", HOSTFEATURE_SETTING_SUPPORT);
      VMMain vm = {};
      vm.runState = MAIN_RUN_RUNNING;
      VMMain *old = Main_ReplaceVMMain(&vm);
      posted.clear();
      GuestRegFile regs{};
      regs.r[GUESTREG_EBX] = 5;
      // The guest gets the same answer in every case, so the outcome has to be read from the
      // feature, the database, the recorder and the messages.
      EXPECT_EQ(GuestChanHarness_Command(HOSTFEATURE_GUEST_CMD, regs), 0xFFFFFFFFu);
      Main_ReplaceVMMain(old);
      EXPECT_EQ(HostFeature_IsHeld(), c.taken);
      bool held = false;
      ASSERT_EQ(0, Vmdb_GetBool(ctx_, HOSTFEATURE_VMDB_STATE, &held));
      // The database must show the same state as the feature itself.
      EXPECT_EQ(held, c.taken);
      if (c.written == NONE) {
         EXPECT_TRUE(recorder.written.empty());
      } else {
         ASSERT_EQ(recorder.written.size(), 1u);
         EXPECT_EQ(recorder.written[0], (uint32_t)c.written);
      }
      EXPECT_EQ(vm.runState == MAIN_RUN_POWER_OFF, c.stops);
      if (c.message != nullptr) {
         ASSERT_FALSE(posted.empty());
         EXPECT_EQ(posted.back().id, c.message);
      } else {
         EXPECT_TRUE(posted.empty());
      }
      EXPECT_TRUE(recorder.toRead.empty());
      int unregistered = recorder.unregistered;
      Device_UnlinkAll();   /* frees the feature: the event and the recorder's number go */
      // The count runs on through all the cases, so it is compared with its value just before the
      // unlinking: exactly one more.
      EXPECT_EQ(recorder.unregistered, unregistered + 1);
      EXPECT_FALSE(HostFeature_IsHeld());
   }
   EXPECT_TRUE(recorder.failures.empty());
}

// Covers two replays that cannot follow the recording. The request flag is set for both, so only
// the entry and the host's support matter.
TEST_F(HostFeatureTest, AReplayWithoutItsEntryOrWithAnotherOutcomeStops)
{
   ASSERT_TRUE(HostFeature_Init());
   ASSERT_EQ(0, Vmdb_SetBool(ctx_, HOSTFEATURE_VMDB_REQUEST, true));
   modeWord = MONITOR_MODE_REPLAYING;
   /* No entry: the recorder hears of it and nothing is taken. */
   GuestRegFile regs{};
   EXPECT_EQ(GuestChanHarness_Command(HOSTFEATURE_GUEST_CMD, regs), 0xFFFFFFFFu);
   ASSERT_EQ(recorder.failures.size(), 1u);
   EXPECT_FALSE(HostFeature_IsHeld());
   /* Recorded with the host's support, replayed on a host without it: the replay diverged. */
   Config_SetBool(false, "%s", HOSTFEATURE_SETTING_SUPPORT);
   recorder.toRead.push_back(HOSTFEATURE_RECORD_WANTED | HOSTFEATURE_RECORD_SUPPORTED);
   // The death check runs the command in a child process, so the parent's state is unchanged and
   // TearDown still works normally.
   EXPECT_DEATH(GuestChanHarness_Command(HOSTFEATURE_GUEST_CMD, regs), "");
}

/* The display back end's double: every rectangle request it was handed. */
struct BackendCall {
   char op;   /* 'u' update, 'f' fill, 'c' copy */
   ScreenRect rect;
   uint32_t colour;   /* fill */
   int32_t toX, toY;  /* copy */
   // Fields that an operation does not use are 0 on both sides, so one comparison serves all three
   // kinds of call.
   bool operator==(const BackendCall &o) const
   {
      return op == o.op && rect.x == o.rect.x && rect.y == o.rect.y &&
             rect.width == o.rect.width && rect.height == o.rect.height &&
             colour == o.colour && toX == o.toX && toY == o.toY;
   }
};
// Filled by callbacks that cannot capture anything, hence shared. The tests clear it before each
// step whose calls they compare.
std::vector<BackendCall> backendCalls;

BackendCall
Update(int32_t x, int32_t y, uint32_t w, uint32_t h)
{
   return {'u', ScreenRect_Make(x, y, w, h), 0, 0, 0};
}

class FramebufferTest : public DisplayTest {
protected:
   void SetUp() override
   {
      DisplayTest::SetUp();
      // Static, because the table stays installed after SetUp returns. Only update, fill and copy
      // are provided; the other entries are null.
      static const UiDisplayOps ops = {
         [](const ScreenRect *r) {
            backendCalls.push_back({'u', *r, 0, 0, 0});
            return true;
         },
         [](const ScreenRect *r, uint32_t colour) {
            backendCalls.push_back({'f', *r, colour, 0, 0});
            return true;
         },
         [](const ScreenRect *r, int32_t x, int32_t y) {
            backendCalls.push_back({'c', *r, 0, x, y});
            return true;
         },
         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      };
      saved_ = UiGlue_SetDisplayOps(&ops);
      backendCalls.clear();
      // The allocation must come first, since it sets size and pixel format. The small screen is
      // then laid over the start of the much larger framebuffer.
      ASSERT_TRUE(DisplayMem_Allocate());
      /* A 64 x 48 screen of 32-bit pixels. */
      DisplayAdapterState *a = DisplayMem_GetAdapter();
      a->width = 64;
      a->height = 48;
      // The pitch is in bytes, 256 a row. Pixel and Numbered have the same 256 built in.
      a->pitch = 64 * 4;
   }
   void TearDown() override
   {
      UiGlue_SetDisplayOps(saved_);
      DisplayTest::TearDown();
   }
   // Reads one pixel in the 32-bit layout; it does not apply once a test has switched to 16 bits.
   static uint32_t Pixel(int x, int y)
   {
      uint32_t v;
      memcpy(&v, DisplayMem_GetFramebuffer() + y * 256 + x * 4, 4);
      return v;
   }
   // Gives each pixel its own number, y * 64 + x, so a value found later tells where it came from:
   // 66 is column 2 of row 1.
   static void Numbered()
   {
      for (uint32_t y = 0; y < 48; y++) {
         for (uint32_t x = 0; x < 64; x++) {
            uint32_t v = y * 64 + x;
            memcpy(DisplayMem_GetFramebuffer() + y * 256 + x * 4, &v, 4);
         }
      }
   }

   const UiDisplayOps *saved_ = nullptr;
};

// A negative corner shortens the area: 10 wide from -5 ends at 5, so 5 columns are left. From -10
// it ends at 0 and nothing is left. At 60, 40 only 4 x 8 of 10 x 10 fit. The whole-screen request
// of 0x7FFFFFFF x 0x7FFFFFFF must come out as 64 x 48.
TEST_F(FramebufferTest, UpdatesAreClippedToTheScreen)
{
   struct Case {
      int32_t x, y;
      uint32_t w, h;
      std::vector<BackendCall> calls;
   } cases[] = {
      {10, 10, 5, 5, {Update(10, 10, 5, 5)}},
      {-5, -5, 10, 10, {Update(0, 0, 5, 5)}},
      {60, 40, 10, 10, {Update(60, 40, 4, 8)}},
      {64, 0, 5, 5, {}},
      {0, 0, 0, 5, {}},
      {-10, 3, 10, 1, {}},
      {0, 0, 0x7FFFFFFF, 0x7FFFFFFF, {Update(0, 0, 64, 48)}},
   };
   for (const Case &c : cases) {
      backendCalls.clear();
      ScreenRect r = ScreenRect_Make(c.x, c.y, c.w, c.h);
      DisplayMem_UpdateRect(&r);
      EXPECT_EQ(backendCalls, c.calls) << c.x << "," << c.y << " " << c.w << "x" << c.h;
   }
   /* A list, the whole screen, and the whole screen as a list. */
   backendCalls.clear();
   // The middle rectangle is off the screen and is dropped without stopping the list; the last one
   // is cut to the single corner pixel.
   ScreenRect list[] = {ScreenRect_Make(1, 1, 2, 2), ScreenRect_Make(100, 1, 2, 2),
                        ScreenRect_Make(63, 47, 2, 2)};
   DisplayMem_UpdateRects(list, 3);
   EXPECT_EQ(backendCalls, (std::vector<BackendCall>{Update(1, 1, 2, 2), Update(63, 47, 1, 1)}));
   // Whether or not the adapter wants lists, the back end must get the same single rectangle.
   for (bool multi : {false, true}) {
      DisplayMem_GetAdapter()->multiRectUpdates = multi;
      backendCalls.clear();
      DisplayMem_UpdateAll();
      EXPECT_EQ(backendCalls, std::vector<BackendCall>{Update(0, 0, 64, 48)});
   }
}

TEST_F(FramebufferTest, AFillChangesTheClippedPixelsAndTellsTheBackEnd)
{
   Numbered();
   // Four pixels from -2 end at 2, so only the 2 x 2 corner is filled. The pixels just right of it
   // and below it keep their numbers, 64 + 2 and 2 * 64 + 1.
   DisplayMem_FillRect(0x00112233, -2, -2, 4, 4);
   EXPECT_EQ(Pixel(0, 0), 0x00112233u);
   EXPECT_EQ(Pixel(1, 1), 0x00112233u);
   EXPECT_EQ(Pixel(2, 1), 66u);   /* untouched */
   EXPECT_EQ(Pixel(1, 2), 129u);
   ASSERT_EQ(backendCalls.size(), 1u);
   EXPECT_EQ(backendCalls[0], (BackendCall{'f', ScreenRect_Make(0, 0, 2, 2), 0x112233, 0, 0}));
   /* Off the screen: nothing at all. */
   backendCalls.clear();
   DisplayMem_FillRect(1, 64, 0, 4, 4);
   EXPECT_TRUE(backendCalls.empty());

   /* A 16-bit format: two bytes a pixel, the back end gets the colour in 8-bit channels. */
   DisplayAdapterState *a = DisplayMem_GetAdapter();
   a->bitsPerPixel = 16;
   a->redMask = 0xF800;
   a->greenMask = 0x07E0;
   a->blueMask = 0x001F;
   a->pitch = 128;
   // Clears the 48 rows at the new pitch of 64 x 2 = 128 bytes, so that the zeros beside the fill
   // show it stayed within its two pixels.
   memset(DisplayMem_GetFramebuffer(), 0, 128 * 48);
   backendCalls.clear();
   DisplayMem_FillRect(0xF81F, 1, 0, 2, 1);
   uint16_t row[4];
   memcpy(row, DisplayMem_GetFramebuffer(), sizeof row);
   EXPECT_EQ(row[0], 0u);
   EXPECT_EQ(row[1], 0xF81Fu);
   EXPECT_EQ(row[2], 0xF81Fu);
   EXPECT_EQ(row[3], 0u);
   ASSERT_EQ(backendCalls.size(), 1u);
   // Red and blue are 31 of 31 and green is 0, which widens to FF, 00, FF. Full six-bit green, 63
   // of 63, likewise becomes FF.
   EXPECT_EQ(backendCalls[0].colour, 0xFF00FFu);
   EXPECT_EQ(DisplayMem_ColourForBackend(0x07E0), 0x00FF00u);
}

// Source and destination are clipped together. A destination at -2 loses two rows and columns, so
// the source starts at 12, 12 rather than 10, 10; a source at -3 loses three columns, so the
// destination moves from 20 to 23. The two overlapping cases shift in opposite directions, so a
// copy that runs in one fixed order would overwrite pixels it has yet to read.
TEST_F(FramebufferTest, ACopyMovesTheClippedAreaAndUpdatesItsDestination)
{
   struct Case {
      int32_t sx, sy, dx, dy;
      uint32_t w, h;
      ScreenRect src, dst;   /* what was moved where */
   } cases[] = {
      {0, 0, 1, 1, 4, 4, ScreenRect_Make(0, 0, 4, 4), ScreenRect_Make(1, 1, 4, 4)},   /* overlap */
      {2, 2, 1, 1, 4, 4, ScreenRect_Make(2, 2, 4, 4), ScreenRect_Make(1, 1, 4, 4)},   /* upwards */
      {0, 0, 62, 46, 4, 4, ScreenRect_Make(0, 0, 2, 2), ScreenRect_Make(62, 46, 2, 2)},
      {10, 10, -2, -2, 4, 4, ScreenRect_Make(12, 12, 2, 2), ScreenRect_Make(0, 0, 2, 2)},
      {-3, 5, 20, 5, 6, 2, ScreenRect_Make(0, 5, 3, 2), ScreenRect_Make(23, 5, 3, 2)},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.sx) + "," + std::to_string(c.sy) + " -> " +
                   std::to_string(c.dx) + "," + std::to_string(c.dy));
      // Numbered afresh for each case, because the previous copy has displaced some of the
      // numbers.
      Numbered();
      backendCalls.clear();
      DisplayMem_CopyRect(c.sx, c.sy, c.dx, c.dy, c.w, c.h);
      bool moved = true;
      for (uint32_t j = 0; j < c.dst.height; j++) {
         for (uint32_t i = 0; i < c.dst.width; i++) {
            // The number that the source pixel had before the copy.
            uint32_t want = (uint32_t)(c.src.y + (int32_t)j) * 64 + (uint32_t)(c.src.x + (int32_t)i);
            moved = moved && Pixel(c.dst.x + (int)i, c.dst.y + (int)j) == want;
         }
      }
      EXPECT_TRUE(moved);
      // The back end hears of a copy as one update of the destination, not as a copy request.
      EXPECT_EQ(backendCalls, (std::vector<BackendCall>{
                                 Update(c.dst.x, c.dst.y, c.dst.width, c.dst.height)}));
   }
   /* A destination beyond the display memory: nothing moves, the update still goes out. */
   Numbered();
   // Ten rows of 256 bytes: the source in rows 0 to 3 lies inside, the destination at row 20
   // starts at byte 5120, beyond the 2560.
   DisplayMem_GetAdapter()->memSize = 256 * 10;
   backendCalls.clear();
   DisplayMem_CopyRect(0, 0, 0, 20, 4, 4);
   EXPECT_EQ(Pixel(0, 20), 20u * 64);
   EXPECT_EQ(backendCalls, std::vector<BackendCall>{Update(0, 20, 4, 4)});
}

TEST_F(FramebufferTest, ABlitHandsTheVisiblePartToTheBackEnd)
{
   LogCapture log(root_.path("config-test.log"));
   // Of the rows -2 to 7 the eight from 0 on are visible, and of the columns 60 to 69 four. The
   // copy request has the same place as source and target.
   DisplayMem_BlitRect(60, -2, 10, 10);
   EXPECT_EQ(backendCalls,
             (std::vector<BackendCall>{{'c', ScreenRect_Make(60, 0, 4, 8), 0, 60, 0}}));
   backendCalls.clear();
   // Column 70 is past the 64 columns, so the back end gets nothing and only the warning is left.
   DisplayMem_BlitRect(70, 0, 4, 4);
   EXPECT_TRUE(backendCalls.empty());
   EXPECT_TRUE(log.Has("is off the screen"));
}

}  // namespace
