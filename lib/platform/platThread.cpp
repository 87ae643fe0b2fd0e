/*
 * platThread.cpp --
 *
 *    Threads over pthreads. Every thread that this layer knows about (one
 *    it created, or one that asked for a handle to itself) has a ThreadInfo
 *    kept alive by a thread_local holder; when the holder is destroyed (the
 *    thread returns, calls PlatThread_Exit, or simply ends) the thread's
 *    "ended" event is set. Handles given out are duplicates of that event.
 *
 *    The priority and native id of a running thread are found from any of
 *    its handles through the event's descriptor: every handle of one object
 *    has the same descriptor, and no other live object has it. The entry
 *    is dropped when the thread ends, before its own handle is closed, so a
 *    descriptor number reused later never finds a stale thread.
 */
#include "platform/platThread.h"
#include "platform/platError.h"
#include "platform/platEventInt.h"

#include <execinfo.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>

namespace {

struct ThreadInfo {
   uint32_t tid = 0;
   PlatHandle ownHandle = 0;   /* the "ended" event; closed when it ends */
   int fd = -1;
   std::mutex lock;            /* guards ended and priority */
   bool ended = false;
   int priority = PLAT_THREAD_PRIORITY_NORMAL;
   pthread_t thread = {};       /* valid while !ended */
   void *sleeper = nullptr;     /* its sleep record (platEventInt.h), set on the thread */
};

struct Registry {
   std::mutex lock;
   std::unordered_map<int, std::shared_ptr<ThreadInfo>> byFd;
};

Registry &
Reg(void)
{
   static Registry *registry = new Registry;   /* never freed: used at exit */
   return *registry;
}

/* Marks the thread ended: forget it, signal its event, drop our handle. */
void
ThreadInfoEnd(const std::shared_ptr<ThreadInfo> &info)
{
   {
      std::lock_guard<std::mutex> guard(Reg().lock);
      Reg().byFd.erase(info->fd);
   }
   std::lock_guard<std::mutex> guard(info->lock);
   if (!info->ended) {
      info->ended = true;
      PlatEvent_Set(info->ownHandle);
      PlatHandle_Close(info->ownHandle);
      info->ownHandle = 0;
   }
}

struct ThreadSelf {
   std::shared_ptr<ThreadInfo> info;
   ~ThreadSelf()
   {
      if (info) {
         ThreadInfoEnd(info);
      }
   }
};

thread_local ThreadSelf self;

/*
 * The calling thread's native id, asked of the kernel once per thread: the
 * locks ask for it on every lock and unlock, and the C library does not
 * keep it. A forked child is one thread with a new id, so the fork handler
 * forgets the forking thread's copy there. The handler is registered
 * before the first id is kept, so no kept id can outlive a fork. The
 * library is loaded with the program, so the copy lives in the static TLS
 * block (initial-exec): reading it is one load, not a call that finds the
 * library's block first.
 */
thread_local uint32_t keptTid __attribute__((tls_model("initial-exec"))) = 0;

void
ForgetTidInChild(void)
{
   keptTid = 0;
}

uint32_t
CurrentTidSlow(void)
{
   static const bool registered = pthread_atfork(nullptr, nullptr, ForgetTidInChild) == 0;
   uint32_t tid = (uint32_t)gettid();
   if (registered) {
      keptTid = tid;
   }
   return tid;
}

inline uint32_t
CurrentTid(void)
{
   uint32_t tid = keptTid;
   return tid != 0 ? tid : CurrentTidSlow();
}

/* A new ThreadInfo with its event, registered; NULL on failure. */
std::shared_ptr<ThreadInfo>
ThreadInfoNew(uint32_t tid)
{
   PlatHandle ended = PlatEvent_Create(true, false, nullptr);
   if (ended == 0) {
      return nullptr;
   }
   auto info = std::make_shared<ThreadInfo>();
   info->tid = tid;
   info->ownHandle = ended;
   info->fd = PlatHandle_GetFd(ended);
   std::lock_guard<std::mutex> guard(Reg().lock);
   Reg().byFd[info->fd] = info;
   return info;
}

/* The running thread of a handle; NULL (error 6) when it is none or ended. */
std::shared_ptr<ThreadInfo>
ThreadInfoFind(PlatHandle thread)
{
   int fd = PlatHandle_GetFd(thread);
   if (fd >= 0) {
      std::lock_guard<std::mutex> guard(Reg().lock);
      auto it = Reg().byFd.find(fd);
      if (it != Reg().byFd.end()) {
         return it->second;
      }
   }
   PlatError_SetLast(ERROR_INVALID_HANDLE);
   return nullptr;
}

struct StartRecord {
   PlatThreadFn fn;
   void *arg;
   std::shared_ptr<ThreadInfo> info;
   std::mutex lock;
   std::condition_variable cv;
   bool started = false;
};

void *
ThreadStart(void *p)
{
   StartRecord *start = static_cast<StartRecord *>(p);
   PlatThreadFn fn = start->fn;
   void *arg = start->arg;
   self.info = start->info;
   {
      std::lock_guard<std::mutex> guard(self.info->lock);
      self.info->tid = CurrentTid();
      self.info->thread = pthread_self();
      self.info->sleeper = PlatEvent_OwnSleeper();
   }
   {
      std::lock_guard<std::mutex> guard(start->lock);
      start->started = true;
      start->cv.notify_one();
   }
   /* start may be gone from here on: the creator returns. */
   (void)fn(arg);
   /* A termination asked for from now on would only stop the end being signalled. */
   pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
   std::shared_ptr<ThreadInfo> info = std::move(self.info);
   ThreadInfoEnd(info);
   return nullptr;
}

/* Slots handed out by TlsAlloc and not freed; read on every TlsGet, so no lock. */
std::atomic<bool> tlsAllocated[PTHREAD_KEYS_MAX];

bool
TlsValid(uint32_t slot)
{
   return slot < PTHREAD_KEYS_MAX && tlsAllocated[slot].load(std::memory_order_acquire);
}

/* The nice level that stands for a Windows priority; false for bad values. */
bool
NiceOfPriority(int priority, int *nice)
{
   switch (priority) {
   case PLAT_THREAD_PRIORITY_IDLE: *nice = 19; return true;
   case PLAT_THREAD_PRIORITY_LOWEST: *nice = 10; return true;
   case PLAT_THREAD_PRIORITY_BELOW_NORMAL: *nice = 5; return true;
   case PLAT_THREAD_PRIORITY_NORMAL: *nice = 0; return true;
   case PLAT_THREAD_PRIORITY_ABOVE_NORMAL: *nice = -5; return true;
   case PLAT_THREAD_PRIORITY_HIGHEST: *nice = -10; return true;
   case PLAT_THREAD_PRIORITY_TIME_CRITICAL: *nice = -20; return true;
   default: return false;
   }
}

/*
 * PlatThread_Exit unwinds the thread, and the C library loads its unwinder
 * on the first unwind, under the loader's lock. A library's detach, which
 * runs under that lock, may wait for its own thread to end itself: the
 * unwinder is loaded before the first thread of the layer starts (the C
 * library's backtrace loads it and keeps it), so no unwind needs the lock.
 */
void
LoadUnwinderOnce()
{
   static std::once_flag once;
   std::call_once(once, [] {
      void *frame[1];
      (void)backtrace(frame, 1);
   });
}

}  // namespace

PlatHandle
PlatThread_Create(PlatThreadFn fn, void *arg, size_t stackSize, uint32_t *nativeId)
{
   if (fn == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   LoadUnwinderOnce();
   StartRecord start;
   start.fn = fn;
   start.arg = arg;
   start.info = ThreadInfoNew(0);   /* the thread fills in its id */
   if (!start.info) {
      return 0;
   }
   PlatHandle result = PlatHandle_Duplicate(start.info->ownHandle);
   if (result == 0) {
      ThreadInfoEnd(start.info);
      return 0;
   }

   pthread_attr_t attr;
   pthread_attr_init(&attr);
   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
   if (stackSize != 0) {
      size_t minimum = (size_t)PTHREAD_STACK_MIN;
      pthread_attr_setstacksize(&attr, stackSize < minimum ? minimum : stackSize);
   }
   pthread_t thread;
   int rc = pthread_create(&thread, &attr, ThreadStart, &start);
   pthread_attr_destroy(&attr);
   if (rc != 0) {
      ThreadInfoEnd(start.info);
      PlatHandle_Close(result);
      PlatError_SetLast(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : PlatError_FromErrno(rc));
      return 0;
   }
   {
      std::unique_lock<std::mutex> guard(start.lock);
      start.cv.wait(guard, [&] { return start.started; });
   }
   if (nativeId != nullptr) {
      std::lock_guard<std::mutex> guard(start.info->lock);
      *nativeId = start.info->tid;
   }
   return result;
}

PlatHandle
PlatThread_OpenCurrent(void)
{
   if (!self.info) {
      self.info = ThreadInfoNew(CurrentTid());
      if (!self.info) {
         return 0;
      }
      self.info->thread = pthread_self();
      self.info->sleeper = PlatEvent_OwnSleeper();
   }
   std::lock_guard<std::mutex> guard(self.info->lock);
   return PlatHandle_Duplicate(self.info->ownHandle);
}

void
PlatThread_Exit(uint32_t exitCode)
{
   (void)exitCode;
   /* The thread_local holder signals the end while the thread unwinds. */
   pthread_exit(nullptr);
}

bool
PlatThread_Terminate(PlatHandle thread)
{
   std::shared_ptr<ThreadInfo> info = ThreadInfoFind(thread);
   if (!info) {
      return false;
   }
   /*
    * Under the info's lock the thread cannot finish ending (ThreadInfoEnd
    * takes the same lock), so its pthread_t still names it.
    */
   std::lock_guard<std::mutex> guard(info->lock);
   if (info->ended) {
      return true;
   }
   int rc = pthread_cancel(info->thread);
   if (rc != 0) {
      PlatError_SetLast(PlatError_FromErrno(rc));
      return false;
   }
   /* A thread asleep in a wait on anonymous objects ends at the wait's check. */
   if (info->sleeper != nullptr) {
      PlatEvent_WakeSleeper(info->sleeper);
   }
   return true;
}

uint32_t
PlatThread_GetCurrentId(void)
{
   return CurrentTid();
}

uint32_t
PlatThread_GetId(PlatHandle thread)
{
   std::shared_ptr<ThreadInfo> info = ThreadInfoFind(thread);
   if (!info) {
      return 0;
   }
   std::lock_guard<std::mutex> guard(info->lock);
   return info->tid;
}

bool
PlatThread_SetPriority(PlatHandle thread, int priority)
{
   int nice;
   if (!NiceOfPriority(priority, &nice)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   std::shared_ptr<ThreadInfo> info = ThreadInfoFind(thread);
   if (!info) {
      return false;
   }
   std::lock_guard<std::mutex> guard(info->lock);
   info->priority = priority;
   if (!info->ended && info->tid != 0) {
      /* The id stays the thread's until it ends, which it cannot while we hold the lock. */
      (void)setpriority(PRIO_PROCESS, (id_t)info->tid, nice);
   }
   return true;
}

int
PlatThread_GetPriority(PlatHandle thread)
{
   std::shared_ptr<ThreadInfo> info = ThreadInfoFind(thread);
   if (!info) {
      return PLAT_THREAD_PRIORITY_ERROR_RETURN;
   }
   std::lock_guard<std::mutex> guard(info->lock);
   return info->priority;
}

uint32_t
PlatThread_TlsAlloc(void)
{
   pthread_key_t key;
   if (pthread_key_create(&key, nullptr) != 0) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return PLAT_TLS_OUT_OF_INDEXES;
   }
   if (key >= PTHREAD_KEYS_MAX) {
      pthread_key_delete(key);
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return PLAT_TLS_OUT_OF_INDEXES;
   }
   tlsAllocated[key].store(true, std::memory_order_release);
   return (uint32_t)key;
}

void *
PlatThread_TlsGet(uint32_t slot)
{
   if (!TlsValid(slot)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   PlatError_SetLast(ERROR_SUCCESS);
   return pthread_getspecific((pthread_key_t)slot);
}

bool
PlatThread_TlsSet(uint32_t slot, void *value)
{
   if (!TlsValid(slot)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (pthread_setspecific((pthread_key_t)slot, value) != 0) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return false;
   }
   return true;
}

bool
PlatThread_TlsFree(uint32_t slot)
{
   bool wasAllocated = true;
   if (slot >= PTHREAD_KEYS_MAX ||
       !tlsAllocated[slot].compare_exchange_strong(wasAllocated, false)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   pthread_key_delete((pthread_key_t)slot);
   return true;
}
