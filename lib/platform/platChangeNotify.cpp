/*
 * platChangeNotify.cpp --
 *
 *    Directory change notifications over inotify.
 *
 *    Each notification is a manual-reset event (the handle the caller
 *    waits on), an inotify descriptor watching the directory, and a
 *    watcher thread that reads the inotify events. States (NotifyState),
 *    under the record's lock:
 *
 *       Armed      event reset.
 *                  ChangeNotifyWatch, a matching change --> Signalled (event set)
 *       Signalled  event set.
 *                  ChangeNotifyWatch, a further matching change --> Pending
 *                  PlatChangeNotify_FindNext --> Armed (event reset)
 *       Pending    event set, a change came after the signal.
 *                  PlatChangeNotify_FindNext --> Signalled (the event stays set)
 *
 *    This is the Windows contract: the changes that arrive between a
 *    signal and the re-arm satisfy the next wait at once.
 *
 *    The watcher thread holds a duplicate of the event's handle, so that
 *    a caller that closes the returned handle the wrong way never makes
 *    the watcher signal an unrelated object that got the same number.
 *    FindClose stops the thread (through an eventfd it polls beside the
 *    inotify descriptor) before anything is freed.
 */
#include "platform/platChangeNotify.h"

#include "platform/platError.h"
#include "platform/platPath.h"
#include "platform/platSocketPathInt.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

enum class NotifyState { Armed, Signalled, Pending };

struct ChangeNotify {
   PlatHandle handle = 0;        /* the caller's handle */
   PlatHandle watcherHandle = 0; /* the watcher's duplicate */
   uint32_t filter = 0;
   int inotifyFd = -1;
   int stopFd = -1;
   std::thread watcher;
   std::mutex lock;
   NotifyState state = NotifyState::Armed;
};

/* The table outlives static destruction: a notification still open when
 * the process ends goes with the process, as every handle does, and its
 * watcher thread is never joined or destroyed from under it at exit. */
std::mutex tableLock;
std::map<PlatHandle, std::unique_ptr<ChangeNotify>> &
Table()
{
   static auto *table = new std::map<PlatHandle, std::unique_ptr<ChangeNotify>>;
   return *table;
}

const uint32_t ALL_FILTERS =
   PLAT_FILE_NOTIFY_CHANGE_FILE_NAME | PLAT_FILE_NOTIFY_CHANGE_DIR_NAME |
   PLAT_FILE_NOTIFY_CHANGE_ATTRIBUTES | PLAT_FILE_NOTIFY_CHANGE_SIZE |
   PLAT_FILE_NOTIFY_CHANGE_LAST_WRITE | PLAT_FILE_NOTIFY_CHANGE_LAST_ACCESS |
   PLAT_FILE_NOTIFY_CHANGE_CREATION | PLAT_FILE_NOTIFY_CHANGE_SECURITY;

const uint32_t NAME_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
const uint32_t GONE_EVENTS = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED |
                             IN_Q_OVERFLOW;

/* The inotify events that can stand for the filter's changes. */
uint32_t
ChangeNotifyMask(uint32_t filter)
{
   uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
   if ((filter & (PLAT_FILE_NOTIFY_CHANGE_FILE_NAME | PLAT_FILE_NOTIFY_CHANGE_DIR_NAME)) != 0) {
      mask |= NAME_EVENTS;
   }
   if ((filter & PLAT_FILE_NOTIFY_CHANGE_CREATION) != 0) {
      mask |= IN_CREATE | IN_MOVED_TO;
   }
   if ((filter & (PLAT_FILE_NOTIFY_CHANGE_ATTRIBUTES | PLAT_FILE_NOTIFY_CHANGE_SECURITY)) != 0) {
      mask |= IN_ATTRIB;
   }
   if ((filter & (PLAT_FILE_NOTIFY_CHANGE_SIZE | PLAT_FILE_NOTIFY_CHANGE_LAST_WRITE)) != 0) {
      mask |= IN_MODIFY;
   }
   if ((filter & PLAT_FILE_NOTIFY_CHANGE_LAST_WRITE) != 0) {
      mask |= IN_CLOSE_WRITE;
   }
   if ((filter & PLAT_FILE_NOTIFY_CHANGE_LAST_ACCESS) != 0) {
      mask |= IN_ACCESS;
   }
   return mask;
}

/* Whether one inotify event is a change the filter asks for. */
bool
ChangeNotifyMatches(uint32_t filter, uint32_t mask)
{
   bool isDir = (mask & IN_ISDIR) != 0;
   if ((mask & GONE_EVENTS) != 0) {
      return true;
   }
   if ((mask & NAME_EVENTS) != 0 &&
       (filter & (isDir ? PLAT_FILE_NOTIFY_CHANGE_DIR_NAME : PLAT_FILE_NOTIFY_CHANGE_FILE_NAME)) !=
          0) {
      return true;
   }
   if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !isDir &&
       (filter & PLAT_FILE_NOTIFY_CHANGE_CREATION) != 0) {
      return true;
   }
   if ((mask & IN_ATTRIB) != 0 &&
       (filter & (PLAT_FILE_NOTIFY_CHANGE_ATTRIBUTES | PLAT_FILE_NOTIFY_CHANGE_SECURITY)) != 0) {
      return true;
   }
   if ((mask & IN_MODIFY) != 0 &&
       (filter & (PLAT_FILE_NOTIFY_CHANGE_SIZE | PLAT_FILE_NOTIFY_CHANGE_LAST_WRITE)) != 0) {
      return true;
   }
   if ((mask & IN_CLOSE_WRITE) != 0 && (filter & PLAT_FILE_NOTIFY_CHANGE_LAST_WRITE) != 0) {
      return true;
   }
   return (mask & IN_ACCESS) != 0 && (filter & PLAT_FILE_NOTIFY_CHANGE_LAST_ACCESS) != 0;
}

/* Reads every queued inotify event; true when one of them matches. */
bool
ChangeNotifyDrain(ChangeNotify *n)
{
   alignas(struct inotify_event) char buf[8192];
   bool matched = false;
   for (;;) {
      ssize_t len = read(n->inotifyFd, buf, sizeof buf);
      if (len <= 0) {
         /* EAGAIN: nothing more queued. */
         return matched;
      }
      for (ssize_t off = 0; off + (ssize_t)sizeof(struct inotify_event) <= len;) {
         const struct inotify_event *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
         matched |= ChangeNotifyMatches(n->filter, ev->mask);
         off += (ssize_t)sizeof(struct inotify_event) + ev->len;
      }
   }
}

void
ChangeNotifyWatch(ChangeNotify *n)
{
   while (PlatWaitReadableUnlessStopped(n->inotifyFd, n->stopFd)) {
      if (ChangeNotifyDrain(n)) {
         std::lock_guard<std::mutex> guard(n->lock);
         if (n->state == NotifyState::Armed) {
            n->state = NotifyState::Signalled;
            PlatEvent_Set(n->watcherHandle);
         } else {
            n->state = NotifyState::Pending;
         }
      }
   }
}

void
ChangeNotifyFree(ChangeNotify *n)
{
   if (n->watcher.joinable()) {
      uint64_t one = 1;
      ssize_t written = write(n->stopFd, &one, sizeof one);
      (void)written;
      n->watcher.join();
   }
   if (n->inotifyFd >= 0) {
      close(n->inotifyFd);
   }
   if (n->stopFd >= 0) {
      close(n->stopFd);
   }
   if (n->watcherHandle != 0) {
      PlatHandle_Close(n->watcherHandle);
   }
   if (n->handle != 0) {
      PlatHandle_Close(n->handle);
   }
}

/* The record of a notification handle (table lock held), or NULL. */
ChangeNotify *
ChangeNotifyFind(PlatHandle handle)
{
   auto it = Table().find(handle);
   return it != Table().end() ? it->second.get() : nullptr;
}

}  // namespace

PlatHandle
PlatChangeNotify_FindFirst(const char *path, bool watchSubtree, uint32_t filter)
{
   if (watchSubtree) {
      PlatError_SetLast(ERROR_NOT_SUPPORTED);
      return 0;
   }
   if (filter == 0 || (filter & ~ALL_FILTERS) != 0 || path == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   char *host = PlatPath_ToHost(path);
   if (host == nullptr) {
      return 0;
   }
   struct stat st;
   if (stat(host, &st) != 0) {
      PlatError_SetFromErrno();
      free(host);
      return 0;
   }
   if (!S_ISDIR(st.st_mode)) {
      free(host);
      PlatError_SetLast(ERROR_DIRECTORY);
      return 0;
   }

   auto n = std::make_unique<ChangeNotify>();
   n->filter = filter;
   n->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
   n->stopFd = eventfd(0, EFD_CLOEXEC);
   if (n->inotifyFd < 0 || n->stopFd < 0 ||
       inotify_add_watch(n->inotifyFd, host, ChangeNotifyMask(filter)) < 0) {
      PlatError_SetFromErrno();
      free(host);
      ChangeNotifyFree(n.get());
      return 0;
   }
   free(host);
   n->handle = PlatEvent_Create(true, false, nullptr);
   n->watcherHandle = n->handle != 0 ? PlatHandle_Duplicate(n->handle) : 0;
   if (n->watcherHandle == 0) {
      uint32_t err = PlatError_GetLast();
      ChangeNotifyFree(n.get());
      PlatError_SetLast(err);
      return 0;
   }
   n->watcher = std::thread(ChangeNotifyWatch, n.get());
   PlatHandle handle = n->handle;
   std::lock_guard<std::mutex> guard(tableLock);
   Table()[handle] = std::move(n);
   PlatError_SetLast(ERROR_SUCCESS);
   return handle;
}

bool
PlatChangeNotify_FindNext(PlatHandle notification)
{
   std::lock_guard<std::mutex> guard(tableLock);
   ChangeNotify *n = ChangeNotifyFind(notification);
   if (n == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   std::lock_guard<std::mutex> stateGuard(n->lock);
   if (n->state == NotifyState::Pending) {
      n->state = NotifyState::Signalled;
   } else if (n->state == NotifyState::Signalled) {
      n->state = NotifyState::Armed;
      PlatEvent_Reset(n->handle);
   }
   return true;
}

bool
PlatChangeNotify_FindClose(PlatHandle notification)
{
   std::unique_ptr<ChangeNotify> n;
   {
      std::lock_guard<std::mutex> guard(tableLock);
      auto it = Table().find(notification);
      if (it == Table().end()) {
         PlatError_SetLast(ERROR_INVALID_HANDLE);
         return false;
      }
      n = std::move(it->second);
      Table().erase(it);
   }
   ChangeNotifyFree(n.get());
   return true;
}
