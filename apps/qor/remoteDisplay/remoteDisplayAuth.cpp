/*
 * remoteDisplayAuth.cpp --
 *
 *    The opening RFB handshake of a viewer on the remote-display port:
 *    protocol version, security type, the DES challenge of VNC
 *    authentication and the client's init byte; then the connection goes
 *    to the display back end's session.
 *
 *    The machine (the AUTH_STATE_* values; RemoteDisplayAuth_Input moves
 *    it, each state asking for a fixed number of bytes):
 *
 *       RemoteDisplayAuth_Begin: send the version --> AUTH_STATE_VERSION (12)
 *          (AUTH_STATE_ENDED when no challenge can be made)
 *       VERSION --3.7 or later--> send {1, type}            --> AUTH_STATE_CHOICE (1)
 *       VERSION --older, key--> send type 2, challenge      --> AUTH_STATE_RESPONSE (16)
 *       VERSION --older, none--> send type 1                --> AUTH_STATE_INIT (1)
 *       CHOICE --2 with a key--> send challenge             --> AUTH_STATE_RESPONSE (16)
 *       CHOICE --1 without--> send result 0 (3.8 and later) --> AUTH_STATE_INIT (1)
 *       RESPONSE --equal--> send result 0                   --> AUTH_STATE_INIT (1)
 *       RESPONSE --different--> send result 1, close        --> AUTH_STATE_ENDED
 *       INIT --the shared flag--> done, the session starts  --> AUTH_STATE_ENDED
 *       any --a short read, an unreadable version, another choice, input
 *          in AUTH_STATE_ENDED--> close                     --> AUTH_STATE_ENDED
 *
 *    The driver below feeds the machine from a connection on the poll
 *    loop; each send owns a copy of its bytes until it completes.
 */
#include "qor/remoteDisplay/remoteDisplay.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "crypto/crypto.h"
#include "log/log.h"
#include "qor/remoteDisplay/rfbSession.h"
#include "qor/remoteDisplay/remoteDisplayConsts.h"
#include "ssl/sockConn.h"

enum {
   AUTH_STATE_VERSION = 0,
   AUTH_STATE_CHOICE = 1,
   AUTH_STATE_RESPONSE = 2,
   AUTH_STATE_INIT = 3,
   AUTH_STATE_ENDED = 4,
};

enum {
   RFB_SECURITY_NONE = 1,
   RFB_SECURITY_VNC = 2,
};

static void
AuthPut32(RemoteDisplayHandshake *hs, uint32_t value)
{
   uint8_t *p = hs->out + hs->outLength;
   p[0] = (uint8_t)(value >> 24);
   p[1] = (uint8_t)(value >> 16);
   p[2] = (uint8_t)(value >> 8);
   p[3] = (uint8_t)value;
   hs->outLength += 4;
}

static void
AuthPutChallenge(RemoteDisplayHandshake *hs)
{
   memcpy(hs->out + hs->outLength, hs->challenge, sizeof hs->challenge);
   hs->outLength += (int32_t)sizeof hs->challenge;
}

/* Three decimal digits, or -1. */
static int
AuthDigits(const uint8_t *p)
{
   int value = 0;
   for (int i = 0; i < 3; i++) {
      if (p[i] < '0' || p[i] > '9') {
         return -1;
      }
      value = value * 10 + (p[i] - '0');
   }
   return value;
}

static bool
AuthDefaultRandom(uint8_t *buffer, size_t length)
{
   return Crypto_RandomFill(buffer, length) == CRYPTO_ERROR_SUCCESS;
}

void
RemoteDisplayAuth_Begin(RemoteDisplayHandshake *hs, const RemoteDisplayConfig *config,
                        RemoteDisplayRandomFn random)
{
   memset(hs, 0, sizeof *hs);
   hs->hasPassword = config->hasPassword != 0;
   if (hs->hasPassword) {
      for (int i = 0; i < VMCFG_DES_SCHEDULE_WORDS; i++) {
         const uint8_t *w = config->keySchedule + 4 * i;
         hs->schedule[i] = (uint32_t)w[0] | (uint32_t)w[1] << 8 | (uint32_t)w[2] << 16 |
                           (uint32_t)w[3] << 24;
      }
      if (!(random != nullptr ? random : AuthDefaultRandom)(hs->challenge,
                                                             sizeof hs->challenge)) {
         /* No challenge can be made: no response will match one of zeros known to nobody. */
         Log_Warning("RemoteDisplay: no random challenge could be made.\n");
         hs->hasPassword = true;
         hs->state = AUTH_STATE_ENDED;
      }
   }
   memcpy(hs->out, REMOTEDISPLAY_VERSION, 12);
   hs->outLength = 12;
   hs->need = 12;
}

RemoteDisplayStep
RemoteDisplayAuth_Input(RemoteDisplayHandshake *hs, const uint8_t *data, int length)
{
   hs->outLength = 0;
   if (length != hs->need) {
      hs->state = AUTH_STATE_ENDED;
      return REMOTEDISPLAY_STEP_CLOSE;
   }
   uint32_t type = hs->hasPassword ? RFB_SECURITY_VNC : RFB_SECURITY_NONE;
   switch (hs->state) {
   case AUTH_STATE_VERSION:
      hs->major = AuthDigits(data + 4);
      hs->minor = AuthDigits(data + 8);
      if (hs->major < 0 || hs->minor < 0) {
         Log_Message("RemoteDisplay: the viewer's protocol version is not readable.\n");
         break;
      }
      if (hs->major > 3 || (hs->major == 3 && hs->minor >= 7)) {
         hs->out[0] = 1;
         hs->out[1] = (uint8_t)type;
         hs->outLength = 2;
         hs->state = AUTH_STATE_CHOICE;
         hs->need = 1;
      } else {
         AuthPut32(hs, type);
         if (hs->hasPassword) {
            AuthPutChallenge(hs);
            hs->state = AUTH_STATE_RESPONSE;
            hs->need = 16;
         } else {
            hs->state = AUTH_STATE_INIT;
            hs->need = 1;
         }
      }
      return REMOTEDISPLAY_STEP_RECV;
   case AUTH_STATE_CHOICE:
      if (data[0] != type) {
         Log_Message("RemoteDisplay: the viewer chose security type %u, not %u.\n", data[0],
                     type);
         break;
      }
      if (hs->hasPassword) {
         AuthPutChallenge(hs);
         hs->state = AUTH_STATE_RESPONSE;
         hs->need = 16;
      } else {
         if (hs->minor >= 8) {
            AuthPut32(hs, 0);
         }
         hs->state = AUTH_STATE_INIT;
         hs->need = 1;
      }
      return REMOTEDISPLAY_STEP_RECV;
   case AUTH_STATE_RESPONSE: {
      uint8_t expected[16];
      VmCfg_DesEncryptBlock(hs->schedule, hs->challenge, expected);
      VmCfg_DesEncryptBlock(hs->schedule, hs->challenge + 8, expected + 8);
      uint8_t differ = 0;
      for (int i = 0; i < 16; i++) {
         differ |= (uint8_t)(expected[i] ^ data[i]);
      }
      explicit_bzero(expected, sizeof expected);
      if (differ != 0) {
         Log_Message("RemoteDisplay: the viewer's authentication response is wrong.\n");
         AuthPut32(hs, 1);
         hs->state = AUTH_STATE_ENDED;
         return REMOTEDISPLAY_STEP_CLOSE;
      }
      AuthPut32(hs, 0);
      hs->state = AUTH_STATE_INIT;
      hs->need = 1;
      return REMOTEDISPLAY_STEP_RECV;
   }
   case AUTH_STATE_INIT:
      hs->sharedFlag = data[0];
      hs->state = AUTH_STATE_ENDED;
      return REMOTEDISPLAY_STEP_DONE;
   default:
      break;
   }
   hs->state = AUTH_STATE_ENDED;
   hs->outLength = 0;
   return REMOTEDISPLAY_STEP_CLOSE;
}

void
RemoteDisplayAuth_End(RemoteDisplayHandshake *hs)
{
   explicit_bzero(hs->schedule, sizeof hs->schedule);
   explicit_bzero(hs->challenge, sizeof hs->challenge);
}

/*
 *----------------------------------------------------------------------
 * The driver on a connection
 *----------------------------------------------------------------------
 */

namespace {

struct AuthConn {
   SockConn *conn;
   RemoteDisplayHandshake hs;
   uint8_t in[16];
   char *peer;
};

/* A send's own copy of its bytes; closeAfter closes the connection once they went. */
struct AuthSend {
   std::vector<uint8_t> bytes;
   bool closeAfter;
};

}  // namespace

static void
AuthFree(AuthConn *a)
{
   RemoteDisplayAuth_End(&a->hs);
   free(a->peer);
   delete a;
}

static void
AuthSent(void *, int, SockConn *conn, void *data)
{
   AuthSend *s = static_cast<AuthSend *>(data);
   if (s->closeAfter && SockConn_GetState(conn) != SOCKCONN_STATE_CLOSED) {
      SockConn_Close(conn);
   }
   delete s;
}

/* Queues the machine's output; false when the connection refused it. */
static bool
AuthSendOut(AuthConn *a, bool closeAfter)
{
   if (a->hs.outLength == 0) {
      if (closeAfter) {
         SockConn_Close(a->conn);
      }
      return true;
   }
   AuthSend *s = new AuthSend{std::vector<uint8_t>(a->hs.out, a->hs.out + a->hs.outLength),
                              closeAfter};
   if (SockConn_Send(a->conn, s->bytes.data(), (int)s->bytes.size(), AuthSent, s) != 0) {
      delete s;
      SockConn_Close(a->conn);
      return false;
   }
   return true;
}

/* After the handshake gave up: an error only closes what is still open. */
static void
AuthClosingError(int, SockConn *conn, void *)
{
   if (SockConn_GetState(conn) != SOCKCONN_STATE_CLOSED) {
      SockConn_Close(conn);
   }
}

static void
AuthError(int code, SockConn *conn, void *data)
{
   AuthConn *a = static_cast<AuthConn *>(data);
   Log_Message("RemoteDisplay: the handshake with %s ended: %s.\n", a->peer,
               Sock_ErrorTextNoMsgId(code));
   SockConn_SetErrorFn(conn, AuthClosingError, nullptr);
   SockConn_Close(conn);
   AuthFree(a);
}

static void
AuthReceived(void *buffer, int length, SockConn *conn, void *data)
{
   AuthConn *a = static_cast<AuthConn *>(data);
   RemoteDisplayStep step =
      RemoteDisplayAuth_Input(&a->hs, static_cast<const uint8_t *>(buffer), length);
   switch (step) {
   case REMOTEDISPLAY_STEP_RECV:
      if (AuthSendOut(a, false) &&
          SockConn_Recv(conn, a->in, a->hs.need, AuthReceived, a) == 0) {
         return;
      }
      SockConn_SetErrorFn(conn, AuthClosingError, nullptr);
      SockConn_Close(conn);
      break;
   case REMOTEDISPLAY_STEP_DONE:
      SockConn_SetErrorFn(conn, AuthClosingError, nullptr);
      RemoteDisplay_StartSessionOf(conn, REMOTEDISPLAY_PORT_USER, a->peer,
                                   REMOTEDISPLAY_MODE_PORT);
      break;
   case REMOTEDISPLAY_STEP_CLOSE:
      Log_Message("RemoteDisplay: the connection of %s is closed after its handshake.\n",
                  a->peer);
      SockConn_SetErrorFn(conn, AuthClosingError, nullptr);
      AuthSendOut(a, true);
      break;
   }
   AuthFree(a);
}

void
RemoteDisplayAuth_Run(SockConn *conn, const char *peer)
{
   AuthConn *a = new AuthConn();
   a->conn = conn;
   a->peer = strdup(peer);
   RemoteDisplayConfig config;
   RemoteDisplay_GetConfig(&config, nullptr);
   RemoteDisplayAuth_Begin(&a->hs, &config, nullptr);
   explicit_bzero(&config, sizeof config);
   SockConn_SetErrorFn(conn, AuthError, a);
   if (!AuthSendOut(a, false) || SockConn_Recv(conn, a->in, a->hs.need, AuthReceived, a) != 0) {
      SockConn_SetErrorFn(conn, AuthClosingError, nullptr);
      SockConn_Close(conn);
      AuthFree(a);
   }
}
