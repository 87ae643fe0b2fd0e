/*
 * mksInterfaceCallbacks_test.cpp --
 *
 *    The MKS interface over a database with the VM tree's schema: the
 *    callback slots driven by writes of another context (standing for the
 *    VM process), the window-state request and its completion, the
 *    message event and its answer, the view write and its retry, and the
 *    keyboard filter check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mksinterface/mksInterface.h"
#include "mksinterface/mksInterfaceInt.h"
#include "platform/platDevice.h"
#include "platform/platWindow.h"
#include "pollDefault/poll.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"
#include "vmdbpoll/onPoll.h"
#include "vmdbschema/vmdbSchemaDecls.h"

namespace {

const char kVm[] = "/vm/#1/";

std::vector<std::string> *gCalls = nullptr;

void
Record(const std::string &text)
{
   gCalls->push_back(text);
}

void
OnPresent(MKSInterface *, void *, bool v) { Record("present " + std::to_string(v)); }
void
OnGrab(MKSInterface *, void *, int s) { Record("grab " + std::to_string(s)); }
void
OnRelease(MKSInterface *, void *, bool v) { Record("release " + std::to_string(v)); }
void
OnScreen(MKSInterface *, void *) { Record("virtualScreen"); }
void
OnWindow(MKSInterface *, void *, int s) { Record("window " + std::to_string(s)); }
void
OnKey(MKSInterface *, void *, const char *k) { Record(std::string("key ") + k); }
void
OnResolution(MKSInterface *, void *, bool v) { Record("resolutionSet " + std::to_string(v)); }
void
OnConnected(MKSInterface *, void *, bool v) { Record("connected " + std::to_string(v)); }
void
OnReconnect(MKSInterface *, void *, bool v) { Record("canReconnect " + std::to_string(v)); }
void
OnConsoles(MKSInterface *, void *) { Record("consoles"); }
void
OnTopology(MKSInterface *, void *, const MKSScreenRect *s, int32_t n)
{
   std::string text = "screens " + std::to_string(n);
   for (int32_t i = 0; i < n; i++) {
      text += " " + std::to_string(s[i].left) + "," + std::to_string(s[i].top) + "," +
              std::to_string(s[i].right) + "," + std::to_string(s[i].bottom);
   }
   Record(text);
}
void
OnMsg(MKSInterface *, void *, MKSMsg *msg)
{
   std::string text = std::string("msg ") + msg->type + "/" + msg->text + "/" + msg->choiceType +
                      " " + std::to_string(msg->defaultChoice) + " " +
                      std::to_string(msg->cancelChoice);
   for (int32_t i = 0; i < msg->numCustomChoices; i++) {
      text += " " + std::to_string(msg->customChoices[i].id) + "=" +
              (msg->customChoices[i].text != nullptr ? msg->customChoices[i].text : "");
   }
   Record(text);
   msg->answer = 7;
   msg->suppress = 1;
}

const MKSInterfaceCallbacks kAll = {OnPresent, OnGrab,  OnRelease,   OnScreen,    OnWindow,
                                    OnKey,     OnMsg,   nullptr,     OnResolution, OnConnected,
                                    OnReconnect, OnConsoles, OnTopology};

class MKSInterfaceCallbackTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      gCalls = &calls;
      Poll_InitDefault();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_GE(VmdbSchema_DeclareQorDb(db), 0);
      const uint32_t classes[4] = {1, 0, 0, 0};
      poll = VmdbPoll_Alloc(classes);
      ASSERT_NE(poll, nullptr);
      ASSERT_TRUE(MKSInterface_Init(db, poll));
      ASSERT_EQ(Vmdb_AllocCtx(db, &vm), 0);
      ASSERT_EQ(Vmdb_SetCurrentPath(vm, kVm), 0);
      ASSERT_EQ(Vmdb_Set(vm, "cfgPath", "/x.qor"), 0);
      mks = MKSInterface_Create(kVm, &kAll, this);
      ASSERT_NE(mks, nullptr);
   }
   void TearDown() override
   {
      MKSInterface_Destroy(mks);
      Vmdb_FreeCtx(vm);
      MKSInterface_Exit();
      poll->ops->release(poll);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
      gCalls = nullptr;
   }

   /* Runs the poll loop until it has nothing left to deliver. */
   void Pump()
   {
      for (int i = 0; i < 20; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
      }
   }
   bool PumpUntil(const std::function<bool()> &cond)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!cond()) {
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
      }
      return true;
   }
   std::string Get(const std::string &path)
   {
      char *value = nullptr;
      if (Vmdb_GetAlloc(vm, nullptr, path.c_str(), &value) < 0 || value == nullptr) {
         free(value);
         return "<none>";
      }
      std::string text = value;
      free(value);
      return text;
   }

   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbCtx *vm = nullptr;   /* writes as the VM process does */
   MKSInterface *mks = nullptr;
   std::vector<std::string> calls;
};

struct SlotCase {
   const char *name;
   std::vector<std::pair<const char *, const char *>> writes;   /* path below the VM, value */
   std::vector<std::string> expected;
   const char *logged;                                            /* or NULL */
};

TEST_F(MKSInterfaceCallbackTest, EachSlotIsCalledWithWhatItsNodesHold)
{
   const SlotCase cases[] = {
      {"present", {{"mks/present", "1"}}, {"present 1"}, nullptr},
      {"grabbed", {{"mks/grabState/val", "grabbed"}}, {"grab 2"}, nullptr},
      {"soft", {{"mks/grabState/val", "ungrabbedSoft"}}, {"grab 1"}, nullptr},
      {"hard", {{"mks/grabState/val", "ungrabbedHard"}}, {"grab 0"}, nullptr},
      {"unknown grab", {{"mks/grabState/val", "grabbedSoft"}}, {"grab 3"},
       "Bad value for grabState: grabbedSoft"},
      {"release", {{"mks/releaseEvent", "1"}}, {"release 1"}, nullptr},
      {"virtual screen", {{"mks/virtualScreen/width", "800"}}, {"virtualScreen"}, nullptr},
      {"full screen", {{"mks/windowState/val", "fullScreen"}}, {"window 2"}, nullptr},
      {"windowed", {{"mks/windowState/val", "windowed"}}, {"window 1"}, nullptr},
      {"pressed", {{"mks/uiHookedKeys/pressed", "0x7b,0x6"}}, {"key 0x7b,0x6"}, nullptr},
      {"resolution", {{"guest/caps/resolutionSet", "1"}}, {"resolutionSet 1"}, nullptr},
      {"connected", {{"mks/remote/connected", "1"}}, {"connected 1"}, nullptr},
      {"reconnect", {{"mks/remote/canReconnect", "1"}}, {"canReconnect 1"}, nullptr},
      {"consoles", {{"mks/consoles/local/#1/pid", "5"}}, {"consoles"}, nullptr},
      {"two screens",
       {{"mks/screen/#1/root/x", "0"}, {"mks/screen/#1/size/width", "640"},
        {"mks/screen/#1/size/height", "480"}, {"mks/screen/#2/root/x", "640"},
        {"mks/screen/#2/root/y", "10"}, {"mks/screen/#2/size/width", "800"},
        {"mks/screen/#2/size/height", "600"}},
       {"screens 2 0,0,640,480 640,10,1440,610"}, nullptr},
   };
   for (const SlotCase &c : cases) {
      SCOPED_TRACE(c.name);
      calls.clear();
      LogCapture log;
      ASSERT_EQ(Vmdb_BeginTransaction(vm), 0);
      for (const auto &w : c.writes) {
         ASSERT_GE(Vmdb_Set(vm, w.first, w.second), 0) << w.first;
      }
      ASSERT_GE(Vmdb_EndTransaction(vm, true), 0);
      Pump();
      EXPECT_EQ(calls, c.expected);
      if (c.logged != nullptr) {
         EXPECT_TRUE(log.Has(c.logged)) << log.Text();
      }
   }
}

TEST_F(MKSInterfaceCallbackTest, NoScreenLeftGivesAnEmptyArray)
{
   ASSERT_GE(Vmdb_Set(vm, "mks/screen/#1/size/width", "640"), 0);
   Pump();
   calls.clear();
   ASSERT_GE(Vmdb_Unset(vm, "mks/screen/#1/"), 0);
   Pump();
   EXPECT_EQ(calls, std::vector<std::string>{"screens 0"});
}

TEST_F(MKSInterfaceCallbackTest, AMessageEventIsAnsweredInOneTransaction)
{
   ASSERT_EQ(Vmdb_BeginTransaction(vm), 0);
   const std::string e = "mks/msg/event/#4/";
   ASSERT_GE(Vmdb_Set(vm, (e + "type").c_str(), "question"), 0);
   ASSERT_GE(Vmdb_Set(vm, (e + "text").c_str(), "Continue?"), 0);
   ASSERT_GE(Vmdb_Set(vm, (e + "choiceType").c_str(), "custom"), 0);
   ASSERT_GE(Vmdb_Set(vm, (e + "choiceType/custom/choice/#1/id").c_str(), "10"), 0);
   ASSERT_GE(Vmdb_Set(vm, (e + "choiceType/custom/choice/#1/text").c_str(), "Yes"), 0);
   ASSERT_GE(Vmdb_Set(vm, (e + "choiceType/custom/choice/#2/id").c_str(), "11"), 0);
   ASSERT_GE(Vmdb_Set(vm, (e + "choiceType/custom/choice/#2/text").c_str(), "No"), 0);
   ASSERT_GE(Vmdb_Set(vm, (e + "defaultChoice").c_str(), "1"), 0);
   ASSERT_GE(Vmdb_Set(vm, (e + "cancelChoice").c_str(), "2"), 0);
   ASSERT_GE(Vmdb_Set(vm, (e + "id").c_str(), "msg.question.continue"), 0);
   ASSERT_GE(Vmdb_EndTransaction(vm, true), 0);
   ASSERT_TRUE(PumpUntil([&] { return Get(e + "input/choice") != "<none>" &&
                                      Get(e + "input/choice") != ""; }));
   EXPECT_EQ(calls, std::vector<std::string>{"msg question/Continue?/custom 1 2 10=Yes 11=No"});
   EXPECT_EQ(Get(e + "input/choice"), "7");
   EXPECT_EQ(Get(e + "input/suppress"), "1");
}

TEST_F(MKSInterfaceCallbackTest, AWindowStateRequestLivesUntilTheMksCompletesIt)
{
   ASSERT_TRUE(MKSInterface_SetWindowState(mks, true));
   std::string request = Get("mks/windowState/new");
   ASSERT_NE(request, "");
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_MakeAbsPath((std::string(kVm) + "mks/windowState/new/").c_str(), request.c_str(),
                              element), 0);
   EXPECT_EQ(Get(std::string(element) + "val"), "fullScreen");
   EXPECT_EQ(Vmdb_Exists(vm, element), 0);

   /* A second request while the first is pending is not written. */
   LogCapture log;
   EXPECT_FALSE(MKSInterface_SetWindowState(mks, false));
   EXPECT_EQ(Get("mks/windowState/new"), request);

   /* The MKS takes the request up: it sets the state and clears "new". */
   ASSERT_EQ(Vmdb_BeginTransaction(vm), 0);
   ASSERT_GE(Vmdb_Set(vm, "mks/windowState/val", "fullScreen"), 0);
   ASSERT_GE(Vmdb_Unset(vm, "mks/windowState/new"), 0);
   ASSERT_GE(Vmdb_EndTransaction(vm, true), 0);
   ASSERT_TRUE(PumpUntil([&] { return Vmdb_Exists(vm, element) == 1; })) << log.Text();
   EXPECT_EQ(MKSInterface_GetWindowState(mks), MKS_WINDOW_FULLSCREEN);
   EXPECT_TRUE(MKSInterface_SetWindowState(mks, false));
}

TEST_F(MKSInterfaceCallbackTest, WritersSetTheirNodes)
{
   EXPECT_TRUE(MKSInterface_SetFocusEvent(mks));
   EXPECT_TRUE(MKSInterface_SetFullscreenDesktop(mks, 77));
   EXPECT_TRUE(MKSInterface_SetAllowKeyboardUngrab(mks, false));
   EXPECT_TRUE(MKSInterface_SetHookedKeys(mks, "0x7b,0x6;0x2c,0x0"));
   EXPECT_TRUE(MKSInterface_SetView(mks, 0x10010));
   Pump();
   EXPECT_EQ(Get("mks/focusEvent"), "1");
   EXPECT_EQ(Get("mks/fullscreenDesktop"), "77");
   EXPECT_EQ(Get("mks/allowKeyboardUngrab"), "0");
   EXPECT_EQ(Get("mks/uiHookedKeys/keylist"), "0x7b,0x6;0x2c,0x0");
   EXPECT_EQ(Get("mks/view/val"), std::to_string(0x10010));
   ASSERT_GE(Vmdb_Set(vm, "mks/virtualScreen/width", "1024"), 0);
   ASSERT_GE(Vmdb_Set(vm, "mks/virtualScreen/height", "768"), 0);
   EXPECT_EQ(MKSInterface_GetScreenWidth(mks), 1024);
   EXPECT_EQ(MKSInterface_GetScreenHeight(mks), 768);
}

TEST_F(MKSInterfaceCallbackTest, AViewWriteThatMeetsNewerDataIsMadeAgain)
{
   ASSERT_GE(Vmdb_Set(vm, "mks/view/val", "5"), 0);
   int32_t *kept = static_cast<int32_t *>(malloc(sizeof *kept));
   *kept = 42;
   MKSIFViewCompleteCb(mks, kept, VMDB_E_STALE);
   Pump();
   EXPECT_EQ(Get("mks/view/val"), "42");

   /* Any other outcome only frees the kept value. */
   kept = static_cast<int32_t *>(malloc(sizeof *kept));
   *kept = 9;
   MKSIFViewCompleteCb(mks, kept, VMDB_S_OK);
   MKSIFViewCompleteCb(mks, nullptr, VMDB_E_STALE);
   Pump();
   EXPECT_EQ(Get("mks/view/val"), "42");
}

TEST(MKSInterfaceKbdFilterTest, PresenceFollowsTheDeviceAndTheSession)
{
   TempRoot root;
   const char *name = "PelqarKbdFilter";
   struct Case {
      const char *name;
      int remote;
      int mode;   /* 0 absent, 1 served, 2 refused with 5, 3 refused with 31 */
      bool present;
      int reason;
   } cases[] = {
      {"remote session", 1, 1, false, 0},
      {"served", 0, 1, true, -1},
      {"access denied", 0, 2, true, -1},
      {"absent", 0, 0, false, 1},
      {"other error", 0, 3, false, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      PlatSys_SetRemoteSession(c.remote);
      PlatDeviceServer *server = nullptr;
      if (c.mode == 1) {
         server = PlatDevice_Serve(
            name, [](void *, const char *, uint32_t, const void *, uint32_t, void *, uint32_t,
                     uint32_t *) { return false; },
            nullptr);
         ASSERT_NE(server, nullptr);
      } else if (c.mode >= 2) {
         PlatDevice_SetOpenRefusal(name, c.mode == 2 ? 5 : 31);
      }
      LogCapture log;
      int reason = -1;
      EXPECT_EQ(MKSInterface_KbdFilterPresent(&reason), c.present);
      EXPECT_EQ(reason, c.reason);
      EXPECT_EQ(log.Has("IDKIA: unexpected result 31"), c.mode == 3);
      PlatDevice_SetOpenRefusal(name, 0);
      if (server != nullptr) {
         PlatDevice_StopServing(server);
      }
      PlatSys_SetRemoteSession(0);
   }
}

}  // namespace
