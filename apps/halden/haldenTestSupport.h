/*
 * haldenTestSupport.h --
 *
 *    What the add-in's tests share: a fresh machine root with the
 *    add-in's process-wide state emptied before and after, the message
 *    boxes shown meanwhile, and the add-in log's lines.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "halden/haldenModule.h"
#include "lib/ruxWrapper/ruxWrapper.h"
#include "platform/platDynLib.h"
#include "ruxImplDouble/ruxImplDouble.h"
#include "halden/utils.h"
#include "platform/platComObj.h"
#include "platform/platCommonDialogs.h"
#include "platform/platDialog.h"
#include "platform/platListView.h"
#include "platform/platMessageBox.h"
#include "platform/platTreeView.h"
#include "testsupport/tempRoot.h"

/* One message box as the responder saw it. */
struct HaldenShownBox {
   std::string text;
   std::string caption;
   uint32_t type;
   std::thread::id thread;
};

class HaldenTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      HaldenUtils_ResetForTest();
      HaldenModule_Get()->SetResourceInstance(HaldenModule_Get()->GetModuleInstance());
      PlatMessageBox_SetResponder(&HaldenTest::Respond, this);
   }
   void TearDown() override
   {
      PlatMessageBox_SetResponder(nullptr, nullptr);
      HaldenUtils_ResetForTest();
      HaldenModule_Get()->SetResourceInstance(HaldenModule_Get()->GetModuleInstance());
   }
   std::vector<HaldenShownBox> Boxes()
   {
      std::lock_guard<std::mutex> guard(boxLock_);
      return boxes_;
   }
   /* The open log's content ("" while closed). */
   static std::string LogText()
   {
      std::u16string name = GetLogFileName();
      return name.empty() ? "" : TestSupport_ReadFile(PlatCom_BstrToUtf8(name.c_str()));
   }
   /* The text of each line after "<date> <time>: " (a last line without its end too). */
   static std::vector<std::string> LogTexts(const std::string &log)
   {
      std::vector<std::string> out;
      for (size_t start = 0; start < log.size();) {
         size_t end = log.find('\n', start);
         if (end == std::string::npos) {
            end = log.size();
         }
         std::string line = log.substr(start, end - start);
         size_t colon = line.find(": ");
         out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
         start = end + 1;
      }
      return out;
   }

   TempRoot root_;
   /* What every message box answers. */
   int boxAnswer_ = PLAT_IDOK;

private:
   static int Respond(void *context, void *, const char *text, const char *caption, uint32_t type)
   {
      HaldenTest *self = static_cast<HaldenTest *>(context);
      std::lock_guard<std::mutex> guard(self->boxLock_);
      self->boxes_.push_back({text, caption, type, std::this_thread::get_id()});
      return self->boxAnswer_;
   }
   std::mutex boxLock_;
   std::vector<HaldenShownBox> boxes_;
};

/*
 * The implementation-library double behind the automation wrapper, loaded
 * once per test program through the wrapper's developer directory (made in
 * the program's own temporary directory, which lives as long as it does),
 * and a host handle of it.
 */
struct HaldenRuxDouble {
   PlatModule library = nullptr;
   RuxHandle host = RUX_INVALID_HANDLE;
   /* An export of the double, by name. */
   template <class Fn>
   Fn Get(const char *name) const
   {
      return reinterpret_cast<Fn>(PlatDynLib_GetProc(library, name));
   }
};

inline const HaldenRuxDouble &
HaldenTest_RuxDouble()
{
   static HaldenRuxDouble *made = [] {
      auto *d = new HaldenRuxDouble();
      const char *tmp = getenv("TMPDIR");
      std::string dev = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halden-rux-dev-" +
                        std::to_string(getpid());
      mkdir(dev.c_str(), 0755);
      unlink((dev + "/rux.dll").c_str());
      if (symlink(RUX_IMPL_DOUBLE, (dev + "/rux.dll").c_str()) != 0) {
         return d;
      }
      setenv(RUX_WRAPPER_DEV_DIRECTORY_VAR, dev.c_str(), 1);
      d->library = PlatDynLib_Load(RUX_IMPL_DOUBLE);
      RuxHandle job = RuxHost_Connect(1, 3, nullptr, 0, nullptr, nullptr, 0, RUX_INVALID_HANDLE,
                                      nullptr, nullptr);
      RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &d->host, RUX_PROPERTY_NONE);
      Rux_ReleaseHandle(job);
      return d;
   }();
   return *made;
}

/* UTF-8 of a wide text, for comparisons. */
inline std::string
HaldenUtf8(const std::u16string &text)
{
   return PlatCom_BstrToUtf8(text.c_str());
}

/*
 * Serves the calling thread's messages until the condition holds, at most
 * rounds times a millisecond apart; whether it came to hold.
 */
inline bool
HaldenTest_PumpUntil(const std::function<bool()> &condition, int rounds = 20000)
{
   for (int i = 0; i < rounds; i++) {
      PlatInput_Pump();
      if (condition()) {
         return true;
      }
      usleep(1000);
   }
   return false;
}

/* A click on a dialog's button, and what it posted served. */
inline void
HaldenTest_Click(PlatHwnd dialog, int32_t id)
{
   PlatWnd_Send(PlatWnd_GetDlgItem(dialog, id), BM_CLICK, 0, 0);
   PlatInput_Pump();
}

/* The entries of a combo box as UTF-8. */
inline std::vector<std::string>
HaldenTest_ComboEntries(PlatHwnd combo)
{
   std::vector<std::string> out;
   for (intptr_t i = 0; i < PlatWnd_Send(combo, CB_GETCOUNT, 0, 0); i++) {
      char16_t text[300] = {};
      PlatWnd_Send(combo, CB_GETLBTEXT, static_cast<uintptr_t>(i), reinterpret_cast<intptr_t>(text));
      out.push_back(HaldenUtf8(text));
   }
   return out;
}

/* The rows of a list view, columns joined by '|', a selected row marked " *" when asked. */
inline std::vector<std::string>
HaldenTest_ListRows(PlatHwnd list, int32_t columns, bool markSelected)
{
   std::vector<std::string> out;
   for (intptr_t i = 0; i < PlatWnd_Send(list, LVM_GETITEMCOUNT, 0, 0); i++) {
      std::string row;
      for (int32_t col = 0; col < columns; col++) {
         char16_t text[300] = {};
         PlatLvItem item{LVIF_TEXT, static_cast<int32_t>(i), col, 0, 0, text, 300, 0, 0};
         PlatWnd_Send(list, LVM_GETITEMTEXTW, static_cast<uintptr_t>(i), reinterpret_cast<intptr_t>(&item));
         row += (col == 0 ? "" : "|") + HaldenUtf8(text);
      }
      if (markSelected && PlatWnd_Send(list, LVM_GETITEMSTATE, static_cast<uintptr_t>(i), LVIS_SELECTED) != 0) {
         row += " *";
      }
      out.push_back(row);
   }
   return out;
}

/*
 * A fixture for a dialog of class Dialog (constructed from a text) run
 * modally with a script that runs inside the run once the dialog is
 * initialised; the folder picker answers with folderAnswer_ and keeps
 * the requests. Subclasses may set more answerers in their SetUp.
 */
template <class Dialog>
class HaldenScriptedDialogTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      PlatDlg_SetModalScript(&HaldenScriptedDialogTest::RunScript, this);
      PlatShell_SetFolderAnswerer(&HaldenScriptedDialogTest::AnswerFolder, this);
   }
   void TearDown() override
   {
      PlatDlg_SetModalScript(nullptr, nullptr);
      PlatShell_SetFolderAnswerer(nullptr, nullptr);
      PlatInput_Pump();
      HaldenTest::TearDown();
   }
   intptr_t Run(std::u16string &text, std::function<void(Dialog &)> script)
   {
      Dialog dialog(text);
      dialog_ = &dialog;
      script_ = std::move(script);
      intptr_t result = dialog.DoModal(0);
      dialog_ = nullptr;
      return result;
   }
   static void RunScript(void *context, PlatHwnd)
   {
      auto *self = static_cast<HaldenScriptedDialogTest *>(context);
      if (self->script_ && self->dialog_ != nullptr) {
         self->script_(*self->dialog_);
      }
   }
   static PlatFolderAnswer AnswerFolder(void *context, const PlatFolderRequest &request)
   {
      auto *self = static_cast<HaldenScriptedDialogTest *>(context);
      self->folderRequests_.push_back(request);
      return self->folderAnswer_;
   }
   /* Clicks a button of the dialog and serves what that posted. */
   static void Click(Dialog &dlg, int32_t id)
   {
      PlatWnd_Send(PlatWnd_GetDlgItem(dlg.m_hWnd, id), BM_CLICK, 0, 0);
      PlatInput_Pump();
   }

   Dialog *dialog_ = nullptr;
   std::function<void(Dialog &)> script_;
   PlatFolderAnswer folderAnswer_{PlatFolderAnswer::CANCEL, u""};
   std::vector<PlatFolderRequest> folderRequests_;
};
