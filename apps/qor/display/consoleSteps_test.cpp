/*
 * consoleSteps_test.cpp --
 *
 *    The console's start and stop steps as a recorded trace, and the input
 *    subtree driven by a VMDB peer in a second process (toolsPeer) on the
 *    machine's tree that this process serves: settings and requests under
 *    "mks/input/" carried out and answered, the published state read back
 *    by the peer, the callbacks under the process-wide lock, and a failed
 *    attach leaving nothing attached; the view the user interface offers
 *    ("mks/view/val") showing the VM window, whose messages the poll loop
 *    pumps, and defining view 0 through which the pointer back end's
 *    positions are mapped; full screen taking the host's display mode under
 *    the handshake with the user interface, its popup over the screen.
 */
#include "qor/tools/toolsPeerFixture.h"

#include <string>
#include <thread>
#include <vector>

#include "platform/platCursor.h"
#include "platform/platInput.h"
#include "platform/platSemaphore.h"
#include "platform/platWindow.h"
#include "qor/deviceCore/devContainers.h"
#include "qor/display/consoleSteps.h"
#include "qor/display/displayLayer.h"
#include "qor/display/outputs.h"
#include "qor/input/hidInput.h"
#include "qor/input/hostUi.h"
#include "qor/input/inputSettings.h"
#include "qor/input/keyBackEnd.h"
#include "qor/input/keyFilter.h"
#include "qor/input/mksInput.h"
#include "qor/input/mksVmdb.h"
#include "qor/input/screenView.h"
#include "qor/poll/qorPoll.h"
#include "qor/locks/qorLocks.h"
#include "qor/remoteDisplayBase/remoteClients.h"
#include "qor/ui/uiGlue.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"

namespace {

std::vector<std::string> steps;
std::vector<std::string> keys;   // usage ids pressed, as the keyboard devices commit them
bool listenerLocked = true;

void
KeyListener(void *, const HidInputDevice *device, PoolList *events)
{
   listenerLocked = listenerLocked && Main_HoldsGlobalLock();
   if (device->deviceClass != HID_CLASS_KEYBOARD) {
      return;
   }
   std::string s;
   for (PoolNode *n = events->head; n != nullptr; n = n->next) {
      const HidEvent *e = static_cast<const HidEvent *>(PoolList_Payload(n));
      if (e->kind != HID_EVENT_END && e->value == 1) {
         s += (s.empty() ? "" : " ") + std::to_string(e->usage >> 16);
      }
   }
   keys.push_back(s);
}

const std::string kIn = "/vm/#1/mks/input/";

class ConsoleTest : public ToolsPeerFixture {
protected:
   bool StartService() override { return false; }
   void SetUp() override
   {
      ToolsPeerFixture::SetUp();
      Main_EnableGlobalLock(true);
      steps.clear();
      keys.clear();
      Console_SetTrace([](const char *step) { steps.push_back(step); });
   }
   void TearDown() override
   {
      if (started_) {
         Console_Stop();
         Console_StopCore();
      }
      Console_SetTrace(nullptr);
      if (frame_ != 0) {
         PlatWnd_Destroy(frame_);
      }
      Main_EnableGlobalLock(false);
      ToolsPeerFixture::TearDown();
   }
   void Start()
   {
      ASSERT_EQ(Line(), "ready");
      ASSERT_TRUE(Console_StartCore());
      ASSERT_TRUE(Console_Start());
      started_ = true;
      /* The user interface's frame, in front: the VM window becomes its child. */
      static bool registered = PlatWnd_RegisterClass("ConsoleTestFrame", PlatWnd_DefProc);
      (void)registered;
      frame_ = PlatWnd_CreateEx("ConsoleTestFrame", "frame", WS_VISIBLE, 0, 0, 640, 480, 0);
      ASSERT_NE(frame_, 0u);
      PlatWnd_SetForeground(frame_);
      ASSERT_NO_FATAL_FAILURE(Offer(frame_));
      EXPECT_EQ(PlatWnd_GetParent(HostUI_GetVMWindow()), frame_);
      EXPECT_EQ(HostUI_GetOwnerWindow(), reinterpret_cast<void *>(frame_));
      ASSERT_TRUE(HidInput_AddListener(KeyListener, nullptr));
   }
   /* The user interface offers window as its view; the VM window is shown for it (0: none). */
   void Offer(PlatHwnd window)
   {
      ASSERT_EQ(Say("set /vm/#1/" CONSOLE_VIEW_NODE " " + std::to_string(window)), "ok");
      ASSERT_TRUE(Until([&] {
         return HostUI_GetOwnerWindow() == reinterpret_cast<void *>(window) &&
                (window != 0 ? HostUI_GetVMWindow() != 0 && PlatWnd_IsVisible(HostUI_GetVMWindow())
                             : HostUI_GetVMWindow() == 0);
      }));
   }
   /* Serves the tree until pred holds (at most 20 s). */
   template <typename Pred>
   bool Until(Pred pred)
   {
      uint64_t end = Hostinfo_SystemTimerUs() + 20000000;
      while (!pred()) {
         if (Hostinfo_SystemTimerUs() >= end) {
            return false;
         }
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
         usleep(1000);
      }
      return true;
   }
   /* Until, with the poll loop's clock moved on a pump period each turn (its timers come due). */
   template <typename Pred>
   bool UntilPumped(Pred pred)
   {
      for (int turn = 0; turn < 2000 && !pred(); turn++) {
         Advance(HOSTUI_PUMP_US);
         usleep(1000);
      }
      return pred();
   }
   std::string Set(const std::string &node, const std::string &value)
   {
      return Say("set " + kIn + node + " " + value);
   }
   /* Waits until the peer sees node hold value: "ok" or what it held. */
   std::string Sees(const std::string &node, const std::string &value)
   {
      return PeerWaits(kIn + node, value);
   }
   /* A new request element with its nodes; the element's path. */
   std::string Request(const std::string &nodes)
   {
      std::string line = Say("add " + kIn + "req/# " + nodes);
      return line.rfind("add ", 0) == 0 ? line.substr(4) : "";
   }
   /* A request's nodes and the status (and error code) it must be answered with. */
   struct Answer {
      const char *nodes;
      const char *status;
      const char *errCode;
   };
   void ExpectAnswer(const Answer &c)
   {
      std::string e = Request(c.nodes);
      ASSERT_FALSE(e.empty()) << c.nodes;
      EXPECT_EQ(PeerWaits(e + "status", c.status), "ok") << c.nodes;
      if (c.errCode != nullptr) {
         EXPECT_EQ(PeerWaits(e + "status/error/errCode", c.errCode), "ok") << c.nodes;
      }
   }
   /* The remote display publishes its socket's status, as it does in this process. */
   void PublishSocketStatus(int error)
   {
      char path[VMDB_PATH_SIZE];
      ASSERT_GE(Vmdb_MakeAbsPath(VmVmdb_GetVmRoot(), "mks/vnc/lastError", path), 0);
      ASSERT_GE(Vmdb_SetInt(client_, path, error), 0);
   }
   bool started_ = false;
   PlatHwnd frame_ = 0;
};

TEST_F(ConsoleTest, StartAndStopRunTheirStepsInOrder)
{
   Start();
   EXPECT_EQ(steps, (std::vector<std::string>{"inputCore", "hostServices", "attach", "coreConsole",
                                              "hostServicesWindow", "subtree"}));
   EXPECT_TRUE(Console_IsStarted());
   EXPECT_TRUE(MksVmdb_IsAttached());
   EXPECT_EQ(Sees("active", "1"), "ok");
   steps.clear();
   Console_Stop();
   Console_StopCore();
   started_ = false;
   EXPECT_EQ(steps, (std::vector<std::string>{"hostServicesWindow", "coreConsole", "detach",
                                              "hostServices", "inputCore"}));
   EXPECT_FALSE(MksVmdb_IsAttached());
   EXPECT_FALSE(Console_IsStarted());
   EXPECT_EQ(Sees("active", "0"), "ok");
}

TEST_F(ConsoleTest, TheOfferedViewShowsTheVMWindowAndThePollLoopPumpsIt)
{
   Start();
   PlatHwnd vm = HostUI_GetVMWindow();
   EXPECT_TRUE(UiGlue_IsWindowPresent());
   /* A pointer move over the VM window reaches the pointer entry only through the input pump. */
   int32_t x = 10, y = 10;
   ASSERT_TRUE(PlatWnd_ClientToScreen(vm, &x, &y));
   ASSERT_TRUE(PlatInput_SetCursorPos(x, y));
   int entries = Mks_AdapterCount("entry");
   ASSERT_TRUE(PlatWnd_Post(vm, WM_MOUSEMOVE, 0, 0));
   EXPECT_TRUE(UntilPumped([&] { return Mks_AdapterCount("entry") == entries + 1; }));

   /* Request operation 3: the window layer repaints the VM window whole. */
   ASSERT_TRUE(PlatWnd_ValidateRect(vm, nullptr));
   ExpectAnswer({"op=3", "done", nullptr});
   PlatRect dirty = {}, client = {};
   ASSERT_TRUE(PlatWnd_GetUpdateRect(vm, &dirty));
   ASSERT_TRUE(PlatWnd_GetClientRect(vm, &client));
   EXPECT_EQ(dirty.right, client.right);
   EXPECT_EQ(dirty.bottom, client.bottom);

   /* Taken back: the window goes; offered again: the same window is shown again. */
   ASSERT_NO_FATAL_FAILURE(Offer(0));
   EXPECT_FALSE(UiGlue_IsWindowPresent());
   EXPECT_FALSE(PlatWnd_IsVisible(vm));
   EXPECT_EQ(HostUI_GetOwnerWindow(), nullptr);
   ExpectAnswer({"op=3", "error", "-3"});   // no window shows the machine
   ASSERT_NO_FATAL_FAILURE(Offer(frame_));
   EXPECT_EQ(HostUI_GetVMWindow(), vm);

   /* The kiosk's view is the desktop window: the full-screen VM window has no parent. */
   Mks_SetUiKind(MKS_UI_FULL_SCREEN);
   ASSERT_NO_FATAL_FAILURE(Offer(PlatWnd_GetDesktopWindow()));
   EXPECT_NE(HostUI_GetVMWindow(), vm);
   EXPECT_EQ(PlatWnd_GetParent(HostUI_GetVMWindow()), 0u);
   EXPECT_FALSE(PlatWnd_IsVisible(vm));

   /* The console's stop lets the window go. */
   PlatHwnd full = HostUI_GetVMWindow();
   Console_Stop();
   EXPECT_FALSE(UiGlue_IsWindowPresent());
   EXPECT_FALSE(PlatWnd_IsVisible(full));
   Console_StopCore();
   started_ = false;
}

TEST_F(ConsoleTest, AViewOfferedBeforeTheStartIsTakenAtTheStart)
{
   ASSERT_EQ(Line(), "ready");
   EXPECT_EQ(Say("set /vm/#1/" CONSOLE_VIEW_NODE " " + std::to_string(PlatWnd_GetDesktopWindow())),
             "ok");
   char path[VMDB_PATH_SIZE];
   ASSERT_GE(Vmdb_MakeAbsPath(VmVmdb_GetVmRoot(), CONSOLE_VIEW_NODE, path), 0);
   ASSERT_TRUE(Until([&] {   // this side has the value before the console starts
      int32_t v = 0;
      return Vmdb_GetInt(VmVmdb_GetMainCtx(), path, &v) >= 0 &&
             v == (int32_t)PlatWnd_GetDesktopWindow();
   }));
   ASSERT_TRUE(Console_StartCore());
   ASSERT_TRUE(Console_Start());
   started_ = true;
   ASSERT_NE(HostUI_GetVMWindow(), 0u);
   EXPECT_EQ(PlatWnd_GetParent(HostUI_GetVMWindow()), 0u);
   EXPECT_TRUE(PlatWnd_IsVisible(HostUI_GetVMWindow()));
}

TEST_F(ConsoleTest, GrabRequestsAndThePublishedGrabState)
{
   Start();
   EXPECT_EQ(Set("grab", "bogus"), "ok");
   EXPECT_EQ(Sees("grab", ""), "ok");   // the request node is removed
   EXPECT_FALSE(UiGlue_IsGrabbed());
   EXPECT_EQ(Set("grab", "grab"), "ok");
   EXPECT_TRUE(Until([] { return UiGlue_IsGrabbed(); }));
   EXPECT_EQ(PeerWaits("/vm/#1/mks/grabState/val", "grabbed"), "ok");
   EXPECT_EQ(Sees("grabReason", "taken"), "ok");
   EXPECT_EQ(Set("grab", "bogus"), "ok");
   EXPECT_EQ(Sees("grab", ""), "ok");
   EXPECT_TRUE(UiGlue_IsGrabbed());   // an unknown word leaves the grab
   EXPECT_EQ(Set("grab", "release"), "ok");
   EXPECT_TRUE(Until([] { return !UiGlue_IsGrabbed(); }));
   EXPECT_EQ(Sees("grabReason", "released"), "ok");
   EXPECT_TRUE(listenerLocked);
}

TEST_F(ConsoleTest, WithNoActiveLocalConsoleTheInputIsLetGo)
{
   Start();
   EXPECT_EQ(Set("grab", "grab"), "ok");
   ASSERT_TRUE(Until([] { return UiGlue_IsGrabbed(); }));
   char array[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   ASSERT_GE(Vmdb_MakeAbsPath(VmVmdb_GetVmRoot(), "mks/consoles/local/#", array), 0);
   ASSERT_GE(Vmdb_NewArrayIndex(client_, array, element), 0);
   ASSERT_GE(Vmdb_GetAbsPath(client_, element, abs), 0);
   std::string e = abs;
   e += e.back() == '/' ? "" : "/";
   /* The primary console with a process: active, the grab stays. */
   ASSERT_GE(Vmdb_BeginTransaction(client_), 0);
   ASSERT_GE(Vmdb_SetInt(client_, (e + "consoleId").c_str(), 0), 0);
   ASSERT_GE(Vmdb_SetInt(client_, (e + "pid").c_str(), 7), 0);
   ASSERT_GE(Vmdb_EndTransaction(client_, true), 0);
   int before = KeyFilter_CountTranslations();
   EXPECT_EQ(Set("buttonMap", "1,2,3"), "ok");   // a later change: once seen, so was the array
   ASSERT_TRUE(Until([&] { return KeyFilter_CountTranslations() == before + 1; }));
   EXPECT_TRUE(UiGlue_IsGrabbed());
   /* Its process gone: no active console, the input let go. */
   ASSERT_GE(Vmdb_SetInt(client_, (e + "pid").c_str(), -1), 0);
   EXPECT_TRUE(Until([] { return !UiGlue_IsGrabbed(); }));
   EXPECT_EQ(HostUI_LastGateEvent(), UI_GATE_DISABLE);
   EXPECT_EQ(Sees("grabReason", "released"), "ok");
}

TEST_F(ConsoleTest, ACursorUpdateOffTheMainThreadRunsOnIt)
{
   Start();
   EXPECT_EQ(Set("grab", "grab"), "ok");
   ASSERT_TRUE(Until([] { return UiGlue_IsGrabbed(); }));
   const uintptr_t arrow = HostUI_GetArrowCursor();
   EXPECT_NE(PlatSys_GetCursor(), arrow);   // the custom cursor while the input is taken
   (void)PlatSys_SetCursor(arrow);
   Poll_StartMultithreaded();   // as while the machine runs: other threads add callbacks
   std::thread([] { HostUI_UpdateCursor(); }).join();
   EXPECT_EQ(PlatSys_GetCursor(), arrow);   // queued, not applied on that thread
   EXPECT_TRUE(Until([&] { return PlatSys_GetCursor() != arrow; }));
   Poll_StopMultithreaded();
}

TEST_F(ConsoleTest, PointerRequestsAreAnsweredInTheirStatus)
{
   Start();
   int resyncs = Mks_AdapterCount("resyncHard");
   EXPECT_EQ(Set("pointer/in", "resyncHard"), "ok");
   EXPECT_EQ(Sees("pointer/status", "done"), "ok");
   EXPECT_EQ(Sees("pointer/in", ""), "ok");
   EXPECT_EQ(Mks_AdapterCount("resyncHard"), resyncs + 1);
   EXPECT_EQ(Set("pointer/in", "sideways"), "ok");
   EXPECT_EQ(Sees("pointer/status", "error"), "ok");
   EXPECT_EQ(Sees("pointer/status/error/errCode", "-6"), "ok");
}

TEST_F(ConsoleTest, KeyInjectionTypesTheKeyWithItsModifiersOnce)
{
   Start();
   EXPECT_EQ(Say("sets " + kIn + "keyInject/scancode=30 " + kIn + "keyInject/modifiers=2"), "ok");
   EXPECT_TRUE(Until([] { return !keys.empty(); }));
   EXPECT_EQ(keys.front(), "224 4");   // Left Ctrl held, then A
   EXPECT_EQ(Sees("keyInject/scancode", "0"), "ok");
   EXPECT_EQ(Sees("keyInject/modifiers", "0"), "ok");
   keys.clear();
   EXPECT_EQ(Say("sets " + kIn + "keyInject/scancode=0 " + kIn + "keyInject/modifiers=0"), "ok");
   EXPECT_EQ(Set("gate", "1"), "ok");   // a later change: once seen, so was the injection
   EXPECT_TRUE(Until([] { return HostUI_LastGateEvent() == UI_GATE_ENABLE; }));
   EXPECT_TRUE(keys.empty());
}

TEST_F(ConsoleTest, ButtonMapWithAnEntryThatDoesNotParse)
{
   Start();
   int before = KeyFilter_CountTranslations();
   EXPECT_EQ(Set("buttonMap", "1,2,3;x,y;4,8,5"), "ok");
   EXPECT_TRUE(Until([&] { return KeyFilter_CountTranslations() == before + 2; }));
   EXPECT_EQ(Set("buttonMap", "2,0,1"), "ok");   // replaces the earlier ones
   EXPECT_TRUE(Until([&] { return KeyFilter_CountTranslations() == before + 1; }));
}

TEST_F(ConsoleTest, RequestOperationsAreAnsweredInTheirStatusNodes)
{
   Start();
   RemoteClients_SetCountForTest(0);
   const Answer kCases[] = {
      {"op=4", "done", nullptr},
      {"op=5", "error", "-3"},
      {"op=13 flag=0", "error", "-1"},
      {"op=13 flag=1", "done", nullptr},
      {"op=2 path=/vm/#1/mks/none", "error", "-6"},
      {"op=1 name=", "error", "-6"},
      {"op=15 scale/a=0 scale/b=1 scale/c=1 scale/d=1", "error", "-6"},
      {"op=15 scale/a=100 scale/b=100 scale/c=200 scale/d=50", "done", nullptr},
      {"op=99", "error", "-1"},
   };
   for (const Answer &c : kCases) {
      ExpectAnswer(c);
   }
   double x, y;
   Mks_GetScale(&x, &y);
   EXPECT_DOUBLE_EQ(x, 2.0);
   EXPECT_DOUBLE_EQ(y, 0.5);

   /* A named output made and listed, then removed by the path of its element. */
   std::string made = Request("op=1 name=extra");
   ASSERT_FALSE(made.empty());
   EXPECT_EQ(PeerWaits(made + "status", "done"), "ok");
   std::string listed = PeerGets(made + "result");
   ASSERT_NE(listed.find("/mks/input/outputs/#"), std::string::npos) << listed;
   EXPECT_NE(Output_Find("extra"), nullptr);
   std::string removed = Request("op=2 path=" + listed);
   EXPECT_EQ(PeerWaits(removed + "status", "done"), "ok");
   EXPECT_EQ(Output_Find("extra"), nullptr);
   std::string again = Request("op=2 path=" + listed);
   EXPECT_EQ(PeerWaits(again + "status/error/errCode", "-6"), "ok");
}

/* The display layer's main-thread work on the poll class the fixture serves. */
bool
ScheduleOnMain(DisplayDeferredFn fn, void *data, int64_t delayUs)
{
   return Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, fn, data, POLL_REALTIME,
                           delayUs, nullptr) == 0;
}
const DisplayScheduler kOnMain = {ScheduleOnMain, [](DisplayDeferredFn, void *) { return false; }};

TEST_F(ConsoleTest, KeyPointerViewAndAsynchronousRequests)
{
   const DisplayScheduler *oldScheduler = Display_SetScheduler(&kOnMain);
   struct Restore {
      const DisplayScheduler *old;
      ~Restore() { Display_SetScheduler(old); }
   } restore{oldScheduler};
   Start();
   RemoteClients_SetCountForTest(0);
   keys.clear();
   const Answer kCases[] = {
      {"op=7 scancode=30 pressed=1", "done", nullptr},   // A typed: a user interface is attached
      {"op=7 scancode=30 scancode2=7 pressed=1", "error", "-6"},
      {"op=8 x=1 y=2", "error", "-3"},                    // no remote client may inject
      {"op=9 rects=0,0,10,10;4,4,2,2", "done", nullptr},
      {"op=9 rects=", "error", "-6"},
      {"op=9 rects=1,2,3", "error", "-6"},
      {"op=10 x=5 y=5 rects=1,1,2,2", "done", nullptr},
      {"op=11 width=10 height=20", "done", nullptr},
      {"op=11 width=-1 height=20", "error", "-6"},
      {"op=12 viewId=0 flag=0", "error", "-6"},           // no view 0 placed yet
   };
   for (const Answer &c : kCases) {
      ExpectAnswer(c);
   }
   ASSERT_FALSE(keys.empty());
   EXPECT_EQ(keys.front(), "4");

   /* The pointer enters view 0 where the host cursor is. */
   EXPECT_EQ(Say("sets " + kIn + "view0/x=0 " + kIn + "view0/y=0 " + kIn + "view0/width=64 " +
                 kIn + "view0/height=64"),
             "ok");
   int32_t vx = 10, vy = 10;
   ASSERT_TRUE(PlatWnd_ClientToScreen(HostUI_GetVMWindow(), &vx, &vy));
   ASSERT_TRUE(PlatInput_SetCursorPos(vx, vy));
   EXPECT_TRUE(Until([] {
      int32_t x, y;
      return Mks_LocateInView0(&x, &y);   // the placement arrived
   }));
   int entries = Mks_AdapterCount("entry");
   std::string entered = Request("op=12 viewId=0 flag=0");
   EXPECT_EQ(PeerWaits(entered + "status", "done"), "ok");
   EXPECT_EQ(Mks_AdapterCount("entry"), entries + 1);

   /* Operation 6 answers on a worker with a record per host monitor. */
   std::string listed = Request("op=6 flag=1");
   EXPECT_EQ(PeerWaits(listed + "status", "done"), "ok");
   std::string record = PeerGets(listed + "result");
   ASSERT_NE(record.find("/results/#"), std::string::npos) << record;
   record = "/vm/#1" + record.substr(record.find("/mks/"));   // the peer's name of the machine
   EXPECT_EQ(PeerWaits(record + "value", "0"), "ok");
   EXPECT_EQ(PeerWaits(record + "first", "1024"), "ok");
   EXPECT_EQ(PeerWaits(record + "second", "768"), "ok");
   EXPECT_EQ(PeerWaits(record + "flag", "1"), "ok");
   EXPECT_EQ(PeerWaits(record + "data", "XFwuXERJU1BMQVkx"), "ok");   // "\\.\DISPLAY1"
}

/* The pointer positions of committed pointer reports: {screen id, x, y} of each X and Y pair. */
std::vector<std::vector<int32_t>> pointerSeen;

void
PointerListener(void *, const HidInputDevice *device, PoolList *events)
{
   if (device->deviceClass != HID_CLASS_POINTER) {
      return;
   }
   std::vector<int32_t> seen(3, -1);
   for (PoolNode *n = events->head; n != nullptr; n = n->next) {
      const HidEvent *e = static_cast<const HidEvent *>(PoolList_Payload(n));
      if (e->kind == HID_EVENT_ABSOLUTE && (e->usage == HID_USAGE_X || e->usage == HID_USAGE_Y)) {
         seen[0] = e->screenId;
         seen[e->usage == HID_USAGE_X ? 1 : 2] = e->value;
      }
   }
   if (seen[1] != -1 || seen[2] != -1) {
      pointerSeen.push_back(seen);
   }
}

TEST_F(ConsoleTest, TheShownVMWindowDefinesView0AndPointerReportsAreMappedThroughIt)
{
   Start();
   PlatHwnd vm = HostUI_GetVMWindow();
   /* Shown: view 0 is the VM window's client area, its origin where that lies on the screen. */
   const GuestView *view = View_Get(0);
   ASSERT_NE(view, nullptr);
   PlatRect client = {};
   ASSERT_TRUE(PlatWnd_GetClientRect(vm, &client));
   EXPECT_EQ(Rect_Width(&view->viewRect), client.right - client.left);

   /* The user interface moves its frame and places the view: the view follows. */
   ASSERT_TRUE(PlatWnd_SetPos(frame_, 0, 120, 70, 640, 480, SWP_NOZORDER));
   EXPECT_EQ(Say("sets " + kIn + "view0/x=4 " + kIn + "view0/y=6 " + kIn + "view0/width=320 " +
                 kIn + "view0/height=200"),
             "ok");
   ASSERT_TRUE(Until([] {
      const GuestView *v = View_Get(0);
      return v != nullptr && Rect_Width(&v->viewRect) == 320;
   }));
   view = View_Get(0);
   EXPECT_EQ(view->viewRect.bottom, 200);
   EXPECT_EQ(view->guestRect.right, 320);   // no guest screen yet: the view's own size
   int32_t ox = 4, oy = 6;
   ASSERT_TRUE(PlatWnd_ClientToScreen(vm, &ox, &oy));
   Point origin = {};
   ASSERT_TRUE(View_GetOrigin(view, &origin));
   EXPECT_EQ(origin.x, ox);
   EXPECT_EQ(origin.y, oy);

   /* The guest's mode: view 0 shows the new desktop. */
   const GuestScreen screen = {0, 3, 1024, 768, 0, 0};
   ASSERT_NE(Screen_Define(&screen), nullptr);
   EXPECT_EQ(View_Get(0)->guestRect.right, 1024);
   EXPECT_EQ(View_Get(0)->guestRect.bottom, 768);

   /* Taken: the pointer is confined to the view on the host screen. */
   Mks_SetPointerAbsolute(true);
   EXPECT_EQ(Set("grab", "grab"), "ok");
   ASSERT_TRUE(Until([] { return UiGlue_IsGrabbed() && PointerBackEnd_IsActive(); }));
   int32_t confinement[4] = {};
   bool confine = false;
   InputCapture_GetConfinement(confinement, &confine);
   EXPECT_EQ(std::vector<int32_t>(confinement, confinement + 4),
             (std::vector<int32_t>{ox, oy, 320, 200}));

   /* The pointer enters the view; the back end's view positions come back as view points. */
   int32_t cx = 30, cy = 40;
   ASSERT_TRUE(PlatWnd_ClientToScreen(vm, &cx, &cy));
   ASSERT_TRUE(PlatInput_SetCursorPos(cx, cy));
   int entries = Mks_AdapterCount("entry");
   ASSERT_TRUE(PlatWnd_Post(vm, WM_MOUSEMOVE, 0, 0));
   ASSERT_TRUE(UntilPumped([&] { return Mks_AdapterCount("entry") > entries; }));
   pointerSeen.clear();
   ASSERT_TRUE(HidInput_AddListener(PointerListener, nullptr));
   struct {
      int32_t x, y;
      std::vector<int32_t> seen;   // screen id (the view), view x, view y
   } const kCases[] = {
      {10, 20, {0, 10, 20}},
      {0, 0, {0, 0, 0}},
      {400, 250, {0, 319, 199}},   // beyond the view: its last column and row
   };
   for (const auto &c : kCases) {
      pointerSeen.clear();
      PointerState s = {};
      s.x = c.x;
      s.y = c.y;
      s.absolute = 1;
      ASSERT_TRUE(InputCapture_InjectPointer(&s));
      ASSERT_TRUE(UntilPumped([] { return !pointerSeen.empty(); })) << c.x << "," << c.y;
      EXPECT_EQ(pointerSeen.back(), c.seen) << c.x << "," << c.y;
   }
   (void)HidInput_RemoveListener(PointerListener, nullptr);
   Mks_SetPointerAbsolute(false);

   /* Taken back: the window goes, and view 0 with it. */
   ASSERT_NO_FATAL_FAILURE(Offer(0));
   EXPECT_EQ(View_Get(0), nullptr);
   Screen_RemoveAll();
}

TEST_F(ConsoleTest, FullScreenTakesTheHostModeUnderTheHandshakeAndThePopupCoversTheScreen)
{
   Start();
   /* The wait does not block here: a count that is not free is a time-out at once. */
   HostUI_SetHandshakeWait([](PlatHandle semaphore, uint32_t) { return PlatWait_One(semaphore, 0); });
   struct Restore {
      ~Restore() { HostUI_SetHandshakeWait(nullptr); }
   } restore;
   PlatDisplayMode before = {}, now = {};
   ASSERT_TRUE(HostUI_QueryDisplayMode(&before));
   UiModeRecord *mode = Ui_CurrentMode();
   mode->width = before.dmPelsWidth == 800 ? 640 : 800;
   mode->height = 600;

   /* The user interface holds the handshake: no full screen, the display as it was. */
   PlatHandle ui = PlatSemaphore_OpenNamed(HOSTUI_HANDSHAKE_NAME);
   ASSERT_NE(ui, 0u);
   ASSERT_EQ(PlatWait_One(ui, 0), WAIT_OBJECT_0);
   {
      LogCapture log;
      EXPECT_FALSE(UiGlue_EnterFullScreen(false));
      EXPECT_NE(log.Text().find("did not complete its handshake"), std::string::npos)
         << log.Text();
   }
   EXPECT_EQ(UiGlue_GetDisplayState(), UI_STATE_WINDOWED);
   EXPECT_EQ(HostUI_GetState(), 1);
   ASSERT_TRUE(HostUI_QueryDisplayMode(&now));
   EXPECT_EQ(now.dmPelsWidth, before.dmPelsWidth);
   EXPECT_EQ(HostUI_GetPopup(), 0u);

   /* Let go: the host takes the mode, the popup covers the screen, the handshake is free again. */
   ASSERT_TRUE(PlatSemaphore_Release(ui, 1, nullptr));
   ASSERT_TRUE(UiGlue_EnterFullScreen(false));
   EXPECT_EQ(UiGlue_GetDisplayState(), UI_STATE_FULL_SCREEN);
   ASSERT_TRUE(HostUI_QueryDisplayMode(&now));
   EXPECT_EQ(now.dmPelsWidth, mode->width);
   EXPECT_EQ(now.dmPelsHeight, 600u);
   PlatHwnd popup = HostUI_GetPopup();
   ASSERT_NE(popup, 0u);
   EXPECT_TRUE(PlatWnd_IsVisible(popup));
   PlatRect r = {};
   ASSERT_TRUE(PlatWnd_GetWindowRect(popup, &r));
   EXPECT_EQ(std::vector<int32_t>({r.left, r.top, r.right, r.bottom}),
             std::vector<int32_t>({0, 0, (int32_t)mode->width, 600}));
   EXPECT_EQ(PlatWait_One(ui, 0), WAIT_OBJECT_0);
   ASSERT_TRUE(PlatSemaphore_Release(ui, 1, nullptr));

   /* Back to the window: the popup hidden, the display's own mode back. */
   UiGlue_LeaveFullScreen(false);
   EXPECT_FALSE(PlatWnd_IsVisible(popup));
   ASSERT_TRUE(HostUI_QueryDisplayMode(&now));
   EXPECT_EQ(now.dmPelsWidth, before.dmPelsWidth);
   EXPECT_EQ(now.dmPelsHeight, before.dmPelsHeight);
   PlatHandle_Close(ui);
}

TEST_F(ConsoleTest, HotKeySettingsArePublishedAsText)
{
   Start();
   EXPECT_EQ(Sees("hotKeyText", "Ctrl+Alt"), "ok");
   EXPECT_EQ(Set("hotKeys/shift", "1"), "ok");
   EXPECT_EQ(Sees("hotKeyText", "Ctrl+Shift+Alt"), "ok");
   EXPECT_EQ(InputSettings_Get()->globalCombo, 25u | 25u << 8 | 25u << 16);
}

/* The console of a machine with a remote display configured. */
class ConsoleRemoteTest : public ConsoleTest {
protected:
   std::string ConfigText() override
   {
      return ConsoleTest::ConfigText() + "RemoteDisplay.vnc.enabled = \"TRUE\"\n";
   }
};

TEST_F(ConsoleRemoteTest, TheRemoteDisplaysSocketErrorIsLoggedWithItsText)
{
   Start();
   LogCapture log;
   PublishSocketStatus(10048);
   EXPECT_TRUE(Until([&] { return log.Text().find("socket failed") != std::string::npos; }));
   EXPECT_NE(log.Text().find("(10048)"), std::string::npos) << log.Text();
}

TEST_F(ConsoleTest, APlainSessionFollowsNoSocketStatus)
{
   Start();
   LogCapture log;
   PublishSocketStatus(10048);
   EXPECT_EQ(Set("gate", "1"), "ok");   // a later change: once seen, so was the status
   EXPECT_TRUE(Until([] { return HostUI_LastGateEvent() == UI_GATE_ENABLE; }));
   EXPECT_EQ(log.Text().find("socket failed"), std::string::npos) << log.Text();
}

TEST_F(ConsoleTest, ThePointerModeTakesItsThreeKeywordsAndKeepsItsValueOnAnUnknownOne)
{
   Start();
   const struct {
      const char *word;
      int32_t mode;
      int32_t delay;   // a second option of the same change: once applied, so was the mode
   } cases[] = {{"noWarp", 2, 7}, {"warp", 1, 8}, {"bogus", 1, 9}, {"auto", 0, 10}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.word);
      LogCapture log;
      EXPECT_EQ(Say("sets " + kIn + "options/pointerMode=" + c.word + " " + kIn +
                    "options/guiReleaseDelay=" + std::to_string(c.delay)),
                "ok");
      ASSERT_TRUE(Until([&] { return InputSettings_Get()->guiReleaseDelayMs == c.delay; }));
      EXPECT_EQ(InputSettings_Get()->pointerMode, c.mode);
      bool logged = log.Text().find("pointer mode \"bogus\" is not known") != std::string::npos;
      EXPECT_EQ(logged, std::string(c.word) == "bogus") << log.Text();
   }
}

TEST_F(ConsoleTest, AFailedAttachIsLoggedAndLeavesNothingAttached)
{
   ASSERT_EQ(Line(), "ready");
   LogCapture log;
   VmVmdb_Shutdown();   // no database: the context cannot be made
   EXPECT_FALSE(Console_AttachVmdb());
   EXPECT_FALSE(MksVmdb_IsAttached());
   EXPECT_NE(log.Text().find("Console: the context cannot be attached"), std::string::npos)
      << log.Text();
}

}  // namespace
