/*
 * commandsTestSupport.h --
 *
 *    What the tests of the add-in object's commands, bars and sinks share:
 *    an add-in object connected to a stand-in environment in English with
 *    its menus and bars, one loaded project in the solution, the object's
 *    buttons made and its places built.
 */
#pragma once

#include <chrono>
#include <thread>

#include "halden/connect.h"
#include "halden/haldenTestSupport.h"
#include "ideHost/ideHost.h"
#include "platform/platMsgQueue.h"
#include "platform/platWindow.h"

/* A PE32 image as small as the headers that decide its kind: "MZ", e_lfanew, "PE\0\0", magic. */
inline std::string
PeImage(uint16_t magic)
{
   std::string image(0x40 + 4 + 20 + 2, '\0');
   image[0] = 'M';
   image[1] = 'Z';
   image[0x3C] = 0x40;
   image.replace(0x40, 4, std::string("PE\0\0", 4));
   image[0x40 + 24] = static_cast<char>(magic & 0xFF);
   image[0x40 + 25] = static_cast<char>(magic >> 8);
   return image;
}

class CommandsTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
      IdeHost_ClearFailures();
      IdeHost_Record().Clear();
      dte_ = IdeHost_Make<IdeHostDte>();
      dte_->commandBars = IdeHost_Make<IdeHostCommandBars>();
      IdeHost_BuildCommandBars(dte_->commandBars, 1033, withoutTools_);
      for (const char16_t *name :
           {u"Debug.Start", u"Debug.StartWithoutDebugging", u"Debug.StepInto", u"Debug.StepOver",
            u"Debug.StepOut", u"Debug.AttachtoProcess", u"Debug.BreakAll",
            u"Debug.RunToCursor", u"Debug.SetNextStatement",
            u"DebuggerContextMenus.ProcessesWindow.DetachProcess"}) {
         dte_->commands->AddCommand(name);
      }
      SetDTE(dte_);
      AddProject(u"App", true);
      IDispatch *made = nullptr;
      ASSERT_EQ(CConnect::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void **>(&made)),
                S_OK);
      connect_ = static_cast<CConnect *>(static_cast<IDTCommandTarget *>(made));
      connect_->SetCaptions(1033);
      connect_->InitButtons();
   }
   void TearDown() override
   {
      if (connect_ != nullptr) {
         connect_->DestroyStartRecords();
         connect_->m_menubar.Release();
         connect_->m_toolbar.Release();
         connect_->m_commandBar.Release();
         connect_->m_pContextMenuBtn.Release();
         connect_->m_pDebugMenu.Release();
         connect_->m_pToolsMenu.Release();
         connect_->m_cmdEventHooks.clear();
         connect_->m_Btns.clear();
         connect_->Release();
      }
      connect_ = nullptr;
      /* Each test's add-in opens the library anew. */
      CConnect::ForgetOpenedLibrary();
      IdeHost_ClearFailures();
      dte_.Release();
      HaldenTest::TearDown();
   }
   /* A project in the solution; loaded ones have properties. */
   IdeHostProject *AddProject(const std::u16string &name, bool loaded)
   {
      auto project = IdeHost_Make<IdeHostProject>(name, u"C:\\work\\" + name + u"\\" + name +
                                                           u".proj");
      if (loaded) {
         project->properties = IdeHost_Make<IdeHostProperties>();
      }
      project->collection = dte_->solution->projects.Get();
      dte_->solution->projects->items.push_back(PlatComPtr<IDispatch>(project.Get()));
      return project.Get();
   }
   /* The three places, as the connection builds them. */
   void Build()
   {
      ASSERT_EQ(connect_->RemoveLeftoverBars(), S_OK);
      ASSERT_EQ(connect_->AddMenu(nullptr), S_OK);
      ASSERT_EQ(connect_->AddToolbar(nullptr), S_OK);
      ASSERT_EQ(connect_->AddToContextMenu(&connect_->m_Btns[BTN_REVERSERUNTOCURSOR]), S_OK);
   }
   /* The add-in's popup's controls, and its toolbar's. */
   IdeHostControls *Popup()
   {
      IdeHostControlData *popup = dte_->commandBars->menuBar->controls->Find(u"Pelqar");
      return popup != nullptr ? popup->children.Get() : nullptr;
   }
   IdeHostCommandBar *Toolbar() { return dte_->commandBars->Find(u"Pelqar"); }
   /* The session of StartSession gone, the target project kept. */
   void EndSession()
   {
      if (connect_->m_targetProcess != nullptr) {
         delete connect_->m_targetProcess->m_vm;
         delete connect_->m_targetProcess;
         connect_->m_targetProcess = nullptr;
      }
   }
   /* A session of kind with its machine record (no machine opened). */
   void StartSession(int kind)
   {
      PlatComPtr<Project> project = connect_->m_targetProject;
      connect_->DestroyStartRecords();
      connect_->m_targetProject = project;
      connect_->m_targetProcess = new CTargetProcess();
      connect_->m_targetProcess->m_vm = new CTargetVM();
      connect_->m_targetProcess->m_sessionKind = kind;
   }
   /* The enabled state of the popup's item of a button. */
   bool MenuEnabled(int button)
   {
      IdeHostControlData *item = Popup()->Find(connect_->m_Btns[button].m_strName.Text());
      return item != nullptr && item->enabled;
   }
   /* Runs the UI thread's messages until done or a generous bound. */
   template <class Done>
   bool Pump(Done done, std::chrono::milliseconds bound = std::chrono::seconds(30))
   {
      auto deadline = std::chrono::steady_clock::now() + bound;
      do {
         PlatMsg msg;
         while (PlatMsg_Peek(&msg, 0, 0, 0, true)) {
            PlatWnd_Dispatch(&msg);
         }
         if (done()) {
            return true;
         }
         std::this_thread::yield();
      } while (std::chrono::steady_clock::now() < deadline);
      return done();
   }
   std::string Text(uint32_t id) { return HaldenUtf8(LoadResourceString(id)); }
   /* Whether a box since boxBase_ (the start of a table's case) holds text. */
   bool BoxShown(const std::string &text)
   {
      std::vector<HaldenShownBox> boxes = Boxes();
      for (size_t i = boxBase_; i < boxes.size(); i++) {
         if (boxes[i].text.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   /* The log's lines since the test began. */
   std::vector<std::string> Lines() { return LogTexts(LogText()); }
   bool LogHas(const std::string &text)
   {
      for (const std::string &line : Lines()) {
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   bool withoutTools_ = false;
   size_t boxBase_ = 0;
   PlatComPtr<IdeHostDte> dte_;
   CConnect *connect_ = nullptr;
};
