/*
 * platEvent.cpp --
 *
 *    Events, counting semaphores and waits over eventfds, FIFOs and poll().
 *
 *    Anonymous objects keep their state (0/1 for an event, the count for a
 *    semaphore) in the object under its own small lock, and an eventfd whose
 *    counter is 1 exactly while the state is non-zero whenever someone may
 *    poll it: a wait that read the state and is about to poll counts itself
 *    among the object's pollers under that lock, and a holder of the
 *    descriptor (PlatHandle_GetFd) keeps it mirrored for good. Every change
 *    of the state and of the eventfd happens together under that lock, so
 *    the descriptor never claims a signal that is not there and never misses
 *    one that a poller or holder waits for; with nobody polling, setting and
 *    resetting cost no system call.
 *
 *    A wait on such objects alone (no other object, no tied socket, no
 *    extra descriptor) polls nothing: it enters itself among each object's
 *    sleepers under the lock under which it read the state, and sleeps on
 *    its thread's own futex word, which the first set or release that
 *    finds it there posts. A hand-off between two threads so costs one post and
 *    one sleep, with no eventfd write, poll() or reset read.
 *
 *    A named event is a FIFO "$PELQAR_ROOT/events/<encoded name>" that each
 *    process holding the event keeps open read-write: the event is signalled
 *    while the pipe holds bytes. Setting writes one byte when the pipe is
 *    empty, resetting and taking an automatic-reset event read everything
 *    there is (a single read of a pipe is atomic against other readers, so
 *    exactly one waiter takes the signal). Each holder keeps a shared flock
 *    on its FIFO descriptor, which tells a creator whether the event exists
 *    (someone holds it) and lets the last closer remove the file. Opening
 *    and closing take an exclusive flock on "events/.lock", so those two
 *    steps never interleave between processes.
 */
#include "platform/platEvent.h"
#include "platform/platEventInt.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platRoot.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

enum class ObjKind { Event, Semaphore, NamedEvent, Timer };

/*
 * A thread's sleep in a wait on anonymous objects alone: a futex word (0
 * idle, 1 posted, 2 asleep) and whether the current wait still asks for a
 * post (armed). A setter that finds the wait among an object's sleepers
 * takes it out of them and disarms it under the object's lock, and posts
 * once it has let the lock go, so the woken thread does not find the lock
 * held; one wait gets at most one post. A post may so come after its wait
 * has ended (another object ended it): the thread's next sleep then ends
 * early once and that wait looks at its states again. Records are never
 * freed (a thread's goes back to a free list when the thread ends), so a
 * late post always finds its word.
 *
 * The futex wait is no cancellation point: the sleep checks for a
 * termination before and after it, and PlatThread_Terminate posts the
 * thread's record after asking for the end, so a thread asleep here ends
 * at that check, its stack unwinding from an ordinary call.
 */
struct PlatSleeper {
   std::atomic<uint32_t> word{0};
   std::atomic<bool> armed{false};
   PlatSleeper *freeNext = nullptr;
};

/* Posts a sleeper: its sleep ends, or its next one does not begin. */
void
PlatSleeperPost(PlatSleeper *s)
{
   if (s->word.exchange(1, std::memory_order_acq_rel) == 2) {
      syscall(SYS_futex, &s->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
   }
}

struct PlatSleeperPool {
   std::mutex lock;
   PlatSleeper *free = nullptr;
};

PlatSleeperPool &
SleeperPool(void)
{
   static PlatSleeperPool *pool = new PlatSleeperPool;   /* never destroyed */
   return *pool;
}

/* The calling thread's record, taken from the free list on its first wait. */
struct PlatSleeperHolder {
   PlatSleeper *sleeper = nullptr;
   ~PlatSleeperHolder()
   {
      if (sleeper != nullptr) {
         PlatSleeperPool &pool = SleeperPool();
         std::lock_guard<std::mutex> guard(pool.lock);
         sleeper->freeNext = pool.free;
         pool.free = sleeper;
         sleeper = nullptr;
      }
   }
};
thread_local PlatSleeperHolder ownSleeper;

PlatSleeper *
OwnSleeper(void)
{
   PlatSleeper *s = ownSleeper.sleeper;
   if (s == nullptr) {
      PlatSleeperPool &pool = SleeperPool();
      {
         std::lock_guard<std::mutex> guard(pool.lock);
         s = pool.free;
         if (s != nullptr) {
            pool.free = s->freeNext;
         }
      }
      if (s == nullptr) {
         s = new PlatSleeper;
      }
      ownSleeper.sleeper = s;
   }
   return s;
}

/* The sleepers a set or release posts once it has let the object's lock go. */
struct PlatWakeList {
   static constexpr int kInline = 16;
   PlatSleeper *sleepers[kInline];
   int count = 0;
   void Post()
   {
      for (int i = 0; i < count; i++) {
         PlatSleeperPost(sleepers[i]);
      }
      count = 0;
   }
};

/* A wait's place among one object's sleepers; it lives on the waiting thread's stack. */
struct PlatSleepNode {
   PlatSleepNode *prev;
   PlatSleepNode *next;
   PlatSleeper *sleeper;
   bool linked;    /* among the object's sleepers; under the object's lock */
   bool entered;   /* the wait put it there; the waiting thread's own */
};

std::atomic<uint64_t> objectsMade{0};

struct PlatObj {
   std::atomic<int> refs{1};
   uint64_t id = objectsMade.fetch_add(1, std::memory_order_relaxed) + 1;   /* never reused */
   ObjKind kind = ObjKind::Event;
   bool manualReset = false;
   int fd = -1;

   /*
    * Anonymous objects: state and descriptor change together under lock.
    * The eventfd mirrors the state only while someone may poll it: a wait
    * that is about to poll it (pollers), or a holder of the descriptor
    * (exported, PlatHandle_GetFd); otherwise setting and resetting touch
    * memory only. raised: the eventfd's counter is 1.
    */
   std::mutex lock;
   int64_t count = 0;
   int32_t maximum = 1;
   int pollers = 0;
   bool exported = false;
   bool raised = false;
   int tiedFd = -1;
   short tiedEvents = 0;
   struct PlatSleepNode *sleepers = nullptr;   /* waits asleep on its state (PlatSleeper) */

   /* Named events: the FIFO and the directory lock file. */
   std::string path;
   std::string lockPath;
};

/*
 * Handle numbers: the low 20 bits are the slot index + 1, the high 12 bits
 * the slot's reuse count, so a stale handle is very likely refused.
 */
constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kMaxSlots = kIndexMask - 1;

struct Slot {
   PlatObj *obj = nullptr;
   uint32_t reuse = 0;
};

struct HandleTable {
   std::mutex lock;
   std::vector<Slot> slots;
   std::vector<uint32_t> freeSlots;
};

/* Never destroyed: handles may be used from exit handlers. */
HandleTable &
Table(void)
{
   static HandleTable *table = new HandleTable;
   return *table;
}

/* Enters obj (holding one reference) into the table; 0 when full. */
PlatHandle
PlatHandleInsert(PlatObj *obj)
{
   HandleTable &t = Table();
   std::lock_guard<std::mutex> guard(t.lock);
   uint32_t index;
   if (!t.freeSlots.empty()) {
      index = t.freeSlots.back();
      t.freeSlots.pop_back();
   } else if (t.slots.size() < kMaxSlots) {
      index = (uint32_t)t.slots.size();
      t.slots.push_back(Slot());
   } else {
      PlatError_SetLast(ERROR_TOO_MANY_OPEN_FILES);
      return 0;
   }
   t.slots[index].obj = obj;
   return ((t.slots[index].reuse & 0xFFF) << kIndexBits) | (index + 1);
}

/* The slot of a handle, or -1; caller holds the table lock. */
long
PlatHandleSlot(HandleTable &t, PlatHandle handle)
{
   uint32_t index = (handle & kIndexMask);
   if (index == 0 || index > t.slots.size()) {
      return -1;
   }
   Slot &slot = t.slots[index - 1];
   if (slot.obj == nullptr || ((slot.reuse & 0xFFF) != handle >> kIndexBits)) {
      return -1;
   }
   return (long)index - 1;
}

/* The object of a handle with one more reference, or NULL (error 6). */
PlatObj *
PlatHandleRef(PlatHandle handle)
{
   HandleTable &t = Table();
   std::lock_guard<std::mutex> guard(t.lock);
   long slot = PlatHandleSlot(t, handle);
   if (slot < 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return nullptr;
   }
   PlatObj *obj = t.slots[slot].obj;
   obj->refs.fetch_add(1, std::memory_order_relaxed);
   return obj;
}

/* Exclusive flock on the named-event directory's lock file; -1 on failure. */
int
PlatEventLockDir(const std::string &lockPath)
{
   int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
   if (fd < 0) {
      return -1;
   }
   while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
         close(fd);
         return -1;
      }
   }
   return fd;
}

void
PlatEventUnlockDir(int lockFd)
{
   if (lockFd >= 0) {
      close(lockFd);
   }
}

void
PlatObjFree(PlatObj *obj)
{
   if (obj->kind == ObjKind::NamedEvent) {
      /*
       * The last holder anywhere removes the FIFO; the directory lock keeps
       * a concurrent opener from finding it in between.
       */
      int lockFd = PlatEventLockDir(obj->lockPath);
      if (lockFd >= 0 && flock(obj->fd, LOCK_EX | LOCK_NB) == 0) {
         unlink(obj->path.c_str());
      }
      close(obj->fd);
      PlatEventUnlockDir(lockFd);
   } else if (obj->fd >= 0) {
      close(obj->fd);
   }
   delete obj;
}

void
PlatObjUnref(PlatObj *obj)
{
   if (obj->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      PlatObjFree(obj);
   }
}

/*
 * The objects of count handles, each with one more reference, under one
 * hold of the table lock; false (error 6, no reference kept) when any
 * handle is bad.
 */
bool
PlatHandleRefAll(uint32_t count, const PlatHandle *handles, PlatObj **objs)
{
   HandleTable &t = Table();
   uint32_t taken = 0;
   {
      std::lock_guard<std::mutex> guard(t.lock);
      for (; taken < count; taken++) {
         long slot = PlatHandleSlot(t, handles[taken]);
         if (slot < 0) {
            break;
         }
         objs[taken] = t.slots[slot].obj;
         objs[taken]->refs.fetch_add(1, std::memory_order_relaxed);
      }
   }
   if (taken == count) {
      return true;
   }
   while (taken-- > 0) {
      PlatObjUnref(objs[taken]);
   }
   PlatError_SetLast(ERROR_INVALID_HANDLE);
   return false;
}

/*
 * For an anonymous object's state that became non-zero: takes every wait
 * asleep on it out of its sleepers, noting in wake those that still ask
 * for a post (posted there at once when wake is NULL or full; the caller
 * posts wake after letting the lock go), and makes the eventfd readable
 * when someone may poll it (see PlatObj); caller holds obj->lock.
 */
bool
PlatObjRaiseFd(PlatObj *obj, PlatWakeList *wake = nullptr)
{
   for (PlatSleepNode *n = obj->sleepers; n != nullptr;) {
      PlatSleepNode *next = n->next;
      PlatSleeper *s = n->sleeper;
      n->prev = n->next = nullptr;
      n->linked = false;
      if (s->armed.exchange(false, std::memory_order_acq_rel)) {
         if (wake != nullptr && wake->count < PlatWakeList::kInline) {
            wake->sleepers[wake->count++] = s;
         } else {
            PlatSleeperPost(s);
         }
      }
      n = next;
   }
   obj->sleepers = nullptr;
   if (obj->raised || (obj->pollers == 0 && !obj->exported)) {
      return true;
   }
   uint64_t one = 1;
   if (write(obj->fd, &one, sizeof one) != (ssize_t)sizeof one) {
      PlatError_SetFromErrno();
      return false;
   }
   obj->raised = true;
   return true;
}

/* Makes an anonymous object's eventfd unreadable; caller holds obj->lock. */
void
PlatObjLowerFd(PlatObj *obj)
{
   if (!obj->raised) {
      return;
   }
   uint64_t value;
   while (read(obj->fd, &value, sizeof value) < 0 && errno == EINTR) {
   }
   obj->raised = false;
}

/* Reads everything a named event's pipe holds; true when it held anything. */
bool
PlatNamedDrain(int fd)
{
   bool any = false;
   char buf[256];
   for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
         any = true;
         if ((size_t)n < sizeof buf) {
            return true;
         }
      } else if (n < 0 && errno == EINTR) {
         continue;
      } else {
         return any;
      }
   }
}

bool
PlatNamedIsSignalled(int fd)
{
   struct pollfd p = {fd, POLLIN, 0};
   while (poll(&p, 1, 0) < 0 && errno == EINTR) {
   }
   return (p.revents & POLLIN) != 0;
}

/* Counts a wait that found the object's state 0 among its pollers or sleepers; lock held. */
void
PlatObjStartWaiting(PlatObj *obj, bool *polling, PlatSleepNode *sleep)
{
   if (polling != nullptr) {
      obj->pollers++;
      *polling = true;
   }
   if (sleep != nullptr) {
      sleep->prev = nullptr;
      sleep->next = obj->sleepers;
      if (obj->sleepers != nullptr) {
         obj->sleepers->prev = sleep;
      }
      obj->sleepers = sleep;
      sleep->linked = true;
      sleep->entered = true;
   }
}

/*
 * Takes the object when it is signalled: for a manual-reset event only
 * tests it, for an automatic-reset event resets it, for a semaphore takes
 * one count. For an anonymous event, tiedFd and tiedEvents (when given)
 * get its tie, read under the same hold of its lock. With polling given,
 * an anonymous object that was not taken counts the caller among its
 * pollers under that same hold (*polling = true), so a set that comes
 * after the state was read raises the eventfd the caller will poll; the
 * caller ends that with PlatObjStopPolling. With sleep given instead, it
 * enters that node among the object's sleepers the same way (the caller
 * ends that with PlatObjStopSleeping).
 */
bool
PlatObjTryTake(PlatObj *obj, int *tiedFd = nullptr, short *tiedEvents = nullptr,
               bool *polling = nullptr, PlatSleepNode *sleep = nullptr)
{
   switch (obj->kind) {
   case ObjKind::NamedEvent:
      if (obj->manualReset) {
         return PlatNamedIsSignalled(obj->fd);
      } else {
         /* One read takes every byte: one signal, one waiter. */
         char buf[256];
         ssize_t n;
         do {
            n = read(obj->fd, buf, sizeof buf);
         } while (n < 0 && errno == EINTR);
         if (n == (ssize_t)sizeof buf) {
            PlatNamedDrain(obj->fd);
         }
         return n > 0;
      }
   case ObjKind::Event: {
      std::lock_guard<std::mutex> guard(obj->lock);
      if (tiedFd != nullptr) {
         *tiedFd = obj->tiedFd;
         *tiedEvents = obj->tiedEvents;
      }
      if (obj->count == 0) {
         PlatObjStartWaiting(obj, polling, sleep);
         return false;
      }
      if (!obj->manualReset) {
         obj->count = 0;
         PlatObjLowerFd(obj);
      }
      return true;
   }
   case ObjKind::Semaphore: {
      std::lock_guard<std::mutex> guard(obj->lock);
      if (obj->count == 0) {
         PlatObjStartWaiting(obj, polling, sleep);
         return false;
      }
      if (--obj->count == 0) {
         PlatObjLowerFd(obj);
      }
      return true;
   }
   case ObjKind::Timer: {
      /* The timerfd stays readable once expired, until it is armed again. */
      if (obj->manualReset) {
         return PlatNamedIsSignalled(obj->fd);
      }
      uint64_t expirations = 0;
      return read(obj->fd, &expirations, sizeof expirations) == (ssize_t)sizeof expirations;
   }
   }
   return false;
}

/* Ends a wait's count among an anonymous object's pollers (PlatObjTryTake). */
void
PlatObjStopPolling(PlatObj *obj)
{
   std::lock_guard<std::mutex> guard(obj->lock);
   obj->pollers--;
}

/* Takes a wait's node out of an anonymous object's sleepers, unless a setter did (PlatObjTryTake). */
void
PlatObjStopSleeping(PlatObj *obj, PlatSleepNode *node)
{
   node->entered = false;
   std::lock_guard<std::mutex> guard(obj->lock);
   if (!node->linked) {
      return;
   }
   (node->prev != nullptr ? node->prev->next : obj->sleepers) = node->next;
   if (node->next != nullptr) {
      node->next->prev = node->prev;
   }
   node->prev = node->next = nullptr;
   node->linked = false;
}

/*
 * Sleeps on the thread's word until a post or the deadline (-1 none,
 * monotonic microseconds); a signal may end it early. Whether a post was
 * taken. A termination asked for ends the thread before or after it.
 */
bool
PlatSleep(PlatSleeper *self, int64_t deadlineUs)
{
   pthread_testcancel();
   uint32_t idle = 0;
   if (self->word.compare_exchange_strong(idle, 2, std::memory_order_acq_rel)) {
      struct timespec at;
      at.tv_sec = (time_t)(deadlineUs / 1000000);
      at.tv_nsec = (long)(deadlineUs % 1000000) * 1000;
      /* An absolute time on the monotonic clock. */
      syscall(SYS_futex, &self->word, FUTEX_WAIT_BITSET_PRIVATE, 2,
              deadlineUs < 0 ? nullptr : &at, nullptr, FUTEX_BITSET_MATCH_ANY);
   }
   bool posted = self->word.exchange(0, std::memory_order_acq_rel) == 1;
   pthread_testcancel();
   return posted;
}

/*
 * Whether the object is an anonymous event or semaphore: its whole state
 * is in memory, read by PlatObjTryTake without a system call, and its
 * eventfd only mirrors it.
 */
bool
PlatObjStateInMemory(const PlatObj *obj)
{
   return obj->kind == ObjKind::Event || obj->kind == ObjKind::Semaphore;
}

/* The readiness of a tied descriptor that ended the thread's last wait. */
struct TiedReadiness {
   PlatHandle event = 0;
   int fd = -1;
   short asked = 0;
   short got = 0;
};
thread_local TiedReadiness lastTied;

PlatObj *
PlatObjNewAnonymous(ObjKind kind)
{
   int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
   if (fd < 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   PlatObj *obj = new PlatObj;
   obj->kind = kind;
   obj->fd = fd;
   return obj;
}

/* Enters a new object into the table, freeing it when that fails. */
PlatHandle
PlatObjPublish(PlatObj *obj)
{
   PlatHandle h = PlatHandleInsert(obj);
   if (h == 0) {
      PlatObjFree(obj);
   }
   return h;
}

/*
 * The file name of a named event: letters, digits, '-', '_' and '.' (not
 * leading) stand for themselves, every other byte is "%XX". Names whose
 * form would be too long for a file name keep a prefix and add two
 * independent 64-bit hashes of the whole name.
 */
std::string
PlatEventFileName(const char *name)
{
   static const char hex[] = "0123456789abcdef";
   std::string out;
   for (const char *p = name; *p != '\0'; p++) {
      unsigned char c = (unsigned char)*p;
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   (c == '.' && p != name);
      if (plain) {
         out += (char)c;
      } else {
         out += '%';
         out += hex[c >> 4];
         out += hex[c & 0xF];
      }
   }
   if (out.size() > 200) {
      uint64_t h1 = 14695981039346656037ull;   /* FNV-1a */
      uint64_t h2 = 5381;                      /* djb2 over 64 bits */
      for (const char *p = name; *p != '\0'; p++) {
         h1 = (h1 ^ (unsigned char)*p) * 1099511628211ull;
         h2 = h2 * 33 + (unsigned char)*p;
      }
      char tail[40];
      snprintf(tail, sizeof tail, "~%016llx%016llx", (unsigned long long)h1,
               (unsigned long long)h2);
      out = out.substr(0, 160) + tail;
   }
   return out;
}

/*
 * Creates (create true) or opens the named event; *existed tells whether
 * some handle to it was open already. NULL on failure, last error set.
 */
PlatObj *
PlatNamedOpen(const char *name, bool create, bool manualReset, bool initialState,
              bool *existed)
{
   if (*name == '\0') {
      PlatError_SetLast(ERROR_INVALID_NAME);
      return nullptr;
   }
   char *dirC = PlatRoot_EnsureDir("events");
   if (dirC == nullptr) {
      return nullptr;
   }
   std::string dir = dirC;
   free(dirC);
   std::string path = dir + "/" + PlatEventFileName(name);
   std::string lockPath = dir + "/.lock";

   int lockFd = PlatEventLockDir(lockPath);
   if (lockFd < 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   if (create && mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
      PlatError_SetFromErrno();
      PlatEventUnlockDir(lockFd);
      return nullptr;
   }
   int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
   if (fd < 0) {
      PlatError_SetFromErrno();   /* ENOENT: 2, no such event */
      PlatEventUnlockDir(lockFd);
      return nullptr;
   }
   struct stat st;
   if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      close(fd);
      PlatEventUnlockDir(lockFd);
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return nullptr;
   }
   /* Nobody else holds it when an exclusive lock can be had. */
   *existed = flock(fd, LOCK_EX | LOCK_NB) != 0;
   if (!*existed && !create) {
      /* A left-over file of an event that nobody holds any more. */
      unlink(path.c_str());
      close(fd);
      PlatEventUnlockDir(lockFd);
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return nullptr;
   }
   if (!*existed) {
      /*
       * The reset mode travels with the FIFO as its owner-execute bit
       * (meaningless for a FIFO): set means manual reset. Openers of an
       * existing event read it back, as they get the creator's mode.
       */
      if (fchmod(fd, manualReset ? 0700 : 0600) != 0) {
         PlatError_SetFromErrno();
         close(fd);
         unlink(path.c_str());
         PlatEventUnlockDir(lockFd);
         return nullptr;
      }
      st.st_mode = manualReset ? S_IFIFO | 0700 : S_IFIFO | 0600;
   }
   if (!*existed && initialState) {
      char one = 1;
      if (write(fd, &one, 1) != 1) {
         PlatError_SetFromErrno();
         close(fd);
         unlink(path.c_str());
         PlatEventUnlockDir(lockFd);
         return nullptr;
      }
   }
   flock(fd, LOCK_SH);
   PlatEventUnlockDir(lockFd);

   PlatObj *obj = new PlatObj;
   obj->kind = ObjKind::NamedEvent;
   obj->manualReset = (st.st_mode & S_IXUSR) != 0;
   obj->fd = fd;
   obj->path = path;
   obj->lockPath = lockPath;
   return obj;
}

/* Milliseconds left until deadlineUs (-1 = none) for poll(), rounded up. */
int
PlatWaitTimeoutMs(int64_t deadlineUs)
{
   if (deadlineUs < 0) {
      return -1;
   }
   int64_t left = deadlineUs - PlatClock_MonotonicUs();
   if (left <= 0) {
      return 0;
   }
   int64_t ms = (left + 999) / 1000;
   return ms > INT_MAX ? INT_MAX : (int)ms;
}

/*
 * Runs fn (object) while holding a reference on the handle's object and
 * returns its result; false (error 6) for a bad handle.
 */
template <typename Fn>
bool
PlatWithObject(PlatHandle handle, Fn fn)
{
   PlatObj *obj = PlatHandleRef(handle);
   if (obj == nullptr) {
      return false;
   }
   bool ok = fn(obj);
   PlatObjUnref(obj);
   return ok;
}

} // namespace

PlatHandle
PlatEvent_Create(bool manualReset, bool initialState, const char *name)
{
   if (name != nullptr) {
      bool existed = false;
      PlatObj *obj = PlatNamedOpen(name, true, manualReset, initialState, &existed);
      if (obj == nullptr) {
         return 0;
      }
      PlatHandle h = PlatObjPublish(obj);
      if (h != 0) {
         PlatError_SetLast(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      }
      return h;
   }
   PlatObj *obj = PlatObjNewAnonymous(ObjKind::Event);
   if (obj == nullptr) {
      return 0;
   }
   obj->manualReset = manualReset;
   if (initialState) {
      obj->count = 1;
      if (!PlatObjRaiseFd(obj)) {
         PlatObjFree(obj);
         return 0;
      }
   }
   PlatHandle h = PlatObjPublish(obj);
   if (h != 0) {
      PlatError_SetLast(ERROR_SUCCESS);
   }
   return h;
}

PlatHandle
PlatEvent_Open(const char *name)
{
   if (name == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   bool existed = false;
   PlatObj *obj = PlatNamedOpen(name, false, true, false, &existed);
   if (obj == nullptr) {
      return 0;
   }
   return PlatObjPublish(obj);
}

bool
PlatEvent_Set(PlatHandle event)
{
   return PlatWithObject(event, [](PlatObj *obj) {
      if (obj->kind == ObjKind::NamedEvent) {
         if (PlatNamedIsSignalled(obj->fd)) {
            return true;
         }
         char one = 1;
         ssize_t n;
         do {
            n = write(obj->fd, &one, 1);
         } while (n < 0 && errno == EINTR);
         if (n != 1 && errno != EAGAIN) {   /* a full pipe is signalled already */
            PlatError_SetFromErrno();
            return false;
         }
         return true;
      }
      if (obj->kind != ObjKind::Event) {
         PlatError_SetLast(ERROR_INVALID_HANDLE);
         return false;
      }
      PlatWakeList wake;
      bool ok = true;
      {
         std::lock_guard<std::mutex> guard(obj->lock);
         if (obj->count == 0) {
            ok = PlatObjRaiseFd(obj, &wake);
            if (ok) {
               obj->count = 1;
            }
         }
      }
      wake.Post();
      return ok;
   });
}

bool
PlatEvent_Reset(PlatHandle event)
{
   return PlatWithObject(event, [](PlatObj *obj) {
      if (obj->kind == ObjKind::NamedEvent) {
         PlatNamedDrain(obj->fd);
         return true;
      }
      if (obj->kind != ObjKind::Event) {
         PlatError_SetLast(ERROR_INVALID_HANDLE);
         return false;
      }
      std::lock_guard<std::mutex> guard(obj->lock);
      if (obj->count != 0) {
         obj->count = 0;
         PlatObjLowerFd(obj);
      }
      return true;
   });
}

bool
PlatEvent_TieFd(PlatHandle event, int fd, short pollEvents)
{
   return PlatWithObject(event, [&](PlatObj *obj) {
      if (obj->kind != ObjKind::Event) {
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
         return false;
      }
      std::lock_guard<std::mutex> guard(obj->lock);
      obj->tiedFd = fd;
      obj->tiedEvents = fd < 0 ? 0 : pollEvents;
      return true;
   });
}

bool
PlatEvent_TakeTiedReadiness(PlatHandle event, int fd, short *asked, short *got)
{
   if (event == 0 || lastTied.event != event || lastTied.fd != fd) {
      return false;
   }
   *asked = lastTied.asked;
   *got = lastTied.got;
   lastTied = TiedReadiness();
   return true;
}

PlatHandle
PlatSemaphore_Create(int32_t initialCount, int32_t maximumCount)
{
   if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   PlatObj *obj = PlatObjNewAnonymous(ObjKind::Semaphore);
   if (obj == nullptr) {
      return 0;
   }
   obj->maximum = maximumCount;
   obj->count = initialCount;
   if (initialCount > 0 && !PlatObjRaiseFd(obj)) {
      PlatObjFree(obj);
      return 0;
   }
   return PlatObjPublish(obj);
}

bool
PlatSemaphore_Release(PlatHandle semaphore, int32_t count, int32_t *previous)
{
   return PlatWithObject(semaphore, [&](PlatObj *obj) {
      if (obj->kind != ObjKind::Semaphore) {
         PlatError_SetLast(ERROR_INVALID_HANDLE);
         return false;
      }
      if (count < 1) {
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
         return false;
      }
      PlatWakeList wake;
      bool ok = true;
      {
         std::lock_guard<std::mutex> guard(obj->lock);
         if (obj->count + count > obj->maximum) {
            PlatError_SetLast(ERROR_TOO_MANY_POSTS);
            return false;
         }
         ok = obj->count != 0 || PlatObjRaiseFd(obj, &wake);
         if (ok) {
            if (previous != nullptr) {
               *previous = (int32_t)obj->count;
            }
            obj->count += count;
         }
      }
      wake.Post();
      return ok;
   });
}

PlatHandle
PlatHandle_Duplicate(PlatHandle handle)
{
   PlatObj *obj = PlatHandleRef(handle);
   if (obj == nullptr) {
      return 0;
   }
   PlatHandle h = PlatHandleInsert(obj);
   if (h == 0) {
      PlatObjUnref(obj);
   }
   return h;
}

bool
PlatHandle_Close(PlatHandle handle)
{
   HandleTable &t = Table();
   PlatObj *obj;
   {
      std::lock_guard<std::mutex> guard(t.lock);
      long slot = PlatHandleSlot(t, handle);
      if (slot < 0) {
         PlatError_SetLast(ERROR_INVALID_HANDLE);
         return false;
      }
      obj = t.slots[slot].obj;
      t.slots[slot].obj = nullptr;
      t.slots[slot].reuse++;
      t.freeSlots.push_back((uint32_t)slot);
   }
   PlatObjUnref(obj);
   return true;
}

bool
PlatHandle_IsValid(PlatHandle handle)
{
   HandleTable &t = Table();
   std::lock_guard<std::mutex> guard(t.lock);
   return PlatHandleSlot(t, handle) >= 0;
}

int
PlatHandle_GetFd(PlatHandle handle)
{
   int fd = -1;
   PlatWithObject(handle, [&](PlatObj *obj) {
      fd = obj->fd;
      if (PlatObjStateInMemory(obj)) {
         /* From now on the descriptor mirrors the state for its holder. */
         std::lock_guard<std::mutex> guard(obj->lock);
         obj->exported = true;
         if (obj->count != 0) {
            PlatObjRaiseFd(obj);
         }
      }
      return true;
   });
   return fd;
}

uint64_t
PlatHandle_GetObjectId(PlatHandle handle)
{
   uint64_t id = 0;
   PlatWithObject(handle, [&](PlatObj *obj) {
      id = obj->id;
      return true;
   });
   return id;
}

uint32_t
PlatWait_One(PlatHandle handle, uint32_t ms)
{
   return PlatWait_AnyOrFds(1, &handle, 0, nullptr, ms);
}

uint32_t
PlatWait_Any(uint32_t count, const PlatHandle *handles, uint32_t ms)
{
   if (count == 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
   }
   return PlatWait_AnyOrFds(count, handles, 0, nullptr, ms);
}

namespace {

/* A wait's objects and descriptors: 64 handles and one more entry (a descriptor or a queue's input event). */
constexpr uint32_t kWaitEntries = MAXIMUM_WAIT_OBJECTS + 1;

/*
 * PlatWait_AnyOrFds for up to kWaitEntries handles (count + fdCount at most
 * that many); the arguments are checked by the callers.
 */
uint32_t
PlatWaitEntries(uint32_t count, const PlatHandle *handles, uint32_t fdCount, PlatWaitFd *fds,
                uint32_t ms)
{
   PlatObj *objs[kWaitEntries];
   if (!PlatHandleRefAll(count, handles, objs)) {
      return WAIT_FAILED;
   }

   /*
    * The references go also when the waiting thread is terminated in
    * poll() or in its sleep (platThread.h): its stack unwinds through this
    * holder.
    */
   struct Unref {
      PlatObj **objs;
      uint32_t count;
      ~Unref()
      {
         for (uint32_t i = 0; i < count; i++) {
            PlatObjUnref(objs[i]);
         }
      }
   } unref{objs, count};

   /* The objects that count this wait among their pollers (PlatObjTryTake) until it polled. */
   struct Pollers {
      PlatObj **objs;
      uint32_t count;
      bool on[kWaitEntries] = {};
      void End()
      {
         for (uint32_t i = 0; i < count; i++) {
            if (on[i]) {
               PlatObjStopPolling(objs[i]);
               on[i] = false;
            }
         }
      }
      ~Pollers() { End(); }
   } pollers{objs, count};

   /*
    * The objects among whose sleepers this wait is (PlatObjTryTake) while
    * it sleeps instead of polling. End takes it out of them all; after
    * that no setter can disarm it, and the post of one that did (and that
    * the sleep did not take) is taken when it has come already; one that
    * comes later only ends a later sleep early (see PlatSleeper).
    */
   struct Sleepers {
      PlatObj **objs;
      uint32_t count;
      PlatSleepNode nodes[kWaitEntries];
      PlatSleeper *self = nullptr;   /* the thread's, taken at the first Arm */
      bool armed = false;
      bool took = false;   /* the sleep took the post */
      Sleepers(PlatObj **o, uint32_t n) : objs(o), count(n)
      {
         for (uint32_t i = 0; i < n; i++) {
            nodes[i].linked = false;
            nodes[i].entered = false;
         }
      }
      Sleepers(const Sleepers &) = delete;
      Sleepers &operator=(const Sleepers &) = delete;
      void Arm()
      {
         if (self == nullptr) {
            self = OwnSleeper();
            for (uint32_t i = 0; i < count; i++) {
               nodes[i].sleeper = self;
            }
         }
         armed = true;
         took = false;
         self->armed.store(true, std::memory_order_release);
      }
      void End()
      {
         if (!armed) {
            return;
         }
         for (uint32_t i = 0; i < count; i++) {
            if (nodes[i].entered) {
               PlatObjStopSleeping(objs[i], &nodes[i]);
            }
         }
         armed = false;
         if (!self->armed.exchange(false, std::memory_order_acq_rel) && !took) {
            /* Its post, when the setter has made it already. */
            uint32_t posted = 1;
            self->word.compare_exchange_strong(posted, 0, std::memory_order_acq_rel);
         }
      }
      ~Sleepers() { End(); }
   } sleepers{objs, count};

   /*
    * Anonymous objects alone, and not a test: the wait sleeps on the
    * thread's futex word instead of polling (until a tie is found).
    */
   bool sleeping = ms != 0 && fdCount == 0;
   for (uint32_t i = 0; i < count && sleeping; i++) {
      sleeping = PlatObjStateInMemory(objs[i]);
   }

   /* A wait of 0 ms polls once without a deadline, so it reads no clock. */
   int64_t deadline = ms == INFINITE ? -1
                      : ms == 0      ? 0
                                     : PlatClock_MonotonicUs() + (int64_t)ms * 1000;
   uint32_t result = WAIT_TIMEOUT;
   lastTied = TiedReadiness();
   /* pfds: per object its own fd and, if tied, the socket; then fds. */
   struct pollfd pfds[2 * kWaitEntries];
   int ownAt[kWaitEntries];
   int tiedAt[kWaitEntries];
   for (;;) {
      uint32_t i;
      int tiedFd[kWaitEntries];
      short tiedEvents[kWaitEntries];
      if (sleeping) {
         sleepers.Arm();
      }
      for (i = 0; i < count; i++) {
         tiedFd[i] = -1;
         if (PlatObjTryTake(objs[i], &tiedFd[i], &tiedEvents[i],
                            ms != 0 && !sleeping ? &pollers.on[i] : nullptr,
                            sleeping ? &sleepers.nodes[i] : nullptr)) {
            break;
         }
      }
      if (i < count) {
         pollers.End();
         sleepers.End();
         result = WAIT_OBJECT_0 + i;
         break;
      }
      if (sleeping) {
         bool tied = false;
         for (i = 0; i < count; i++) {
            tied = tied || tiedFd[i] >= 0;
         }
         if (tied) {
            /* A tied socket is polled: this wait polls from now on. */
            sleepers.End();
            sleeping = false;
            continue;
         }
         if (deadline >= 0 && PlatClock_MonotonicUs() >= deadline) {
            sleepers.End();
            result = WAIT_TIMEOUT;
            break;
         }
         sleepers.took = PlatSleep(sleepers.self, deadline);
         sleepers.End();
         continue;   /* a post, the deadline or a signal: the states again */
      }

      /*
       * A wait of 0 ms leaves out the descriptors of objects whose state is
       * in memory: they only mirror the states just read.
       */
      nfds_t n = 0;
      for (i = 0; i < count; i++) {
         ownAt[i] = -1;
         if (ms != 0 || !PlatObjStateInMemory(objs[i])) {
            ownAt[i] = (int)n;
            pfds[n++] = {objs[i]->fd, POLLIN, 0};
         }
         tiedAt[i] = -1;
         if (tiedFd[i] >= 0) {   /* the tie read with the state above */
            tiedAt[i] = (int)n;
            pfds[n++] = {tiedFd[i], tiedEvents[i], 0};
         }
      }
      nfds_t fdsAt = n;
      for (uint32_t j = 0; j < fdCount; j++) {
         pfds[n++] = {fds[j].fd, fds[j].events, 0};
         fds[j].revents = 0;
      }
      if (n == 0) {
         break;   /* a wait of 0 ms on states only, all read above */
      }

      int timeout = ms == 0 ? 0 : PlatWaitTimeoutMs(deadline);
      int ready = poll(pfds, n, timeout);
      pollers.End();
      if (ready < 0) {
         if (errno == EINTR) {
            continue;
         }
         PlatError_SetFromErrno();
         result = WAIT_FAILED;
         break;
      }
      if (ready == 0) {
         if (timeout == 0 || PlatWaitTimeoutMs(deadline) == 0) {
            result = WAIT_TIMEOUT;
            break;
         }
         continue;
      }

      /* Lowest index first; an object whose fd fired may have been taken. */
      for (i = 0; i < count; i++) {
         if (tiedAt[i] >= 0 && pfds[tiedAt[i]].revents != 0) {
            const struct pollfd &tied = pfds[tiedAt[i]];
            if ((tied.revents & POLLNVAL) == 0) {
               lastTied = {handles[i], tied.fd, tied.events, tied.revents};
            }
            break;
         }
         if (ownAt[i] >= 0 && pfds[ownAt[i]].revents != 0 && PlatObjTryTake(objs[i])) {
            break;
         }
      }
      if (i < count) {
         result = WAIT_OBJECT_0 + i;
         break;
      }
      uint32_t first = fdCount;
      for (uint32_t j = 0; j < fdCount; j++) {
         fds[j].revents = pfds[fdsAt + j].revents;
         if (fds[j].revents != 0 && first == fdCount) {
            first = j;
         }
      }
      if (first < fdCount) {
         result = WAIT_OBJECT_0 + count + first;
         break;
      }
      /* Another waiter took what woke us: wait again. */
   }
   return result;
}

} // namespace

uint32_t
PlatWait_AnyOrFds(uint32_t count, const PlatHandle *handles,
                  uint32_t fdCount, PlatWaitFd *fds, uint32_t ms)
{
   if (count > MAXIMUM_WAIT_OBJECTS || count + fdCount > kWaitEntries ||
       count + fdCount == 0 || (count > 0 && handles == nullptr) ||
       (fdCount > 0 && fds == nullptr)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
   }
   return PlatWaitEntries(count, handles, fdCount, fds, ms);
}

void *
PlatEvent_OwnSleeper(void)
{
   return OwnSleeper();
}

void
PlatEvent_WakeSleeper(void *sleeper)
{
   PlatSleeperPost(static_cast<PlatSleeper *>(sleeper));
}

uint32_t
PlatEvent_WaitAnyWithInput(uint32_t count, const PlatHandle *handles, PlatHandle input,
                           uint32_t ms)
{
   if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
   }
   PlatHandle all[kWaitEntries];
   for (uint32_t i = 0; i < count; i++) {
      all[i] = handles[i];
   }
   all[count] = input;
   return PlatWaitEntries(count + 1, all, 0, nullptr, ms);
}

PlatHandle
PlatTimer_Create(bool manualReset)
{
   int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
   if (fd < 0) {
      PlatError_SetFromErrno();
      return 0;
   }
   PlatObj *obj = new PlatObj;
   obj->kind = ObjKind::Timer;
   obj->manualReset = manualReset;
   obj->fd = fd;
   return PlatObjPublish(obj);
}

bool
PlatTimer_Set(PlatHandle timer, int64_t dueTime, uint32_t periodMs)
{
   return PlatWithObject(timer, [&](PlatObj *obj) {
      if (obj->kind != ObjKind::Timer) {
         PlatError_SetLast(ERROR_INVALID_HANDLE);
         return false;
      }
      /* Negative: relative, in 100-nanosecond units; else absolute FILETIME (of the wall clock). */
      int64_t relative100ns = dueTime;
      if (dueTime >= 0) {
         struct timespec now;
         clock_gettime(CLOCK_REALTIME, &now);
         int64_t nowFileTime = ((int64_t)now.tv_sec + 11644473600LL) * 10000000LL +
                               now.tv_nsec / 100;
         relative100ns = nowFileTime - dueTime;
         if (relative100ns > -1) {
            relative100ns = -1;
         }
      }
      int64_t ns = -relative100ns * 100;
      struct itimerspec spec = {};
      spec.it_value.tv_sec = ns / 1000000000LL;
      spec.it_value.tv_nsec = ns % 1000000000LL;
      spec.it_interval.tv_sec = periodMs / 1000;
      spec.it_interval.tv_nsec = (long)(periodMs % 1000) * 1000000L;
      if (timerfd_settime(obj->fd, 0, &spec, nullptr) != 0) {
         PlatError_SetFromErrno();
         return false;
      }
      return true;
   });
}
