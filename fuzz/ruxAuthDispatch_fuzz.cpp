// Fuzz target: bytes a client sends to the automation server, read by the
// server's own transport (header check, body, sequence and, on an
// encrypted machine, the digest and session id of signed messages) and
// then run through the dispatcher (permission classes, readiness, body
// lengths, forwarding, deferral, and the session-security opcodes 83 and
// 174 with their real handlers). Every other opcode's handler is a stand-in that
// answers, fails or leaves the request pending by the opcode, so that
// nothing outside the server acts. The first byte picks the machine:
// bit 0 encrypted, bit 1 an untrusted connection, bit 2 the machine
// still starting. The rest is the stream, after which the client closes
// its side; the connection then closes and drops what is pending.
#include "config/config.h"
#include "crypto/crypto.h"
#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/state/checkpoint.h"
#include "ssl/sockConn.h"
#include "fuzzRuxServer.h"
#include "fuzzTemp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string plainPath;
std::string encryptedPath;
int loaded = -1;   /* which configuration is loaded: 0 plain, 1 encrypted */

bool
RealHandler(uint32_t opcode)
{
   return opcode == 83 || opcode == 174;
}

RuxError
StandIn(RuxServerRequest *request, const uint8_t *message)
{
   switch (RuxServerMsg_GetU32(message, 23) % 3) {
   case 0:
      RuxServer_FinishRequest(request, 0);
      return 0;
   case 1:
      return RUX_E_FAIL;
   default:
      return 0;   /* pending until the connection closes */
   }
}

bool
WriteFile(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f == nullptr) {
      return false;
   }
   bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
   return fclose(f) == 0 && ok;
}

bool
SetUp()
{
   const std::string &dir = FuzzTemp_Dir("ruxAuthDispatch");
   if (setenv("PELQAR_ROOT", dir.c_str(), 1) != 0 || !Sock_Startup()) {
      return false;
   }
   const CryptoCipher *aes = nullptr;
   CryptoKey *key = nullptr;
   char *text = nullptr;
   size_t length = 0;
   if (CryptoCipher_FromString("AES-128", &aes) != 0 || CryptoKey_Generate(aes, &key) != 0 ||
       CryptoKey_Export(key, nullptr, &text, &length) != 0) {
      return false;
   }
   CryptoKey_Release(key);
   plainPath = std::string(dir) + "/plain.qor";
   encryptedPath = std::string(dir) + "/encrypted.qor";
   bool ok = WriteFile(plainPath, "config.version = \"8\"\n") &&
             WriteFile(encryptedPath,
                       std::string("config.version = \"8\"\ndataFileKey = \"") + text + "\"\n");
   Mem_WipeFree(text, length);
   if (!ok) {
      return false;
   }
   FuzzRuxServer_SetUp();
   FuzzRuxServer_StandIn(StandIn, RealHandler);
   return true;
}

void
LoadMachine(bool encrypted)
{
   if (loaded == (int)encrypted) {
      return;
   }
   if (!Config_Load((encrypted ? encryptedPath : plainPath).c_str()) ||
       (Config_GetCryptoKey() != nullptr) != encrypted) {
      abort();
   }
   RuxServer_SetEncryptedVM(encrypted);
   loaded = (int)encrypted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   if (!ready) {
      abort();
   }
   if (size < 1 || size > 65536) {
      return 0;
   }
   uint8_t mode = data[0];
   LoadMachine((mode & 1) != 0);
   RuxServer_SetStarting((mode & 4) != 0);
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      abort();
   }
   RuxServerConnection *conn = RuxServer_NewSocketConnection(fds[0], (mode & 2) == 0, false);
   if (conn == nullptr || !RuxServer_CountConnection()) {
      abort();
   }
   RuxServer_RegisterConnection(conn);
   SockConn_SetErrorFn(conn->socket, RuxServer_OnSocketError, conn);
   RuxServer_ReadNextHeader(conn);
   if (size > 1 && send(fds[1], data + 1, size - 1, 0) != (ssize_t)(size - 1)) {
      abort();
   }
   shutdown(fds[1], SHUT_WR);
   uint8_t buffer[4096];
   for (int i = 0; i < 400 && RuxServer_IsConnection(conn); i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      while (recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
   }
   if (RuxServer_IsConnection(conn)) {
      RuxServer_CloseConnection(conn, RUX_CLOSE_ERROR);
   }
   RuxServer_SetStarting(false);
   Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);   /* deferred requests of a closed connection */
   close(fds[1]);
   return 0;
}
