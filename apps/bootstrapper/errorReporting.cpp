/*
 * errorReporting.cpp --
 *
 *    HandleError and the message box of a fatal error.
 */
#include "bootstrapper/errorReporting.h"

#include <chrono>
#include <memory>
#include <thread>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/IBootstrapperCommand.h"
#include "platform/platMessageBox.h"

int
ShowMessageBox(const CString &text, uint32_t icon)
{
   CString caption = CPath::GetFileName(CPath::GetKnownPath(CPath::KNOWN_PROGRAM));
   return PlatMessageBox_Show(nullptr, CStr::ToUtf8(text).c_str(), CStr::ToUtf8(caption).c_str(),
                              PLAT_MB_OK | icon);
}

int
DisplayErrorMain(const CString *text)
{
   GetLog()->LogError(u"DisplayErrorMain: Displaying error message");
   if (text == nullptr) {
      return 1;
   }
   GetLog()->LogError(u"DisplayError  Error [%s]", text->c_str());
   return ShowMessageBox(*text, MESSAGE_BOX_ERROR);
}

int32_t
HandleError(IBootstrapperCommand *command, const CFatalException &error)
{
   CAppContext *context = GetAppContext();
   uint16_t language = context->languageId;
   GetLog()->LogInfo(u"HandleError: Handling error: [%d] lang [%d]", error.GetErrorId(),
                     static_cast<int>(language));
   CString text = error.GetErrorText(context->instance, language);
   GetLog()->LogError(u"HandleError: Encountered fatal error id: %d", error.GetErrorId());
   GetLog()->LogError(u"HandleError:   Message: [%s]", text.c_str());

   std::thread box;
   if (!context->silent && error.GetErrorId() != 29) {
      /* The text belongs to the message thread until it ends. */
      auto owned = std::make_shared<CString>(text);
      try {
         box = std::thread([owned] { DisplayErrorMain(owned.get()); });
      } catch (const std::system_error &) {
         /* No box; Undo still runs. */
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   if (command != nullptr) {
      /* A fatal error of the clean-up stops it there; the run still ends
       * with the first error. */
      try {
         command->Undo();
      } catch (const CFatalException &e) {
         GetLog()->LogError(u"HandleError: the clean-up ended with error %d", e.GetErrorId());
      } catch (...) {
         GetLog()->LogError(u"HandleError: the clean-up ended with an unknown error");
      }
   }
   if (box.joinable()) {
      box.join();
   }
   return error.GetErrorId();
}
