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
 *    as GLib prints the value ("(0, 1)"), or "error <D-Bus error name>"
 *    (or GLib's message when there is no such name).
 *
 *    "Login=key" logs in as a client does: it calls Challenge, prints the
 *    reply, computes the answer with GLib's own HMAC-SHA-256 over the
 *    challenge text keyed with the bytes of key (the hex of the passcode's
 *    login key for the proxy's salt), prints "answer <hex>", then calls
 *    Authenticate with it. "Answer=key" does the same for the last
 *    challenge it was sent, without asking for a new one.
 *
 *    "gioPeer --from=ADDRESS tcp:host=...,port=..." connects from that
 *    local address (a loopback one: 127.0.0.2), as a peer on another host
 *    would come from its own.
 *
 *    "Pause=fifo" calls nothing: it opens the named pipe for reading and
 *    reads it to its end, so the test decides when the calls go on (the
 *    connection stays open meanwhile).
 */

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

/* The lowercase hex of HMAC-SHA-256 over the challenge text, keyed with the bytes of hex key. */
std::string
AnswerFor(const std::string &key, const std::string &challenge)
{
   std::string bytes;
   for (size_t i = 0; i + 1 < key.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(key.substr(i, 2), nullptr, 16)));
   }
   GHmac *hmac = g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(bytes.data()),
                            bytes.size());
   g_hmac_update(hmac, reinterpret_cast<const guchar *>(challenge.data()),
                 static_cast<gssize>(challenge.size()));
   std::string answer = g_hmac_get_string(hmac);
   g_hmac_unref(hmac);
   return answer;
}

/* A connection to the tcp address's host and port from the local address from. */
GDBusConnection *
ConnectFrom(const std::string &from, const std::string &address, GError **error)
{
   std::string host = address.substr(address.find("host=") + 5);
   host = host.substr(0, host.find(','));
   int port = atoi(address.substr(address.find("port=") + 5).c_str());
   GSocket *socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM,
                                  G_SOCKET_PROTOCOL_TCP, error);
   if (socket == nullptr) {
      return nullptr;
   }
   GInetAddress *local = g_inet_address_new_from_string(from.c_str());
   GInetAddress *remote = g_inet_address_new_from_string(host.c_str());
   GSocketAddress *localAddress = g_inet_socket_address_new(local, 0);
   GSocketAddress *remoteAddress = g_inet_socket_address_new(remote, static_cast<guint16>(port));
   GDBusConnection *connection = nullptr;
   if (g_socket_bind(socket, localAddress, FALSE, error) &&
       g_socket_connect(socket, remoteAddress, nullptr, error)) {
      GSocketConnection *stream = g_socket_connection_factory_create_connection(socket);
      connection = g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr,
                                              G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                              nullptr, nullptr, error);
      g_object_unref(stream);
   }
   g_object_unref(localAddress);
   g_object_unref(remoteAddress);
   g_object_unref(local);
   g_object_unref(remote);
   g_object_unref(socket);
   return connection;
}

int
main(int argc, char **argv)
{
   std::string from;
   if (argc > 1 && strncmp(argv[1], "--from=", 7) == 0) {
      from = argv[1] + 7;
      argv++;
      argc--;
   }
   if (argc < 2) {
      fprintf(stderr, "usage: gioPeer [--from=address] address method[=text]...\n");
      return 2;
   }
   GError *error = nullptr;
   GDBusConnection *connection =
      from.empty() ? g_dbus_connection_new_for_address_sync(
                        argv[1], G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                        nullptr, &error)
                   : ConnectFrom(from, argv[1], &error);
   if (connection == nullptr) {
      printf("connect failed: %s\n", error->message);
      g_error_free(error);
      return 1;
   }
   std::vector<std::string> calls(argv + 2, argv + argc);
   std::string key;
   std::string lastChallenge;
   for (size_t i = 0; i < calls.size(); i++) {
      std::string call = calls[i];
      size_t eq = call.find('=');
      std::string method = call.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : call.substr(eq + 1);
      if (method == "Pause") {
         int fd = open(value.c_str(), O_RDONLY);
         char byte;
         while (fd >= 0 && read(fd, &byte, 1) > 0) {
         }
         if (fd >= 0) {
            close(fd);
         }
         continue;
      }
      if (method == "Answer") {
         std::string answer = AnswerFor(value, lastChallenge);
         printf("answer %s\n", answer.c_str());
         method = "Authenticate";
         value = answer;
      }
      if (method == "Login") {
         key = value;
         method = "Challenge";
         value.clear();
         eq = std::string::npos;
      }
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
         if (method == "Challenge") {
            const gchar *challenge = nullptr;
            g_variant_get(reply, "(i&s&s)", nullptr, &challenge, nullptr);
            lastChallenge = challenge;
         }
         if (method == "Challenge" && !key.empty()) {
            std::string answer = AnswerFor(key, lastChallenge);
            printf("answer %s\n", answer.c_str());
            calls.insert(calls.begin() + static_cast<long>(i) + 1, "Authenticate=" + answer);
            key.clear();
         }
         g_variant_unref(reply);
      }
      fflush(stdout);
   }
   g_dbus_connection_close_sync(connection, nullptr, nullptr);
   g_object_unref(connection);
   return 0;
}
