/*
 * platDevice.cpp --
 *
 *    Kernel-driver devices over Unix-domain sockets under
 *    $PELQAR_ROOT/devices (platform/platDevice.h): the client side that
 *    PlatFile_Create and PlatFile_DeviceIoControl use, the server loop of
 *    a process that stands for a driver, and the in-process stand-ins.
 */
#include "platform/platDevice.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platDeviceInt.h"
#include "platform/platError.h"
#include "platform/platRoot.h"
#include "platform/platSocketPathInt.h"

namespace {

const char DEVICE_PREFIX[] = "\\\\.\\";
/* Requests and replies beyond this are refused: no driver control moves more. */
const uint32_t DEVICE_MAX_TRANSFER = 16u << 20;

struct StandIn {
   PlatDeviceHandler handler;
   void *data;
};

std::mutex standInLock;
std::map<std::string, StandIn> &
StandIns(void)
{
   static auto *table = new std::map<std::string, StandIn>;
   return *table;
}

/* Names whose opens fail, with the error each gives (under standInLock). */
std::map<std::string, uint32_t> &
Refusals(void)
{
   static auto *table = new std::map<std::string, uint32_t>;
   return *table;
}

std::string
DeviceDirectory(void)
{
   char *dir = PlatRoot_EnsureDir("devices");
   if (dir == nullptr) {
      return "";
   }
   std::string result(dir);
   free(dir);
   return result;
}

/* A new connection to a device's socket, or -1. */
int
DeviceConnect(const std::string &path)
{
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   int rc = WithSocketAddress(path, [&](struct sockaddr *a, socklen_t l) {
      return connect(fd, a, l);
   });
   if (rc != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

}  // namespace

/*
 * An open device: its socket path and the connections not in use. A
 * control takes an idle connection (or makes one), so that controls from
 * several threads run at once, each on a connection of its own.
 */
struct PlatDevice {
   bool served = false;
   std::string path;
   std::string name;
   StandIn standIn = {nullptr, nullptr};
   std::mutex lock;
   std::vector<int> idle;
};

struct PlatDeviceServer {
   std::string name;
   std::string path;
   int listenFd = -1;
   int stopPipe[2] = {-1, -1};
   PlatDeviceHandler handler = nullptr;
   void *data = nullptr;
   std::thread acceptThread;
   std::mutex lock;
   std::vector<int> connections;
   std::vector<std::thread> workers;
};

bool
PlatDevice_IsDevicePath(const char *path, const char **name)
{
   size_t prefixLen = sizeof DEVICE_PREFIX - 1;
   if (path == nullptr || strncmp(path, DEVICE_PREFIX, prefixLen) != 0 ||
       path[prefixLen] == '\0') {
      return false;
   }
   const char *rest = path + prefixLen;
   if (strncasecmp(rest, "Global\\", 7) == 0 && rest[7] != '\0') {
      rest += 7;   /* the global namespace names the same device */
   }
   if (strncasecmp(rest, "pipe\\", 5) == 0 || strchr(rest, '\\') != nullptr ||
       strchr(rest, '/') != nullptr) {
      return false;
   }
   if (strncmp(rest, "PhysicalDrive", 13) == 0) {
      return false;
   }
   if (name != nullptr) {
      *name = rest;
   }
   return true;
}

PlatDevice *
PlatDevice_Open(const char *name)
{
   if (name == nullptr || *name == '\0') {
      PlatError_SetLast(ERROR_INVALID_NAME);
      return nullptr;
   }
   std::string file = PlatSocketFileName(name);
   {
      std::lock_guard<std::mutex> guard(standInLock);
      auto it = Refusals().find(file);
      if (it != Refusals().end()) {
         PlatError_SetLast(it->second);
         return nullptr;
      }
   }
   std::string dir = DeviceDirectory();
   if (!dir.empty()) {
      std::string path = dir + "/" + file;
      int fd = DeviceConnect(path);
      if (fd >= 0) {
         PlatDevice *device = new PlatDevice;
         device->served = true;
         device->path = path;
         device->name = name;
         device->idle.push_back(fd);
         return device;
      }
   }
   StandIn standIn = {nullptr, nullptr};
   {
      std::lock_guard<std::mutex> guard(standInLock);
      auto it = StandIns().find(file);
      if (it != StandIns().end()) {
         standIn = it->second;
      }
   }
   if (standIn.handler == nullptr &&
       !PlatDriverStandIn_Find(file.c_str(), &standIn.handler, &standIn.data)) {
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return nullptr;
   }
   PlatDevice *device = new PlatDevice;
   device->name = name;
   device->standIn = standIn;
   return device;
}

bool
PlatDevice_Control(PlatDevice *device, uint32_t code, const void *input, uint32_t inputLength,
                   void *output, uint32_t outputLength, uint32_t *returned)
{
   if (returned != nullptr) {
      *returned = 0;
   }
   if (device == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   if ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0) ||
       inputLength > DEVICE_MAX_TRANSFER || outputLength > DEVICE_MAX_TRANSFER) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (!device->served) {
      uint32_t done = 0;
      PlatError_SetLast(ERROR_SUCCESS);
      bool ok = device->standIn.handler(device->standIn.data, device->name.c_str(), code, input,
                                        inputLength, output, outputLength, &done);
      if (ok && returned != nullptr) {
         *returned = done > outputLength ? outputLength : done;
      }
      return ok;
   }
   int fd = -1;
   {
      std::lock_guard<std::mutex> guard(device->lock);
      if (!device->idle.empty()) {
         fd = device->idle.back();
         device->idle.pop_back();
      }
   }
   if (fd < 0 && (fd = DeviceConnect(device->path)) < 0) {
      PlatError_SetLast(ERROR_BROKEN_PIPE);
      return false;
   }
   uint32_t header[3] = {code, inputLength, outputLength};
   uint32_t reply[3];
   if (!PlatSocketWriteAll(fd, header, sizeof header) ||
       (inputLength > 0 && !PlatSocketWriteAll(fd, input, inputLength)) ||
       !PlatSocketReadAll(fd, reply, sizeof reply) || reply[2] > outputLength ||
       (reply[2] > 0 && !PlatSocketReadAll(fd, output, reply[2]))) {
      close(fd);
      PlatError_SetLast(ERROR_BROKEN_PIPE);
      return false;
   }
   {
      std::lock_guard<std::mutex> guard(device->lock);
      device->idle.push_back(fd);
   }
   if (reply[0] == 0) {
      PlatError_SetLast(reply[1] != 0 ? reply[1] : ERROR_GEN_FAILURE);
      return false;
   }
   if (returned != nullptr) {
      *returned = reply[2];
   }
   PlatError_SetLast(ERROR_SUCCESS);
   return true;
}

void
PlatDevice_Close(PlatDevice *device)
{
   if (device == nullptr) {
      return;
   }
   for (int fd : device->idle) {
      close(fd);
   }
   delete device;
}

void
PlatDevice_RegisterStandIn(const char *name, PlatDeviceHandler handler, void *data)
{
   std::lock_guard<std::mutex> guard(standInLock);
   StandIns()[PlatSocketFileName(name)] = {handler, data};
}

void
PlatDevice_SetOpenRefusal(const char *name, uint32_t error)
{
   std::lock_guard<std::mutex> guard(standInLock);
   if (error == 0) {
      Refusals().erase(PlatSocketFileName(name));
   } else {
      Refusals()[PlatSocketFileName(name)] = error;
   }
}

/* ---- Serving a device ---- */

namespace {

void
ServeConnection(PlatDeviceServer *server, int fd)
{
   std::vector<char> in;
   std::vector<char> out;
   for (;;) {
      uint32_t header[3];
      if (!PlatSocketReadAll(fd, header, sizeof header) || header[1] > DEVICE_MAX_TRANSFER ||
          header[2] > DEVICE_MAX_TRANSFER) {
         break;
      }
      in.assign(header[1], 0);
      if (header[1] > 0 && !PlatSocketReadAll(fd, in.data(), in.size())) {
         break;
      }
      out.assign(header[2], 0);
      uint32_t done = 0;
      PlatError_SetLast(ERROR_SUCCESS);
      bool ok = server->handler(server->data, server->name.c_str(), header[0],
                                in.empty() ? nullptr : in.data(), header[1],
                                out.empty() ? nullptr : out.data(), header[2], &done);
      uint32_t reply[3] = {ok ? 1u : 0u, ok ? 0u : PlatError_GetLast(), 0};
      if (ok) {
         reply[2] = done > header[2] ? header[2] : done;
      }
      if (!PlatSocketWriteAll(fd, reply, sizeof reply) ||
          (reply[2] > 0 && !PlatSocketWriteAll(fd, out.data(), reply[2]))) {
         break;
      }
   }
}

void
AcceptLoop(PlatDeviceServer *server)
{
   while (PlatWaitReadableUnlessStopped(server->listenFd, server->stopPipe[0])) {
      int fd = accept4(server->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      std::lock_guard<std::mutex> guard(server->lock);
      server->connections.push_back(fd);
      server->workers.emplace_back(ServeConnection, server, fd);
   }
}

}  // namespace

PlatDeviceServer *
PlatDevice_Serve(const char *name, PlatDeviceHandler handler, void *data)
{
   if (name == nullptr || *name == '\0' || handler == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   std::string dir = DeviceDirectory();
   if (dir.empty()) {
      return nullptr;
   }
   std::string path = dir + "/" + PlatSocketFileName(name);
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   auto bindIt = [&]() {
      return WithSocketAddress(path, [&](struct sockaddr *a, socklen_t l) { return bind(fd, a, l); });
   };
   if (bindIt() != 0) {
      if (errno != EADDRINUSE) {
         PlatError_SetFromErrno();
         close(fd);
         return nullptr;
      }
      /* A socket file nobody listens on any more is taken over. */
      int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int rc = WithSocketAddress(path, [&](struct sockaddr *a, socklen_t l) {
         return connect(probe, a, l);
      });
      close(probe);
      if (rc == 0) {
         close(fd);
         PlatError_SetLast(ERROR_ACCESS_DENIED);
         return nullptr;
      }
      unlink(path.c_str());
      if (bindIt() != 0) {
         PlatError_SetFromErrno();
         close(fd);
         return nullptr;
      }
   }
   if (listen(fd, 64) != 0) {
      PlatError_SetFromErrno();
      close(fd);
      unlink(path.c_str());
      return nullptr;
   }
   PlatDeviceServer *server = new PlatDeviceServer;
   server->name = name;
   server->path = path;
   server->listenFd = fd;
   server->handler = handler;
   server->data = data;
   if (pipe2(server->stopPipe, O_CLOEXEC) != 0) {
      PlatError_SetFromErrno();
      close(fd);
      unlink(path.c_str());
      delete server;
      return nullptr;
   }
   server->acceptThread = std::thread(AcceptLoop, server);
   return server;
}

void
PlatDevice_StopServing(PlatDeviceServer *server)
{
   if (server == nullptr) {
      return;
   }
   char one = 1;
   (void)!write(server->stopPipe[1], &one, 1);
   server->acceptThread.join();
   close(server->listenFd);
   unlink(server->path.c_str());
   {
      std::lock_guard<std::mutex> guard(server->lock);
      for (int fd : server->connections) {
         shutdown(fd, SHUT_RDWR);
      }
   }
   for (std::thread &t : server->workers) {
      t.join();
   }
   for (int fd : server->connections) {
      close(fd);
   }
   close(server->stopPipe[0]);
   close(server->stopPipe[1]);
   delete server;
}

void *
PlatDevice_MapShared(const char *relativePath, size_t size, bool create)
{
   char *path = PlatRoot_Path(relativePath);
   if (path == nullptr) {
      return nullptr;
   }
   if (create) {
      free(PlatRoot_EnsureDir("devices"));
   }
   int fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
   free(path);
   if (fd < 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   struct stat st;
   if (fstat(fd, &st) != 0 || ((size_t)st.st_size < size && ftruncate(fd, (off_t)size) != 0)) {
      PlatError_SetFromErrno();
      close(fd);
      return nullptr;
   }
   void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   close(fd);
   if (view == MAP_FAILED) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   return view;
}

void
PlatDevice_UnmapShared(void *view, size_t size)
{
   if (view != nullptr) {
      munmap(view, size);
   }
}
