/*
 * ruxGuestAgent.cpp --
 *
 *    Requests the guest agents carry out (qor/rux/ruxGuestAgent.h): the
 *    encoded form and the host-built command texts, the agents' answers
 *    turned into replies, the retries and the resend list, the program
 *    runs and their exit reports.
 */
#include "qor/rux/ruxGuestAgent.h"
#include "qor/rux/ruxQuery.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "config/config.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/mem.h"
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/poll/qorPoll.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxConst.h"
#include "qor/rux/ruxServerAuth.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerNotify.h"
#include "qor/rux/ruxServerOps.h"

namespace {

/* Random bytes of a token: 120 bits, written as 30 hex digits within the 32-byte field. */
const size_t kTokenBytes = 15;
/* Room of the encoded form for the command word and its separators. */
const size_t kWordAllowance = 22;
const size_t kFolderRefreshRoom = 101;

std::deque<uint32_t> resendQueue;

uint32_t
U32(const uint8_t *message, size_t offset)
{
   return RuxServerMsg_GetU32(message, offset);
}

uint32_t
Opcode(const RuxServerRequest *request)
{
   return U32(request->message, 23);
}

/* Whether the guest agent answered that it does not know the command. */
bool
IsUnknownCommand(int status, const char *answer, size_t length)
{
   const char *unknown = GUESTRPC_TCLO_UNKNOWN + 3;
   return status == GUESTCMD_STATUS_FAILED && length == strlen(unknown) &&
          memcmp(answer, unknown, length) == 0;
}

/* What a command's outcome says about the agent: 0, 1 (it does not know it), 2 (not there). */
int
CancelledKind(uint16_t flags, int status, const char *answer, size_t length)
{
   if (IsUnknownCommand(status, answer, length)) {
      return 1;
   }
   if (status == GUESTCMD_STATUS_TIMEOUT && (flags & GUESTCMD_NOT_SENT) != 0) {
      return 2;
   }
   return 0;
}

/* A fresh token for the request (kept for its later sends). */
RuxError
MakeToken(RuxServerRequest *request)
{
   if (request->guestToken[0] != '\0') {
      return 0;
   }
   uint8_t bytes[kTokenBytes];
   if (Crypto_RandomFill(bytes, sizeof bytes) != CRYPTO_ERROR_SUCCESS) {
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "no random bytes for a guest token");
   }
   static_assert(2 * kTokenBytes < RUX_GUEST_TOKEN_SIZE, "the token field holds the token");
   for (size_t i = 0; i < kTokenBytes; i++) {
      snprintf(request->guestToken + 2 * i, 3, "%02x", bytes[i]);
   }
   return 0;
}

/* The credential text the forwarding left in the request ("" when none). */
const char *
CredentialText(const RuxServerRequest *request)
{
   return request->credentialText != nullptr ? request->credentialText : "";
}

/* The agent a host-built form goes to by the request's credential type. */
bool
SessionAgentFor(const RuxServerRequest *request)
{
   return U32(request->message, 47) == RUX_CREDSTATE_INTERACTIVE;
}

const char *
AgentName(bool session)
{
   return session ? GUESTRPC_LISTENER_SESSION : GUESTRPC_LISTENER_SYSTEM;
}

void
GuestReplyDone(void *data, uint16_t flags, int status, const char *answer, size_t length)
{
   RuxServer_OnGuestReply(RuxServer_DataId(data), flags, status, answer, length);
}

/* The outcome as the agent-error mapping reads it: a failed status is no answer, a time-out a loss. */
uint16_t
Outcome(uint16_t flags, int status, int cancelled)
{
   if (status != GUESTCMD_STATUS_OK) {
      flags = (uint16_t)(flags & ~GUESTCMD_ANSWERED);
   }
   if (status == GUESTCMD_STATUS_TIMEOUT && cancelled == 0) {
      flags |= GUESTCMD_NOT_SENT;   /* taken, never answered: sent again */
   }
   return flags;
}

void
AgentAnswerDone(void *data, uint16_t flags, int status, const char *answer, size_t length)
{
   int cancelled = CancelledKind(flags, status, answer, length);
   RuxServer_OnAgentAnswer(RuxServer_DataId(data), Outcome(flags, status, cancelled), cancelled, answer,
                           length);
}

/*
 * Queues text (owned by the request from now on, in the buffer slot)
 * for the agent; the command's handle stays in the request.
 */
RuxError
Queue(RuxServerRequest *request, bool session, char *text, uint32_t length, bool programRun,
      uint32_t waitUs, bool secondBuffer)
{
   void **slot = secondBuffer ? &request->handlerBuffer2 : &request->handlerBuffer;
   free(*slot);
   *slot = text;
   if (!RuxServer_IsAgentRunning(session)) {
      Log_Message("RuxServer: request %u waits for the %s agent\n", request->id,
                  session ? "session" : "system");
   }
   GuestCmdMsg *cmd = GuestCmd_Send(AgentName(session), text, length,
                                    programRun ? AgentAnswerDone : GuestReplyDone,
                                    RuxServer_IdData(request->id), waitUs);
   if (cmd == nullptr) {
      return RUX_LOG_ERROR_MSG(RUX_E_TOOLS_NOT_RUNNING, "request %u cannot go to the guest",
                               request->id);
   }
   request->guestCommand = cmd;
   /* The request holds the command until the guest message module goes (RuxServer_ForgetGuestCommands). */
   GuestCmd_SetTeardownHook(RuxServer_ForgetGuestCommands);
   return 0;
}

/* A formatted command text (a new buffer) or NULL. */
char *
Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

char *
Format(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *text = nullptr;
   int n = vasprintf(&text, fmt, args);
   va_end(args);
   return n < 0 ? nullptr : text;
}

RuxError
QueueText(RuxServerRequest *request, bool session, char *text, bool programRun)
{
   if (text == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   return Queue(request, session, text, (uint32_t)strlen(text) + 1, programRun,
                RUX_AGENT_DEFAULT_WAIT_US, false);
}

/* Reads a decimal number at *pos (digits only); false when none is there. */
bool
ReadNumber(const std::string &s, size_t *pos, uint64_t *value)
{
   size_t at = *pos;
   uint64_t v = 0;
   while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      uint64_t digit = (uint64_t)(s[at] - '0');
      if (v > (UINT64_MAX - digit) / 10) {
         return false;
      }
      v = v * 10 + digit;
      at++;
   }
   if (at == *pos) {
      return false;
   }
   *pos = at;
   *value = v;
   return true;
}

void
SkipSpaces(const std::string &s, size_t *pos)
{
   while (*pos < s.size() && s[*pos] == ' ') {
      (*pos)++;
   }
}

/*
 * The answer's two leading numbers and where the result starts; false
 * when the answer does not begin with them.
 */
bool
ParseLeading(const std::string &answer, uint64_t *error, uint32_t *extra, size_t *rest)
{
   size_t pos = 0;
   uint64_t e = 0;
   uint64_t x = 0;
   if (!ReadNumber(answer, &pos, &e)) {
      return false;
   }
   if (pos < answer.size() && answer[pos] != ' ') {
      return false;
   }
   SkipSpaces(answer, &pos);
   if (!ReadNumber(answer, &pos, &x) || x > UINT32_MAX) {
      return false;
   }
   if (pos < answer.size() && answer[pos] != ' ') {
      return false;
   }
   SkipSpaces(answer, &pos);
   *error = e;
   *extra = (uint32_t)x;
   *rest = pos;
   return true;
}

/* One decimal integer (surrounding spaces allowed) that fits "%d". */
bool
ReadInt(const char *text, int32_t *out)
{
   char *end = nullptr;
   errno = 0;
   long v = strtol(text, &end, 10);
   if (end == text || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
      return false;
   }
   while (*end == ' ') {
      end++;
   }
   if (*end != '\0') {
      return false;
   }
   *out = (int32_t)v;
   return true;
}

void
Bytes(std::vector<uint8_t> *out, const void *data, size_t length)
{
   const uint8_t *p = static_cast<const uint8_t *>(data);
   out->insert(out->end(), p, p + length);
}

void
PutWord(std::vector<uint8_t> *out, uint32_t value)
{
   uint8_t w[4];
   RuxServerMsg_PutU32(w, 0, value);
   Bytes(out, w, 4);
}

void
PutWord64(std::vector<uint8_t> *out, uint64_t value)
{
   PutWord(out, (uint32_t)value);
   PutWord(out, (uint32_t)(value >> 32));
}

/* The 28 body bytes of a program-run reply. */
std::vector<uint8_t>
ProgramBody(uint32_t exitValue, uint64_t elapsed, uint64_t pid)
{
   std::vector<uint8_t> body;
   PutWord(&body, exitValue);
   PutWord64(&body, elapsed);
   PutWord64(&body, pid);
   PutWord(&body, 0);
   PutWord(&body, 0);
   return body;
}

void
Reply(RuxServerRequest *request, const std::vector<uint8_t> &body, RuxError error,
      uint32_t extra, uint32_t replyFlags)
{
   RuxServer_SendReply(request->connection, request->message, (uint32_t)body.size(),
                       body.empty() ? nullptr : body.data(), (uint32_t)error,
                       (uint32_t)(error >> 32), extra, replyFlags);
   RuxServer_FreeRequest(request);
}

/*
 * Reads the answer's two numbers; true when that answered the request
 * (no numbers: 3; a nonzero error with its additional error).
 */
bool
AnsweredByStatus(RuxServerRequest *request, const std::string &text, uint32_t *extra,
                 size_t *rest)
{
   uint64_t error = 0;
   std::vector<uint8_t> none;
   if (!ParseLeading(text, &error, extra, rest)) {
      Log_Warning("RuxServer: request %u: the agent's answer has no status\n", request->id);
      Reply(request, none, RUX_E_INVALID_ARG, 0, 0);
      return true;
   }
   if (error != 0) {
      Reply(request, none, error, *extra, 0);
      return true;
   }
   return false;
}

RuxError
ToolsStateBody(const char *text, std::vector<uint8_t> *body)
{
   uint8_t *bytes = nullptr;
   uint32_t length = 0;
   RuxError err = RuxServer_BuildToolsStateEvent(text, &bytes, &length);
   if (err == 0) {
      Bytes(body, bytes, length);
   }
   free(bytes);
   return err;
}

/*
 * The result of a successful answer by opcode and common flags (first
 * match wins); *later when the request goes on instead of a reply now.
 */
RuxError
BuildResult(RuxServerRequest *request, const std::string &answer, size_t rest,
            std::vector<uint8_t> *body, bool *later)
{
   const uint8_t *message = request->message;
   uint32_t opcode = U32(message, 23);
   uint8_t flags = message[22];
   std::string text(answer.c_str() + rest);   /* to the first NUL */
   *later = false;
   if (opcode == 78 && request->state.sessionRoute) {
      RuxServerMsg_PutU32(request->message, 23, request->state.savedOpcode);
      RuxError err = RuxServer_StripPassword(request->message);
      if (err != 0) {
         return err;
      }
      err = RuxServer_SendToGuest(request, request->message, RUX_AGENT_DEFAULT_WAIT_US);
      *later = err == 0;
      return err;
   }
   if (opcode == 8) {
      if (request->state.firstBodyWord == 2) {
         Bytes(body, text.c_str(), text.size() + 1);
         return 0;
      }
      int32_t value = 0;
      if (!ReadInt(text.c_str(), &value)) {
         return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "the agent's value is no number");
      }
      PutWord(body, (uint32_t)value);
      return 0;
   }
   if ((flags & RUX_RESULT_TEXT) != 0 || opcode == 74 || opcode == 75 || opcode == 79 ||
       opcode == 94) {
      Bytes(body, text.c_str(), text.size() + 1);
      return 0;
   }
   if (opcode == 88) {
      PutWord(body, 2);
      PutWord(body, 0);
      PutWord(body, (uint32_t)text.size() + 1);
      Bytes(body, text.c_str(), text.size() + 1);
      return 0;
   }
   if ((flags & RUX_RESULT_BOOL) != 0 || opcode == 19 || opcode == 22 || opcode == 70) {
      int32_t value = 0;
      if (!ReadInt(text.c_str(), &value)) {
         return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "the agent's value is no boolean");
      }
      body->push_back((uint8_t)value);
      return 0;
   }
   if ((flags & RUX_RESULT_QUOTED) != 0 || opcode == 5) {
      std::string plain = text;
      if (plain.size() >= 2 && plain.front() == '"' && plain.back() == '"') {
         plain = plain.substr(1, plain.size() - 2);
      }
      Bytes(body, plain.c_str(), plain.size() + 1);
      return 0;
   }
   if ((flags & RUX_RESULT_PROPLIST) != 0 || opcode == 62) {
      return ToolsStateBody(text.c_str(), body);
   }
   if ((flags & RUX_RESULT_RAW) == 0 && (opcode == 45 || opcode == 100)) {
      PutWord(body, 0);
      return 0;
   }
   if ((flags & RUX_RESULT_RAW) == 0 && opcode == 58) {
      *later = true;
      RuxServer_CaptureScreen(request, request->message);
      return 0;
   }
   if ((flags & RUX_RESULT_RAW) != 0 || opcode == 84) {
      if (rest >= answer.size() || answer[rest] != '#') {
         return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "the agent's raw result has no mark");
      }
      if (rest + 1 == answer.size()) {
         return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the agent's raw result is empty");
      }
      Bytes(body, answer.data() + rest + 1, answer.size() - rest - 1);
      return 0;
   }
   return 0;
}

/* Retries the request as the error's retry kind says; true when it was answered or goes on. */
bool
Retry(RuxServerRequest *request, int retryKind)
{
   if (retryKind == 1) {
      RuxError err = RuxServer_ResendToGuest(request);
      if (err != 0) {
         RuxServer_FinishRequest(request, err);
      }
      return true;
   }
   if (retryKind == 2) {
      RuxServer_QueueResend(request);
      return true;
   }
   return false;
}

/* The text of a body word read through the body reader. */
RuxError
BodyText(const uint8_t *message, uint64_t offset, const char **text)
{
   uint64_t next = 0;
   return RuxBody_GetText(RuxBody_Of(message), offset, text, &next);
}

/* Checks the guest can take commands before a host-built form is made. */
RuxError
CheckGuest(const RuxServerRequest *request)
{
   if (RuxServer_VMNotRunning()) {
      return RUX_LOG_ERROR_MSG(RUX_E_VM_NOT_RUNNING, "request %u: the machine is not running",
                               request->id);
   }
   return 0;
}

RuxError
CredCommand(RuxServerRequest *request, const char *word)
{
   RuxError err = CheckGuest(request);
   if (err != 0) {
      return err;
   }
   return QueueText(request, SessionAgentFor(request),
                    Format("%s %u %s", word, U32(request->message, 47), CredentialText(request)),
                    false);
}

}  // namespace

RuxError
RuxServer_SendToGuest(RuxServerRequest *request, const uint8_t *message, uint32_t waitUs)
{
   (void)message;   /* the request's own message: the route below rewrites it */
   uint8_t *m = request->message;
   uint32_t opcode = U32(m, 23);
   Log_Message("RuxServer: request %u (opcode %u) goes to the guest\n", request->id, opcode);
   RuxError err = CheckGuest(request);
   if (err != 0) {
      return err;
   }
   bool session = false;
   if ((U32(m, 27) & RUX_REQFLAG_INTERACTIVE) != 0) {
      if (!RuxServer_IsAgentRunning(true)) {
         return RUX_LOG_ERROR(RUX_E_INTERACTIVE_SESSION_NOT_PRESENT);
      }
      if (request->state.sessionRoute) {
         RuxServerMsg_PutU32(m, 47, 8);
         request->state.sessionRoute = false;
         request->state.sessionAgent = true;
         session = true;
      } else {
         request->state.savedOpcode = opcode;
         RuxServerMsg_PutU32(m, 23, 78);
         request->state.sessionRoute = true;
      }
   }
   err = MakeToken(request);
   if (err != 0) {
      return err;
   }
   uint32_t total = U32(m, 6);
   uint32_t now = U32(m, 23);
   bool programRun = now == 4 || now == 46;
   if (programRun) {
      request->state.startTime = QorPoll_Now();
      if (request->state.startTime == 0) {
         return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "request %u: no start time", request->id);
      }
   }
   size_t room = strlen(request->guestToken) + kWordAllowance + total + 3;
   char *buffer = static_cast<char *>(MEM_CALLOC_OR_DIE(1, room));
   int n = snprintf(buffer, room, "%s %s", RUX_AGENT_CMD_REQUEST, request->guestToken);
   if (n < 0 || (size_t)n + 1 + total > room) {
      free(buffer);
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   memcpy(buffer + n + 1, m, total);
   err = Queue(request, session, buffer, (uint32_t)(n + 1 + total), programRun, waitUs, false);
   if (err == 0) {
      request->state.sent = true;
   }
   return err;
}

RuxError
RuxServer_SendToGuestDefault(RuxServerRequest *request, const uint8_t *message)
{
   return RuxServer_SendToGuest(request, message, RUX_AGENT_DEFAULT_WAIT_US);
}

RuxError
RuxServer_WaitForGuestAgent(RuxServerRequest *request, const uint8_t *message)
{
   int32_t seconds = Config_GetLong(RUX_AGENT_WAIT_DEFAULT_SECONDS, "%s", RUX_AGENT_WAIT_SETTING);
   int64_t us = (int64_t)seconds * 1000000;
   if (seconds < 0 || us > INT32_MAX) {
      Log_Message("RuxServer: %s = %d is out of range; waiting %d s\n", RUX_AGENT_WAIT_SETTING,
                  seconds, RUX_AGENT_WAIT_DEFAULT_SECONDS);
      us = (int64_t)RUX_AGENT_WAIT_DEFAULT_SECONDS * 1000000;
   }
   request->state.waitForAgent = true;
   return RuxServer_SendToGuest(request, message, (uint32_t)us);
}

RuxError
RuxServer_GuestRunProgram(RuxServerRequest *request, const uint8_t *message)
{
   RuxBody body = RuxBody_Of(message);
   uint32_t options = 0;
   uint32_t pathLength = 0;
   uint32_t argsLength = 0;
   const char *path = nullptr;
   const char *args = "";
   RuxError err = RuxBody_GetU32(body, 0, &options);
   if (err == 0) {
      err = RuxBody_GetU32(body, 4, &pathLength);
   }
   if (err == 0) {
      err = RuxBody_GetU32(body, 8, &argsLength);
   }
   if (err == 0) {
      err = RuxBody_GetCountedText(body, 12, pathLength, &path);
   }
   if (err == 0 && argsLength != 0) {
      err = RuxBody_GetCountedText(body, 12 + (uint64_t)pathLength, argsLength, &args);
   }
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   if (path[0] == '\0') {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "request %u: no program path", request->id);
   }
   err = CheckGuest(request);
   if (err != 0) {
      return err;
   }
   err = MakeToken(request);
   if (err != 0) {
      return err;
   }
   request->state.firstBodyWord = options;
   request->state.startTime = QorPoll_Now();
   char *quotedPath = RuxText_EncodeString(path);
   char *quotedArgs = RuxText_EncodeString(args);
   char *text = quotedPath != nullptr && quotedArgs != nullptr
                   ? Format("%s %s %s %s %u %s", RUX_AGENT_CMD_RUN_PROGRAM, request->guestToken,
                            quotedPath, quotedArgs, U32(message, 47), CredentialText(request))
                   : nullptr;
   free(quotedPath);
   free(quotedArgs);
   return QueueText(request, SessionAgentFor(request), text, true);
}

RuxError
RuxServer_GuestTextCommand(RuxServerRequest *request, const uint8_t *message)
{
   uint32_t number = 0;
   const char *text = nullptr;
   RuxError err = RuxBody_GetU32(RuxBody_Of(message), 0, &number);
   if (err == 0) {
      err = BodyText(message, 8, &text);
   }
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   if (text[0] == '\0') {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "request %u: no text", request->id);
   }
   err = CheckGuest(request);
   if (err != 0) {
      return err;
   }
   return QueueText(request, SessionAgentFor(request),
                    Format("%s %s %u", RUX_AGENT_CMD_TEXT, text, number), false);
}

RuxError
RuxServer_GuestPlainCommand(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxError err = CheckGuest(request);
   if (err != 0) {
      return err;
   }
   return QueueText(request, SessionAgentFor(request), Format("%s", RUX_AGENT_CMD_PLAIN), false);
}

RuxError
RuxServer_GuestSessionCommand(RuxServerRequest *request, const uint8_t *message)
{
   const char *text = nullptr;
   RuxError err = BodyText(message, 12, &text);
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   err = CheckGuest(request);
   if (err != 0) {
      return err;
   }
   char *quoted = RuxText_EncodeString(text);
   char *command = quoted != nullptr
                      ? Format("%s %s %s %u %s", RUX_AGENT_CMD_SESSION, quoted,
                               RUX_AGENT_SESSION_DESKTOP, U32(message, 47), CredentialText(request))
                      : nullptr;
   free(quoted);
   return QueueText(request, true, command, false);
}

RuxError
RuxServer_GuestCredCommand(RuxServerRequest *request, const uint8_t *message)
{
   switch (U32(message, 23)) {
   case 58:
      return CredCommand(request, RUX_AGENT_CMD_CAPTURE);
   case 78:
      return CredCommand(request, RUX_AGENT_CMD_LOGIN);
   default:
      return CredCommand(request, RUX_AGENT_CMD_LOGOUT);
   }
}

RuxError
RuxServer_GuestCredCommand998(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return CredCommand(request, RUX_AGENT_CMD_998);
}

RuxError
RuxServer_GuestRawCommand(RuxServerRequest *request, const uint8_t *message)
{
   RuxBody body = RuxBody_Of(message);
   uint32_t dataLength = 0;
   uint32_t waitUs = 0;
   const uint8_t *data = nullptr;
   RuxError err = RuxBody_GetU32(body, 0, &dataLength);
   if (err == 0) {
      err = RuxBody_GetU32(body, 4, &waitUs);
   }
   if (err == 0) {
      err = RuxBody_GetSlice(body, 8, dataLength, &data);
   }
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   if (dataLength == 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "request %u: no data", request->id);
   }
   err = CheckGuest(request);
   if (err != 0) {
      return err;
   }
   uint64_t share = (uint64_t)U32(message, 18) + 40;
   uint64_t room = share + dataLength;
   if (room > RUX_MESSAGE_MAX + 64) {
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "request %u: the command is too long", request->id);
   }
   char *buffer = static_cast<char *>(MEM_CALLOC_OR_DIE(1, room));
   int n = snprintf(buffer, share, "%s %u %s", RUX_AGENT_CMD_RAW, U32(message, 47),
                    CredentialText(request));
   if (n < 0 || (uint64_t)n >= share) {
      free(buffer);
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "request %u: the command text is too long",
                               request->id);
   }
   memcpy(buffer + n, data, dataLength);
   return Queue(request, SessionAgentFor(request), buffer, (uint32_t)(n + dataLength), false,
                waitUs, false);
}

RuxError
RuxServer_GuestFolderRefresh(RuxServerRequest *request)
{
   RuxError err = CheckGuest(request);
   if (err != 0) {
      return err;
   }
   char *text = static_cast<char *>(MEM_CALLOC_OR_DIE(1, kFolderRefreshRoom));
   int n = snprintf(text, kFolderRefreshRoom, "%s %d", RUX_AGENT_CMD_FOLDER_REFRESH,
                    RUX_AGENT_FOLDER_REFRESH_ALL);
   if (n < 0 || (size_t)n >= kFolderRefreshRoom) {
      free(text);
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   return Queue(request, false, text, (uint32_t)n + 1, false, RUX_AGENT_DEFAULT_WAIT_US, false);
}

RuxError
RuxServer_SendAgentCommand(RuxServerRequest *request, bool enabled)
{
   if (!enabled) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_BODY, "the agent command is off");
   }
   RuxError err = CheckGuest(request);
   if (err != 0) {
      return err;
   }
   char *text = Format("%s", RUX_AGENT_CMD_TOOLS_STATE);
   if (text == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   return Queue(request, false, text, (uint32_t)strlen(text) + 1, false,
                RUX_AGENT_DEFAULT_WAIT_US, true);
}

RuxError
RuxServer_AgentError(uint16_t flags, int cancelledKind, const RuxServerRequest *request,
                     int *retryKind)
{
   *retryKind = 0;
   uint32_t opcode = Opcode(request);
   if (cancelledKind == 2) {
      bool interactive = (U32(request->message, 27) & RUX_REQFLAG_INTERACTIVE) != 0;
      return interactive && !request->state.sessionAgent ? RUX_E_INTERACTIVE_SESSION_NOT_PRESENT
                                                          : RUX_E_TOOLS_NOT_RUNNING;
   }
   if (cancelledKind == 1) {
      return RUX_LOG_ERROR_MSG(RUX_E_UNRECOGNIZED_COMMAND_IN_GUEST,
                               "the guest does not know opcode %u", opcode);
   }
   if ((flags & GUESTCMD_SHUTDOWN) != 0) {
      return RUX_E_VM_NOT_RUNNING;
   }
   if ((flags & GUESTCMD_RESET) != 0) {
      *retryKind = 2;
      return RUX_E_OBJECT_IS_BUSY;
   }
   if ((flags & GUESTCMD_NOT_SENT) != 0) {
      *retryKind = 1;
      return RUX_E_OBJECT_IS_BUSY;
   }
   return RUX_LOG_ERROR_MSG(RUX_E_UNRECOGNIZED_COMMAND_IN_GUEST, "opcode %u failed in the guest",
                            opcode);
}

void
RuxServer_OnGuestReply(uint32_t id, uint16_t flags, int status, const char *answer,
                       size_t length)
{
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: a guest answer for request %u, which is gone\n", id);
      return;
   }
   if (request->guestCommand == nullptr) {
      Log_Message("RuxServer: request %u lost its guest command\n", id);
      RuxServer_FreeRequest(request);
      return;
   }
   request->guestCommand = nullptr;
   if (RuxServer_VMNotRunning()) {
      if (RuxServer_IsWaitInsteadOfFailing()) {
         RuxServer_FinishRequest(request, RUX_E_OBJECT_IS_BUSY);
      } else {
         Log_Message("RuxServer: request %u dropped: the machine is not running\n", id);
         RuxServer_FreeRequest(request);
      }
      return;
   }
   std::string text(answer != nullptr ? answer : "", answer != nullptr ? length : 0);
   uint32_t opcode = Opcode(request);
   std::vector<uint8_t> body;
   if ((flags & GUESTCMD_ANSWERED) != 0 && status == GUESTCMD_STATUS_OK) {
      if (opcode == 62 && request->state.waitForAgent) {
         RuxServer_SetGuestPath(true);
      }
      uint32_t extra = 0;
      size_t rest = 0;
      if (AnsweredByStatus(request, text, &extra, &rest)) {
         return;
      }
      bool later = false;
      RuxError err = BuildResult(request, text, rest, &body, &later);
      if (later && err == 0) {
         return;
      }
      if (err != 0) {
         body.clear();
      }
      Reply(request, body, err, err != 0 ? 0 : extra, 0);
      return;
   }
   int cancelled = CancelledKind(flags, status, text.data(), text.size());
   int retryKind = 0;
   RuxError err =
      RuxServer_AgentError(Outcome(flags, status, cancelled), cancelled, request, &retryKind);
   if (Retry(request, retryKind)) {
      return;
   }
   if (opcode == 62) {
      if (err == RUX_E_UNRECOGNIZED_COMMAND_IN_GUEST && request->state.waitForAgent) {
         request->state.waitForAgent = false;
         Log_Message("RuxServer: request %u asks the older agent for the tools state\n", id);
         if (RuxServer_SendAgentCommand(request, true) == 0) {
            return;
         }
      }
      err = ToolsStateBody(nullptr, &body);
   }
   Reply(request, body, err, 0, 0);
}

void
RuxServer_OnAgentAnswer(uint32_t id, uint16_t flags, int cancelledKind, const char *answer,
                        size_t length)
{
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: a program answer for request %u, which is gone\n", id);
      return;
   }
   request->guestCommand = nullptr;
   std::string text(answer != nullptr ? answer : "", answer != nullptr ? length : 0);
   std::vector<uint8_t> body;
   if ((flags & GUESTCMD_ANSWERED) != 0 && cancelledKind == 0) {
      uint32_t extra = 0;
      size_t rest = 0;
      if (AnsweredByStatus(request, text, &extra, &rest)) {
         return;
      }
      if ((request->state.firstBodyWord & RUX_RUNPROGRAM_RETURN_IMMEDIATELY) == 0) {
         request->state.started = true;
         return;
      }
      uint32_t replyFlags = 0;
      uint32_t opcode = Opcode(request);
      if (opcode == 4 || opcode == 46) {
         uint64_t pid = UINT64_MAX;
         size_t pos = rest;
         if (!ReadNumber(text, &pos, &pid)) {
            pid = UINT64_MAX;
         }
         body = ProgramBody(UINT32_MAX, UINT64_MAX, pid);
         replyFlags = RUX_REPLYFLAG_PROGRAM_EXITED;
      }
      Reply(request, body, 0, extra, replyFlags);
      return;
   }
   int retryKind = 0;
   RuxError err = RuxServer_AgentError(flags, cancelledKind, request, &retryKind);
   if (Retry(request, retryKind)) {
      return;
   }
   Reply(request, body, err, 0, 0);
}

RuxError
RuxServer_ResendToGuest(RuxServerRequest *request)
{
   if (!request->state.sent) {
      return RUX_LOG_ERROR_MSG(RUX_E_OBJECT_IS_BUSY, "request %u was never sent", request->id);
   }
   int32_t limit = Config_GetLong(RUX_RESEND_LIMIT_DEFAULT, "%s", RUX_RESEND_LIMIT_SETTING);
   if ((int64_t)request->state.resendCount >= (int64_t)limit) {
      return RUX_LOG_ERROR_MSG(RUX_E_OBJECT_IS_BUSY, "request %u: resent %u times",
                               request->id, request->state.resendCount);
   }
   request->state.resendCount++;
   if (request->state.sessionRoute) {
      /* The first pass went unanswered: start the route over. */
      RuxServerMsg_PutU32(request->message, 23, request->state.savedOpcode);
      request->state.sessionRoute = false;
   }
   Log_Message("RuxServer: request %u resent (%u)\n", request->id, request->state.resendCount);
   RuxError err = RuxServer_SendToGuest(request, request->message, RUX_AGENT_DEFAULT_WAIT_US);
   if (err != 0) {
      Log_Message("RuxServer: the resend of opcode %u fails\n", Opcode(request));
   }
   return err;
}

void
RuxServer_InitResendQueue(void)
{
   resendQueue.clear();
}

void
RuxServer_QueueResend(RuxServerRequest *request)
{
   resendQueue.push_back(request->id);
}

int
RuxServer_CountQueuedResends(void)
{
   return (int)resendQueue.size();
}

void
RuxServer_RunResendQueue(void)
{
   std::deque<uint32_t> ids;
   ids.swap(resendQueue);
   for (uint32_t id : ids) {
      RuxServerRequest *request = nullptr;
      if (!RuxServer_FindRequest(id, &request)) {
         continue;
      }
      RuxError err = RuxServer_ResendToGuest(request);
      if (err != 0) {
         RuxServer_FinishRequest(request, err);
      }
   }
}

bool
RuxServer_OnProgramExited(void *, int, const char *argument, size_t argumentLength,
                          const char **reply, size_t *replyLength)
{
   std::string text(argument != nullptr ? argument : "", argument != nullptr ? argumentLength : 0);
   text = text.c_str();
   size_t space = text.find(' ');
   if (space == std::string::npos || space == 0 || space >= RUX_GUEST_TOKEN_SIZE) {
      Log_Message("RuxServer: a program-exit report without a token\n");
      return Tools_SetReply(reply, replyLength, RUX_GUEST_REQ_REPLY_OK, true);
   }
   std::string token = text.substr(0, space);
   RuxServerRequest *request = RuxServer_FindRequestByToken(token.c_str());
   if (request == nullptr) {
      Log_Message("RuxServer: a program-exit report for no pending request\n");
      return Tools_SetReply(reply, replyLength, RUX_GUEST_REQ_REPLY_OK, true);
   }
   if ((request->state.firstBodyWord & RUX_RUNPROGRAM_RETURN_IMMEDIATELY) != 0) {
      Log_Message("RuxServer: request %u returned at once; its exit report is ignored\n",
                  request->id);
      return Tools_SetReply(reply, replyLength, RUX_GUEST_REQ_REPLY_OK, true);
   }
   size_t pos = space;
   uint64_t fields[4] = {0, 0, 0, UINT64_MAX};
   int count = 0;
   while (count < 4) {
      SkipSpaces(text, &pos);
      if (!ReadNumber(text, &pos, &fields[count])) {
         break;
      }
      count++;
   }
   RuxError error = fields[0];
   uint32_t extra = (uint32_t)fields[1];
   if (count < 2) {
      error = RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "request %u: a short exit report",
                                request->id);
      extra = 0;
   }
   uint64_t elapsed = 0;
   if (error == 0) {
      elapsed = (uint64_t)((QorPoll_Now() - request->state.startTime) / 1000000);
   }
   std::vector<uint8_t> body = ProgramBody((uint32_t)fields[2], elapsed, fields[3]);
   Reply(request, body, error, extra, RUX_REPLYFLAG_PROGRAM_EXITED);
   return Tools_SetReply(reply, replyLength, RUX_GUEST_REQ_REPLY_OK, true);
}

void
RuxServer_RegisterGuestCommands(bool on)
{
   static const struct {
      int slot;
      const char *setting;
      const char *word;
      NamedCmdFn handler;
   } kCommands[] = {
      {RUX_GUEST_REQ_PROGRAM_EXITED_SLOT, RUX_GUEST_REQ_PROGRAM_EXITED_SETTING,
       RUX_GUEST_REQ_PROGRAM_EXITED, RuxServer_OnProgramExited},
      {RUX_GUEST_REQ_REQUEST_SLOT, RUX_GUEST_REQ_REQUEST_SETTING, RUX_GUEST_REQ_REQUEST,
       RuxServer_OnGuestRequest},
   };
   for (const auto &c : kCommands) {
      const NamedCmdSlot *slot = NamedCmd_GetSlot(c.slot);
      bool inUse = slot != nullptr && slot->inUse != 0;
      if (on && !inUse) {
         NamedCmd_Register(c.slot, c.setting, c.word, c.handler, nullptr);
      } else if (!on && inUse && slot->handler == c.handler) {
         NamedCmd_Unregister(c.slot);
      }
   }
}

RuxError
RuxServer_BuildToolsStateEvent(const char *text, uint8_t **body, uint32_t *length)
{
   *body = nullptr;
   *length = 0;
   RuxPropList list;
   RuxPropList_Init(&list);
   int32_t state = RUX_TOOLSSTATE_NOT_INSTALLED;
   if (text != nullptr) {
      uint8_t *bytes = nullptr;
      size_t byteLength = 0;
      if (Base64_DecodeAlloc(text, &bytes, &byteLength)) {
         if (byteLength != 0 &&
             RuxPropList_Deserialize(&list, bytes, byteLength, false) != RUX_OK) {
            RuxPropList_Init(&list);   /* the list was freed */
         }
         free(bytes);
      }
      state = RUX_TOOLSSTATE_RUNNING;
   } else if (RuxServer_IsAgentRunning(false)) {
      state = RUX_TOOLSSTATE_RUNNING;
   }
   RuxServer_SetToolsState(state);
   RuxError err = RuxPropList_SetInt(&list, RUX_PROP_GUEST_TOOLS_STATE, state);
   if (err == RUX_OK) {
      err = RuxServer_AddMemoryHotAddProps(&list);
   }
   uint8_t *serial = nullptr;
   uint32_t serialLength = 0;
   if (err == RUX_OK) {
      err = RuxPropList_Serialize(&list, false, &serialLength, &serial);
   }
   RuxPropList_Free(&list);
   if (err != RUX_OK) {
      return err;
   }
   *length = 4 + serialLength;
   *body = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(*length));
   RuxServerMsg_PutU32(*body, 0, serialLength);
   if (serialLength != 0) {
      memcpy(*body + 4, serial, serialLength);
   }
   free(serial);
   return 0;
}
