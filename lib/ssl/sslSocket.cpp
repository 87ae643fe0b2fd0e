/*
 * sslSocket.cpp --
 *
 *    The SSL socket record: plain or SSL reads and writes, the client
 *    handshake with its retry loop, and freeing. The record's states are
 *    drawn in ssl/sslSock.h.
 */
#include "ssl/sslSock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "ssl/ssl.h"
#include "ssl/sslInt.h"
#include "string/str.h"

namespace {

const int64_t SSL_HANDSHAKE_LIMIT_US = 120ll * 1000 * 1000;
const uint32_t SSL_HANDSHAKE_RETRY_MS = 100;

/*
 * SSL_get_error of an SSL call's result, kept as the last SSL error. A
 * session that wants to read or write first sets would-block; an SSL
 * protocol error is logged; a close or a system error leaves a socket
 * error that says so.
 */
int
SSLSockClassifyError(SSLSock *sock, int result)
{
   int savedErrno = errno;
   int code = SSL_get_error(sock->ssl, result);
   sock->lastSSLError = code;
   switch (code) {
   case SSLSOCK_SSL_ERROR_NONE:
      break;
   case SSLSOCK_SSL_ERROR_SSL:
      Log_Warning("SSL: protocol error on socket %d\n", sock->socket);
      SSL_LogError();
      PlatError_SetLast(WSAECONNABORTED);
      break;
   case SSLSOCK_SSL_ERROR_WANT_READ:
   case SSLSOCK_SSL_ERROR_WANT_WRITE:
      PlatError_SetLast(SSLSOCK_ERROR_WOULD_BLOCK);
      break;
   case SSLSOCK_SSL_ERROR_SYSCALL:
      PlatError_SetLast(savedErrno != 0 ? PlatSocket_ErrorFromErrno(savedErrno) : WSAECONNRESET);
      break;
   default:
      PlatError_SetLast(WSAECONNRESET);
      break;
   }
   return code;
}

/*
 * The name a handshake without a check record holds the server to: its
 * own machine is "localhost", another its numeric address. Empty when the
 * peer cannot be read (the chain is checked all the same).
 */
void
SSLSockDefaultHostName(PlatSocket socket, char *out, size_t size)
{
   bool loopback = false;
   char *text = PlatSocket_GetPeerAddressText(socket, &loopback);
   Str_CopyBounded(out, loopback ? "localhost" : (text != nullptr ? text : ""), size);
   free(text);
}

}  // namespace

SSLSock *
SSLSock_Alloc(PlatSocket socket, bool ownsSocket)
{
   SSLSock *sock = static_cast<SSLSock *>(MEM_CALLOC_OR_DIE(1, sizeof *sock));
   sock->socket = socket;
   sock->ownsSocket = ownsSocket ? 1 : 0;
   if (!SyncRecMutex_Init(&sock->lock, nullptr)) {
      Panic("SSLSock_Alloc: cannot create the lock of an SSL socket\n");
   }
   return sock;
}

void
SSLSock_SetOwnsSocket(SSLSock *sock)
{
   sock->ownsSocket = 1;
}

int
SSLSock_Free(SSLSock *sock)
{
   if (sock == nullptr) {
      return 0;
   }
   if (sock->ssl != nullptr) {
      /* A failed handshake leaves a session too; it is freed all the same. */
      if (sock->sslActive) {
         (void)SSL_shutdown(sock->ssl);
      }
      SSL_free(sock->ssl);
      sock->ssl = nullptr;
   }
   int result = 0;
   if (sock->ownsSocket && sock->socket != PLAT_INVALID_SOCKET) {
      result = PlatSocket_Close(sock->socket);
   }
   SyncRecMutex_Destroy(&sock->lock);
   free(sock);
   return result;
}

int
SSLSock_Read(SSLSock *sock, void *buffer, int length)
{
   if (sock->failed) {
      PlatError_SetLast(SSLSOCK_ERROR_FAILED);
      return -1;
   }
   if (!sock->sslActive) {
      return PlatSocket_Recv(sock->socket, buffer, length, 0);
   }
   errno = 0;
   int n = SSL_read(sock->ssl, buffer, length);
   return SSLSockClassifyError(sock, n) != SSLSOCK_SSL_ERROR_NONE ? -1 : n;
}

int
SSLSock_Write(SSLSock *sock, const void *buffer, int length)
{
   if (sock->failed) {
      PlatError_SetLast(SSLSOCK_ERROR_FAILED);
      return -1;
   }
   if (!sock->sslActive) {
      return PlatSocket_Send(sock->socket, buffer, length, 0);
   }
   errno = 0;
   int n = SSL_write(sock->ssl, buffer, length);
   return SSLSockClassifyError(sock, n) != SSLSOCK_SSL_ERROR_NONE ? -1 : n;
}

int
SSLSock_Pending(SSLSock *sock)
{
   return sock->sslActive ? SSL_pending(sock->ssl) : 0;
}

bool
SSLSock_ConnectEx(SSLSock *sock, SSLCheckRecord *check, SSL_CTX *ctx)
{
   if (!SSLIsInitialised()) {
      Panic("SSLSock_ConnectEx: the OpenSSL binding is not initialised\n");
   }
   /* Without the caller's record the chain and the peer's name are checked all the same. */
   SSLCheckRecord localCheck;
   if (check == nullptr) {
      memset(&localCheck, 0, sizeof localCheck);
      SSLSockDefaultHostName(sock->socket, localCheck.hostName, sizeof localCheck.hostName);
      check = &localCheck;
   }

   sock->ssl = SSL_new(ctx);
   if (sock->ssl == nullptr) {
      SSL_LogError();
      Log_Warning("SSL: cannot make a session for socket %d\n", sock->socket);
      sock->failed = 1;
      return false;
   }
   SSL_set_connect_state(sock->ssl);
   int index = SSLGetExDataIndex();
   SSL_set_ex_data(sock->ssl, index, check);
   SSL_set_verify(sock->ssl, 1 /* SSL_VERIFY_PEER */, SSLVerifyCallback);

   bool ok = false;
   if (SSL_set_fd(sock->ssl, sock->socket) != 1) {
      SSL_LogError();
      Log_Warning("SSL: cannot attach socket %d to its session\n", sock->socket);
   } else {
      int64_t start = PlatClock_MonotonicUs();
      errno = 0;
      int code = SSLSockClassifyError(sock, SSL_connect(sock->ssl));
      while ((code == SSLSOCK_SSL_ERROR_WANT_READ || code == SSLSOCK_SSL_ERROR_WANT_WRITE) &&
             PlatClock_MonotonicUs() - start < SSL_HANDSHAKE_LIMIT_US) {
         PlatClock_SleepMs(SSL_HANDSHAKE_RETRY_MS);
         errno = 0;
         code = SSLSockClassifyError(sock, SSL_connect(sock->ssl));
      }
      if (code != SSLSOCK_SSL_ERROR_NONE) {
         SSL_LogError();
         Log_Warning("SSL: handshake on socket %d failed (SSL error %d)%s%s\n", sock->socket,
                     code, check->errorText[0] != '\0' ? ": " : "", check->errorText);
      } else {
         ok = true;
      }
   }
   SSL_set_ex_data(sock->ssl, index, nullptr);
   if (ok) {
      sock->sslActive = 1;
   } else {
      sock->failed = 1;
   }
   return ok;
}

bool
SSLSock_ConnectChecked(SSLSock *sock, SSLCheckRecord *check)
{
   return SSLSock_ConnectEx(sock, check, SSLGetDefaultContext());
}

bool
SSLSock_Connect(SSLSock *sock)
{
   Log_Message("SSL: starting the client handshake on socket %d\n", sock->socket);
   return SSLSock_ConnectEx(sock, nullptr, SSLGetDefaultContext());
}
