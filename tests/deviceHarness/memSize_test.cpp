/*
 * memSize_test.cpp --
 *
 *    The memory size at power-on (the three sizes refused with their
 *    messages, an accepted one sizing the overhead model) and guest text
 *    command 46 with its query and set forms and their error replies.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "deviceHarness.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/host/memSize.h"
#include "qor/host/overhead.h"
#include "qor/state/guestMem.h"
#include "user/msg.h"

namespace {

// Runs the power-on size check and the memory command's handler directly, with no guest involved.
// The size tests load a memsize setting, call MemSize_Setup and look at the messages or at the
// overhead model it fills. The command test goes through Cmd, which returns the handler's success
// and a copy of its reply as one pair. Messages, guest size, overhead model and command slot
// outlive a test, so TearDown clears them all, whether or not the test used them.
class MemSizeTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Msg_Reset(false);
   }
   void TearDown() override
   {
      MemCmd_Unregister();
      GuestMem_Reset();
      Overhead_Clear();
      Msg_Reset(false);
      DeviceHarness::TearDown();
   }
   static std::pair<bool, std::string> Cmd(const char *argument)
   {
      const char *reply = nullptr;
      size_t length = 0;
      bool ok = MemCmd_Handle(nullptr, 0, argument, strlen(argument), &reply, &length);
      return {ok, std::string(reply, length)};
   }
};

TEST_F(MemSizeTest, SizesOutOfRangeFailWithTheirMessages)
{
   struct Case {
      const char *size;
      const char *id;
   } cases[] = {
      {"300000", "300000 MB is above the 262144 MB supported"},
      {"3000000", "3000000 MB is above the largest possible, 2097152 MB"},
      {"0", "has no memory"},
   };
   for (const Case &c : cases) {
      LoadSettings(std::string("memsize = \"") + c.size + "\"\n");
      Msg_Reset(false);
      EXPECT_FALSE(MemSize_Setup()) << c.size;
      const char *pending = Msg_GetMessages();
      // The text may be in the pending messages or in the log, so both are searched.
      std::string text = std::string(pending != nullptr ? pending : "") + LogText();
      EXPECT_NE(text.find(c.id), std::string::npos) << c.size << ": " << text.substr(0, 2000);
   }
}

TEST_F(MemSizeTest, AnAcceptedSizeSizesTheOverheadModel)
{
   LoadSettings("memsize = \"512\"\n");
   ASSERT_TRUE(MemSize_Setup());
   EXPECT_EQ(GuestMem_GetSizeMB(), 512);
   // The model counts pages of 4 KB, 256 to a megabyte: 512 * 256 = 131072.
   EXPECT_EQ(Overhead_GetParams()->m, 512u * 256);
   EXPECT_EQ(Overhead_Entry(50)->estimate, 512u * 256);
}

TEST_F(MemSizeTest, TheManagersCommand)
{
   ASSERT_TRUE(MemCmd_Register());
   EXPECT_TRUE(NamedCmd_GetSlot(MEMCMD_SLOT)->inUse);
   auto fail = [](const char *t) { return std::make_pair(false, std::string(t)); };
   EXPECT_EQ(Cmd("query"), std::make_pair(true, std::string("0 100")));
   EXPECT_EQ(Cmd("set 50 101"), fail(MEMCMD_ERR_SECOND));
   // A missing number gets the same error as a bad one in that place.
   EXPECT_EQ(Cmd("set 50"), fail(MEMCMD_ERR_SECOND));
   EXPECT_EQ(Cmd("set x 5"), fail(MEMCMD_ERR_FIRST));
   EXPECT_EQ(Cmd("set"), fail(MEMCMD_ERR_FIRST));
   EXPECT_EQ(Cmd("set 5 6 7"), fail(MEMCMD_ERR_EXTRA));
   EXPECT_EQ(Cmd("query now"), fail(MEMCMD_ERR_EXTRA));
   EXPECT_EQ(Cmd(""), fail(MEMCMD_ERR_REQUEST));
   EXPECT_EQ(Cmd("grow 5"), fail(MEMCMD_ERR_REQUEST));
   EXPECT_EQ(Cmd("query"), std::make_pair(true, std::string("0 100"))) << "refused sets change nothing";
   EXPECT_EQ(Cmd("set 25 75"), std::make_pair(true, std::string()));
   EXPECT_EQ(Cmd("query"), std::make_pair(true, std::string("25 75")));
   // Puts back the starting pair, which the first query expects if the test is repeated in one
   // process.
   EXPECT_EQ(Cmd("set 0 100"), std::make_pair(true, std::string()));
}

}  // namespace
