/*
 * statCounterVmdb_test.cpp --
 *
 *    While the machine is powered on, a statistics counter's period end
 *    writes its value text into the VM's tree, where a client context of
 *    the VM process's database reads it; before the power-on and after the
 *    power-off nothing is written.
 */
#include "qor/counters/hostIoStats.h"
#include "qor/counters/statCounter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config/config.h"
#include "pollDefault/poll.h"
#include "qor/listenerList/listenerList.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "testsupport/tempRoot.h"

namespace {

class StatCounterVmdbTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      Config_InstallLayers(nullptr);
      std::string config = root_.path("vm.qor");
      std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n";
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", config.c_str()));
      ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &client_));
      list_ = ListenerList_Create();
      /* Period 0: the test ends the periods itself. */
      ASSERT_TRUE(StatCounter_RegisterSource(STATCOUNTER_GLOBAL, "received", 0, 0, 2, nullptr, 0,
                                             list_, "net.rx"));
   }
   void TearDown() override
   {
      Stats_MarkPoweredOn(false);
      StatCounter_RemoveAll();
      ListenerList_Destroy(list_);
      Vmdb_FreeCtx(client_);
      VmVmdb_Shutdown();
      Config_Exit();
   }

   std::string Value()
   {
      char value[256] = "";
      if (Vmdb_Get(client_, "qor/mstat/#net/#rx/value", value, sizeof value) < 0) {
         return "<error>";
      }
      return value;
   }

   TempRoot root_;
   VmdbCtx *client_ = nullptr;
   ListenerList *list_ = nullptr;
};

TEST_F(StatCounterVmdbTest, PeriodEndsPublishWhilePoweredOn)
{
   const struct {
      int poweredOn;   /* -1 leaves the state as it is */
      uint32_t added;
      const char *published;
   } steps[] = {
      {-1, 4, "0"},         /* not powered on yet: the schema's default stays */
      {1, 7, "7"},
      {-1, 5000, "5000"},
      {0, 9, "5000"},       /* powered off: the last value stays */
   };
   for (const auto &s : steps) {
      if (s.poweredOn >= 0) {
         Stats_MarkPoweredOn(s.poweredOn == 1);
      }
      ListenerList_Notify(list_, s.added, 0);
      ASSERT_TRUE(StatCounter_EndPeriodNow("net.rx"));
      EXPECT_EQ(s.published, Value()) << s.added;
   }
}

}  // namespace
