/*
 * rfbViewerEndpoint.cpp --
 *
 *    The viewers' socket and their opening handshake (see
 *    rfbViewerEndpoint.h).
 */
#include "remote-console/rfb/rfbViewerEndpoint.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/rfb/rfbPixelFormat.h"
#include "remote-console/rfb/rfbServerConnection.h"
#include "ssl/sockConn.h"

namespace {

const char kName[] = "remote-console";

struct Endpoint {
   int fd = -1;
   std::string path;
   size_t served = 0;
   size_t refused = 0;
};

Endpoint endpoint;

enum Step { VERSION, CHOICE, INIT };

struct Handshake {
   void *socket;
   Step step;
   int minor;
   uint8_t buffer[12];
};

void
ServerFormat(RfbPixelFormat *f)
{
   memset(f, 0, sizeof *f);
   f->bitsPerPixel = 32;
   f->depth = 24;
   f->trueColour = 1;
   f->redMax = f->greenMax = f->blueMax = 255;
   f->redShift = 16;
   f->greenShift = 8;
   f->blueShift = 0;
}

void
SendBytes(Handshake *h, const void *bytes, size_t length)
{
   void *copy = malloc(length);
   if (copy != nullptr) {
      memcpy(copy, bytes, length);
      RfbServerConnection_SocketOps()->send(h->socket, copy, (int)length);
   }
}

void
Drop(Handshake *h, const char *why)
{
   Log_Message("RfbViewer: handshake ended: %s.\n", why);
   RfbServerConnection_SocketOps()->close(h->socket);
   delete h;
}

void OnBytes(void *data, int length, void *socket, void *ctx);

void
Read(Handshake *h, int length)
{
   if (RfbServerConnection_SocketOps()->recv(h->socket, h->buffer, length, OnBytes, h) != 0) {
      Drop(h, "no read could be posted");
   }
}

void
SendServerInit(Handshake *h)
{
   DisplayMode mode = {};
   if (Display_IsUp()) {
      Display_GetMode(&mode);
   }
   uint8_t m[24 + sizeof kName - 1];
   m[0] = (uint8_t)(mode.width >> 8);
   m[1] = (uint8_t)mode.width;
   m[2] = (uint8_t)(mode.height >> 8);
   m[3] = (uint8_t)mode.height;
   RfbPixelFormat format;
   ServerFormat(&format);
   RfbPixelFormat_Write(&format, m + 4);
   uint32_t n = sizeof kName - 1;
   m[20] = (uint8_t)(n >> 24);
   m[21] = (uint8_t)(n >> 16);
   m[22] = (uint8_t)(n >> 8);
   m[23] = (uint8_t)n;
   memcpy(m + 24, kName, n);
   SendBytes(h, m, sizeof m);
}

void
OnError(int code, void *, void *ctx)
{
   Handshake *h = static_cast<Handshake *>(ctx);
   Log_Message("RfbViewer: socket error %d during the handshake.\n", code);
   RfbServerConnection_SocketOps()->close(h->socket);
   delete h;
}

void
OnBytes(void *, int, void *, void *ctx)
{
   Handshake *h = static_cast<Handshake *>(ctx);
   switch (h->step) {
   case VERSION: {
      if (memcmp(h->buffer, "RFB 003.00", 10) != 0 || h->buffer[11] != '\n') {
         Drop(h, "not a protocol version");
         return;
      }
      h->minor = h->buffer[10] - '0';
      if (h->minor != 3 && h->minor != 7 && h->minor != 8) {
         Drop(h, "a protocol version the console does not speak");
         return;
      }
      if (h->minor == 3) {
         const uint8_t none[4] = {0, 0, 0, 1};
         SendBytes(h, none, sizeof none);
         h->step = INIT;
      } else {
         const uint8_t types[2] = {1, 1};
         SendBytes(h, types, sizeof types);
         h->step = CHOICE;
      }
      Read(h, 1);
      return;
   }
   case CHOICE: {
      if (h->buffer[0] != 1) {
         Drop(h, "a security type that was not offered");
         return;
      }
      if (h->minor == 8) {
         const uint8_t ok[4] = {0, 0, 0, 0};
         SendBytes(h, ok, sizeof ok);
      }
      h->step = INIT;
      Read(h, 1);
      return;
   }
   case INIT: {
      SendServerInit(h);
      void *socket = h->socket;
      delete h;
      RfbServerConnection *conn = RfbServerConnection_Serve(socket);
      if (conn != nullptr) {
         RfbPixelFormat format;
         ServerFormat(&format);
         RfbEncoder_SetPeerFormat(conn->encoder, &format);
         endpoint.served++;
         Log_Message("%s: served.\n", conn->prefix);
      }
      return;
   }
   }
}

bool
SamePeerUser(int fd)
{
   struct ucred cred = {};
   socklen_t len = sizeof cred;
   return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

void
OnAccept(void *)
{
   int fd = accept4(endpoint.fd, nullptr, nullptr, SOCK_CLOEXEC);
   if (fd < 0) {
      return;
   }
   if (!SamePeerUser(fd)) {
      endpoint.refused++;
      Log_Message("RfbViewer: a peer of another user refused.\n");
      close(fd);
      return;
   }
   int error = 0;
   SockConn *conn = SockConn_AttachToFd(fd, nullptr, &error);
   if (conn == nullptr) {
      Log_Message("RfbViewer: the peer's socket cannot be taken (%d).\n", error);
      close(fd);
      return;
   }
   RfbViewerEndpoint_Handshake(conn);
}

}  // namespace

void
RfbViewerEndpoint_Handshake(void *socket)
{
   Handshake *h = new Handshake{socket, VERSION, 0, {}};
   RfbServerConnection_SocketOps()->setErrorFn(socket, OnError, h);
   SendBytes(h, "RFB 003.008\n", 12);
   Read(h, 12);
}

bool
RfbViewerEndpoint_Start(void)
{
   char *path = Config_GetStringOrNull(nullptr, "remoteConsole.viewer.socket");
   if (path == nullptr || path[0] == '\0') {
      free(path);
      return true;
   }
   endpoint.path = path;
   free(path);
   sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   if (endpoint.path.size() >= sizeof addr.sun_path) {
      Log_Warning("RfbViewer: the socket path \"%s\" is too long.\n", endpoint.path.c_str());
      return false;
   }
   memcpy(addr.sun_path, endpoint.path.c_str(), endpoint.path.size() + 1);
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0) {
      return false;
   }
   /* Made with mode 0600 from the start: no other user may connect in between. */
   mode_t old = umask(0177);
   int bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
   umask(old);
   if (bound != 0 || listen(fd, 8) != 0) {
      Log_Warning("RfbViewer: cannot listen on \"%s\": %s.\n", endpoint.path.c_str(),
                  strerror(errno));
      close(fd);
      return false;
   }
   chmod(endpoint.path.c_str(), 0600);
   if (PollMain_Add(POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET, OnAccept, nullptr,
                    POLL_DEVICE, fd, nullptr) != 0) {
      close(fd);
      unlink(endpoint.path.c_str());
      return false;
   }
   endpoint.fd = fd;
   Log_Message("RfbViewer: listening on \"%s\".\n", endpoint.path.c_str());
   return true;
}

void
RfbViewerEndpoint_Stop(void)
{
   if (endpoint.fd < 0) {
      return;
   }
   PollMain_Remove(POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET, OnAccept, nullptr,
                   POLL_DEVICE);
   close(endpoint.fd);
   unlink(endpoint.path.c_str());
   endpoint.fd = -1;
}

bool
RfbViewerEndpoint_Listening(void)
{
   return endpoint.fd >= 0;
}

size_t
RfbViewerEndpoint_Served(void)
{
   return endpoint.served;
}

size_t
RfbViewerEndpoint_Refused(void)
{
   return endpoint.refused;
}
