/*
 * gioProxy.cpp --
 *
 *    A stand-in proxy written on GLib's own D-Bus implementation (GIO),
 *    for the client library's side of the wire: it listens on a free
 *    loopback port (printing "address <the client address>"), answers
 *    Challenge with a fixed text and salt, takes any Authenticate, answers
 *    GetExecutionDirection with (0, 1) and never answers Init. Once a client has authenticated it calls the client's
 *    object with every callback method: two EventDiscovered at once, a
 *    LikelyToBreak with a text too long to cross and one that crosses,
 *    Attach, Status, GuestGoingLive, DriverIncompatible, EventAvailable;
 *    it prints each reply ("<method> <value>") and then "done".
 */

#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

const char kIntrospection[] =
   "<node><interface name='com.pelqar.TOVIProxy'>"
   "<method name='Challenge'><arg type='i' direction='out'/>"
   "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
   "<method name='Authenticate'><arg type='s' direction='in'/>"
   "<arg type='i' direction='out'/></method>"
   "<method name='Init'><arg type='i' direction='out'/></method>"
   "<method name='GetExecutionDirection'><arg type='i' direction='out'/>"
   "<arg type='i' direction='out'/></method>"
   "</interface></node>";

int pending = 0;

void
Replied(GObject *source, GAsyncResult *result, gpointer data)
{
   auto *method = static_cast<char *>(data);
   GError *error = nullptr;
   GVariant *reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
   if (reply == nullptr) {
      printf("%s error %s\n", method, error->message);
      g_error_free(error);
   } else {
      gchar *text = g_variant_print(reply, FALSE);
      printf("%s %s\n", method, text);
      g_free(text);
      g_variant_unref(reply);
   }
   g_free(method);
   if (--pending == 0) {
      printf("done\n");
   }
   fflush(stdout);
}

void
CallClient(GDBusConnection *connection, const char *method, GVariant *args, bool oneWay)
{
   if (oneWay) {
      GDBusMessage *m = g_dbus_message_new_method_call(nullptr, "/com/pelqar/TOVIStub",
                                                       "com.pelqar.TOVIStub", method);
      g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
      if (args != nullptr) {
         g_dbus_message_set_body(m, args);
      }
      g_dbus_connection_send_message(connection, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                     nullptr);
      g_object_unref(m);
      return;
   }
   pending++;
   g_dbus_connection_call(connection, nullptr, "/com/pelqar/TOVIStub", "com.pelqar.TOVIStub",
                          method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 120000, nullptr,
                          Replied, g_strdup(method));
}

gboolean
CallEverything(gpointer data)
{
   auto *connection = static_cast<GDBusConnection *>(data);
   CallClient(connection, "EventDiscovered", g_variant_new("(s)", "first"), false);
   CallClient(connection, "EventDiscovered", g_variant_new("(s)", "second"), false);
   std::string tooLong(5000, 'e');
   CallClient(connection, "LikelyToBreak", g_variant_new("(s)", tooLong.c_str()), false);
   CallClient(connection, "LikelyToBreak", g_variant_new("(s)", "crosses"), false);
   CallClient(connection, "Attach", g_variant_new("(is)", 5, "attached"), true);
   CallClient(connection, "Status", g_variant_new("(i)", 7), true);
   CallClient(connection, "GuestGoingLive", nullptr, true);
   CallClient(connection, "DriverIncompatible", nullptr, true);
   CallClient(connection, "EventAvailable", nullptr, true);
   g_object_unref(connection);
   return G_SOURCE_REMOVE;
}

void
MethodCall(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
           const gchar *method, GVariant *, GDBusMethodInvocation *invocation, gpointer)
{
   std::string name = method;
   if (name == "Challenge") {
      std::string challenge(64, 'c');
      std::string salt(64, '5');
      g_dbus_method_invocation_return_value(
         invocation, g_variant_new("(iss)", 0, challenge.c_str(), salt.c_str()));
   } else if (name == "Authenticate") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", 0));
      g_idle_add(CallEverything, g_object_ref(connection));
   } else if (name == "GetExecutionDirection") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ii)", 0, 1));
   } else {
      /* Init: kept, never answered. */
      g_object_ref(invocation);
   }
}

gboolean
NewConnection(GDBusServer *, GDBusConnection *connection, gpointer data)
{
   static const GDBusInterfaceVTable vtable = {MethodCall, nullptr, nullptr, {}};
   auto *info = static_cast<GDBusNodeInfo *>(data);
   g_object_ref(connection);
   g_dbus_connection_register_object(connection, "/com/pelqar/TOVIProxy", info->interfaces[0],
                                     &vtable, nullptr, nullptr, nullptr);
   return TRUE;
}

} // namespace

int
main()
{
   GError *error = nullptr;
   GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
   gchar *guid = g_dbus_generate_guid();
   GDBusServer *server = g_dbus_server_new_sync(
      "tcp:host=127.0.0.1,port=0", G_DBUS_SERVER_FLAGS_AUTHENTICATION_ALLOW_ANONYMOUS, guid,
      nullptr, nullptr, &error);
   if (server == nullptr) {
      printf("listen failed: %s\n", error->message);
      return 1;
   }
   g_signal_connect(server, "new-connection", G_CALLBACK(NewConnection), info);
   g_dbus_server_start(server);
   printf("address %s\n", g_dbus_server_get_client_address(server));
   fflush(stdout);
   GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
   g_main_loop_run(loop);
   return 0;
}
