/*
 * extModules_test.cpp --
 *
 *    The extension registry with a real extension library (pqexttest)
 *    installed under a fresh machine root: one load for two instances of
 *    one name, a repeated module text refused without touching the
 *    library, names that are not plain refused before any file is opened,
 *    the version negotiation, the input services on the input thread
 *    only, and the region services over a guest region table.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platDynLib.h"
#include "qor/deviceCore/devContainers.h"
#include "qor/deviceCore/guestRegion.h"
#include "qor/host/hostConst.h"
#include "qor/input/extModules.h"
#include "qor/input/hidInput.h"
#include "qor/input/hidUsage.h"
#include "qor/input/screenView.h"
#include "qor/ui/mksThreadConsts.h"
#include "sync/userlock.h"
#include "testsupport/installPath.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"

namespace {

struct LibState {
   int inits;
   int shutdowns;
   int creates;
   int destroys;
   const ExtHostServices *services;
};

std::vector<std::string> seen;   // "k<usage id>" and "p<dx>,<dy>" of committed reports

void
Listen(void *, const HidInputDevice *device, PoolList *events)
{
   for (PoolNode *n = events->head; n != nullptr; n = n->next) {
      const HidEvent *e = static_cast<const HidEvent *>(PoolList_Payload(n));
      if (device->deviceClass == HID_CLASS_KEYBOARD && e->kind == HID_EVENT_PRESSED) {
         seen.push_back("k" + std::to_string(e->usage >> 16));
      } else if (device->deviceClass == HID_CLASS_POINTER && e->kind == HID_EVENT_RELATIVE) {
         seen.push_back("p" + std::to_string(e->value));
      }
   }
}

std::vector<uint8_t> guestMemory(64);

class ExtModulesTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      static bool once = (VThread_Init(0, "qor"), UserSync_Init(), true);
      (void)once;
      std::string dir = root_.path("install");
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir + "/extensions").c_str(), 0755), 0);
      ASSERT_EQ(symlink(PQ_EXT_TEST_LIB, (dir + "/extensions/libpqexttest.so").c_str()), 0);
      TestSupport_SetInstallPath(dir + "/");
      lib_ = PlatDynLib_Load(PQ_EXT_TEST_LIB);
      ASSERT_NE(lib_, nullptr);
      auto get = reinterpret_cast<LibState *(*)(void)>(PlatDynLib_GetProc(lib_, "PqExtTest_State"));
      ASSERT_NE(get, nullptr);
      state_ = get();
      *state_ = LibState{};
      Ext_Init();
      regions_ = GuestRegionTable_Create();
      GuestRegionTable_SetFramebuffer(regions_, guestMemory.data(), (uint32_t)guestMemory.size());
      Ext_SetRegionTable(regions_);
   }
   void TearDown() override
   {
      Ext_Exit();
      Ext_SetRegionTable(nullptr);
      GuestRegionTable_Destroy(regions_);
      EXPECT_EQ(Ext_ModuleCount(), 0u);
      PlatDynLib_Free(lib_);
   }
   TempRoot root_;
   PlatModule lib_ = nullptr;
   GuestRegionTable *regions_ = nullptr;
   LibState *state_ = nullptr;
};

TEST_F(ExtModulesTest, OneLibraryServesTwoInstancesOfOneName)
{
   ExtInstance *a = ExtInstance_CreateFromSpec("pqexttest,first");
   ExtInstance *b = ExtInstance_CreateFromSpec("pqexttest,second");
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr);
   EXPECT_EQ(Ext_ModuleCount(), 1u);
   EXPECT_EQ(Ext_InstanceCount(), 2u);
   EXPECT_EQ(ExtInstance_ModuleRefs(a), 2);
   EXPECT_EQ(state_->inits, 1);
   EXPECT_EQ(state_->creates, 2);
   EXPECT_STREQ(ExtInstance_Name(a), "pqexttest");
   EXPECT_STREQ(static_cast<const char *>(ExtInstance_Handle(b)), "pqexttest,second");
   EXPECT_EQ(state_->services->tableSize, sizeof(ExtHostServices));

   ExtInstance_Destroy(a);
   EXPECT_EQ(state_->destroys, 1);
   EXPECT_EQ(state_->shutdowns, 0);
   ExtInstance_Destroy(b);
   EXPECT_EQ(state_->shutdowns, 1);
   EXPECT_EQ(Ext_ModuleCount(), 0u);
}

TEST_F(ExtModulesTest, TheSameSpecificationTwiceFailsWithoutTouchingTheLibrary)
{
   ASSERT_NE(ExtInstance_CreateFromSpec("pqexttest,x"), nullptr);
   EXPECT_EQ(ExtInstance_CreateFromSpec("pqexttest,x"), nullptr);
   EXPECT_EQ(state_->creates, 1);
   EXPECT_EQ(state_->inits, 1);
   EXPECT_EQ(Ext_InstanceCount(), 1u);
}

TEST_F(ExtModulesTest, NamesThatAreNotPlainAreRefusedBeforeAnyFileIsOpened)
{
   for (const char *spec : {"pq.exttest", "../pqexttest", "ext/pqexttest", ",args", "p q"}) {
      EXPECT_EQ(Ext_LibraryPath(std::string(spec).substr(0, std::string(spec).find(',')).c_str()),
                nullptr)
         << spec;
      EXPECT_EQ(ExtInstance_CreateFromSpec(spec), nullptr) << spec;
   }
   EXPECT_EQ(state_->inits, 0);
   EXPECT_EQ(Ext_ModuleCount(), 0u);
   /* A missing library fails cleanly. */
   EXPECT_EQ(ExtInstance_CreateFromSpec("nosuchlib"), nullptr);
}

TEST_F(ExtModulesTest, VersionsAreNegotiatedDownToTheHosts)
{
   ExtInstance *high = ExtInstance_CreateFromSpec("pqexttest,version=5");
   ASSERT_NE(high, nullptr);
   EXPECT_EQ(ExtInstance_Version(high), 1u);
   ExtInstance *zero = ExtInstance_CreateFromSpec("pqexttest,version=0");
   ASSERT_NE(zero, nullptr);
   EXPECT_EQ(ExtInstance_Version(zero), 1u);
   /* Operations above the negotiated version: refused, the instance and its reference gone. */
   EXPECT_EQ(ExtInstance_CreateFromSpec("pqexttest,ops=2"), nullptr);
   EXPECT_EQ(ExtInstance_CreateFromSpec("pqexttest,fail"), nullptr);
   EXPECT_EQ(ExtInstance_ModuleRefs(high), 2);
   EXPECT_EQ(Ext_InstanceCount(), 2u);
}

struct ThreadCall {
   const ExtHostServices *services;
};

void
InjectFromThread(void *arg)
{
   const ExtHostServices *s = static_cast<ThreadCall *>(arg)->services;
   s->sendKey(ExtKey{0x1E, 1});   // A
   s->sendKey(ExtKey{0x1E, 0});
   s->sendPointer(0, 0, 4, 6, 0, 0, 0, 0, 0, 0, 0);
}

TEST_F(ExtModulesTest, InputServicesWorkOnTheInputThreadOnly)
{
   HidInput_BuildUsageTables();
   Topology_Init();
   ASSERT_TRUE(HidInput_Init());
   ASSERT_TRUE(HidInput_AddListener(Listen, nullptr));
   seen.clear();
   ASSERT_NE(ExtInstance_CreateFromSpec("pqexttest"), nullptr);
   ThreadCall call = {state_->services};

   InjectFromThread(&call);   // this thread is not the input thread
   EXPECT_TRUE(seen.empty());

   VThread_Claim(MKS_THREAD_ID);
   ASSERT_EQ(VThread_CreateThread(InjectFromThread, &call, MKS_THREAD_ID, "mks"), MKS_THREAD_ID);
   VThread_DestroyThread(MKS_THREAD_ID);
   EXPECT_EQ(seen, (std::vector<std::string>{"k4", "p4", "p-6"}));   // dy is negated

   HidInput_Exit();
   Screen_RemoveAll();
   Topology_Exit();
}

TEST_F(ExtModulesTest, RegionServicesReachGuestMemory)
{
   ASSERT_NE(ExtInstance_CreateFromSpec("pqexttest"), nullptr);
   const ExtHostServices *s = state_->services;
   const char text[] = "region";
   ExtRegionAccess at = {(uint32_t)-2, 8};   // the framebuffer region
   ASSERT_TRUE(s->writeRegion(&at, text, sizeof text));
   EXPECT_EQ(memcmp(guestMemory.data() + 8, text, sizeof text), 0);
   char back[sizeof text] = {};
   ASSERT_TRUE(s->readRegion(back, &at, sizeof back));
   EXPECT_STREQ(back, "region");
   ExtRegionAccess outside = {(uint32_t)-2, 60};
   EXPECT_FALSE(s->writeRegion(&outside, text, sizeof text));
   ExtRegionAccess other = {4, 0};   // an empty region
   EXPECT_FALSE(s->readRegion(back, &other, 1));
}

}  // namespace
