/*
 * gioPeer.cpp --
 *
 *    A peer of the proxy written on GLib's own D-Bus implementation (GIO),
 *    which shares no code with libdbus: it connects peer to peer (no bus,
 *    no Hello) to the address in its first argument and calls the proxy's
 *    methods named by the other arguments, in order, on that one
 *    connection. An argument "Method" calls without arguments,
 *    "Method=(values)" with the values in GLib's text form of a tuple,
 *    "Method=text" with one string. Each reply is printed on its own line
 *    as GLib prints the value ("(0, 1)"), or "error <D-Bus error name>".
 */

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

int
main(int argc, char **argv)
{
   if (argc < 2) {
      fprintf(stderr, "usage: gioPeer address method[=text]...\n");
      return 2;
   }
   GError *error = nullptr;
   GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      argv[1], G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
   if (connection == nullptr) {
      printf("connect failed: %s\n", error->message);
      g_error_free(error);
      return 1;
   }
   for (int i = 2; i < argc; i++) {
      std::string call = argv[i];
      size_t eq = call.find('=');
      std::string method = call.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : call.substr(eq + 1);
      GVariant *params = nullptr;
      if (value[0] == '(') {
         params = g_variant_parse(nullptr, value.c_str(), nullptr, nullptr, &error);
         if (params == nullptr) {
            printf("bad value: %s\n", error->message);
            return 2;
         }
      } else if (eq != std::string::npos) {
         params = g_variant_new("(s)", value.c_str());
      }
      GVariant *reply = g_dbus_connection_call_sync(
         connection, nullptr, "/com/pelqar/TOVIProxy", "com.pelqar.TOVIProxy", method.c_str(),
         params, nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
      if (reply == nullptr) {
         gchar *name = g_dbus_error_get_remote_error(error);
         printf("error %s\n", name != nullptr ? name : error->message);
         g_free(name);
         g_clear_error(&error);
      } else {
         gchar *text = g_variant_print(reply, FALSE);
         printf("%s\n", text);
         g_free(text);
         g_variant_unref(reply);
      }
      fflush(stdout);
   }
   g_dbus_connection_close_sync(connection, nullptr, nullptr);
   g_object_unref(connection);
   return 0;
}
