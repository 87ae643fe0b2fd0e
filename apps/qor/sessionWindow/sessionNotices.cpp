/*
 * sessionNotices.cpp --
 *
 *    The login manager's shutdown and sleep signals as window messages of
 *    the session window (sessionNotices.h).
 */
#include "qor/sessionWindow/sessionNotices.h"

#include <dbus/dbus.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.h"
#include "platform/platSession.h"
#include "qor/sessionWindow/sessionConsts.h"

namespace {

#define SESSIONNOTICE_MATCH(member)                                                     \
   "type='signal',sender='" SESSIONNOTICE_BUS_NAME "',path='" SESSIONNOTICE_PATH       \
   "',interface='" SESSIONNOTICE_INTERFACE "',member='" member "'"

/*
 * The rules name the login manager's bus name as the sender: the bus
 * broadcasts a signal to this connection only when its sender owns that
 * name. A signal another client addresses to this connection arrives
 * all the same; SessionNotices_Deliver refuses it by its sender.
 */
std::mutex listenerLock;
std::thread listener;
DBusConnection *connection = nullptr;
std::atomic<bool> stopping{false};

/* The boolean argument of a signal; false when it has none. */
bool
SignalFlag(DBusMessage *message, dbus_bool_t *flag)
{
   DBusError error;
   dbus_error_init(&error);
   bool ok = dbus_message_get_args(message, &error, DBUS_TYPE_BOOLEAN, flag, DBUS_TYPE_INVALID);
   if (!ok) {
      Log_Message("SessionNotices: a %s signal without its flag: %s.\n",
                  dbus_message_get_member(message), error.message);
      dbus_error_free(&error);
   }
   return ok;
}

/*
 * The unique name of the login manager's bus name's owner (the bus's
 * answer to GetNameOwner), or "" when the name has none or the bus does
 * not answer.
 */
std::string
LoginManagerOwner(DBusConnection *conn)
{
   DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                    DBUS_INTERFACE_DBUS, "GetNameOwner");
   const char *name = SESSIONNOTICE_BUS_NAME;
   std::string owner;
   if (call != nullptr && dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
      DBusError error;
      dbus_error_init(&error);
      DBusMessage *reply =
         dbus_connection_send_with_reply_and_block(conn, call, SESSIONNOTICE_OWNER_WAIT_MS, &error);
      const char *unique = nullptr;
      if (reply != nullptr &&
          dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID)) {
         owner = unique;
      }
      dbus_error_free(&error);
      if (reply != nullptr) {
         dbus_message_unref(reply);
      }
   }
   if (call != nullptr) {
      dbus_message_unref(call);
   }
   return owner;
}

void
Listen(DBusConnection *conn, PlatHwnd window)
{
   while (!stopping) {
      if (!dbus_connection_read_write(conn, SESSIONNOTICE_WAIT_MS)) {
         Log_Message("SessionNotices: the system bus went away.\n");
         break;
      }
      DBusMessage *message;
      while (!stopping && (message = dbus_connection_pop_message(conn)) != nullptr) {
         /* The owner is asked only for a message that could be a notice. */
         if (dbus_message_has_interface(message, SESSIONNOTICE_INTERFACE)) {
            SessionNotices_Deliver(message, LoginManagerOwner(conn).c_str(), window);
         }
         dbus_message_unref(message);
      }
   }
}

}  // namespace

bool
SessionNotices_Deliver(DBusMessage *message, const char *owner, PlatHwnd window)
{
   /*
    * The match rules keep other senders' broadcasts away, but a signal
    * addressed to this connection arrives whoever sent it: only the
    * login manager's own, on its object, counts.
    */
   const char *sender = dbus_message_get_sender(message);
   const char *path = dbus_message_get_path(message);
   if (owner == nullptr || owner[0] == '\0' || sender == nullptr || strcmp(sender, owner) != 0 ||
       path == nullptr || strcmp(path, SESSIONNOTICE_PATH) != 0) {
      return false;
   }
   bool isShutdown = dbus_message_is_signal(message, SESSIONNOTICE_INTERFACE, SESSIONNOTICE_SHUTDOWN);
   bool isSleep = dbus_message_is_signal(message, SESSIONNOTICE_INTERFACE, SESSIONNOTICE_SLEEP);
   dbus_bool_t flag = FALSE;
   if ((!isShutdown && !isSleep) || !SignalFlag(message, &flag)) {
      return false;
   }
   if (isShutdown) {
      if (!flag) {
         return false;   // a shutdown that was cancelled: nothing was posted for it
      }
      Log_Message("SessionNotices: the host is shutting down.\n");
      (void)PlatWnd_Post(window, WM_QUERYENDSESSION, 0, 0);
      (void)PlatWnd_Post(window, WM_ENDSESSION, 1, 0);
   } else {
      Log_Message("SessionNotices: the host %s.\n", flag ? "is about to sleep" : "woke");
      (void)PlatWnd_Post(window, WM_POWERBROADCAST, flag ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC,
                         0);
   }
   return true;
}

bool
SessionNotices_Start(PlatHwnd window)
{
   std::lock_guard<std::mutex> hold(listenerLock);
   if (connection != nullptr) {
      return false;
   }
   (void)dbus_threads_init_default();
   DBusError error;
   dbus_error_init(&error);
   DBusConnection *conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
   if (conn == nullptr) {
      Log_Message("SessionNotices: no system bus (%s); the host's notices are not heard.\n",
                  error.message != nullptr ? error.message : "unknown");
      dbus_error_free(&error);
      return false;
   }
   dbus_connection_set_exit_on_disconnect(conn, FALSE);
   const char *rules[] = {SESSIONNOTICE_MATCH(SESSIONNOTICE_SHUTDOWN),
                          SESSIONNOTICE_MATCH(SESSIONNOTICE_SLEEP)};
   for (const char *rule : rules) {
      dbus_bus_add_match(conn, rule, &error);   // blocks until the bus has the rule
      if (dbus_error_is_set(&error)) {
         Log_Message("SessionNotices: the bus refused the match (%s).\n", error.message);
         dbus_error_free(&error);
         dbus_connection_close(conn);
         dbus_connection_unref(conn);
         return false;
      }
   }
   connection = conn;
   stopping = false;
   listener = std::thread(Listen, conn, window);
   Log_Message("SessionNotices: listening on the system bus.\n");
   return true;
}

void
SessionNotices_Stop(void)
{
   std::lock_guard<std::mutex> hold(listenerLock);
   if (connection == nullptr) {
      return;
   }
   stopping = true;
   listener.join();
   dbus_connection_close(connection);
   dbus_connection_unref(connection);
   connection = nullptr;
}
