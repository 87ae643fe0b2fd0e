/*
 * connect_test.cpp --
 *
 *    The add-in object's connection to and disconnection from the stand-in
 *    environment, through its connection interface as the environment
 *    reaches it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "halden/connect.h"
#include "halden/haldenTestSupport.h"
#include "halden/sessionStart.h"
#include "halden/utils.h"
#include "ideHost/ideHost.h"
#include "platform/platDynLib.h"
#include "platform/platMsgQueue.h"
#include "platform/platWindow.h"

namespace {

class ConnectTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      IdeHost_ClearFailures();
      IdeHost_Record().Clear();
      dte_ = IdeHost_Make<IdeHostDte>();
      dte_->commandBars = IdeHost_Make<IdeHostCommandBars>();
      IdeHost_BuildCommandBars(dte_->commandBars, 1033, false);
      addIn_ = IdeHost_Make<IdeHostAddIn>();
      ASSERT_EQ(CConnect::CreateInstance(nullptr, IID__IDTExtensibility2,
                                         reinterpret_cast<void **>(&ext_)),
                S_OK);
   }
   void TearDown() override
   {
      if (ext_ != nullptr) {
         ext_->Release();
      }
      ext_ = nullptr;
      IdeHost_ClearFailures();
      addIn_.Release();
      dte_.Release();
      HaldenTest::TearDown();
   }
   HRESULT Connect(int32_t mode = 1)
   {
      return ext_->OnConnection(static_cast<IDispatch *>(dte_.Get()), mode,
                                static_cast<IDispatch *>(addIn_.Get()), nullptr);
   }
   IdeHostPane *AddInPane() { return dte_->toolWindows->outputWindow->panes->Find(u"Pelqar"); }

   PlatComPtr<IdeHostDte> dte_;
   PlatComPtr<IdeHostAddIn> addIn_;
   _IDTExtensibility2 *ext_ = nullptr;
};

TEST_F(ConnectTest, ConnectionBuildsEverythingOnTheCallingThreadAndDisconnectionTakesItOut)
{
   ASSERT_EQ(Connect(), S_OK);
   IdeHostPane *pane = AddInPane();
   ASSERT_NE(pane, nullptr);
   EXPECT_NE(pane->Text().find(TextFromUtf8("The debugger add-in is connected.")), std::u16string::npos);
   EXPECT_NE(dte_->commandBars->Find(u"Pelqar"), nullptr);
   EXPECT_NE(dte_->commandBars->menuBar->controls->Find(u"Pelqar"), nullptr);
   EXPECT_NE(CConnect::sGhostWin, 0u);
   EXPECT_TRUE(PlatWnd_IsWindow(CConnect::sGhostWin));
   for (const auto &call : IdeHost_Record().Calls()) {
      EXPECT_EQ(call.thread, std::this_thread::get_id()) << call.name;
   }
   EXPECT_EQ(IdeHost_Record().Count("DTE.get_LocaleID"), 1u);
   EXPECT_EQ(IdeHost_Record().Count("AddIn.get_ProgID"), 1u);

   ASSERT_EQ(ext_->OnDisconnection(1, nullptr), S_OK);
   EXPECT_EQ(dte_->commandBars->Find(u"Pelqar"), nullptr);
   EXPECT_EQ(dte_->commandBars->menuBar->controls->Find(u"Pelqar"), nullptr);
   EXPECT_EQ(GetDTE(), nullptr);
}

/* The environment's main window is taken once, as the owner of the add-in's boxes and dialogs. */
TEST_F(ConnectTest, TheMainWindowOwnsTheAddInsBoxes)
{
   dte_->mainWindow->hwnd = 0x4711;
   ASSERT_EQ(Connect(), S_OK);
   IDTCommandTarget *target = nullptr;
   ASSERT_EQ(ext_->QueryInterface(IID_IDTCommandTarget, reinterpret_cast<void **>(&target)), S_OK);
   CConnect *connect = static_cast<CConnect *>(target);
   EXPECT_EQ(connect->m_hVSWindow, reinterpret_cast<void *>(0x4711));
   EXPECT_EQ(IdeHost_Record().Count("Window.get_HWnd"), 1u);
   connect->Release();
   ASSERT_EQ(ext_->OnDisconnection(1, nullptr), S_OK);
}

/* A binding the user gave a command is saved at the disconnection and bound again at the next connection. */
TEST_F(ConnectTest, TheUsersKeyBindingsComeBackAtTheNextConnection)
{
   ASSERT_EQ(Connect(), S_OK);
   IdeHostCommand *changed = nullptr;
   for (const auto &command : dte_->commands->commands) {
      if (command->name.rfind(u"Dervasker.Connect.", 0) == 0 && !command->bindings.empty()) {
         changed = command.Get();
         break;
      }
   }
   ASSERT_NE(changed, nullptr);
   std::u16string name = changed->name;
   std::u16string binding = GetBindingScopeName(1033) + u"::Ctrl+Alt+9";
   changed->bindings = {binding};
   ASSERT_EQ(ext_->OnDisconnection(1, nullptr), S_OK);
   ext_->Release();
   ext_ = nullptr;
   dte_->commands->commands.clear();   /* the environment forgets the deleted commands */

   ASSERT_EQ(CConnect::CreateInstance(nullptr, IID__IDTExtensibility2, reinterpret_cast<void **>(&ext_)),
             S_OK);
   ASSERT_EQ(Connect(), S_OK);
   IdeHostCommand *again = dte_->commands->Find(name);
   ASSERT_NE(again, nullptr);
   EXPECT_EQ(again->bindings, std::vector<std::u16string>{binding});
   ASSERT_EQ(ext_->OnDisconnection(1, nullptr), S_OK);
}

TEST_F(ConnectTest, OtherModesDoNothing)
{
   for (int32_t mode : {2, 3, 4, 5}) {
      EXPECT_EQ(Connect(mode), S_OK) << mode;
   }
   EXPECT_TRUE(IdeHost_Record().Calls().empty());
   EXPECT_EQ(AddInPane(), nullptr);
   EXPECT_EQ(ext_->OnDisconnection(2, nullptr), S_OK);
   EXPECT_TRUE(IdeHost_Record().Calls().empty());
}

TEST_F(ConnectTest, WithoutCommandBarsOneErrorBoxAndTheDisconnectionOnlyReleases)
{
   dte_->commandBars.Release();
   ASSERT_EQ(Connect(0), S_OK);
   std::vector<HaldenShownBox> boxes = Boxes();
   ASSERT_EQ(boxes.size(), 1u);
   EXPECT_EQ(boxes[0].thread, std::this_thread::get_id());
   EXPECT_EQ(boxes[0].caption, "Pelqar Debugger");
   IdeHost_Record().Clear();
   EXPECT_EQ(ext_->OnDisconnection(0, nullptr), S_OK);
   EXPECT_TRUE(IdeHost_Record().Calls().empty());
   EXPECT_EQ(GetDTE(), nullptr);
}

/*
 * A worker held in its step past the disconnection's 5000 ms is logged and
 * left, and the object outlives the environment's last Release, so the
 * worker, once free, goes on with its locks and ends.
 */
TEST_F(ConnectTest, AWorkerBlockedAtTheDisconnectionIsLeftAndItsObjectKept)
{
   ASSERT_EQ(Connect(), S_OK);
   IDTCommandTarget *target = nullptr;
   ASSERT_EQ(ext_->QueryInterface(IID_IDTCommandTarget, reinterpret_cast<void **>(&target)), S_OK);
   CConnect *connect = static_cast<CConnect *>(target);
   connect->Release();
   std::string log = PlatCom_BstrToUtf8(GetLogFileName().c_str());
   /* A stale start: once free, the worker drops it. */
   std::unique_lock<std::mutex> hold(CConnect::sGenerationLock);
   ASSERT_TRUE(PlatMsg_PostThreadMessage(connect->m_workerThreadId, HALDEN_WM_WORKER_BRINGUP, 0,
                                         CConnect::sGeneration + 1));
   ASSERT_EQ(ext_->OnDisconnection(1, nullptr), S_OK);
   EXPECT_NE(TestSupport_ReadFile(log).find("did not end within 5000 ms"), std::string::npos);
   ext_->Release();   /* the environment's last reference */
   ext_ = nullptr;
   hold.unlock();
   {
      std::unique_lock<std::mutex> guard(connect->m_workerEndLock);
      EXPECT_TRUE(connect->m_workerEnd.wait_for(guard, std::chrono::seconds(60),
                                                [&] { return connect->m_workerEnded; }));
   }
   /* The object's own reference, which the process would keep to its end. */
   connect->Release();
}

/* Where a relayed call ran. */
struct RelayedCall {
   std::atomic<bool> ran{false};
   std::thread::id thread;
};

void
RecordRelayedCall(void *context)
{
   auto *call = static_cast<RelayedCall *>(context);
   call->thread = std::this_thread::get_id();
   call->ran = true;
}

/*
 * "halden.dll" as the environment loads it: through its class factory, in
 * the host's one platform layer, so the relay window it makes is this
 * thread's and this thread's loop runs what other threads post to it.
 */
TEST_F(ConnectTest, TheSharedLibraryConnectsAndTheHostsLoopRunsItsRelay)
{
   PlatModule dll = PlatDynLib_Load(HALDEN_DLL);
   ASSERT_NE(dll, nullptr);
   auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void **)>(
      PlatDynLib_GetProc(dll, "DllGetClassObject"));
   ASSERT_NE(getClassObject, nullptr);
   IClassFactory *factory = nullptr;
   ASSERT_EQ(getClassObject(CLSID_Connect, IID_IClassFactory, reinterpret_cast<void **>(&factory)),
             S_OK);
   _IDTExtensibility2 *addIn = nullptr;
   ASSERT_EQ(factory->CreateInstance(nullptr, IID__IDTExtensibility2,
                                     reinterpret_cast<void **>(&addIn)),
             S_OK);
   factory->Release();
   ASSERT_EQ(addIn->OnConnection(static_cast<IDispatch *>(dte_.Get()), 0,
                                 static_cast<IDispatch *>(addIn_.Get()), nullptr),
             S_OK);
   ASSERT_NE(AddInPane(), nullptr);
   EXPECT_NE(AddInPane()->Text().find(TextFromUtf8("The debugger add-in is connected.")),
             std::u16string::npos);

   PlatHwnd relay = PlatWnd_Find("CGhostWin", nullptr);
   ASSERT_NE(relay, 0u);
   RelayedCall call;
   std::thread other([&] {
      PlatWnd_Post(relay, CGhostWin::WM_RELAY_CANCEL_STEP,
                   reinterpret_cast<uintptr_t>(&RecordRelayedCall), reinterpret_cast<intptr_t>(&call));
   });
   other.join();
   ASSERT_TRUE(HaldenTest_PumpUntil([&] { return call.ran.load(); }));
   EXPECT_EQ(call.thread, std::this_thread::get_id());

   EXPECT_EQ(addIn->OnDisconnection(0, nullptr), S_OK);
   EXPECT_EQ(dte_->commandBars->Find(u"Pelqar"), nullptr);
   addIn->Release();
   EXPECT_FALSE(PlatWnd_IsWindow(relay));
   /* Left loaded: its static objects stay reachable for LeakSanitizer. */
}

/* The stand-in environment as a real process: the add-in's menu and toolbar, exit 0. */
TEST(IdeHostProgramTest, PrintsTheAddInsMenuAndToolbarAndExitsZero)
{
   TempRoot root;
   std::string out = TestSupport_RunCommand(std::string(IDEHOST_PROGRAM) + " " + HALDEN_DLL +
                                            "; echo exit=$?");
   EXPECT_NE(out.find("[menu]\n1 button \"&Start Live Debugging in VM\""), std::string::npos) << out;
   EXPECT_NE(out.find("[toolbar]\n1 button"), std::string::npos) << out;
   EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
}

/* A library it cannot load: it says which and why on stderr, and exits 1. */
TEST(IdeHostProgramTest, ALibraryThatDoesNotLoadIsSaidWithTheReason)
{
   TempRoot root;
   ASSERT_TRUE(TestSupport_WriteFile(root.path("text.dll"), "not a library\n"));
   struct Case {
      std::string path;
      std::string why;
   } cases[] = {
      {root.path("none.dll"), "No such file or directory"},
      {root.path("text.dll"), "it is not a loadable library"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      std::string out = TestSupport_RunCommand(std::string(IDEHOST_PROGRAM) + " '" + c.path +
                                               "' 2>&1 >/dev/null; echo exit=$?");
      EXPECT_NE(out.find("ideHost: cannot load " + c.path + ": " + c.why + "\nexit=1"),
                std::string::npos) << out;
   }
}

}  // namespace
