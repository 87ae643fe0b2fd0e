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
 *    loop; each send owns a copy of its bytes until it completes. Against
 *    guessing it answers a wrong response only when a poll timer of the
 *    address's delay fired, refuses addresses that failed too often and
 *    handshakes beyond a bound a second, and keeps the log of a run of
 *    them to one line and its sum (misc/loginThrottle.h).
 */
#include "qor/remoteDisplay/remoteDisplay.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/loginThrottle.h"
#include "pollDefault/poll.h"
#include "qor/remoteDisplay/rfbSession.h"
#include "qor/remoteDisplayBase/remoteDisplayConsts.h"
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
      hs->endReason = "it sent too few bytes";
      hs->state = AUTH_STATE_ENDED;
      return REMOTEDISPLAY_STEP_CLOSE;
   }
   uint32_t type = hs->hasPassword ? RFB_SECURITY_VNC : RFB_SECURITY_NONE;
   switch (hs->state) {
   case AUTH_STATE_VERSION:
      hs->major = AuthDigits(data + 4);
      hs->minor = AuthDigits(data + 8);
      if (hs->major < 0 || hs->minor < 0) {
         hs->endReason = "its protocol version is not readable";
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
         hs->endReason = hs->hasPassword ? "it chose another security type than 2"
                                         : "it chose another security type than 1";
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
         hs->wrongResponse = true;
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
 * Guessing
 *----------------------------------------------------------------------
 */

namespace {

/*
 * The built-in limits: a wrong response is answered after 0.5 s, doubled
 * for each further one from its address up to 16 s; five failures have
 * the address refused for 5 minutes; an address's failures are forgotten
 * after 15 quiet minutes; at most 10 handshakes start a second.
 */
const LoginThrottleLimits kAuthLimits = {500, 16000, 5, 300000, 900000, 10};
/* A run of log lines is summed up after a minute. */
constexpr uint32_t kAuthLogRunMs = 60000;

struct AuthGuard {
   LoginThrottleLimits limits = kAuthLimits;
   RemoteDisplayClockFn clock = LoginThrottle_NowMs;
   LoginThrottle throttle{kAuthLimits};
   LogLineRun wrong{kAuthLogRunMs};
   LogLineRun refused{kAuthLogRunMs};
   LogLineRun ended{kAuthLogRunMs};
};

AuthGuard &
Guard(void)
{
   static AuthGuard *guard = new AuthGuard;
   return *guard;
}

/* Writes line for an event of run, after the sum of the run it ended. */
void
AuthLogRun(LogLineRun *run, const char *what, const std::string &line)
{
   LogLineRun::Step step = run->Event(Guard().clock());
   if (step.more != 0) {
      Log_Message("RemoteDisplay: ... and %u more %s.\n", step.more, what);
   }
   if (step.write) {
      Log_Message("RemoteDisplay: %s\n", line.c_str());
   }
}

}  // namespace

void
RemoteDisplayAuth_SetThrottle(const LoginThrottleLimits *limits, RemoteDisplayClockFn clock)
{
   Guard().limits = limits != nullptr ? *limits : kAuthLimits;
   Guard().clock = clock != nullptr ? clock : LoginThrottle_NowMs;
}

void
RemoteDisplayAuth_ResetThrottle(void)
{
   AuthGuard &g = Guard();
   RemoteDisplayAuth_Poll();
   g.throttle = LoginThrottle(g.limits);
}

void
RemoteDisplayAuth_Poll(void)
{
   AuthGuard &g = Guard();
   uint64_t now = g.clock();
   const struct {
      LogLineRun *run;
      const char *what;
   } runs[] = {{&g.wrong, "wrong responses"},
               {&g.refused, "refused connections"},
               {&g.ended, "ended handshakes"}};
   for (const auto &r : runs) {
      uint32_t more = r.run->Ended(now);
      if (more != 0) {
         Log_Message("RemoteDisplay: ... and %u more %s.\n", more, r.what);
      }
   }
}

void
RemoteDisplayAuth_LogRefusal(const char *fmt, ...)
{
   char line[256];
   va_list args;
   va_start(args, fmt);
   vsnprintf(line, sizeof line, fmt, args);
   va_end(args);
   AuthLogRun(&Guard().refused, "refused connections", line);
}

bool
RemoteDisplayAuth_Admit(const char *peer)
{
   AuthGuard &g = Guard();
   switch (g.throttle.Admit(peer, g.clock())) {
   case LOGIN_ADDRESS_REFUSED:
      RemoteDisplayAuth_LogRefusal("%s is refused for a while after %u wrong responses.", peer,
                                   g.limits.refuseAfter);
      return false;
   case LOGIN_ADDRESS_WAITS:
      RemoteDisplayAuth_LogRefusal("%s is refused until the delay of its last wrong response "
                                   "ran out.",
                                   peer);
      return false;
   case LOGIN_TOO_MANY:
      RemoteDisplayAuth_LogRefusal("%s is refused: %u handshakes started this second.", peer,
                                   g.limits.attemptsPerSecond);
      return false;
   default:
      return true;
   }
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
   bool delayed;   /* a wrong response's answer waits for its timer */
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

static PollClassSet
AuthPollClasses(void)
{
   return PollClassSet_Singleton(POLL_CS_MAIN);
}

/* The delay of a wrong response ran out: its result goes, then the connection closes. */
static void
AuthDelayed(void *data)
{
   AuthConn *a = static_cast<AuthConn *>(data);
   a->delayed = false;
   SockConn_SetErrorFn(a->conn, AuthClosingError, nullptr);
   AuthSendOut(a, true);
   AuthFree(a);
}

static void
AuthError(int code, SockConn *conn, void *data)
{
   AuthConn *a = static_cast<AuthConn *>(data);
   if (a->delayed) {
      Poll_RemoveCallback(AuthPollClasses(), 0, AuthDelayed, a, POLL_REALTIME);
   }
   AuthLogRun(&Guard().ended, "ended handshakes",
              std::string("the handshake with ") + a->peer + " ended: " +
                 Sock_ErrorTextNoMsgId(code) + ".");
   SockConn_SetErrorFn(conn, AuthClosingError, nullptr);
   SockConn_Close(conn);
   AuthFree(a);
}

/* A wrong response: its result 1 and the close wait for the address's delay. */
static bool
AuthDelayWrongResponse(AuthConn *a)
{
   AuthGuard &g = Guard();
   uint32_t delayMs = g.throttle.Failed(a->peer, g.clock());
   AuthLogRun(&g.wrong, "wrong responses",
              std::string("the authentication response of ") + a->peer + " is wrong; " +
                 std::to_string(g.throttle.Failures(a->peer, g.clock())) +
                 " from that address of late.");
   a->delayed = Poll_AddCallback(AuthPollClasses(), 0, AuthDelayed, a, POLL_REALTIME,
                                 (intptr_t)delayMs * 1000, nullptr) == POLL_STATUS_OK;
   return a->delayed;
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
      if (a->hs.hasPassword) {
         Guard().throttle.Succeeded(a->peer);
      }
      SockConn_SetErrorFn(conn, AuthClosingError, nullptr);
      RemoteDisplay_StartSessionOf(conn, REMOTEDISPLAY_PORT_USER, a->peer,
                                   REMOTEDISPLAY_MODE_PORT);
      break;
   case REMOTEDISPLAY_STEP_CLOSE:
      if (a->hs.wrongResponse && AuthDelayWrongResponse(a)) {
         return;
      }
      if (!a->hs.wrongResponse) {
         AuthLogRun(&Guard().ended, "ended handshakes",
                    std::string("the connection of ") + a->peer +
                       " is closed after its handshake: " +
                       (a->hs.endReason != nullptr ? a->hs.endReason : "it went on after it") +
                       ".");
      }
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
