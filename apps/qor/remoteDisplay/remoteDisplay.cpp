/*
 * remoteDisplay.cpp --
 *
 *    The remote display server's settings, its listening port, the
 *    attached clients and the fan-out of display events to them (see
 *    remoteDisplay.h for the port's states). The handshake of each
 *    accepted viewer is remoteDisplayAuth.cpp's; the session after it is
 *    the session back end's (rfbSession.h).
 */
#include "qor/remoteDisplay/remoteDisplay.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platSocket.h"
#include "platform/platSocketEvent.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "qor/remoteDisplay/rfbSession.h"
#include "qor/remoteDisplayBase/remoteDisplayConsts.h"
#include "ssl/sockConn.h"
#include "user/msg.h"

namespace {

// Runs the listening port of the remote display and keeps the list of attached clients that
// display events are sent to. ModuleStart goes through Setup and Init, where ApplySettings opens
// the port if it is enabled. Accepted sockets pass the checks in RemoteDisplay_Accept and go on to
// the handshake. RemoteDisplay_StartSessionOf leaves user, peer and mode in the shared state,
// where RemoteDisplay_AddClient picks them up. Broadcasts walk the client list, and the timer's
// RemoteDisplay_Poll refreshes client stamps and retries a failed start. The state has no lock of
// its own.
struct RemoteDisplayState {
   PlatSocket listenSocket = PLAT_INVALID_SOCKET;
   bool pollRegistered = false;
   RemoteDisplayConfig config = {};
   int boundPort = 0;
   int lastError = 0;
   int startRetries = 0;
   std::vector<RemoteDisplayClient *> clients;
   int maxClients = REMOTEDISPLAY_MAX_CLIENTS;
   RemoteDisplayKeymap keymap = {nullptr, 0};
   const char *currentUser = nullptr;
   const char *currentPeer = nullptr;
   int currentMode = REMOTEDISPLAY_MODE_REMOVED;
   char hostName[256] = {0};
   std::string presetName;
   bool hasPresetName = false;
   int useCount = 0;
   int secondaryCount = 0;
   uint64_t stampCounter = 0;
   bool setUp = false;
};

RemoteDisplayState rd;

}  // namespace

static bool
RemoteDisplayRunning(void)
{
   return rd.listenSocket != PLAT_INVALID_SOCKET;
}

/*
 *----------------------------------------------------------------------
 * Settings
 *----------------------------------------------------------------------
 */

static std::string
RemoteDisplayDefaultKeymap(void)
{
   char *file = Config_GetString(REMOTEDISPLAY_DEFAULT_KEYMAP_FILE, "%s",
                                 REMOTEDISPLAY_SETTING_KEYMAP_FILE);
   std::string path = file != nullptr ? file : REMOTEDISPLAY_DEFAULT_KEYMAP_FILE;
   free(file);
   char *module = Hostinfo_GetModulePath(0);
   if (module != nullptr) {
      std::string dir = module;
      free(module);
      size_t slash = dir.rfind('/');
      if (slash != std::string::npos) {
         // The file name is put behind the module's directory: "/a/b/prog" and "map" give
         // "/a/b/map". Without a module path, or without a slash in it, the name is used as it is.
         path = dir.substr(0, slash + 1) + path;
      }
   }
   return path;
}

/* The settings as a record: false (a warning) when one of them cannot be one. */
static bool
RemoteDisplayReadSettings(RemoteDisplayConfig *out)
{
   // Clearing the whole record matters beyond the defaults: RemoteDisplay_ApplySettings compares
   // records byte by byte, so the unused ends of the strings must be equal too.
   memset(out, 0, sizeof *out);
   out->port = Config_GetLong(REMOTEDISPLAY_DEFAULT_PORT, "%s", REMOTEDISPLAY_SETTING_PORT);
   // 0 and 65535 pass, -1 and 65536 do not. No setting's text has been allocated yet, so this
   // check can return at once.
   if (out->port < 0 || out->port > 65535) {
      Log_Warning("RemoteDisplay: the port %d is not a TCP port.\n", out->port);
      return false;
   }
   bool ok = true;
   char *ip = Config_GetStringOrNull(nullptr, "%s", REMOTEDISPLAY_SETTING_IP);
   if (ip != nullptr) {
      // The array also has to hold the terminator, so a text exactly as long as the array is
      // already too long.
      if (strlen(ip) >= sizeof out->listenAddress) {
         Log_Warning("RemoteDisplay: the listen address \"%s\" is too long.\n", ip);
         ok = false;
      } else {
         strcpy(out->listenAddress, ip);
      }
      free(ip);
   }
   char *key = Config_GetStringOrNull(nullptr, "%s", REMOTEDISPLAY_SETTING_KEY);
   if (ok && key != nullptr) {
      uint8_t decoded[sizeof out->keySchedule + 4];
      size_t length = 0;
      // The decoded setting must fill the key schedule exactly; a shorter or longer one is refused
      // rather than padded or cut.
      if (!Base64_Decode(key, decoded, sizeof decoded, &length) ||
          length != sizeof out->keySchedule) {
         Log_Warning("RemoteDisplay: the key setting is not a key schedule.\n");
         ok = false;
      } else {
         memcpy(out->keySchedule, decoded, sizeof out->keySchedule);
         out->hasPassword = 1;
      }
      // explicit_bzero is not optimized away, as a plain memset of a buffer about to go out of
      // scope may be, so the decoded key does not stay on the stack.
      explicit_bzero(decoded, sizeof decoded);
   }
   // The text form is wiped even when an earlier setting was refused, which is why the checks note
   // a failure in ok and go on.
   if (key != nullptr) {
      explicit_bzero(key, strlen(key));
      free(key);
   }
   char *keymap = Config_GetStringOrNull(nullptr, "%s", REMOTEDISPLAY_SETTING_KEYMAP);
   std::string path = keymap != nullptr ? keymap : RemoteDisplayDefaultKeymap();
   free(keymap);
   if (ok && path.size() >= sizeof out->keymapPath) {
      Log_Warning("RemoteDisplay: the keymap path is too long.\n");
      ok = false;
   }
   if (ok) {
      strcpy(out->keymapPath, path.c_str());
   } else {
      // A refused record may already hold the key, so it is wiped before the caller gets it back.
      explicit_bzero(out, sizeof *out);
   }
   return ok;
}

bool
RemoteDisplay_ApplySettings(int *error)
{
   Log_Message("RemoteDisplay: applying the settings.\n");
   if (error != nullptr) {
      *error = 0;
   }
   if (!Config_GetBool(false, "%s", REMOTEDISPLAY_SETTING_ENABLED)) {
      RemoteDisplay_Stop();
      return true;
   }
   RemoteDisplayConfig config;
   // Settings that cannot be read leave a running port and its clients as they are.
   if (!RemoteDisplayReadSettings(&config)) {
      if (error != nullptr) {
         *error = -1;
      }
      return false;
   }
   // The comparison counts only while the port runs, so that equal settings still start a port
   // that is closed.
   if (RemoteDisplayRunning() && memcmp(&config, &rd.config, sizeof config) == 0) {
      Log_Message("RemoteDisplay: the settings are unchanged.\n");
      explicit_bzero(&config, sizeof config);
      return true;
   }
   Log_Message("RemoteDisplay: the settings changed; the port (re)starts.\n");
   // Stopping comes first because RemoteDisplay_Start refuses while a listener exists. It also
   // ends the clients that came through the port.
   RemoteDisplay_Stop();
   rd.config = config;
   explicit_bzero(&config, sizeof config);
   return RemoteDisplay_Start(error);
}

/*
 *----------------------------------------------------------------------
 * The port
 *----------------------------------------------------------------------
 */

static void
RemoteDisplayFreeKeymap(void)
{
   free(rd.keymap.bytes);
   rd.keymap = {nullptr, 0};
}

static bool
RemoteDisplayLoadKeymap(const char *path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      return false;
   }
   std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   // The extra byte keeps the request above zero for an empty file, since malloc(0) may return
   // null and would look like a failure. The pointer is overwritten, so an earlier keymap must
   // have been freed by RemoteDisplayFreeKeymap before.
   rd.keymap.bytes = static_cast<uint8_t *>(malloc(bytes.size() + 1));
   if (rd.keymap.bytes == nullptr) {
      return false;
   }
   memcpy(rd.keymap.bytes, bytes.data(), bytes.size());
   rd.keymap.length = bytes.size();
   return true;
}

/*
 * Without a key the port takes only this process's own user: a peer on
 * this host whose socket another user owns is refused, and so is a
 * loopback peer whose socket cannot be found. A peer on another host
 * (the address setting opened the port to them) has no owner here.
 */
static bool
RemoteDisplayPeerIsOurUser(PlatSocket s, bool loopback, const std::string &peer)
{
   uint32_t uid = 0;
   bool local = PlatSocket_GetLocalPeerOwner(s, &uid);
   if (local && uid == (uint32_t)geteuid()) {
      return true;
   }
   if (!local && !loopback) {
      return true;
   }
   if (local) {
      RemoteDisplayAuth_LogRefusal("%s is refused: its socket belongs to user %u, and a port "
                                   "without a password takes only user %u.",
                                   peer.c_str(), uid, (unsigned)geteuid());
   } else {
      RemoteDisplayAuth_LogRefusal("%s is refused: the owner of its socket is not known, and "
                                   "a port without a password takes only user %u.",
                                   peer.c_str(), (unsigned)geteuid());
   }
   return false;
}

static void
RemoteDisplay_Accept(void *)
{
   PlatSocket s = PlatSocket_Accept(rd.listenSocket);
   if (s == PLAT_INVALID_SOCKET) {
      return;
   }
   bool loopback = false;
   char *peerText = PlatSocket_GetPeerAddressText(s, &loopback);
   std::string peer = peerText != nullptr ? peerText : REMOTEDISPLAY_UNKNOWN_PEER;
   free(peerText);
   if ((int)rd.clients.size() >= rd.maxClients) {
      Log_Warning("RemoteDisplay: %s is refused: %d clients are attached already.\n",
                  peer.c_str(), rd.maxClients);
      PlatSocket_Close(s);
      return;
   }
   // Up to the SockConn_AttachToFd call the raw socket is the one thing to give back, so each
   // refusal just closes it.
   if (!rd.config.hasPassword && !RemoteDisplayPeerIsOurUser(s, loopback, peer)) {
      PlatSocket_Close(s);
      return;
   }
   if (!RemoteDisplayAuth_Admit(peer.c_str())) {
      PlatSocket_Close(s);
      return;
   }
   int error = 0;
   SockConn *conn = SockConn_AttachToFd(s, nullptr, &error);
   if (conn == nullptr) {
      Log_Warning("RemoteDisplay: the connection of %s cannot be set up.\n", peer.c_str());
      PlatSocket_Close(s);
      return;
   }
   RemoteDisplayAuth_Run(conn, peer.c_str());
}

static PollClassSet
RemoteDisplayPollClasses(void)
{
   return PollClassSet_Singleton(POLL_CS_MAIN);
}

static void
RemoteDisplayCloseListener(void)
{
   // The callback goes before its socket, so the poll loop is not left watching a closed
   // descriptor. The arguments repeat those of the Poll_AddCallback call in RemoteDisplayListen; a
   // change to one has to be made in the other.
   if (rd.pollRegistered) {
      Poll_RemoveCallback(RemoteDisplayPollClasses(),
                          POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ,
                          RemoteDisplay_Accept, nullptr, POLL_DEVICE);
      rd.pollRegistered = false;
   }
   if (rd.listenSocket != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(rd.listenSocket);
      rd.listenSocket = PLAT_INVALID_SOCKET;
   }
   rd.boundPort = 0;
}

/*
 * Listens on the configured address and port: 0, or the socket error number.
 * Without an address the port listens on every address only when viewers
 * must give the key; a port that takes anyone stays on loopback, so that
 * only this host's users reach it.
 */
static int
RemoteDisplayListen(void)
{
   // The address is kept in host byte order, hence the ntohl for a configured one.
   uint32_t address = rd.config.hasPassword ? INADDR_ANY : PLAT_INADDR_LOOPBACK;
   if (rd.config.listenAddress[0] != '\0') {
      in_addr in;
      if (inet_pton(AF_INET, rd.config.listenAddress, &in) != 1) {
         return (int)WSAEINVAL;
      }
      address = ntohl(in.s_addr);
   }
   PlatSocket s = PlatSocket_Create(PLAT_AF_INET, 1 /* stream */, 0);
   if (s == PLAT_INVALID_SOCKET) {
      return (int)PlatError_GetLast();
   }
   if (PlatSocket_BindIPv4(s, address, (uint16_t)rd.config.port) != 0 ||
       PlatSocket_Listen(s, 5) != 0 || PlatSocket_SetNonBlocking(s, true) != 0) {
      // The error is read before the close, which could replace it.
      int err = (int)PlatError_GetLast();
      PlatSocket_Close(s);
      // 0 would tell the caller that the port listens, so an unset error becomes WSAEINVAL.
      return err != 0 ? err : (int)WSAEINVAL;
   }
   // The socket is stored before the poll registration so that RemoteDisplayCloseListener can undo
   // the listen when that fails; pollRegistered is still false then and no callback is removed.
   rd.listenSocket = s;
   // With a configured port of 0 the system picks one, and this asks which.
   rd.boundPort = PlatSocket_GetLocalPort(s);
   if (Poll_AddCallback(RemoteDisplayPollClasses(),
                        POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ,
                        RemoteDisplay_Accept, nullptr, POLL_DEVICE, (intptr_t)s,
                        nullptr) != POLL_STATUS_OK) {
      RemoteDisplayCloseListener();
      return (int)WSAENOBUFS;
   }
   rd.pollRegistered = true;
   return 0;
}

/* Warns of a port that takes viewers without a key, or that other hosts reach. */
static void
RemoteDisplayWarnOfExposure(const char *where)
{
   if (!rd.config.hasPassword) {
      Log_Warning("RemoteDisplay: port %d takes viewers without a password.\n", rd.boundPort);
   }
   in_addr in;
   // Loopback is the whole 127 block: 0x7F000001 shifted right by 24 leaves 127. The text "every
   // address" does not parse as an address, so it counts as open to other hosts.
   bool loopback = inet_pton(AF_INET, where, &in) == 1 && (ntohl(in.s_addr) >> 24) == 127;
   if (!loopback) {
      Log_Warning("RemoteDisplay: port %d is open to other hosts on %s.\n", rd.boundPort,
                  where);
   }
}

bool
RemoteDisplay_Start(int *error)
{
   if (RemoteDisplayRunning()) {
      Log_Message("RemoteDisplay: the port runs already.\n");
      if (error != nullptr) {
         *error = -1;
      }
      return false;
   }
   // A keymap that cannot be read does not stop the port; it goes on with the empty record
   // {nullptr, 0}.
   if (!RemoteDisplayLoadKeymap(rd.config.keymapPath)) {
      Log_Message("RemoteDisplay: the keymap \"%s\" is not loaded; the built-in one is used.\n",
                  rd.config.keymapPath);
      RemoteDisplayFreeKeymap();
   }
   int err = RemoteDisplayListen();
   if (err == 0) {
      /* A port that starts again counts no failures of before. */
      RemoteDisplayAuth_ResetThrottle();
      const char *where = rd.config.listenAddress[0] != '\0' ? rd.config.listenAddress
                          : rd.config.hasPassword         ? "every address"
                                                          : "127.0.0.1";
      Log_Message("RemoteDisplay: listening on %s port %d.\n", where, rd.boundPort);
      RemoteDisplayWarnOfExposure(where);
      rd.lastError = 0;
      rd.startRetries = 0;
      RemoteDisplay_PublishState();
      if (error != nullptr) {
         *error = 0;
      }
      return true;
   }
   RemoteDisplayFreeKeymap();
   Log_Warning("RemoteDisplay: port %d cannot listen: %s (%d).\n", rd.config.port,
               Err_CodeToText((Err_Number)err), err);
   rd.lastError = err;
   // Only an address in use arms the retries that the timer makes through RemoteDisplay_Poll;
   // other errors do not.
   if (err == WSAEADDRINUSE && rd.startRetries == 0) {
      rd.startRetries = REMOTEDISPLAY_START_RETRIES;
   }
   RemoteDisplay_PublishState();
   if (error != nullptr) {
      *error = err;
   }
   return false;
}

void
RemoteDisplay_Stop(void)
{
   if (!RemoteDisplayRunning()) {
      return;
   }
   Log_Message("RemoteDisplay: closing port %d.\n", rd.boundPort);
   RemoteDisplayCloseListener();
   rd.lastError = 0;
   // The search starts over after each close, since a removal changes the list and invalidates
   // iterators. Clients with another mode stay attached.
   for (;;) {
      auto it = std::find_if(rd.clients.begin(), rd.clients.end(), [](RemoteDisplayClient *c) {
         return c->mode == REMOTEDISPLAY_MODE_PORT;
      });
      if (it == rd.clients.end()) {
         break;
      }
      RemoteDisplayClient *c = *it;
      c->close(c);
      // The client may be gone after its close, so the pointer is only compared until the list
      // shows that it is still attached.
      if (std::find(rd.clients.begin(), rd.clients.end(), c) != rd.clients.end()) {
         /* A close that did not remove its client would loop for ever. */
         RemoteDisplay_RemoveClient(c);
      }
   }
   RemoteDisplayFreeKeymap();
   RemoteDisplay_PublishState();
}

void
RemoteDisplay_Poll(void)
{
   for (RemoteDisplayClient *c : rd.clients) {
      if (c->vmdbEntry != nullptr) {
         RemoteDisplay_PublishClientStamp(c->vmdbEntry, c->stamp);
      }
   }
   RemoteDisplayAuth_Poll();
   if (!RemoteDisplayRunning() && rd.startRetries > 0) {
      rd.startRetries--;
      RemoteDisplay_Start(nullptr);
   }
}

bool
RemoteDisplay_GetConfig(RemoteDisplayConfig *out, int *error)
{
   if (out != nullptr) {
      *out = rd.config;
      // The configured port can be 0, so a running port reports the one it really got.
      if (RemoteDisplayRunning()) {
         out->port = rd.boundPort;
      }
   }
   if (error != nullptr) {
      *error = rd.lastError;
   }
   return RemoteDisplayRunning();
}

const RemoteDisplayKeymap *
RemoteDisplay_GetKeymap(void)
{
   return &rd.keymap;
}

/*
 *----------------------------------------------------------------------
 * Life cycle
 *----------------------------------------------------------------------
 */

static void
RemoteDisplayPollTimer(void *)
{
   RemoteDisplay_Poll();
}

bool
RemoteDisplay_Setup(void)
{
   if (!Sock_Init()) {
      Log_Warning("RemoteDisplay: the socket library does not start.\n");
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(msg.remoteDisplay.setup)The remote display cannot start: the "
                          "socket library does not start.\n");
      return false;
   }
   // The socket library is released on this failure because setUp is still false and
   // RemoteDisplay_Free would skip it.
   if (!RemoteDisplay_OpenEndpoint()) {
      Sock_Cleanup();
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(msg.remoteDisplay.endpoint)The remote display cannot start: "
                          "its console endpoint cannot be opened.\n");
      return false;
   }
   rd.setUp = true;
   return true;
}

bool
RemoteDisplay_Init(void)
{
   if (!RemoteDisplay_WatchEndpoint(true)) {
      Log_Warning("RemoteDisplay: the console endpoint cannot be watched.\n");
      RemoteDisplay_CloseEndpoint();
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(msg.remoteDisplay.watch)The remote display cannot start: "
                          "its console endpoint cannot be watched.\n");
      return false;
   }
   RemoteDisplay_PublishEnabled(true);
   int max = Config_GetLong(REMOTEDISPLAY_MAX_CLIENTS, "%s", REMOTEDISPLAY_SETTING_MAX_CLIENTS);
   // A limit out of range, a negative one included, falls back to the maximum. 0 stays 0 and
   // admits nobody, as RemoteDisplay_Accept refuses once the count reaches the limit.
   rd.maxClients = (max < 0 || max > REMOTEDISPLAY_MAX_CLIENTS) ? REMOTEDISPLAY_MAX_CLIENTS : max;
   RemoteDisplay_FillHostName();
   Poll_AddEventCallback(RemoteDisplayPollTimer, nullptr, true, 1000000, nullptr);
   int error = 0;
   // A port that does not open is not fatal: the module stays up, and later settings or a retry
   // can open it.
   if (!RemoteDisplay_ApplySettings(&error)) {
      Log_Message("RemoteDisplay: the port is not open (%d).\n", error);
   }
   return true;
}

void
RemoteDisplay_Shutdown(void)
{
   RemoteDisplay_PublishEnabled(false);
   (void)RemoteDisplay_WatchEndpoint(false);
   // Without the timer no further retry comes from it to open the port once it is closed.
   Poll_RemoveEventCallback(RemoteDisplayPollTimer, nullptr, true);
   RemoteDisplay_Stop();
}

void
RemoteDisplay_Free(void)
{
   RemoteDisplay_CloseEndpoint();
   // The flag pairs a successful setup with one Sock_Cleanup, however often this runs.
   if (rd.setUp) {
      Sock_Cleanup();
      rd.setUp = false;
   }
   rd.clients.clear();
   rd.clients.shrink_to_fit();
   // The record holds the key schedule, so it is wiped and not merely marked unused.
   explicit_bzero(&rd.config, sizeof rd.config);
   rd.startRetries = 0;
   rd.lastError = 0;
}

bool
RemoteDisplay_ModuleStart(void)
{
   if (!RemoteDisplay_Setup()) {
      return false;
   }
   // A failed Init leaves the socket library started by Setup, which RemoteDisplay_Free then takes
   // back.
   if (!RemoteDisplay_Init()) {
      RemoteDisplay_Free();
      return false;
   }
   return true;
}

void
RemoteDisplay_ModuleStop(void)
{
   RemoteDisplay_Shutdown();
   RemoteDisplay_Free();
}

/*
 *----------------------------------------------------------------------
 * Clients
 *----------------------------------------------------------------------
 */

uint64_t
RemoteDisplay_Stamp(void)
{
   return ++rd.stampCounter;
}

const char *
RemoteDisplay_CurrentUser(void)
{
   return rd.currentUser;
}

const char *
RemoteDisplay_CurrentPeer(void)
{
   return rd.currentPeer;
}

int
RemoteDisplay_CurrentMode(void)
{
   return rd.currentMode;
}

void
RemoteDisplay_StartSessionOf(SockConn *conn, const char *user, const char *peer, int mode)
{
   // The strings are borrowed for the length of the call. A client added during
   // Display_StartSession copies them; outside it the fields are null, and RemoteDisplay_AddClient
   // falls back to an empty user and REMOTEDISPLAY_UNKNOWN_PEER.
   rd.currentUser = user;
   rd.currentPeer = peer;
   rd.currentMode = mode;
   Display_StartSession(conn);
   rd.currentUser = nullptr;
   rd.currentPeer = nullptr;
   rd.currentMode = REMOTEDISPLAY_MODE_REMOVED;
}

void
RemoteDisplay_AddClient(RemoteDisplayClient *client)
{
   rd.clients.push_back(client);
   client->user = strdup(rd.currentUser != nullptr ? rd.currentUser : "");
   client->peer = strdup(rd.currentPeer != nullptr ? rd.currentPeer : REMOTEDISPLAY_UNKNOWN_PEER);
   client->mode = rd.currentMode;
   client->vmdbEntry = RemoteDisplay_PublishClient(client->user, client->peer, client->mode);
   // The new client missed the earlier broadcasts, so it is given the current state through the
   // same slots that the broadcasts use. It is in the list by now.
   const DisplayClientState *state = Display_GetClientState();
   if (client->slots[2] != nullptr) {
      client->slots[2](client, state->displayFlag, 0, 0);
   }
   if (client->slots[0] != nullptr) {
      client->slots[0](client, state->triple[0], state->triple[1], state->triple[2]);
   }
   if (client->slots[1] != nullptr) {
      client->slots[1](client, state->value, 0, 0);
   }
   Display_ClientsChanged();
}

void
RemoteDisplay_RemoveClient(RemoteDisplayClient *client)
{
   // The lookup comes first: a client removed twice panics here before its strings could be freed
   // again.
   auto it = std::find(rd.clients.begin(), rd.clients.end(), client);
   if (it == rd.clients.end()) {
      Panic("RemoteDisplay: the client %p is not attached.\n", (void *)client);
   }
   if (client->vmdbEntry != nullptr) {
      RemoteDisplay_UnpublishClient(client->vmdbEntry);
      free(client->vmdbEntry);
      client->vmdbEntry = nullptr;
   }
   free(client->user);
   free(client->peer);
   client->user = client->peer = nullptr;
   client->mode = REMOTEDISPLAY_MODE_REMOVED;
   *it = rd.clients.back();
   // The last client has taken the free place, so the order changes: removing A from A, B, C
   // leaves C, B. An index used with RemoteDisplay_GetClient may mean another client after a
   // removal. The client record itself is not freed here.
   rd.clients.pop_back();
   Display_ClientsChanged();
}

int
RemoteDisplay_ClientCount(void)
{
   return (int)rd.clients.size();
}

const RemoteDisplayClient *
RemoteDisplay_GetClient(int index)
{
   return index >= 0 && index < (int)rd.clients.size() ? rd.clients[index] : nullptr;
}

int
RemoteDisplay_MaxClients(void)
{
   return rd.maxClients;
}

/*
 *----------------------------------------------------------------------
 * Broadcasts
 *----------------------------------------------------------------------
 */

static void
RemoteDisplayFanOut(int slot, uintptr_t a, uintptr_t b, uintptr_t c, bool required)
{
   Display_MarkDirty();
   /* A slot may remove its own client: walk a copy of the list. */
   std::vector<RemoteDisplayClient *> clients = rd.clients;
   for (RemoteDisplayClient *client : clients) {
      RemoteDisplaySlotFn fn = client->slots[slot];
      if (fn == nullptr) {
         // Only the broadcasts of slots 4 and 5 ask for this; in the others a client with a null
         // slot is passed over.
         if (required) {
            Panic("RemoteDisplay: client %p has no slot %d.\n", (void *)client, slot);
         }
         continue;
      }
      fn(client, a, b, c);
   }
}

void
RemoteDisplay_BroadcastSlot0(uintptr_t a, uintptr_t b, uintptr_t c)
{
   RemoteDisplayFanOut(0, a, b, c, false);
}

void
RemoteDisplay_BroadcastSlot1(uintptr_t a)
{
   RemoteDisplayFanOut(1, a, 0, 0, false);
}

void
RemoteDisplay_BroadcastSlot2(uintptr_t a)
{
   RemoteDisplayFanOut(2, a, 0, 0, false);
}

void
RemoteDisplay_BroadcastSlot3(const void *buffer, size_t length)
{
   RemoteDisplayFanOut(3, (uintptr_t)buffer, length, 0, false);
}

void
RemoteDisplay_BroadcastSlot4(uintptr_t a, uintptr_t b)
{
   RemoteDisplayFanOut(4, a, b, 0, true);
}

int
RemoteDisplay_BroadcastSlot5(uintptr_t a, uintptr_t b)
{
   RemoteDisplayFanOut(5, a, b, 0, true);
   // The count is taken after the walk: with three clients, one of which removes itself in its
   // slot, the answer is 2.
   return (int)rd.clients.size();
}

void
RemoteDisplay_BroadcastSlot6(uintptr_t a, uintptr_t b, uintptr_t c)
{
   RemoteDisplayFanOut(6, a, b, c, false);
}

void
RemoteDisplay_BroadcastSlot8(uintptr_t p)
{
   RemoteDisplayFanOut(8, p, 0, 0, false);
}

void
RemoteDisplay_BroadcastSlot9(void)
{
   // With a use count of 0 the display is not marked dirty either.
   if (rd.useCount > 0) {
      RemoteDisplayFanOut(9, 0, 0, 0, false);
   }
}

/*
 *----------------------------------------------------------------------
 * Host name and use counters
 *----------------------------------------------------------------------
 */

void
RemoteDisplay_PresetHostName(const char *name)
{
   // The flag and not the text tells whether a name is preset, so an empty preset counts too; null
   // takes the preset back.
   rd.hasPresetName = name != nullptr;
   rd.presetName = name != nullptr ? name : "";
}

void
RemoteDisplay_FillHostName(void)
{
   if (rd.hasPresetName) {
      snprintf(rd.hostName, sizeof rd.hostName, "%s", rd.presetName.c_str());
      return;
   }
   char *name = Hostinfo_HostName();
   // 255 characters are the longest name that fits with its terminator. A name of 256 or more sets
   // the error WSAEFAULT and is replaced by the product name, as an empty or missing one is.
   bool ok = name != nullptr && name[0] != '\0' && strlen(name) < sizeof rd.hostName;
   if (name != nullptr && strlen(name) >= sizeof rd.hostName) {
      PlatError_SetLast(WSAEFAULT);
   }
   if (ok) {
      strcpy(rd.hostName, name);
   } else {
      snprintf(rd.hostName, sizeof rd.hostName, "%s", ProductState_GetName());
      Log_Message("RemoteDisplay: no host name; \"%s\" is used.\n", rd.hostName);
   }
   free(name);
}

const char *
RemoteDisplay_HostName(void)
{
   return rd.hostName;
}

void
RemoteDisplay_Acquire(void)
{
   // Only the step from 0 to 1 starts the updates; further users just raise the count.
   if (++rd.useCount == 1) {
      Display_StartUpdates();
   }
}

void
RemoteDisplay_Release(void)
{
   // The test for more than 0 guards the decrement, so a release too many changes nothing and the
   // count does not go negative.
   if (rd.useCount > 0 && --rd.useCount == 0) {
      Display_StopUpdates();
   }
}

void
RemoteDisplay_Sync(void)
{
   // Nothing is counted here; the display is told once more what the present count calls for.
   if (rd.useCount > 0) {
      Display_StartUpdates();
   } else {
      Display_StopUpdates();
   }
}

int
RemoteDisplay_UseCount(void)
{
   return rd.useCount;
}

void
RemoteDisplay_IncSecondary(void)
{
   rd.secondaryCount++;
}

void
RemoteDisplay_DecSecondary(void)
{
   rd.secondaryCount--;
}

int
RemoteDisplay_SecondaryCount(void)
{
   return rd.secondaryCount;
}
