/*
 * endpoint.cpp --
 *
 *    Process-id pipes and socket hand-off pipes (the exchange is drawn in
 *    qor/endpoint/endpoint.h).
 *
 *    Security: a process-id pipe grants all access to the product's user
 *    group ("__pelqar__"), the Administrators and the current user; a
 *    hand-off pipe to the group and the Administrators, and to the
 *    current user with ENDPOINT_ACCESS_GROUPS_USER or without either
 *    flag (the fixed descriptor of that case grants the same). The pipe
 *    enforces its descriptor against each client's kernel-reported uid
 *    and groups (platform/platPipe.h). A host without the product's group
 *    cannot build that descriptor: the pipe then has the current user's
 *    security (its owner and LocalSystem only), which is narrower, and
 *    the fall-back is logged.
 */
#include "qor/endpoint/endpoint.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err/err.h"
#include "pollDefault/poll.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platError.h"
#include "platform/platAccessControl.h"
#include "ssl/brokerProtocol.h"
#include "user/w32utilKiosk.h"

namespace {

const uint32_t ENDPOINT_IO_LIMIT_MS = 5000;
const size_t ENDPOINT_INFO_BLOCK_MAX = BROKER_HANDOFF_INFO_MAX;
const uint32_t ENDPOINT_PIPE_INSTANCES = 1;

/* An open process-id pipe (newest first). */
struct PidPipeRecord {
   PlatPipe *pipe;
   PlatHandle event;
   char *name;
   PidPipeRecord *next;
};

PidPipeRecord *pidPipes;

bool
WritePid(PlatPipe *pipe)
{
   uint32_t pid = (uint32_t)getpid();
   uint8_t bytes[4] = {(uint8_t)pid, (uint8_t)(pid >> 8), (uint8_t)(pid >> 16),
                       (uint8_t)(pid >> 24)};
   uint32_t written = 0;
   if (!PlatPipe_Write(pipe, bytes, sizeof bytes, &written, ENDPOINT_IO_LIMIT_MS)) {
      return false;
   }
   if (written != sizeof bytes) {
      PlatError_SetLast(ERROR_NO_DATA);
      return false;
   }
   return true;
}

/* Reads exactly length bytes, or fails (a short read leaves ERROR_BROKEN_PIPE). */
bool
ReadExactly(PlatPipe *pipe, uint8_t *buffer, uint32_t length, uint32_t *got)
{
   *got = 0;
   while (*got < length) {
      uint32_t n = 0;
      if (!PlatPipe_Read(pipe, buffer + *got, length - *got, &n, ENDPOINT_IO_LIMIT_MS)) {
         return false;
      }
      *got += n;
   }
   return true;
}

/*
 * Reads the information block: what the client writes until its five
 * texts are complete or it stops; false (logged) for a read failure
 * before any byte or a block of ENDPOINT_INFO_BLOCK_MAX bytes or more.
 */
bool
ReadInfoBlock(PlatPipe *pipe, std::string *block)
{
   uint8_t buffer[ENDPOINT_INFO_BLOCK_MAX];
   for (;;) {
      switch (Endpoint_InfoBlockState(reinterpret_cast<const uint8_t *>(block->data()),
                                      block->size())) {
      case ENDPOINT_INFO_WHOLE:
         return true;
      case ENDPOINT_INFO_TOO_LONG:
         Log_Warning("Endpoint: an information block of %zu bytes is refused\n", block->size());
         return false;
      case ENDPOINT_INFO_MORE:
         break;
      }
      uint32_t n = 0;
      if (!PlatPipe_Read(pipe, buffer, sizeof buffer, &n, ENDPOINT_IO_LIMIT_MS)) {
         if (block->empty()) {
            Log_Warning("Endpoint: no information block: %s\n", Err_LastErrorText());
            return false;
         }
         return true;   /* the client stopped: the texts it sent are all there are */
      }
      block->append((const char *)buffer, n);
   }
}

/* The next NUL-terminated text at *at (the last may end with the block), or NULL after it. */
const char *
NextText(const std::string &block, size_t *at)
{
   if (*at >= block.size()) {
      return nullptr;
   }
   const char *text = block.c_str() + *at;
   *at += strlen(text) + 1;
   return text;
}

void
SetText(char **slot, const char *text)
{
   free(*slot);
   *slot = text != nullptr ? MEM_STRDUP_OR_DIE(text) : nullptr;
}

/* Sets a socket option to 1; only a failure other than "not supported" is logged. */
void
SetOption(PlatSocket s, int level, int option, const char *what)
{
   int on = 1;
   if (setsockopt(s, level, option, &on, sizeof on) != 0 && errno != ENOPROTOOPT &&
       errno != EOPNOTSUPP) {
      Log_Warning("Endpoint: cannot set %s on socket %d: %s\n", what, s, strerror(errno));
   }
}

}  // namespace

PlatPipe *
Endpoint_CreateGroupPipe(const char *full, bool withUser, const char *who)
{
   PlatSecurityDescriptor sd = {};
   PlatAcl *acl = nullptr;
   char *error = nullptr;
   PlatPipe *pipe;
   if (W32Util_MakeGroupSecurityDescriptor(&sd, PLAT_ACCESS_GENERIC_ALL, withUser, &acl,
                                           &error)) {
      pipe = PlatPipe_CreateWithDescriptor(full, ENDPOINT_PIPE_INSTANCES, &sd);
   } else {
      Log_Warning("%s: \"%s\" gets the current user's security: %s", who, full,
                  error != nullptr ? error : "no descriptor\n");
      pipe = PlatPipe_CreateEx(full, ENDPOINT_PIPE_INSTANCES, PLATPIPE_SD_CURRENT_USER);
   }
   uint32_t err = PlatError_GetLast();
   free(error);
   free(acl);
   PlatError_SetLast(err);
   return pipe;
}

void
Endpoint_Init(Endpoint *endpoint)
{
   memset(endpoint, 0, sizeof *endpoint);
   endpoint->acceptedSocket = PLAT_INVALID_SOCKET;
   endpoint->listeningSocket = PLAT_INVALID_SOCKET;
}

void
Endpoint_Clear(Endpoint *endpoint)
{
   if (endpoint->acceptedSocket != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(endpoint->acceptedSocket);
   }
   free(endpoint->firstText);
   free(endpoint->secondText);
   free(endpoint->thirdText);
   free(endpoint->errorText);
   free(endpoint->peerAddress);
   Endpoint_Init(endpoint);
}

bool
Sock_Startup(void)
{
   int rc = PlatSocket_Startup(0x0002);
   if (rc != 0) {
      Log_Warning("Sock_Startup: the socket library did not start: %d\n", rc);
      return false;
   }
   return true;
}

bool
Pipe_NoFlags(const char *name, int a, int b)
{
   (void)name;
   return a == 0 && b == 0;
}

char *
Pipe_FullName(const char *name)
{
   const char *bare = name + strspn(name, "\\");
   if (*bare == '\0') {
      return nullptr;
   }
   return MEM_STRDUP_OR_DIE((std::string("\\\\.\\pipe\\") + bare).c_str());
}

bool
PidPipe_Set(const char *name, bool open, Endpoint *endpoint)
{
   if (!open) {
      for (PidPipeRecord **p = &pidPipes; *p != nullptr; p = &(*p)->next) {
         PidPipeRecord *r = *p;
         if (strcmp(r->name, name) == 0) {
            *p = r->next;
            if (endpoint != nullptr && endpoint->pipe == r->pipe) {
               endpoint->pipe = nullptr;
               endpoint->connectEvent = 0;
            }
            PlatPipe_Close(r->pipe);   /* its connect event goes with it */
            free(r->name);
            free(r);
            break;
         }
      }
      return true;
   }
   char *fullName = Pipe_FullName(name);
   if (fullName == nullptr) {
      Log_Warning("PidPipe_Set: \"%s\" names no pipe\n", name);
      return false;
   }
   std::string full = fullName;
   free(fullName);
   PlatPipe *pipe = Endpoint_CreateGroupPipe(full.c_str(), true, "PidPipe_Set");
   if (pipe == nullptr) {
      uint32_t err = PlatError_GetLast();
      if (err == ERROR_FILENAME_EXCED_RANGE) {
         Log_Warning("PidPipe_Set: the pipe name \"%s\" is too long\n", full.c_str());
      } else {
         Log_Warning("PidPipe_Set: cannot create \"%s\": %s\n", full.c_str(),
                     Err_CodeToText((Err_Number)err));
      }
      return false;
   }
   PlatHandle event = PlatPipe_GetConnectEvent(pipe);
   if (event == 0) {
      Log_Warning("PidPipe_Set: no connect event for \"%s\": %s\n", full.c_str(),
                  Err_LastErrorText());
      PlatPipe_Close(pipe);
      return false;
   }
   PidPipeRecord *r = static_cast<PidPipeRecord *>(MEM_CALLOC_OR_DIE(1, sizeof *r));
   r->pipe = pipe;
   r->event = event;
   r->name = MEM_STRDUP_OR_DIE(name);
   r->next = pidPipes;
   pidPipes = r;
   if (endpoint != nullptr) {
      endpoint->pipe = pipe;
      endpoint->connectEvent = event;
      endpoint->acceptFn = PidPipe_Accept;
   }
   return true;
}

namespace {

/* Takes the client waiting on a listener's pipe; a failure but "nobody" (121) goes to pipeError. */
bool
TakeClient(Endpoint *listener)
{
   if (listener->pipe == nullptr) {
      return false;
   }
   if (PlatPipe_WaitForClient(listener->pipe, 0)) {
      return true;
   }
   uint32_t err = PlatError_GetLast();
   if (err != ERROR_SEM_TIMEOUT) {
      listener->pipeError = err != 0 ? err : ERROR_GEN_FAILURE;
   }
   PlatError_SetLast(err);
   return false;
}

}  // namespace

bool
Endpoint_UnwatchFailedPipe(Endpoint *listener, void (*fn)(void *), int flags, const char *who)
{
   if (listener->pipeError == 0 || listener->connectEvent == 0) {
      return false;
   }
   Log_Warning("%s: the pipe failed while taking a client (error %u): %s; it takes no more "
               "clients\n",
               who, (unsigned)listener->pipeError,
               Err_CodeToText((Err_Number)listener->pipeError));
   (void)Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), flags, fn, nullptr,
                             POLL_DEVICE);
   listener->connectEvent = 0;   /* the pipe still owns it; nobody waits on it now */
   return true;
}

bool
PidPipe_Accept(Endpoint *listener, Endpoint *accepted)
{
   (void)accepted;
   bool ok = true;
   /* Every client already waiting is served now: the event fires once for them all. */
   while (TakeClient(listener)) {
      if (!WritePid(listener->pipe)) {
         uint32_t err = PlatError_GetLast();
         /* A client that has gone already is no failure. */
         if (err != ERROR_NO_DATA && err != ERROR_BROKEN_PIPE) {
            Log_Warning("PidPipe_Accept: cannot tell a client the process id: %s\n",
                        Err_CodeToText((Err_Number)err));
            ok = false;
         }
      }
      PlatPipe_Disconnect(listener->pipe);
   }
   return ok;
}

bool
HandoffPipe_Open(const char *name, uint32_t flags, uint32_t access, Endpoint *endpoint)
{
   (void)flags;
   char full[256];
   snprintf(full, sizeof full, BROKER_PEER_PIPE_FORMAT, name, (unsigned)getpid());
   /* Only the groups' flag leaves the current user out. */
   bool withUser = (access & ENDPOINT_ACCESS_GROUPS_USER) != 0 ||
                   (access & ENDPOINT_ACCESS_GROUPS) == 0;
   PlatPipe *pipe = Endpoint_CreateGroupPipe(full, withUser, "HandoffPipe_Open");
   if (pipe == nullptr) {
      Log_Warning("HandoffPipe_Open: cannot create \"%s\": %s\n", full, Err_LastErrorText());
      return false;
   }
   PlatHandle event = PlatPipe_GetConnectEvent(pipe);
   if (event == 0) {
      Log_Warning("HandoffPipe_Open: no connect event for \"%s\": %s\n", full,
                  Err_LastErrorText());
      PlatPipe_Close(pipe);
      return false;
   }
   endpoint->pipe = pipe;
   endpoint->connectEvent = event;
   endpoint->acceptFn = HandoffPipe_Accept;
   return true;
}

void
HandoffPipe_Close(Endpoint *endpoint)
{
   if (endpoint->pipe != nullptr) {
      PlatPipe_Close(endpoint->pipe);
      endpoint->pipe = nullptr;
      endpoint->connectEvent = 0;
   }
}

bool
HandoffPipe_Accept(Endpoint *listener, Endpoint *accepted)
{
   if (!HandoffPipe_TakeClient(listener)) {
      return false;   /* nobody (a probe, or the client went), or the pipe failed */
   }
   bool ok = HandoffPipe_Receive(listener->pipe, accepted);
   PlatPipe_Disconnect(listener->pipe);
   return ok;
}

bool
HandoffPipe_TakeClient(Endpoint *listener)
{
   return TakeClient(listener);
}

EndpointInfoState
Endpoint_InfoBlockState(const uint8_t *block, size_t size)
{
   if (size >= ENDPOINT_INFO_BLOCK_MAX) {
      return ENDPOINT_INFO_TOO_LONG;
   }
   size_t nuls = 0;
   for (size_t i = 8; i < size; i++) {
      nuls += block[i] == '\0';
   }
   return nuls >= 5 ? ENDPOINT_INFO_WHOLE : ENDPOINT_INFO_MORE;
}

void
Endpoint_ParseInfoBlock(const uint8_t *bytes, size_t size, Endpoint *endpoint)
{
   std::string block(reinterpret_cast<const char *>(bytes), size);
   uint32_t value = 0;
   if (block.size() >= 4) {
      memcpy(&value, block.data(), 4);   /* little-endian on this host */
   }
   size_t at = 8;
   const char *first = NextText(block, &at);
   const char *second = NextText(block, &at);
   const char *wordA = NextText(block, &at);
   const char *wordB = NextText(block, &at);
   const char *third = NextText(block, &at);
   endpoint->flagA = wordA != nullptr && strcmp(wordA, BROKER_GREETING_SSL) == 0;
   endpoint->flagB = wordB != nullptr && strcmp(wordB, BROKER_HANDOFF_FLAG_B) == 0;
   SetText(&endpoint->firstText, first);
   SetText(&endpoint->secondText, second);
   SetText(&endpoint->thirdText, third);
   endpoint->value = value;
}

bool
HandoffPipe_Receive(PlatPipe *pipe, Endpoint *endpoint)
{
   if (!WritePid(pipe)) {
      Log_Warning("HandoffPipe_Receive: cannot write the process id: %s\n", Err_LastErrorText());
      return false;
   }
   uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE];
   uint32_t got = 0;
   if (!ReadExactly(pipe, info, sizeof info, &got)) {
      Log_Warning("HandoffPipe_Receive: %u of %u bytes of protocol information: %s\n", got,
                  (unsigned)sizeof info, Err_LastErrorText());
      return false;
   }
   PlatSocket s = PlatSocket_FromProtocolInfo(info);
   if (s == PLAT_INVALID_SOCKET) {
      Log_Warning("HandoffPipe_Receive: no socket for the protocol information: %u\n",
                  PlatError_GetLast());
      return false;
   }
   if (endpoint == nullptr) {
      Log_Warning("HandoffPipe_Receive: no endpoint for the socket\n");
      PlatSocket_Close(s);
      return false;
   }
   std::string block;
   if (!ReadInfoBlock(pipe, &block)) {
      PlatSocket_Close(s);
      return false;
   }
   SetOption(s, IPPROTO_TCP, TCP_NODELAY, "no-delay");
   SetOption(s, SOL_SOCKET, SO_KEEPALIVE, "keep-alive");

   if (endpoint->acceptedSocket != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(endpoint->acceptedSocket);   /* one the owner never took */
   }
   endpoint->acceptedSocket = s;
   endpoint->pipe = nullptr;
   Endpoint_ParseInfoBlock(reinterpret_cast<const uint8_t *>(block.data()), block.size(),
                           endpoint);
   return true;
}
