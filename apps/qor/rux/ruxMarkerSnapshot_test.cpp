/*
 * ruxMarkerSnapshot_test.cpp --
 *
 *    A snapshot at a time marker (opcode 131, kind 2) on a machine that
 *    records: the session snapshot is taken in the machine's tree with
 *    the client's name and description, tied to the recording's
 *    position, its clients told that the snapshots changed, and the
 *    request answered with the new snapshot's uid; its screenshot file is
 *    written by the worker afterwards.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/testHelpers/replayEngineDouble.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/workerPool.h"
#include "qor/screenshot.h"
#include "qor/vmSnapshot/vmSnapshotFixture.h"
#include "ssl/sockConn.h"

using namespace ruxtest;
using namespace vmSnapshotTest;

namespace {

const ScreenshotDisplayOps kScreen = {
   [](int word) -> uint32_t { return word == 0 ? 0x1u : 0u; },
   [](int screen, ScreenRect *rect) {
      *rect = ScreenRect_Make(0, 0, 8, 6);
      return screen == 0;
   },
   [](int, ScreenshotImage *image) {
      for (uint32_t i = 0; i < image->bytesPerRow * image->height; i++) {
         image->pixels[i] = (uint8_t)i;
      }
      return true;
   },
   [](ScreenRect *rect) {
      *rect = ScreenRect_Make(0, 0, 8, 6);
      return true;
   },
};

class RuxMarkerSnapshotTest : public SnapshotTakeTest {
protected:
   void SetUp() override
   {
      SnapshotTakeTest::SetUp();
      ASSERT_TRUE(Sock_Startup());
      previousDisplay_ = Screenshot_SetDisplay(&kScreen);
      ASSERT_TRUE(Screenshot_InitQueue());
      SessionSize_Reset();
      ASSERT_TRUE(SessionSize_ReadBase(nullptr));
      ServerReady();
   }
   void TearDown() override
   {
      Screenshot_Drain();
      for (int i = 0; i < 3; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
      RuxServer_SetUp(false, 30);
      RuxServer_SetListenerPresent(false);
      Screenshot_ExitQueue();
      WorkerPool_Exit();
      Screenshot_SetDisplay(previousDisplay_);
      SessionSize_Reset();
      SnapshotTakeTest::TearDown();
   }
   const ScreenshotDisplayOps *previousDisplay_ = nullptr;
};

/* Words, the list's length and a list of the snapshot's name and description. */
std::vector<uint8_t>
SnapshotMarkerBody(const char *name, const char *description)
{
   RuxPropList list;
   RuxPropList_Init(&list);
   EXPECT_EQ(RuxPropList_SetString(&list, RUX_PROPERTY_SNAPSHOT_DISPLAYNAME, name), RUX_OK);
   EXPECT_EQ(RuxPropList_SetString(&list, RUX_PROPERTY_SNAPSHOT_DESCRIPTION, description), RUX_OK);
   uint32_t length = 0;
   uint8_t *bytes = nullptr;
   EXPECT_EQ(RuxPropList_Serialize(&list, false, &length, &bytes), RUX_OK);
   RuxPropList_Free(&list);
   std::vector<uint8_t> body = Words({0x4, 2, length});
   body.insert(body.end(), bytes, bytes + length);
   free(bytes);
   return body;
}

TEST_F(RuxMarkerSnapshotTest, ASnapshotAtAMarkerIsTakenAndAnsweredWithItsUid)
{
   ReplayEngineDouble engine;
   engine.recording = true;
   engine.position = {5000, 77, 0x7c00, 2};
   RunningVm vm;
   int before = TreeSize();
   std::set<std::string> filesBefore = Listing();
   PairConnection c(true);
   Deliver(c.conn, Request(131, 8, SnapshotMarkerBody("at the marker", "taken by a client")));

   /* The snapshots changed (an event), then the answer: a list with the new uid. */
   std::vector<uint8_t> m = c.Read();
   ASSERT_GE(m.size(), 55u);
   EXPECT_NE(m[22] & RUX_MSGFLAG_EVENT, 0);
   EXPECT_EQ(RuxServerMsg_GetU32(m.data(), 51), (uint32_t)RUX_EVENTTYPE_SNAPSHOT_CHANGED);
   std::vector<uint8_t> reply = c.Read();
   ASSERT_GE(reply.size(), 55u + 16);
   EXPECT_EQ(Cookie(reply), 8u);
   EXPECT_EQ(Error(reply), 0u);
   ASSERT_EQ(RuxServerMsg_GetU32(reply.data(), 51), reply.size() - 55);
   EXPECT_EQ((int32_t)RuxServerMsg_GetU32(reply.data(), 55), RUX_PROPERTY_SNAPSHOT_UID);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 59), 1u);   /* an integer */
   uint32_t uid = RuxServerMsg_GetU32(reply.data(), 67);
   EXPECT_EQ(RuxServer_CountPending(), 0);

   /* The tree holds it with the client's texts and the recording's position. */
   EXPECT_EQ(TreeSize(), before + 1);
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(Qor().c_str(), nullptr, nullptr, &tree), 0u);
   const SnapshotTreeEntry *found = nullptr;
   for (int i = 0; i < tree->numEntries; i++) {
      if (tree->entries[i].uid == uid) {
         found = &tree->entries[i];
      }
   }
   ASSERT_NE(found, nullptr);
   EXPECT_STREQ(found->displayName, "at the marker");
   EXPECT_STREQ(found->description, "taken by a client");
   EXPECT_EQ(found->type, SNAPSHOT_TYPE_SCREENSHOT);
   Snapshot_FreeTree(tree);

   /* Its file comes from the screenshot worker. */
   Screenshot_Drain();
   for (int i = 0; i < 3; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   std::set<std::string> added;
   for (const std::string &name : Listing()) {
      if (filesBefore.count(name) == 0) {
         added.insert(name);
      }
   }
   EXPECT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
}

}  // namespace
