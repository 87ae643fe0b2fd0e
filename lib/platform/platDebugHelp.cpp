/*
 * platDebugHelp.cpp --
 *
 *    Stack walks through the run-time loaded unwinder, symbols and
 *    modules from the dynamic loader, fault-free reads of our own memory,
 *    and the crash-dump writer.
 *
 *    A walk unwinds the current thread from here and then drops the
 *    frames that are younger than the context: for a fault's context the
 *    walk starts at the frame whose program counter is the faulting
 *    instruction (the unwinder passes through the signal frame and
 *    reports it exactly); for a captured context, at the first frame
 *    whose frame address is not below the captured stack pointer. A
 *    frame's address is the unwinder's canonical frame address of the
 *    frame it returns from, that is the frame's own stack pointer at the
 *    call it made. Walks run in signal handlers, so they use fixed
 *    buffers on the stack.
 */
#include "platform/platDebugHelp.h"

#include "platform/platError.h"
#include "platform/platPath.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

namespace {

typedef _Unwind_Reason_Code (*UnwindBacktraceFn)(_Unwind_Trace_Fn, void *);
typedef _Unwind_Ptr (*UnwindGetIPFn)(struct _Unwind_Context *);
typedef _Unwind_Word (*UnwindGetCFAFn)(struct _Unwind_Context *);

struct {
   char providerName[256] = "libgcc_s.so.1";
   std::atomic<int> state{0};      /* 0 not tried, 1 loaded, 2 failed */
   uint32_t loadError = 0;
   UnwindBacktraceFn backtrace = nullptr;
   UnwindGetIPFn getIP = nullptr;
   UnwindGetCFAFn getCFA = nullptr;
   bool haveCapture = false;
   /* Demangling needs a malloc'd buffer; one is kept, taken by one caller at a time. */
   std::atomic_flag demangleBusy = ATOMIC_FLAG_INIT;
   char *demangleBuffer = nullptr;
   size_t demangleSize = 0;
} debugHelp;

const int kMaxRawFrames = 256;

/* The running program's file, read once into a fixed buffer. */
const char *
DebugHelpExePath(void)
{
   static char path[1024];
   static std::atomic<bool> done{false};
   if (!done.load()) {
      ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
      path[n > 0 ? n : 0] = '\0';
      done.store(true);
   }
   return path;
}

struct WalkState {
   PlatStackFrame *frames;
   int count;
};

_Unwind_Reason_Code
DebugHelpWalkOne(struct _Unwind_Context *ctx, void *arg)
{
   WalkState *walk = static_cast<WalkState *>(arg);
   if (walk->count >= kMaxRawFrames) {
      return _URC_END_OF_STACK;
   }
   PlatStackFrame &f = walk->frames[walk->count++];
   f.pc = (uint64_t)debugHelp.getIP(ctx);
   f.frame = (uint64_t)debugHelp.getCFA(ctx);
   return _URC_NO_REASON;
}

/* The fallback probe: the kernel checks a pointer handed to write(). */
bool
DebugHelpProbe(uint64_t address, size_t size)
{
   static int probe[2] = {-1, -1};
   if (probe[0] < 0 && pipe2(probe, O_CLOEXEC | O_NONBLOCK) != 0) {
      return false;
   }
   const char *p = reinterpret_cast<const char *>((uintptr_t)address);
   char sink[512];
   while (size > 0) {
      size_t chunk = size < sizeof sink ? size : sizeof sink;
      ssize_t n = write(probe[1], p, chunk);
      if (n <= 0) {
         return false;
      }
      while (read(probe[0], sink, sizeof sink) > 0) {
      }
      p += n;
      size -= (size_t)n;
   }
   return true;
}

/* Calls fn for each line of a /proc file, read in pieces without allocation. */
template <typename Fn>
void
DebugHelpForEachLine(const char *path, Fn fn)
{
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return;
   }
   char buf[4096];
   size_t used = 0;
   for (;;) {
      ssize_t n = read(fd, buf + used, sizeof buf - 1 - used);
      if (n <= 0) {
         break;
      }
      used += (size_t)n;
      size_t start = 0;
      for (size_t i = 0; i < used; i++) {
         if (buf[i] == '\n') {
            buf[i] = '\0';
            fn(buf + start);
            start = i + 1;
         }
      }
      memmove(buf, buf + start, used - start);
      used -= start;
      if (used == sizeof buf - 1) {   /* an overlong line goes in pieces */
         buf[used] = '\0';
         fn(buf);
         used = 0;
      }
   }
   if (used > 0) {
      buf[used] = '\0';
      fn(buf);
   }
   close(fd);
}

/* The output of the dump writer, buffered. */
struct DumpOut {
   PlatFile *file;
   bool ok;
   size_t used;
   char buf[4096];
};

void
DumpFlush(DumpOut *out)
{
   if (out->ok && out->used > 0) {
      uint32_t done = 0;
      if (!PlatFile_Write(out->file, out->buf, (uint32_t)out->used, &done) || done != out->used) {
         out->ok = false;
      }
   }
   out->used = 0;
}

void
DumpPut(DumpOut *out, const char *text, size_t length)
{
   while (length > 0) {
      if (out->used == sizeof out->buf) {
         DumpFlush(out);
      }
      size_t room = sizeof out->buf - out->used;
      size_t chunk = length < room ? length : room;
      memcpy(out->buf + out->used, text, chunk);
      out->used += chunk;
      text += chunk;
      length -= chunk;
   }
}

__attribute__((format(printf, 2, 3))) void
DumpPrintf(DumpOut *out, const char *fmt, ...)
{
   char line[1280];
   va_list args;
   va_start(args, fmt);
   int n = vsnprintf(line, sizeof line, fmt, args);
   va_end(args);
   if (n > 0) {
      DumpPut(out, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
   }
}

struct ModuleSearch {
   uint64_t address;
   PlatModuleData *module;
   bool found;
};

/* Fills *module from one loaded object's program headers; base and size always. */
void
DebugHelpDescribe(const struct dl_phdr_info *info, PlatModuleData *module)
{
   uint64_t low = UINT64_MAX, high = 0;
   for (int i = 0; i < info->dlpi_phnum; i++) {
      const ElfW(Phdr) &ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD) {
         continue;
      }
      uint64_t start = info->dlpi_addr + ph.p_vaddr;
      low = start < low ? start : low;
      high = start + ph.p_memsz > high ? start + ph.p_memsz : high;
   }
   const char *name = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0'
                         ? info->dlpi_name
                         : DebugHelpExePath();
   snprintf(module->path, sizeof module->path, "%s", name);
   module->base = low & ~(uint64_t)0xFFF;
   module->size = high > module->base ? high - module->base : 0;
}

int
DebugHelpFindModule(struct dl_phdr_info *info, size_t, void *arg)
{
   ModuleSearch *search = static_cast<ModuleSearch *>(arg);
   uint32_t loadIndex = 0;
   for (int i = 0; i < info->dlpi_phnum; i++) {
      const ElfW(Phdr) &ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD) {
         continue;
      }
      loadIndex++;
      uint64_t start = info->dlpi_addr + ph.p_vaddr;
      if (search->address >= start && search->address < start + ph.p_memsz) {
         DebugHelpDescribe(info, search->module);
         search->module->section = loadIndex;
         search->module->offset = search->address - start;
         search->found = true;
         return 1;
      }
   }
   return 0;
}

struct ModuleListing {
   DumpOut *out;
   PlatDumpCallbackFn callback;
   void *clientData;
};

int
DebugHelpListModule(struct dl_phdr_info *info, size_t, void *arg)
{
   ModuleListing *listing = static_cast<ModuleListing *>(arg);
   PlatModuleData module;
   DebugHelpDescribe(info, &module);
   if (module.size == 0) {
      return 0;
   }
   char16_t widePath[1024];
   PlatPath_Utf8ToUtf16(module.path, strlen(module.path), widePath, 1024);
   struct stat st;
   uint32_t stamp = stat(module.path, &st) == 0 ? (uint32_t)st.st_mtime : 0;

   PlatDumpCallbackInput input = {};
   input.type = PLAT_DUMP_MODULE_CALLBACK;
   input.threadId = PlatDebugHelp_CurrentThreadId();
   input.moduleBase = module.base;
   input.moduleSize = module.size > UINT32_MAX ? UINT32_MAX : (uint32_t)module.size;
   input.checkSum = 0;
   input.timeDateStamp = stamp;
   input.fullPath = widePath;
   if (listing->callback == nullptr ||
       listing->callback(listing->clientData, &input)) {
      DumpPrintf(listing->out, "0x%016llx 0x%08x %s\n", (unsigned long long)module.base,
                 input.moduleSize, module.path);
   }
   return 0;
}

void
DumpRegisters(DumpOut *out, const PlatContext *c)
{
   const struct {
      const char *name;
      uint64_t value;
   } regs[] = {
      {"rax", c->rax}, {"rbx", c->rbx}, {"rcx", c->rcx}, {"rdx", c->rdx},
      {"rsi", c->rsi}, {"rdi", c->rdi}, {"rbp", c->rbp}, {"rsp", c->rsp},
      {"r8", c->r8},   {"r9", c->r9},   {"r10", c->r10}, {"r11", c->r11},
      {"r12", c->r12}, {"r13", c->r13}, {"r14", c->r14}, {"r15", c->r15},
      {"rip", c->rip}, {"eflags", c->eflags},
   };
   DumpPrintf(out, "[registers]\n");
   for (const auto &r : regs) {
      DumpPrintf(out, "%s 0x%016llx\n", r.name, (unsigned long long)r.value);
   }
}

const uint64_t kStackBelow = 128;        /* the red zone under the stack pointer */
const uint64_t kStackMaxBytes = 32768;

void
DumpStack(DumpOut *out, uint64_t sp)
{
   uint64_t start = sp > kStackBelow ? sp - kStackBelow : 0;
   uint64_t end = 0;
   DebugHelpForEachLine("/proc/self/maps", [&](const char *line) {
      unsigned long long lo, hi;
      if (sscanf(line, "%llx-%llx", &lo, &hi) == 2 && sp >= lo && sp < hi) {
         end = hi;
         start = start < lo ? lo : start;
      }
   });
   if (end == 0) {
      DumpPrintf(out, "[stack 0x%016llx 0]\n", (unsigned long long)sp);
      return;
   }
   if (end - start > kStackMaxBytes) {
      end = start + kStackMaxBytes;
   }
   DumpPrintf(out, "[stack 0x%016llx %llu]\n", (unsigned long long)start,
              (unsigned long long)(end - start));
   for (uint64_t at = start; at < end; at += 16) {
      uint8_t bytes[16];
      size_t n = end - at < 16 ? (size_t)(end - at) : 16;
      char line[80];
      int used = snprintf(line, sizeof line, "%016llx:", (unsigned long long)at);
      if (!PlatDebugHelp_ReadMemory(at, bytes, n)) {
         snprintf(line + used, sizeof line - (size_t)used, " unreadable");
      } else {
         for (size_t i = 0; i < n; i++) {
            used += snprintf(line + used, sizeof line - (size_t)used, " %02x", bytes[i]);
         }
      }
      DumpPrintf(out, "%s\n", line);
   }
}

void
DumpThreads(DumpOut *out, uint32_t dumpedThread, PlatDumpCallbackFn callback, void *clientData)
{
   DumpPrintf(out, "[threads]\n");
   DIR *dir = opendir("/proc/self/task");
   if (dir == nullptr) {
      return;
   }
   for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') {
         continue;
      }
      uint32_t tid = (uint32_t)strtoul(e->d_name, nullptr, 10);
      PlatDumpCallbackInput input = {};
      input.type = PLAT_DUMP_THREAD_CALLBACK;
      input.threadId = tid;
      bool include = callback == nullptr || callback(clientData, &input);
      if (include && tid == dumpedThread) {
         input.type = PLAT_DUMP_THREADEX_CALLBACK;
         include = callback == nullptr || callback(clientData, &input);
      }
      if (!include) {
         continue;
      }
      char path[64], name[64] = "";
      snprintf(path, sizeof path, "/proc/self/task/%u/comm", tid);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
         ssize_t n = read(fd, name, sizeof name - 1);
         name[n > 0 ? n : 0] = '\0';
         name[strcspn(name, "\n")] = '\0';
         close(fd);
      }
      DumpPrintf(out, "%u %s%s\n", tid, name, tid == dumpedThread ? " (dumped)" : "");
   }
   closedir(dir);
}

void
DumpHandles(DumpOut *out)
{
   DumpPrintf(out, "[handles]\n");
   DIR *dir = opendir("/proc/self/fd");
   if (dir == nullptr) {
      return;
   }
   for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') {
         continue;
      }
      char path[300], target[1024];
      snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
      ssize_t n = readlink(path, target, sizeof target - 1);
      target[n > 0 ? n : 0] = '\0';
      DumpPrintf(out, "%s %s\n", e->d_name, target);
   }
   closedir(dir);
}

}  // namespace

void
PlatDebugHelp_SetProviderName(const char *name)
{
   if (name != nullptr && debugHelp.state.load() == 0) {
      snprintf(debugHelp.providerName, sizeof debugHelp.providerName, "%s", name);
   }
}

bool
PlatDebugHelp_Load(void)
{
   int state = debugHelp.state.load();
   if (state == 0) {
      void *lib = dlopen(debugHelp.providerName, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) {
         debugHelp.loadError = ERROR_MOD_NOT_FOUND;
      } else {
         debugHelp.backtrace = (UnwindBacktraceFn)dlsym(lib, "_Unwind_Backtrace");
         debugHelp.getIP = (UnwindGetIPFn)dlsym(lib, "_Unwind_GetIP");
         debugHelp.getCFA = (UnwindGetCFAFn)dlsym(lib, "_Unwind_GetCFA");
         if (debugHelp.backtrace == nullptr || debugHelp.getIP == nullptr ||
             debugHelp.getCFA == nullptr) {
            debugHelp.loadError = ERROR_PROC_NOT_FOUND;
         }
      }
      debugHelp.haveCapture = dlsym(RTLD_DEFAULT, "backtrace") != nullptr;
      debugHelp.demangleSize = 2048;
      debugHelp.demangleBuffer = static_cast<char *>(malloc(debugHelp.demangleSize));
      DebugHelpExePath();
      state = debugHelp.loadError == 0 ? 1 : 2;
      debugHelp.state.store(state);
   }
   if (state != 1) {
      PlatError_SetLast(debugHelp.loadError);
      return false;
   }
   return true;
}

bool
PlatDebugHelp_HasCaptureBacktrace(void)
{
   return debugHelp.haveCapture;
}

/* One capture in progress: the frames still to skip and the ones filled. */
struct DebugHelpCapture {
   uint64_t *frames;
   uint32_t skip;
   uint32_t max;
   uint32_t count;
};

static _Unwind_Reason_Code
DebugHelpCaptureStep(struct _Unwind_Context *context, void *data)
{
   DebugHelpCapture *capture = static_cast<DebugHelpCapture *>(data);
   if (capture->skip > 0) {
      capture->skip--;
      return _URC_NO_REASON;
   }
   if (capture->count >= capture->max) {
      return _URC_END_OF_STACK;
   }
   uint64_t pc = (uint64_t)debugHelp.getIP(context);
   if (pc == 0) {
      return _URC_END_OF_STACK;
   }
   capture->frames[capture->count++] = pc;
   return _URC_NO_REASON;
}

uint16_t
PlatDebugHelp_CaptureBacktrace(uint32_t skip, uint32_t max, uint64_t *frames)
{
   if (debugHelp.state.load() != 1) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return 0;
   }
   /* The first frame the unwinder reports is this function's own. */
   DebugHelpCapture capture = {frames, skip + 1, max > 0xFFFF ? 0xFFFFu : max, 0};
   debugHelp.backtrace(DebugHelpCaptureStep, &capture);
   return (uint16_t)capture.count;
}

uint32_t
PlatDebugHelp_CurrentThreadId(void)
{
   return (uint32_t)syscall(SYS_gettid);
}

bool
PlatDebugHelp_ReadMemory(uint64_t address, void *buffer, size_t size)
{
   if (size == 0) {
      return true;
   }
   struct iovec local = {buffer, size};
   struct iovec remote = {reinterpret_cast<void *>((uintptr_t)address), size};
   ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
   if (n == (ssize_t)size) {
      return true;
   }
   if (n < 0 && (errno == ENOSYS || errno == EPERM) && DebugHelpProbe(address, size)) {
      memcpy(buffer, reinterpret_cast<const void *>((uintptr_t)address), size);
      return true;
   }
   PlatError_SetLast(ERROR_PARTIAL_COPY);
   return false;
}

int
PlatDebugHelp_StackWalk(const PlatContext *context, PlatStackFrame *frames, int max)
{
   if (debugHelp.state.load() != 1) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return 0;
   }
   PlatStackFrame raw[kMaxRawFrames];
   WalkState walk = {raw, 0};
   debugHelp.backtrace(DebugHelpWalkOne, &walk);

   int first = -1;
   if (context->fromFault) {
      for (int i = 0; i < walk.count && first < 0; i++) {
         if (raw[i].pc == context->rip) {
            first = i;
         }
      }
   }
   for (int i = 0; i < walk.count && first < 0; i++) {
      if (raw[i].frame >= context->rsp) {
         first = i;
      }
   }
   if (first < 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   int n = 0;
   for (int i = first; i < walk.count && n < max; i++, n++) {
      frames[n] = raw[i];
      if (!PlatDebugHelp_ReadMemory(raw[i].frame, frames[n].params, sizeof frames[n].params)) {
         memset(frames[n].params, 0, sizeof frames[n].params);
      }
   }
   return n;
}

bool
PlatDebugHelp_SymFromAddr(uint64_t address, char *name, size_t nameSize, uint64_t *displacement)
{
   Dl_info info;
   if (nameSize == 0 || dladdr(reinterpret_cast<void *>((uintptr_t)address), &info) == 0 ||
       info.dli_sname == nullptr || info.dli_saddr == nullptr) {
      PlatError_SetLast(ERROR_NOT_FOUND);
      return false;
   }
   const char *shown = info.dli_sname;
   bool locked = false;
   if (strncmp(shown, "_Z", 2) == 0 && !debugHelp.demangleBusy.test_and_set()) {
      locked = true;
      int status = -1;
      size_t size = debugHelp.demangleSize;
      char *out = abi::__cxa_demangle(shown, debugHelp.demangleBuffer, &size, &status);
      if (out != nullptr) {
         debugHelp.demangleBuffer = out;
         debugHelp.demangleSize = size > debugHelp.demangleSize ? size : debugHelp.demangleSize;
         if (status == 0) {
            shown = out;
         }
      }
   }
   snprintf(name, nameSize, "%s", shown);
   if (locked) {
      debugHelp.demangleBusy.clear();
   }
   *displacement = address - (uint64_t)(uintptr_t)info.dli_saddr;
   return true;
}

bool
PlatDebugHelp_ModuleOfAddress(uint64_t address, PlatModuleData *module)
{
   ModuleSearch search = {address, module, false};
   dl_iterate_phdr(DebugHelpFindModule, &search);
   if (!search.found) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return false;
   }
   return true;
}

bool
PlatDebugHelp_WriteDump(PlatFile *file, uint32_t dumpType, const PlatDumpExceptionInfo *exception,
                        PlatDumpCallbackFn callback, void *clientData)
{
   DumpOut out;
   out.file = file;
   out.ok = true;
   out.used = 0;

   PlatContext own;
   const PlatContext *context;
   uint32_t threadId;
   if (exception != nullptr && exception->pointers != nullptr) {
      context = exception->pointers->context;
      threadId = exception->threadId;
   } else {
      PlatSignal_CaptureContext(&own);
      context = &own;
      threadId = PlatDebugHelp_CurrentThreadId();
   }

   DumpPrintf(&out, "PELQAR-CRASHDUMP 1\n");
   DumpPrintf(&out, "dump-type 0x%08x\n", dumpType);
   DumpPrintf(&out, "process %d\n", (int)getpid());
   DumpPrintf(&out, "executable %s\n", DebugHelpExePath());
   DumpPrintf(&out, "time %lld\n", (long long)time(nullptr));
   DumpPrintf(&out, "thread %u\n", threadId);
   if (exception != nullptr && exception->pointers != nullptr) {
      const PlatExceptionRecord *r = exception->pointers->record;
      DumpPrintf(&out, "exception code 0x%08x flags 0x%08x address 0x%016llx parameters %u", r->code,
                 r->flags, (unsigned long long)r->address, r->numberParameters);
      for (uint32_t i = 0; i < r->numberParameters && i < PLAT_EXCEPTION_MAXIMUM_PARAMETERS;
           i++) {
         DumpPrintf(&out, " 0x%llx", (unsigned long long)r->parameters[i]);
      }
      DumpPrintf(&out, "\nhost-signal %d code %d\n", r->hostSignal, r->hostCode);
   } else {
      DumpPrintf(&out, "exception none\n");
   }
   DumpRegisters(&out, context);
   DumpStack(&out, context->rsp);
   DumpThreads(&out, threadId, callback, clientData);
   DumpPrintf(&out, "[modules]\n");
   ModuleListing listing = {&out, callback, clientData};
   dl_iterate_phdr(DebugHelpListModule, &listing);
   if ((dumpType & PLAT_MINIDUMP_WITH_HANDLE_DATA) != 0) {
      DumpHandles(&out);
   }
   DumpPrintf(&out, "[maps]\n");
   DebugHelpForEachLine("/proc/self/maps", [&](const char *line) {
      DumpPut(&out, line, strlen(line));
      DumpPut(&out, "\n", 1);
   });
   DumpFlush(&out);
   if (!out.ok) {
      return false;
   }
   return true;
}
