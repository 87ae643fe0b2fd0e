// The session notices over a message from the system bus: the input,
// after its first byte, is the message as it travels on the bus (D-Bus's
// wire form, decoded by libdbus as the connection decodes it); the first
// byte's low bit says whether the bus names the login manager's owner as
// its sender. Only the owner's PrepareForShutdown and PrepareForSleep
// signals on the login manager's object post to the window, and each
// posts exactly what it stands for.
#include "platform/platMsgQueue.h"
#include "platform/platSession.h"
#include "platform/platWindow.h"
#include "qor/sessionWindow/sessionConsts.h"
#include "qor/sessionWindow/sessionNotices.h"

#include <dbus/dbus.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char kOwner[] = ":1.42";

PlatHwnd
Window()
{
   static PlatHwnd window = [] {
      PlatWnd_RegisterClass("sessionNoticeFuzz", PlatWnd_DefProc);
      return PlatWnd_Create("sessionNoticeFuzz", "notices", 0);
   }();
   return window;
}

std::vector<PlatMsg>
Posted(PlatHwnd window)
{
   std::vector<PlatMsg> posted;
   PlatMsg msg;
   while (PlatMsg_Peek(&msg, window, 0, 0, PM_REMOVE)) {
      posted.push_back(msg);
   }
   return posted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   PlatHwnd window = Window();
   if (window == 0) {
      abort();
   }
   if (size < 1) {
      return 0;
   }
   DBusError error;
   dbus_error_init(&error);
   DBusMessage *message =
      dbus_message_demarshal(reinterpret_cast<const char *>(data + 1), (int)(size - 1), &error);
   dbus_error_free(&error);
   if (message == nullptr) {
      return 0;
   }
   /* The bus stamps the sender: the owner's unique name, or another client's. */
   dbus_message_set_sender(message, (data[0] & 1) != 0 ? kOwner : ":1.99");
   bool posted = SessionNotices_Deliver(message, kOwner, window);
   std::vector<PlatMsg> got = Posted(window);
   bool fromOwner = (data[0] & 1) != 0 &&
                    dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL &&
                    dbus_message_has_path(message, SESSIONNOTICE_PATH);
   dbus_bool_t flag = FALSE;
   DBusError argError;
   dbus_error_init(&argError);
   bool hasFlag = dbus_message_get_args(message, &argError, DBUS_TYPE_BOOLEAN, &flag,
                                        DBUS_TYPE_INVALID);
   dbus_error_free(&argError);
   bool shutdown = dbus_message_is_signal(message, SESSIONNOTICE_INTERFACE, SESSIONNOTICE_SHUTDOWN);
   bool sleep = dbus_message_is_signal(message, SESSIONNOTICE_INTERFACE, SESSIONNOTICE_SLEEP);
   size_t expected = !fromOwner || !hasFlag ? 0 : shutdown ? (flag ? 2 : 0) : sleep ? 1 : 0;
   if (got.size() != expected || posted != (expected > 0)) {
      abort();
   }
   if (expected == 2 && (got[0].message != WM_QUERYENDSESSION || got[1].message != WM_ENDSESSION ||
                         got[1].wParam != 1 || got[1].lParam != 0)) {
      abort();
   }
   if (expected == 1 &&
       (got[0].message != WM_POWERBROADCAST ||
        got[0].wParam != (flag ? (uintptr_t)PBT_APMSUSPEND : (uintptr_t)PBT_APMRESUMEAUTOMATIC))) {
      abort();
   }
   dbus_message_unref(message);
   return 0;
}
