/*
 * guestChan_test.cpp --
 *
 *    The guest I/O-port channel through the guest's side of its ports:
 *    the magic, access sizes, empty and out-of-range commands, the bulk
 *    port, the lock hand-over, the command mask and disabling settings;
 *    the core's request entry that reaches the port handler, and the
 *    one-second tick that reports the guest's activity.
 */
#include "qor/guestrpc/guestChan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/guestReq.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/mainEntry.h"
#include "qor/testHelpers/guestChanHarness.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "sync/userlock.h"
#include "vmdb/vmdb.h"

namespace {

class GuestChanTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);  // the device locks
      (void)syncReady;
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      /* The disabling settings are nodes of the VM's tree. */
      Poll_InitDefault();
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      GuestChan_Reset();
      ASSERT_TRUE(GuestChan_Init());
   }
   void TearDown() override
   {
      GuestChan_Reset();
      IOPort_ResetAll();
      SharedArea_Exit();
      VmVmdb_Shutdown();
      Poll_Exit();
      ConfigFixture::TearDown();
   }
};

TEST_F(GuestChanTest, PortAnswersByMagicSizeAndCommand)
{
   struct Case {
      bool magic;
      uint32_t size;
      uint32_t cmd;
      uint32_t expect;
   };
   const Case cases[] = {
      {true, 4, 10, 6},        {true, 2, 10, 6},         {true, 1, 10, 6},
      {false, 4, 10, 0xFFFFFFFF}, {false, 2, 10, 0xFFFF}, {false, 1, 10, 0xFF},
      {true, 4, 0, 0xFFFFFFFF},   {true, 4, 64, 0xFFFFFFFF}, {true, 4, 65, 0xFFFFFFFF},
      {true, 4, 0xFFFF, 0xFFFFFFFF}, {true, 2, 0xFFFF, 0xFFFF}, {true, 1, 3, 0xFF},
   };
   for (const Case &c : cases) {
      GuestRegFile regs{};
      regs.r[GUESTREG_EAX] = c.magic ? (uint32_t)GUESTCHAN_MAGIC : 0x12345678u;
      regs.r[GUESTREG_ECX] = 0xABCD0000u | c.cmd;
      uint32_t v = GuestChanHarness_Access(regs, c.size, true);
      EXPECT_EQ(v, c.expect) << c.magic << " " << c.size << " " << c.cmd;
      bool version = c.magic && c.cmd == 10;
      EXPECT_EQ(regs.r[GUESTREG_EBX], version ? (uint32_t)GUESTCHAN_MAGIC : 0u) << c.cmd;
      EXPECT_EQ(regs.r[GUESTREG_ECX], version ? 4u : 0xABCD0000u | c.cmd) << c.cmd;
      if (c.size == 1 && version) {
         EXPECT_EQ(regs.r[GUESTREG_EAX] & 0xFF, 6u);   // AL; the rest of EAX is the guest's
      }
   }
}

/* Counts its calls; a write access runs it too but its result is dropped. */
int writeCalls = 0;
uint32_t
CountingCmd(void *context)
{
   (void)context;
   writeCalls++;
   GuestReg_Set(GUESTREG_EDX, 0x77);
   return 0x55;
}

TEST_F(GuestChanTest, WritesDispatchWithTheMagicOnlyAndDropTheResult)
{
   GuestChan_RegisterCmd(20, nullptr, CountingCmd, nullptr, Main_GetPollLock(), 0);
   writeCalls = 0;
   GuestRegFile regs{};
   regs.r[GUESTREG_EAX] = GUESTCHAN_MAGIC;
   regs.r[GUESTREG_ECX] = 20;
   EXPECT_EQ(GuestChanHarness_Access(regs, 4, false), 0u);
   EXPECT_EQ(writeCalls, 1);
   EXPECT_EQ(regs.r[GUESTREG_EAX], (uint32_t)GUESTCHAN_MAGIC);
   EXPECT_EQ(regs.r[GUESTREG_EDX], 0x77u);
   regs = {};
   regs.r[GUESTREG_ECX] = 20;
   GuestChanHarness_Access(regs, 4, false);
   EXPECT_EQ(writeCalls, 1);
   EXPECT_EQ(regs.r[GUESTREG_EDX], 0u);
}

TEST_F(GuestChanTest, AReadOfThreeBytesStopsTheProcess)
{
   GuestRegFile regs{};
   regs.r[GUESTREG_EAX] = GUESTCHAN_MAGIC;
   regs.r[GUESTREG_ECX] = 10;
   EXPECT_DEATH(GuestChanHarness_Access(regs, 3, true), "3-byte read");
}

TEST_F(GuestChanTest, BulkPortWithoutTheMagicReadsOnesAndIgnoresWrites)
{
   std::vector<uint8_t> buf(120, 0x11);
   GuestRegFile regs{};
   EXPECT_EQ(GuestChanHarness_Bulk(regs, 100, true, buf.data()), 100);
   for (size_t i = 0; i < buf.size(); i++) {
      ASSERT_EQ(buf[i], i < 100 ? 0xFF : 0x11) << i;
   }
   std::vector<uint8_t> out(100, 0x22);
   EXPECT_EQ(GuestChanHarness_Bulk(regs, 100, false, out.data()), 100);
   EXPECT_EQ(out, std::vector<uint8_t>(100, 0x22));
   /* With the magic an empty entry leaves the buffer alone; entry 2 is out of range. */
   regs.r[GUESTREG_EAX] = GUESTCHAN_MAGIC;
   for (uint32_t entry : {0u, 2u, 0xFFFFu}) {
      regs.r[GUESTREG_EBX] = entry;
      EXPECT_EQ(GuestChanHarness_Bulk(regs, 100, true, out.data()), 100);
      EXPECT_EQ(out, std::vector<uint8_t>(100, 0x22));
   }
}

/* What a handler saw of the locks. */
struct LockSeen {
   UserRecMutex *own;
   bool global;
   bool ownHeld;
   int calls;
};

uint32_t
LockRecordingCmd(void *context)
{
   auto *s = static_cast<LockSeen *>(context);
   s->global = UserRecMutex_IsLockedByCaller(Main_GetPollLock());
   s->ownHeld = s->own != nullptr && UserRecMutex_IsLockedByCaller(s->own);
   s->calls++;
   return 1;
}

void
LockRecordingHb(void *context, uint32_t count, uint32_t direction, void *buffer)
{
   (void)direction;
   memset(buffer, 0x5A, count);
   LockRecordingCmd(context);
}

TEST_F(GuestChanTest, HandlersRunUnderTheirOwnLockOnly)
{
   UserRecMutex own;
   UserRecMutex_Init(&own, 50);
   UserRecMutex *global = Main_GetPollLock();
   enum { GLOBAL, OWN, NONE };
   for (int kind : {GLOBAL, OWN, NONE}) {
      LockSeen seen{kind == OWN ? &own : nullptr, false, false, 0};
      UserRecMutex *lock = kind == GLOBAL ? global : kind == OWN ? &own : nullptr;
      GuestChan_RegisterCmd(21, nullptr, LockRecordingCmd, &seen, lock, 0);
      GuestChan_RegisterHbCmd(1, nullptr, LockRecordingHb, &seen, lock);
      /*
       * The harness holds the global lock once around each access, as the CPU
       * does, and releases it after: a count left wrong would trip there.
       */
      GuestRegFile regs{};
      EXPECT_EQ(GuestChanHarness_Command(21, regs), 1u);
      regs.r[GUESTREG_EAX] = GUESTCHAN_MAGIC;
      regs.r[GUESTREG_EBX] = 1;
      uint8_t buf[8] = {};
      EXPECT_EQ(GuestChanHarness_Bulk(regs, sizeof buf, true, buf), (int)sizeof buf);
      EXPECT_EQ(buf[7], 0x5A);
      EXPECT_FALSE(UserRecMutex_IsLockedByCaller(global)) << kind;
      EXPECT_FALSE(UserRecMutex_IsLockedByCaller(&own)) << kind;
      EXPECT_EQ(seen.calls, 2) << kind;
      EXPECT_EQ(seen.global, kind == GLOBAL) << kind;
      EXPECT_EQ(seen.ownHeld, kind == OWN) << kind;
   }
   UserRecMutex_Destroy(&own);
}

TEST_F(GuestChanTest, MaskFlagClearsExactlyItsBit)
{
   const GuestChanState *st = GuestChan_GetState();
   ASSERT_NE(st, nullptr);
   EXPECT_EQ(st->maskBits, 96u);
   EXPECT_EQ(st->maskWords, 3u);
   for (int i = 0; i < 8; i++) {
      EXPECT_EQ(st->requestBytes[i], 1);
      EXPECT_EQ(st->replyBytes[i], 1);
   }
   /* The core's commands 16, 49, 51 (and 53 for its products) clear their bits at set-up. */
   uint32_t core1 = 1u << (49 - 32) | 1u << (51 - 32) |
                    (ProductState_IsProduct(GUESTCHAN_CORE_PRODUCTS, false) ? 1u << (53 - 32) : 0);
   EXPECT_EQ(st->mask[0], ~(1u << 16));
   EXPECT_EQ(st->mask[1], ~core1);
   GuestChan_RegisterCmd(40, nullptr, CountingCmd, nullptr, nullptr, GUESTCHAN_FLAG_MASK);
   GuestChan_RegisterCmd(41, nullptr, CountingCmd, nullptr, nullptr, 0);
   EXPECT_EQ(st->mask[0], ~(1u << 16));
   EXPECT_EQ(st->mask[1], ~(core1 | 1u << 8));
   EXPECT_EQ(st->mask[2], 0xFFFFFFFFu);
   /* The monitor's copy of the record is the same block. */
   EXPECT_NE(SharedArea_FindOffset(GUESTCHAN_STATE_NAME), 0u);
}

TEST_F(GuestChanTest, ADisablingNodeLeavesTheCommandEmpty)
{
   /*
    * The node is written by a VMDB client, or comes from the configuration's
    * key when the configuration is published; a configuration key that is
    * not published as a node of the group disables nothing.
    */
   enum Source { NONE, NODE, CONFIG_KEY, UNPUBLISHED_KEY };
   struct Case {
      Source source;
      bool value;
      bool present;
   };
   const Case cases[] = {
      {NONE, false, true},       {NODE, false, true},         {NODE, true, false},
      {CONFIG_KEY, false, true}, {CONFIG_KEY, true, false},   {UNPUBLISHED_KEY, true, true},
   };
   for (const Case &c : cases) {
      (void)GuestChanHarness_SetIsolation("rsvd0Disable", false, true);
      Config_Unset("isolation.tools.rsvd0.disable");
      switch (c.source) {
      case NONE:
         break;
      case NODE:
         ASSERT_TRUE(GuestChanHarness_SetIsolation("rsvd0Disable", c.value));
         break;
      case CONFIG_KEY:
         Config_SetBool(c.value, "isolation.tools.rsvd0.disable");
         VmVmdb_PublishConfig();
         break;
      case UNPUBLISHED_KEY:
         Config_SetBool(c.value, "rsvd0Disable");
         break;
      }
      GuestChan_RegisterCmd(22, "rsvd0Disable", CountingCmd, nullptr, nullptr, 0);
      GuestRegFile regs{};
      EXPECT_EQ(GuestChanHarness_Command(22, regs), c.present ? 0x55u : 0xFFFFFFFFu)
         << c.source << " " << c.value;
      EXPECT_EQ(GuestChan_IsRegistered(22), c.present) << c.source << " " << c.value;
      Config_Unset("rsvd0Disable");
   }
   /* A name the group does not have never disables; neither does none. */
   for (const char *name : {"noSuchNodeDisable", "a.dotted.name", (const char *)nullptr}) {
      EXPECT_FALSE(GuestChan_IsDisabled(name)) << (name != nullptr ? name : "NULL");
   }
   /* The version command has its own node. */
   GuestChan_Reset();
   ASSERT_TRUE(GuestChanHarness_SetIsolation(GUESTCHAN_SETTING_VERSION, true));
   ASSERT_TRUE(GuestChan_Init());
   GuestRegFile regs{};
   EXPECT_EQ(GuestChanHarness_Command(10, regs), 0xFFFFFFFFu);
   EXPECT_EQ(regs.r[GUESTREG_EBX], 0u);
   /* The read leaves the process's context where it was. */
   char current[VMDB_PATH_SIZE];
   ASSERT_GE(Vmdb_GetCurrentPath(VmVmdb_GetMainCtx(), current), 0);
   EXPECT_STREQ(current, VmVmdb_GetVmRoot());
}

TEST_F(GuestChanTest, PortTableReachesTheChannel)
{
   GuestRegFile regs{};
   regs.r[GUESTREG_EAX] = GUESTCHAN_MAGIC;
   regs.r[GUESTREG_ECX] = 10;
   GuestRegFile *old = GuestReg_SetFile(&regs);
   UserRecMutex_Lock(Main_GetPollLock());
   uint32_t v = 0;
   EXPECT_TRUE(IOPort_Access(GUESTCHAN_PORT, 4, IOPORT_DIR_READ, 1, &v));
   uint8_t buf[4] = {};
   regs.r[GUESTREG_EAX] = 0;
   EXPECT_TRUE(IOPort_Access(GUESTCHAN_HB_PORT, 1, IOPORT_DIR_READ, 4, buf));
   UserRecMutex_Unlock(Main_GetPollLock());
   GuestReg_SetFile(old);
   EXPECT_EQ(v, 6u);
   EXPECT_EQ(buf[0], 0xFF);
   EXPECT_EQ(buf[3], 0xFF);
}

/* One request through the core's entry of the channel, with regs and the global lock held. */
int
EntryRequest(GuestRegFile &regs, MainEntryRequest *request)
{
   GuestRegFile *old = GuestReg_SetFile(&regs);
   UserRecMutex_Lock(Main_GetPollLock());
   int answer = Main_CallEntry(GuestChan_GetState()->altEntry, 0x1111, 0x2222, request);
   UserRecMutex_Unlock(Main_GetPollLock());
   GuestReg_SetFile(old);
   return answer;
}

TEST_F(GuestChanTest, TheCoresRequestEntryRunsThePortHandlerAndAnswers20)
{
   const GuestChanState *state = GuestChan_GetState();
   EXPECT_EQ(Main_GetEntryValue(state->altEntry), 20);
   EXPECT_NE(state->replayStream, (uint16_t)REPLAYLOG_NO_STREAM);
   struct Case {
      bool magic;
      uint32_t size;
      uint32_t direction;
      uint32_t cmd;
      uint32_t cellAfter;   // the value cell, 0xA5A5A5A5 before
      bool versionRan;
   };
   const Case cases[] = {
      {true, 4, GUESTCHAN_DIR_READ, 10, 6, true},
      {true, 2, GUESTCHAN_DIR_READ, 10, 0xA5A50006, true},
      {true, 1, GUESTCHAN_DIR_READ, 10, 0xA5A5A506, true},
      {false, 4, GUESTCHAN_DIR_READ, 10, 0xFFFFFFFF, false},
      {true, 4, GUESTCHAN_DIR_READ, 65, 0xFFFFFFFF, false},
      {true, 4, 0, 10, 0xA5A5A5A5, true},   // a write runs the command and drops its result
      {false, 4, 0, 10, 0xA5A5A5A5, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.magic << " size " << c.size << " dir " << c.direction
                                      << " cmd " << c.cmd);
      GuestRegFile regs{};
      regs.r[GUESTREG_EAX] = c.magic ? (uint32_t)GUESTCHAN_MAGIC : 0u;
      regs.r[GUESTREG_ECX] = c.cmd;
      MainEntryRequest request{};
      request.size = c.size;
      request.direction = c.direction;
      memset(request.value, 0xA5, sizeof request.value);
      EXPECT_EQ(EntryRequest(regs, &request), 20);
      uint32_t cell;
      memcpy(&cell, request.value, sizeof cell);
      EXPECT_EQ(cell, c.cellAfter);
      EXPECT_EQ(regs.r[GUESTREG_EBX], c.versionRan ? (uint32_t)GUESTCHAN_MAGIC : 0u);
   }
   /* Once the channel is gone its entry has no handler. */
   uint16_t entry = state->altEntry;
   GuestChan_Reset();
   MainEntryRequest request{};
   request.size = 4;
   request.direction = GUESTCHAN_DIR_READ;
   EXPECT_EQ(Main_CallEntry(entry, 0, 0, &request), -1);
   /* A channel made again gets the same entry back. */
   ASSERT_TRUE(GuestChan_Init());
   EXPECT_EQ(GuestChan_GetState()->altEntry, entry);
}

TEST_F(GuestChanTest, TheTickReportsActivityOnlyWhileTheFlagIsSet)
{
   GuestChanState *state = GuestChan_GetState();
   GuestReq_ClearState(GUESTREQ_TOOLS_ACTIVE);
   /* Called as the poll loop calls it: nothing while bit 0 is clear, a note while it is set. */
   struct Case {
      uint32_t flags;
      bool noted;
   };
   for (Case c : {Case{0, false}, Case{~1u, false}, Case{1, true}, Case{0xFFFFFFFF, true}}) {
      SCOPED_TRACE(c.flags);
      uint64_t before = GuestReq_GetActivityTime();
      state->flags = c.flags;
      GuestChan_Tick(state);
      EXPECT_EQ((GuestReq_GetState() & GUESTREQ_TOOLS_ACTIVE) != 0, c.noted);
      EXPECT_EQ(GuestReq_GetActivityTime() > before, c.noted);
      EXPECT_EQ(state->flags, c.flags);   // the tick leaves the bit alone
      GuestReq_ClearState(GUESTREQ_TOOLS_ACTIVE);
   }
   /* The channel installed the tick on the main poll loop: it runs there within its second. */
   state->flags = GUESTCHAN_FLAG_ACTIVITY;
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while ((GuestReq_GetState() & GUESTREQ_TOOLS_ACTIVE) == 0 &&
          std::chrono::steady_clock::now() < end) {
      Poll_LoopOnce(POLL_CS_MAIN, 100000, nullptr);
   }
   EXPECT_NE(GuestReq_GetState() & GUESTREQ_TOOLS_ACTIVE, 0u);
   /* The reset takes the tick away (there is none left to remove). */
   GuestChan_Reset();
   EXPECT_FALSE(Poll_RemoveEventCallback(GuestChan_Tick, state, true));
   ASSERT_TRUE(GuestChan_Init());
}

}  // namespace
