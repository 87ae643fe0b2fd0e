/*
 * soapHost.cpp --
 *
 *    A small host of the web-service client library: initialises
 *    libsoapclient.so on the project's poll loop, connects to a server and
 *    logs in with a user and the password read from a file, prints each
 *    state change of the connection, logs out and exits.
 *
 *    soapHost --url URL --user NAME --password-file FILE
 *             [--accept-certificate | --reject-certificate]
 *
 *    Prints "Connecting", "Connected", "Disconnecting", "Disconnected" as
 *    the connection goes through them; a failed login prints on stderr
 *    "Login failed: kind K status S" (the fault's transport error kind and
 *    HTTP status, and what became of the certificate when this program
 *    rejected it; "Login failed: <fault type>" for a server's fault) and
 *    exits 1. Without a certificate option the server's certificate is
 *    checked against the trust store (PELQAR_TRUST_STORE). Usage errors
 *    exit 2.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "pollDefault/poll.h"
#include "soapclient/soapclient.h"
#include "soapclient/soapLsanHooks.h"

namespace {

enum class Certificate { Store, Accept, Reject };

void
Usage()
{
   fprintf(stderr, "usage: soapHost --url URL --user NAME --password-file FILE"
                   " [--accept-certificate|--reject-certificate]\n");
}

void
StateChanged(GObject *connection, GParamSpec *, gpointer)
{
   static const struct {
      SoapConnectionState state;
      const char *text;
   } kNames[] = {{SOAP_CONNECTION_DISCONNECTED, "Disconnected"},
                 {SOAP_CONNECTION_CONNECTING, "Connecting"},
                 {SOAP_CONNECTION_CONNECTED, "Connected"},
                 {SOAP_CONNECTION_DISCONNECTING, "Disconnecting"},
                 {SOAP_CONNECTION_LOST, "Lost"}};
   SoapConnectionState state = soap_connection_get_state(reinterpret_cast<SoapConnection *>(connection));
   for (const auto &n : kNames) {
      if (n.state == state) {
         printf("%s\n", n.text);
         fflush(stdout);
      }
   }
}

/* Whether this program rejected a server's certificate (--reject-certificate). */
bool certificateRejected;

void
AnswerCertificate(GObject *request, void *, void *data, SoapCertificateAnswerFn answer)
{
   bool accept = *static_cast<Certificate *>(data) == Certificate::Accept;
   certificateRejected = certificateRejected || !accept;
   answer(request, accept);
}

bool
Finished(SoapCall *call)
{
   SoapCallState s = soap_call_get_state(call);
   return s == SOAP_CALL_SUCCEEDED || s == SOAP_CALL_FAILED;
}

void
Run(SoapCall *call)
{
   while (!Finished(call)) {
      Poll_LoopOnce(POLL_CS_MAIN, 1000000, nullptr);
   }
}

} // namespace

int
main(int argc, char **argv)
{
   const char *url = nullptr, *user = nullptr, *passwordFile = nullptr;
   Certificate certificate = Certificate::Store;
   for (int i = 1; i < argc; i++) {
      std::string a = argv[i];
      if (a == "--accept-certificate") {
         certificate = Certificate::Accept;
      } else if (a == "--reject-certificate") {
         certificate = Certificate::Reject;
      } else if (i + 1 < argc && a == "--url") {
         url = argv[++i];
      } else if (i + 1 < argc && a == "--user") {
         user = argv[++i];
      } else if (i + 1 < argc && a == "--password-file") {
         passwordFile = argv[++i];
      } else {
         Usage();
         return 2;
      }
   }
   if (url == nullptr || user == nullptr || passwordFile == nullptr) {
      Usage();
      return 2;
   }
   gchar *password = nullptr;
   gsize length = 0;
   if (!g_file_get_contents(passwordFile, &password, &length, nullptr)) {
      fprintf(stderr, "soapHost: cannot read %s\n", passwordFile);
      return 2;
   }
   g_strchomp(password);

   Poll_InitDefault();
   if (!soap_client_init(Poll_AddCallback, Poll_RemoveCallback)) {
      fprintf(stderr, "soapHost: the library did not start\n");
      return 1;
   }
   SoapConnection *connection = soap_connection_new();
   g_signal_connect(connection, "notify::state", G_CALLBACK(StateChanged), nullptr);
   if (certificate != Certificate::Store) {
      soap_connection_set_certificate_callback(connection, AnswerCertificate, &certificate);
   }
   SoapCall *login = soap_call_new();
   soap_connection_login_password(connection, url, user, password, login);
   memset(password, 0, length);
   g_free(password);
   Run(login);
   int status = 0;
   if (soap_call_get_state(login) == SOAP_CALL_FAILED) {
      GObject *fault = soap_call_get_fault(login);
      if (fault != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(fault, SOAP_TYPE_CALL_FAULT)) {
         fprintf(stderr, "Login failed: kind %u status %ld%s\n", soap_call_fault_get_kind(fault),
                 soap_call_fault_get_status(fault),
                 certificateRejected ? " (the server's certificate was rejected: "
                                       "--reject-certificate)" : "");
      } else {
         fprintf(stderr, "Login failed: %s\n",
                 fault != nullptr ? G_OBJECT_TYPE_NAME(fault) : "no fault");
      }
      if (fault != nullptr) {
         g_object_unref(fault);
      }
      status = 1;
   } else {
      SoapCall *logout = soap_call_new();
      soap_connection_logout(connection, logout);
      Run(logout);
      status = soap_call_get_state(logout) == SOAP_CALL_SUCCEEDED ? 0 : 1;
      g_object_unref(logout);
   }
   fflush(stdout);
   g_object_unref(login);
   g_object_unref(connection);
   soap_transport_shutdown();
   Poll_Exit();
   return status;
}
