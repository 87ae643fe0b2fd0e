/*
 * brokerCnx.cpp --
 *
 *    The broker client's connection: the TCP transport, the line protocol
 *    (lines, replies, the greeting), login, the request, redirects and the
 *    connection record. The states are drawn in ssl/broker.h.
 */
#include "ssl/broker.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>

#include "config/preference.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "ssl/brokerInt.h"
#include "ssl/brokerProtocol.h"
#include "string/str.h"

namespace {

const uint32_t BROKER_SEND_TIMEOUT_MS = 600000;
const uint32_t BROKER_GREETING_TIMEOUT_MS = 10000;
const uint32_t BROKER_REPLY_TIMEOUT_MS = 600000;
const size_t BROKER_LINE_SIZE = 1024;
const size_t BROKER_FORMAT_SIZE = 1016;
const int BROKER_MAX_REDIRECTS = 10;

const char BROKER_TEXT_LOGIN_REFUSED[] = "Login incorrect.";
const char BROKER_TEXT_552[] = "The service refused the request: the virtual machine is busy.";
const char BROKER_TEXT_553[] = "The service refused the request: the service is not available.";

void
SetErrorV(BrokerCnx *cnx, int code, const char *fmt, va_list args)
{
   char *text = Str_FormatAllocV(nullptr, fmt, args);
   free(cnx->errorText);
   cnx->errorText = text;
   cnx->errorCode = code;
   Log_Warning("Broker: (%d) %s\n", code, text != nullptr ? text : "");
}

/* Releases the SSL socket record and the event; the working socket stays. */
void
ReleaseSession(BrokerCnx *cnx)
{
   if (cnx->sslSock != nullptr) {
      SSLSock_Free(cnx->sslSock);
      cnx->sslSock = nullptr;
   }
   if (cnx->event != 0) {
      if (cnx->workingSocket != PLAT_INVALID_SOCKET) {
         PlatSocketEvent_Select(cnx->workingSocket, 0, 0);
      }
      PlatSocketEvent_CloseEvent(cnx->event);
      cnx->event = 0;
   }
}

void
FreeRedirect(BrokerCnx *cnx)
{
   if (cnx->redirect != nullptr) {
      if (cnx->redirect->ticket != nullptr) {
         BrokerWipe(cnx->redirect->ticket, strlen(cnx->redirect->ticket));
         free(cnx->redirect->ticket);
      }
      free(cnx->redirect->host);
      free(cnx->redirect);
      cnx->redirect = nullptr;
   }
   cnx->redirectPending = 0;
}

/*
 * Waits until the working socket can be read (or written) or ms pass.
 * Reads wait on the connection's event, which the socket signals.
 */
bool
WaitSocket(BrokerCnx *cnx, bool write, uint32_t ms)
{
   PlatWaitFd fd = {cnx->workingSocket, POLLOUT, 0};
   uint32_t rc = PlatWait_AnyOrFds(1, &cnx->event, write ? 1 : 0, &fd, ms);
   return rc != WAIT_TIMEOUT && rc != WAIT_FAILED;
}

bool
HasLineBreak(const char *text)
{
   return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

/* Sends one command line with CR LF; the command must not hold a line break. */
bool
BrokerCnxSendLine(BrokerCnx *cnx, const char *command)
{
   if (cnx->workingSocket == PLAT_INVALID_SOCKET || cnx->sslSock == nullptr) {
      return BrokerCnxSetError(cnx, BROKER_ERR_NO_SOCKET, "No connection to the service");
   }
   if (HasLineBreak(command)) {
      return BrokerCnxSetError(cnx, BROKER_ERR_BAD_REQUEST,
                               "A name or text of the request holds a line break");
   }
   size_t length = strlen(command);
   char line[BROKER_LINE_SIZE + 2];
   if (length + 2 > sizeof line) {
      return BrokerCnxSetError(cnx, BROKER_ERR_BAD_REQUEST, "The command is too long");
   }
   memcpy(line, command, length);
   memcpy(line + length, "\r\n", 2);
   length += 2;
   size_t done = 0;
   bool ok = true;
   while (done < length) {
      int n = SSLSock_Write(cnx->sslSock, line + done, (int)(length - done));
      if (n > 0) {
         done += (size_t)n;
         continue;
      }
      uint32_t err = PlatError_GetLast();
      if (n < 0 && err == SSLSOCK_ERROR_WOULD_BLOCK) {
         if (!WaitSocket(cnx, true, BROKER_SEND_TIMEOUT_MS)) {
            ok = BrokerCnxSetError(cnx, BROKER_ERR_TIMEOUT, "Timed out sending to the service");
            break;
         }
         continue;
      }
      ok = BrokerCnxSetError(cnx, BROKER_ERR_IO, "Cannot send to the service: %s (%u)",
                             Err_CodeToText((Err_Number)err), err);
      break;
   }
   BrokerWipe(line, sizeof line);   /* it may have held a password */
   return ok;
}

/* Formats a command into 1016 bytes and sends it; a longer one is refused. */
bool
BrokerCnxSendfV(BrokerCnx *cnx, const char *fmt, va_list args)
{
   size_t length = 0;
   char *command = Str_FormatAllocV(&length, fmt, args);
   if (command == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   bool ok = length < BROKER_FORMAT_SIZE
                ? BrokerCnxSendLine(cnx, command)
                : BrokerCnxSetError(cnx, BROKER_ERR_BAD_REQUEST, "The command is too long");
   BrokerWipe(command, length);
   free(command);
   return ok;
}

/* Reads one line ended by CR LF (removed) into line; false with the error set. */
bool
BrokerCnxReadLine(BrokerCnx *cnx, char *line, size_t size, uint32_t ms)
{
   if (cnx->workingSocket == PLAT_INVALID_SOCKET || cnx->sslSock == nullptr) {
      return BrokerCnxSetError(cnx, BROKER_ERR_NO_SOCKET, "No connection to the service");
   }
   size_t len = 0;
   for (;;) {
      if (len + 1 >= size) {
         return BrokerCnxSetError(cnx, BROKER_ERR_BAD_LINE, "A reply line is too long");
      }
      char c;
      int n = SSLSock_Read(cnx->sslSock, &c, 1);
      if (n == 1) {
         if (c == '\n') {
            if (len == 0 || line[len - 1] != '\r') {
               return BrokerCnxSetError(cnx, BROKER_ERR_BAD_LINE,
                                        "A reply line does not end with CR LF");
            }
            line[len - 1] = '\0';
            return true;
         }
         line[len++] = c;
         continue;
      }
      if (n == 0) {
         return BrokerCnxSetError(cnx, BROKER_ERR_IO, "The service closed the connection");
      }
      uint32_t err = PlatError_GetLast();
      if (err != SSLSOCK_ERROR_WOULD_BLOCK) {
         return BrokerCnxSetError(cnx, BROKER_ERR_IO, "Cannot read from the service: %s (%u)",
                                  Err_CodeToText((Err_Number)err), err);
      }
      if (!WaitSocket(cnx, false, ms)) {
         ReleaseSession(cnx);
         PlatSocket_Close(cnx->workingSocket);
         cnx->workingSocket = PLAT_INVALID_SOCKET;
         return BrokerCnxSetError(cnx, BROKER_ERR_TIMEOUT, "Timed out waiting for the service");
      }
   }
}

/* The number a reply line starts with, followed by ' ' or '-' (in *sep); -1 when none. */
int
ReplyNumber(const char *line, char *sep)
{
   if (strlen(line) < 4) {
      return -1;
   }
   int value = 0;
   size_t i = 0;
   while (line[i] >= '0' && line[i] <= '9' && i < 9) {
      value = value * 10 + (line[i] - '0');
      i++;
   }
   if (i == 0 || (line[i] != ' ' && line[i] != '-')) {
      return -1;
   }
   *sep = line[i];
   return value;
}

/*
 * Reads a reply into out (lines separated by LF while they fit): its
 * number, or 0 with the error set.
 */
int
BrokerCnxReadReply(BrokerCnx *cnx, char *out, size_t outSize, uint32_t ms)
{
   char line[BROKER_LINE_SIZE];
   out[0] = '\0';
   if (!BrokerCnxReadLine(cnx, line, sizeof line, ms)) {
      return 0;
   }
   char sep = 0;
   int code = ReplyNumber(line, &sep);
   if (code < 0) {
      BrokerCnxSetError(cnx, BROKER_ERR_BAD_LINE, "A reply line has no reply code");
      return 0;
   }
   size_t used = 0;
   bool cut = false;
   auto append = [&](const char *text) {
      size_t n = strlen(text);
      size_t separator = used > 0 ? 1 : 0;
      if (!cut && used + separator + n + 1 <= outSize) {
         if (separator) {
            out[used++] = '\n';
         }
         memcpy(out + used, text, n + 1);
         used += n;
      } else if (!cut) {
         cut = true;
         Log_Warning("Broker: reply too long, cut after: %s\n", out);
         Log_Message("Broker: reply continues: %s\n", text);
      } else {
         Log_Message("Broker: reply continues: %s\n", text);
      }
   };
   append(line);
   bool more = sep == '-';
   while (more) {
      if (!BrokerCnxReadLine(cnx, line, sizeof line, ms)) {
         return 0;
      }
      if (strlen(line) < 4) {
         BrokerCnxSetError(cnx, BROKER_ERR_BAD_LINE, "A reply line is too short");
         return 0;
      }
      if (strncmp(line, BROKER_CONTINUATION, 4) != 0) {
         if (ReplyNumber(line, &sep) != code) {
            BrokerCnxSetError(cnx, BROKER_ERR_BAD_LINE,
                              "A reply line carries another reply code");
            return 0;
         }
         more = sep == '-';
      }
      append(line);
   }
   return code;
}

/* Sends a formatted command and reads its reply: the reply's number, or 0 with the error set. */
int
BrokerCnxCommand(BrokerCnx *cnx, char *reply, size_t size, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   bool sent = BrokerCnxSendfV(cnx, fmt, args);
   va_end(args);
   reply[0] = '\0';
   return sent ? BrokerCnxReadReply(cnx, reply, size, BROKER_REPLY_TIMEOUT_MS) : 0;
}

/* The reply's text after its number and blank. */
const char *
ReplyText(const char *reply)
{
   return strlen(reply) >= 4 ? reply + 4 : "";
}

bool
SetErrorFromReply(BrokerCnx *cnx, int code, const char *reply)
{
   char *text = BrokerStripReplyCodes(reply);
   BrokerCnxSetError(cnx, code, "%s", text);
   free(text);
   return false;
}

bool
BrokerCnxCheckGreeting(BrokerCnx *cnx, const char *greeting)
{
   int major = 0;
   int minor = 0;
   bool banner = strncmp(greeting, BROKER_GREETING_BANNER, strlen(BROKER_GREETING_BANNER)) == 0;
   const char *key = strstr(greeting, BROKER_GREETING_VERSION_KEY);
   if (key != nullptr && sscanf(key + 8, "%d.%d", &major, &minor) < 1) {
      major = 0;
   }
   if (!banner || major != BROKER_VERSION_MAJOR || minor < 0 ||
       minor > BROKER_VERSION_MINOR_MAX) {
      return BrokerCnxDisconnect(cnx, BROKER_ERR_GREETING,
                                 "The authorization service is not supported "
                                 "(this client speaks its protocol version %d.%d)",
                                 BROKER_VERSION_MAJOR, BROKER_VERSION_MINOR_MAX);
   }
   return true;
}

int
BrokerGreetingProtocols(const char *greeting)
{
   const char *key = strstr(greeting, BROKER_GREETING_PROTOCOLS);
   if (key == nullptr) {
      return 1;
   }
   int mask = 0;
   if (strstr(key, BROKER_GREETING_PROTOCOL_1) != nullptr) {
      mask |= 1;
   }
   if (strstr(key, BROKER_GREETING_PROTOCOL_2) != nullptr) {
      mask |= 2;
   }
   return mask != 0 ? mask : 1;
}

/* Whether a secret may go out on this connection: TLS, or the checked pipe's loopback. */
bool
SecretMayGo(BrokerCnx *cnx)
{
   return (cnx->sslSock != nullptr && cnx->sslSock->sslActive) || cnx->pipeLoopback;
}

bool
BrokerCnxLogin(BrokerParams *params, BrokerCnx *cnx)
{
   char reply[BROKER_LINE_SIZE];
   switch (params->credentialKind) {
   case BROKER_CRED_NONE:
      return true;
   case BROKER_CRED_PASSWORD: {
      if (!SecretMayGo(cnx)) {
         return BrokerCnxDisconnect(cnx, BROKER_ERR_TRANSPORT,
                                    "Refusing to send a password over a connection "
                                    "that is not encrypted");
      }
      char *scrambled = nullptr;
      if (params->scramblePassword) {
         char *key = Preference_GetStringDup(BROKER_SCRAMBLE_KEY_PREF, BROKER_SCRAMBLE_KEY);
         scrambled = BrokerScramble(params->password, key);
         free(key);
         if (scrambled == nullptr) {
            params->scramblePassword = 0;
         }
      }
      int code = BrokerCnxCommand(cnx, reply, sizeof reply, "%s%s", BROKER_CMD_USER,
                                  params->user);
      if (code == 331) {
         code = scrambled != nullptr
                   ? BrokerCnxCommand(cnx, reply, sizeof reply, "%s%s",
                                      BROKER_CMD_PASS_SCRAMBLED, scrambled)
                   : BrokerCnxCommand(cnx, reply, sizeof reply, "%s%s", BROKER_CMD_PASS,
                                      params->password);
      }
      if (scrambled != nullptr) {
         BrokerWipe(scrambled, strlen(scrambled));
         free(scrambled);
      }
      if (code == 0) {
         return false;
      }
      if (code == 530) {
         return BrokerCnxSetError(cnx, BROKER_ERR_REFUSED, "%s", BROKER_TEXT_LOGIN_REFUSED);
      }
      if (code != 230) {
         return SetErrorFromReply(cnx, BROKER_ERR_UNEXPECTED, reply);
      }
      return true;
   }
   case BROKER_CRED_TOKEN: {
      int code = BrokerCnxCommand(cnx, reply, sizeof reply, "%s%s", BROKER_CMD_TOKEN,
                                  cnx->token);
      if (code == 230) {
         return true;
      }
      if (code == 0) {
         return false;
      }
      if (code == 530) {
         return BrokerCnxSetError(cnx, BROKER_ERR_REFUSED, "%s", BROKER_TEXT_LOGIN_REFUSED);
      }
      return SetErrorFromReply(cnx, BROKER_ERR_UNEXPECTED, reply);
   }
   default:
      Panic("BrokerCnxLogin: unknown credential kind %d\n", params->credentialKind);
   }
}

/* The argument-list form of the start request (code 3 when it passes 1024 bytes). */
bool
BrokerCnxSendStartVMArgs(BrokerParams *params, BrokerCnx *cnx)
{
   char *path = BrokerEscapeArg(params->configPath);
   char *name = BrokerEscapeArg(params->serviceName);
   std::string line = params->debug ? BROKER_CMD_START_ARGS_DEBUG : BROKER_CMD_START_ARGS;
   for (int32_t i = 0; i < params->extraArgCount; i++) {
      line += params->extraArgs[i];
      line += ' ';
   }
   line += path;
   line += ' ';
   line += name;
   line += ' ';
   free(path);
   free(name);
   if (line.size() + 1 > BROKER_LINE_SIZE) {
      return BrokerCnxSetError(cnx, BROKER_ERR_BAD_REQUEST,
                               "The start request with its arguments is too long");
   }
   return BrokerCnxSendLine(cnx, line.c_str());
}

/* A redirect reply's "ticket,host,port" from its twelfth character; false (code 11) when malformed. */
bool
ParseRedirect(BrokerCnx *cnx, const char *reply)
{
   std::string fields(strlen(reply) > 11 ? reply + 11 : "");
   fields = fields.substr(0, fields.find('\n'));
   size_t c1 = fields.find(',');
   size_t c2 = c1 == std::string::npos ? c1 : fields.find(',', c1 + 1);
   bool ok = c2 != std::string::npos && c1 > 0 && c2 > c1 + 1;
   long port = 0;
   if (ok) {
      std::string portText = fields.substr(c2 + 1);
      errno = 0;
      char *end = nullptr;
      port = strtol(portText.c_str(), &end, 10);
      ok = !portText.empty() && *end == '\0' && errno != ERANGE && port > INT_MIN &&
           port < INT_MAX;
   }
   if (ok) {
      FreeRedirect(cnx);
      cnx->redirect = static_cast<BrokerRedirect *>(MEM_CALLOC_OR_DIE(1, sizeof(BrokerRedirect)));
      cnx->redirect->ticket = MEM_STRNDUP_OR_DIE(fields.c_str(), c1);
      cnx->redirect->host = MEM_STRNDUP_OR_DIE(fields.c_str() + c1 + 1, c2 - c1 - 1);
      cnx->redirect->port = (int32_t)port;
      cnx->redirectPending = 1;
   }
   BrokerWipe(fields.data(), fields.size());   /* it held the ticket */
   return ok ? false : BrokerCnxSetError(cnx, BROKER_ERR_UNEXPECTED,
                                         "The service's redirect is not understood");
}

bool
BrokerCnxRequest(BrokerParams *params, BrokerCnx *cnx)
{
   char reply[BROKER_LINE_SIZE];
   size_t ackLength = strlen(BROKER_REPLY_ACK);
   switch (params->requestKind) {
   case BROKER_REQUEST_SERVICE: {
      int code = BrokerCnxCommand(cnx, reply, sizeof reply, "%s%s", BROKER_CMD_CONNECT,
                                  params->serviceName);
      if (code == 0) {
         return false;
      }
      if (code == 550) {
         return SetErrorFromReply(cnx, BROKER_ERR_REFUSED, reply);
      }
      if (code == 200 && strncmp(ReplyText(reply), BROKER_REPLY_ACK, ackLength) == 0) {
         return true;
      }
      return SetErrorFromReply(cnx, BROKER_ERR_UNEXPECTED, reply);
   }
   case BROKER_REQUEST_START_VM: {
      int code;
      const char *word = params->variant ? BROKER_CMD_START_VARIANT : BROKER_CMD_START;
      if (params->variant && cnx->argListOffered) {
         code = BrokerCnxSendStartVMArgs(params, cnx)
                   ? BrokerCnxReadReply(cnx, reply, sizeof reply, BROKER_REPLY_TIMEOUT_MS)
                   : 0;
      } else if (params->extraNumber != 0) {
         code = BrokerCnxCommand(cnx, reply, sizeof reply, "%s%s %s %d", word, params->configPath,
                                 params->serviceName, params->extraNumber);
      } else {
         code = BrokerCnxCommand(cnx, reply, sizeof reply, "%s%s %s", word, params->configPath,
                                 params->serviceName);
      }
      switch (code) {
      case 0: return false;
      case 550: return SetErrorFromReply(cnx, BROKER_ERR_REFUSED, reply);
      case 551: return SetErrorFromReply(cnx, BROKER_ERR_REFUSED_551_553, reply);
      case 511: return SetErrorFromReply(cnx, BROKER_ERR_UNEXPECTED, reply);
      case 513: return SetErrorFromReply(cnx, BROKER_ERR_REFUSED_513, reply);
      case 552: return BrokerCnxSetError(cnx, BROKER_ERR_REFUSED_552, "%s", BROKER_TEXT_552);
      case 553: return BrokerCnxSetError(cnx, BROKER_ERR_REFUSED_551_553, "%s", BROKER_TEXT_553);
      case 200:
         if (strncmp(ReplyText(reply), BROKER_REPLY_ACK, ackLength) == 0) {
            return true;
         }
         return SetErrorFromReply(cnx, BROKER_ERR_UNEXPECTED, reply);
      case 630:
         if (strncmp(ReplyText(reply), BROKER_REPLY_REDIRECT, strlen(BROKER_REPLY_REDIRECT)) ==
             0) {
            bool parsed = ParseRedirect(cnx, reply);
            BrokerWipe(reply, sizeof reply);
            return parsed;
         }
         return SetErrorFromReply(cnx, BROKER_ERR_UNEXPECTED, reply);
      default: return SetErrorFromReply(cnx, BROKER_ERR_UNEXPECTED, reply);
      }
   }
   default:
      Panic("BrokerCnxRequest: unknown request kind %d\n", params->requestKind);
   }
}

/* Opens the transport: a working socket and its event. */
bool
BrokerCnxOpen(BrokerParams *params, BrokerCnx *cnx)
{
   switch (params->transportKind) {
   case BROKER_TRANSPORT_TCP: {
      if (params->credentialKind != BROKER_CRED_PASSWORD || params->user == nullptr) {
         return BrokerCnxSetError(cnx, BROKER_ERR_BAD_REQUEST,
                                  "A request to another host needs a user name");
      }
      SSLCheckRecord *check = params->sslCheck;
      if (check == nullptr) {
         memset(&cnx->localCheck, 0, sizeof cnx->localCheck);
         check = &cnx->localCheck;
      }
      Str_CopyBounded(check->hostName, params->host, sizeof check->hostName);
      cnx->pipeLoopback = 0;
      return Sock_ConnectByName(cnx, params->host, params->port);
   }
   case BROKER_TRANSPORT_PIPE:
      if (!BrokerCnxOpenPipe(params, cnx)) {
         return false;
      }
      cnx->pipeLoopback = 1;
      return true;
   default:
      Panic("BrokerCnxOpen: unknown transport kind %d\n", params->transportKind);
   }
}

/* One attempt: transport, greeting, SSL, login, request. */
bool
BrokerCnxRun(BrokerParams *params, BrokerCnx *cnx)
{
   cnx->errorCode = BROKER_OK;
   free(cnx->errorText);
   cnx->errorText = nullptr;
   if (!BrokerCnxOpen(params, cnx)) {
      Log_Warning("Broker: the %s transport failed\n",
                  params->transportKind == BROKER_TRANSPORT_TCP ? "TCP" : "pipe");
      return false;
   }
   if (params->requestKind == BROKER_REQUEST_HANDOFF) {
      return true;
   }
   return BrokerCnxConverse(params, cnx);
}

}  // namespace

bool
BrokerCnxConverse(BrokerParams *params, BrokerCnx *cnx)
{
   cnx->sslSock = SSLSock_Alloc(cnx->workingSocket, false);

   char greeting[BROKER_LINE_SIZE];
   if (BrokerCnxReadReply(cnx, greeting, sizeof greeting, BROKER_GREETING_TIMEOUT_MS) == 0) {
      return BrokerCnxDisconnect(cnx, 0, nullptr);
   }
   if (!BrokerCnxCheckGreeting(cnx, greeting)) {
      return false;
   }
   if (strstr(greeting, BROKER_GREETING_SSL) != nullptr) {
      cnx->needsSSL = 1;
      if (params->transportKind == BROKER_TRANSPORT_TCP) {
         SSLCheckRecord *check = params->sslCheck != nullptr ? params->sslCheck : &cnx->localCheck;
         if (!SSLSock_ConnectChecked(cnx->sslSock, check)) {
            return BrokerCnxDisconnect(cnx, BROKER_ERR_TRANSPORT, "SSL handshake failed: %s",
                                       check->errorText);
         }
      } else if (!SSLSock_Connect(cnx->sslSock)) {
         return BrokerCnxDisconnect(cnx, BROKER_ERR_TRANSPORT, "SSL handshake failed");
      }
   }
   cnx->argListOffered = strstr(greeting, BROKER_GREETING_ARGLIST) != nullptr;
   cnx->protocolMask = BrokerGreetingProtocols(greeting);
   cnx->greetingFlag = strstr(greeting, BROKER_GREETING_FLAG) != nullptr;

   if (!BrokerCnxLogin(params, cnx) || !BrokerCnxRequest(params, cnx)) {
      return BrokerCnxDisconnect(cnx, 0, nullptr);
   }
   return true;
}

bool
BrokerCnxSetError(BrokerCnx *cnx, int code, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   SetErrorV(cnx, code, fmt, args);
   va_end(args);
   return false;
}

bool
BrokerCnxDisconnect(BrokerCnx *cnx, int code, const char *fmt, ...)
{
   ReleaseSession(cnx);
   if (cnx->workingSocket != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(cnx->workingSocket);
      cnx->workingSocket = PLAT_INVALID_SOCKET;
   }
   if (fmt != nullptr) {
      va_list args;
      va_start(args, fmt);
      SetErrorV(cnx, code, fmt, args);
      va_end(args);
   }
   return false;
}

bool
BrokerCnxAttachEvent(BrokerCnx *cnx, PlatSocket socket)
{
   PlatHandle event = PlatEvent_Create(false, false, nullptr);
   if (event == 0 || !PlatSocketEvent_Select(socket, event, FD_READ | FD_CLOSE) ||
       PlatSocket_SetNonBlocking(socket, true) != 0) {
      uint32_t err = PlatError_GetLast();
      if (event != 0) {
         PlatSocketEvent_Select(socket, 0, 0);
         PlatSocketEvent_CloseEvent(event);
      }
      PlatSocket_Close(socket);
      return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT,
                               "Cannot watch the connection to the service: %s",
                               Err_CodeToText((Err_Number)err));
   }
   cnx->workingSocket = socket;
   cnx->event = event;
   return true;
}

BrokerCnx *
BrokerCnx_Alloc(void)
{
   BrokerCnx *cnx = static_cast<BrokerCnx *>(calloc(1, sizeof *cnx));
   if (cnx != nullptr) {
      cnx->resultSocket = PLAT_INVALID_SOCKET;
      cnx->workingSocket = PLAT_INVALID_SOCKET;
   }
   return cnx;
}

bool
BrokerCnx_Connect(BrokerParams *params, BrokerCnx *cnx)
{
   if (params->requestKind != BROKER_REQUEST_SERVICE &&
       params->requestKind != BROKER_REQUEST_START_VM &&
       params->requestKind != BROKER_REQUEST_HANDOFF) {
      Panic("BrokerCnx_Connect: unknown request kind %d\n", params->requestKind);
   }
   for (int redirects = 0;; redirects++) {
      if (BrokerCnxRun(params, cnx)) {
         break;
      }
      if (!cnx->redirectPending) {
         return false;
      }
      if (redirects >= BROKER_MAX_REDIRECTS) {
         FreeRedirect(cnx);
         return BrokerCnxDisconnect(cnx, BROKER_ERR_UNEXPECTED,
                                    "The service redirected the request too often");
      }
      BrokerRedirect *r = cnx->redirect;
      Log_Message("Broker: redirected to %s port %d\n", r->host, r->port);
      BrokerCnxDisconnect(cnx, 0, nullptr);
      std::string host =
         params->transportKind == BROKER_TRANSPORT_TCP && params->host != nullptr ? params->host
                                                                                  : r->host;
      BrokerParams_SetTcp(params, host.c_str(), r->port, params->sslCheck, r->ticket, r->ticket);
      FreeRedirect(cnx);
   }
   ReleaseSession(cnx);
   cnx->resultSocket = cnx->workingSocket;
   cnx->workingSocket = PLAT_INVALID_SOCKET;
   free(cnx->hostCopy);
   cnx->hostCopy = params->transportKind == BROKER_TRANSPORT_TCP && params->host != nullptr
                      ? MEM_STRDUP_OR_DIE(params->host)
                      : nullptr;
   cnx->errorCode = BROKER_OK;
   return true;
}

PlatSocket
BrokerCnx_TakeSocket(BrokerCnx *cnx, bool take)
{
   PlatSocket s = cnx->resultSocket;
   if (take) {
      cnx->resultSocket = PLAT_INVALID_SOCKET;
   }
   return s;
}

bool
BrokerCnx_NeedsSSL(BrokerCnx *cnx)
{
   return cnx->needsSSL != 0;
}

int
BrokerCnx_GetError(BrokerCnx *cnx, char **text)
{
   if (text != nullptr) {
      *text = cnx->errorCode != BROKER_OK
                 ? MEM_STRDUP_OR_DIE(cnx->errorText != nullptr ? cnx->errorText : "")
                 : nullptr;
   }
   return cnx->errorCode;
}

const char *
BrokerCnx_GetErrorText(BrokerCnx *cnx)
{
   if (cnx == nullptr) {
      return "No connection to the authorization service";
   }
   return cnx->errorText != nullptr ? cnx->errorText : "";
}

void
BrokerCnx_Free(BrokerCnx *cnx)
{
   if (cnx == nullptr) {
      return;
   }
   ReleaseSession(cnx);
   if (cnx->workingSocket != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(cnx->workingSocket);
   }
   if (cnx->resultSocket != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(cnx->resultSocket);
   }
   FreeRedirect(cnx);
   free(cnx->errorText);
   free(cnx->hostCopy);
   BrokerWipe(cnx, sizeof *cnx);
   free(cnx);
}
