/*
 * coreDumpWin32.cpp --
 *
 *    Crash dumps, backtraces and the unhandled-exception filter over the
 *    platform's debug-help facility (platform/platDebugHelp.h).
 *
 *    Process state, set up once without a lock (first used from the panic
 *    path or the filter, normally on one thread):
 *
 *       provider:   not tried --CoreDump_LoadDebugHelp--> usable | missing
 *       prepared:   not run --CoreDump_Prepare--> names ready | failed
 *
 *    The filter runs in the platform's signal handler. Its nesting depth
 *    is per thread and never lowered: depth 1 logs, dumps, logs a
 *    backtrace and reports; depth 2 (a fault while depth 1 runs) gives up
 *    at once; depth 3 reports again without a dump; deeper ones return.
 */
#include "coreDump/coreDump.h"
#include "coreDump/coreDumpInt.h"

#include "config/preference.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/win32util_misc.h"
#include "platform/platDebugHelp.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platMemory.h"
#include "platform/platProcess.h"
#include "platform/platThread.h"
#include "string/str.h"
#include "unicode/unicode.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// CoreDumpReserve compares against this value too: a block of exactly this size is taken without a
// log line.
const int32_t kReserveDefaultKB = 6144;
const int32_t kReserveMaxKB = 20480;
const uint32_t kDefaultDumpType = 5;   /* data segments + handle data */
// Exception code of a dump requested without a real fault. It shows up in the dump's exception
// line, so such a dump can be told from a crash.
const uint32_t kFakeExceptionCode = 0xCAFEBABE;
const int kMaxFrames = 32;
// Bounds the candidates tried for the five names together, not for one name.
const int kMaxNameTries = 100000;

// One instance for the process, changed without a lock. reserved and reservedSize are set and
// cleared together, and names holds usable entries once prepareState is 1.
struct {
   int providerState = 0;              /* 0 not tried, 1 usable, 2 missing */
   int prepareState = 0;               /* 0 not run, 1 ready, 2 failed */
   std::string names[COREDUMP_NUM_NAMES];
   void *reserved = nullptr;
   size_t reservedSize = 0;
   uint32_t depthSlot = PLAT_TLS_OUT_OF_INDEXES;
} coreDump;

/* Printer of CoreDump_Backtrace into the process log (509-byte lines). */
void
CoreDumpLogLine(void *clientData, const char *fmt, ...)
{
   (void)clientData;
   // A longer line is cut, which can take its newline with it; the check below puts one back, so
   // the next log message starts on a line of its own.
   char line[509];
   va_list args;
   va_start(args, fmt);
   Str_FormatTruncV(line, sizeof line, fmt, args);
   va_end(args);
   size_t n = strlen(line);
   // The test for an empty line comes first because line[n - 1] would lie before the buffer when n
   // is 0.
   if (n == 0 || line[n - 1] != '\n') {
      Log_Message("%s\n", line);
   } else {
      Log_Message("%s", line);
   }
}

/* Printer of CoreDump_Backtrace into an open dump file. */
void
CoreDumpFileLine(void *clientData, const char *fmt, ...)
{
   char line[1024];
   va_list args;
   va_start(args, fmt);
   Str_FormatTruncV(line, sizeof line, fmt, args);
   va_end(args);
   uint32_t done;
   PlatFile_Write(static_cast<PlatFile *>(clientData), line, (uint32_t)strlen(line), &done);
}

/* Logs what the dump writer includes; everything is included. */
bool
CoreDumpMiniDumpCallback(void *clientData, const PlatDumpCallbackInput *input)
{
   (void)clientData;
   switch (input->type) {
   case PLAT_DUMP_MODULE_CALLBACK:
      Log_Message("CoreDump: including module base 0x%#010I64x size 0x%#010x\n",
                  input->moduleBase, input->moduleSize);
      Log_Message("  checksum %#010x timestamp %#010x\n", input->checkSum, input->timeDateStamp);
      Log_Message("  image file %S\n", input->fullPath);
      // Two 32-bit words hold four 16-bit numbers, high half first: 0x00020003 and 0x00040005 are
      // logged as 2.3.4.5.
      Log_Message("  file version %u.%u.%u.%u\n", input->fileVersionMS >> 16,
                  input->fileVersionMS & 0xFFFF, input->fileVersionLS >> 16,
                  input->fileVersionLS & 0xFFFF);
      break;
   case PLAT_DUMP_THREAD_CALLBACK:
      Log_Message("CoreDump: Including thread %d\n", (int)input->threadId);
      break;
   case PLAT_DUMP_THREADEX_CALLBACK:
      Log_Message("CoreDump: Including threadex %d\n", (int)input->threadId);
      break;
   default:
      break;
   }
   return true;
}

/* The filter's per-thread nesting depth slot, allocated once. */
uint32_t
CoreDumpDepthSlot(void)
{
   // CoreDump_SetExceptionFilter calls this when it installs the filter, so a fault finds the slot
   // already allocated. Without a slot the nesting could not be counted, hence the hard stop when
   // none is left.
   if (coreDump.depthSlot == PLAT_TLS_OUT_OF_INDEXES) {
      coreDump.depthSlot = PlatThread_TlsAlloc();
      if (coreDump.depthSlot == PLAT_TLS_OUT_OF_INDEXES) {
         NOT_IMPLEMENTED();
      }
   }
   return coreDump.depthSlot;
}

bool
CoreDumpFileExists(const std::string &path)
{
   // lstat does not follow links, so a dangling symbolic link also counts as a taken name. An
   // error of lstat reads as a free name; the exclusive create in CoreDump_WriteMiniDump has the
   // last word.
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Takes either kind of slash as a separator and folds the case, so "C:\Tools\Player.EXE" becomes
// "player". A null path gives an empty name.
std::string
CoreDumpAppName(const char *exePath)
{
   std::string path = exePath != nullptr ? exePath : "";
   size_t sep = path.find_last_of("/\\");
   std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
   size_t dot = base.rfind('.');
   // Only the last extension goes: "Foo.Bar.exe" keeps "Foo.Bar". A dot in first place is part of
   // the name, so ".hidden" stays whole instead of becoming empty.
   if (dot != std::string::npos && dot > 0) {
      base.resize(dot);
   }
   // A path that ends in a separator has no last component; the whole path then stands in for it.
   if (base.empty()) {
      base = path;
   }
   // When folding fails the name is used with its case unchanged, because a dump under that name
   // is better than none.
   char *folded = Unicode_FoldCase(base.c_str());
   if (folded == nullptr) {
      return base;
   }
   std::string out = folded;
   free(folded);
   return out;
}

bool
CoreDumpChooseNames(const std::string &directory, const std::string &app, int pid,
                    std::string names[COREDUMP_NUM_NAMES])
{
   // n runs on across the slots and is not reset. No file is created here, so a restart would hand
   // the same free name to every slot. With "app-7.dmp", "-0", "-1" and "-3" present, the slots
   // get -2, -4, -5, -6 and -7.
   int n = 0;
   for (int slot = 0; slot < COREDUMP_NUM_NAMES; slot++) {
      for (;;) {
         // On this return the slots filled so far keep their names, so the array must not be used
         // after false.
         if (n >= kMaxNameTries) {
            return false;
         }
         // The first candidate has no suffix; from then on the suffix is n - 1, so n = 1 gives
         // "-0".
         char *name = n == 0
                         ? Str_FormatAlloc(nullptr, "%s/%s-%d.dmp", directory.c_str(),
                                           app.c_str(), pid)
                         : Str_FormatAlloc(nullptr, "%s/%s-%d-%d.dmp", directory.c_str(),
                                           app.c_str(), pid, n - 1);
         n++;
         if (name == nullptr) {
            return false;
         }
         std::string candidate = name;
         free(name);
         if (!CoreDumpFileExists(candidate)) {
            names[slot] = candidate;
            break;
         }
      }
   }
   return true;
}

size_t
CoreDumpReserve(int32_t sizeKB, bool commit)
{
   // A size of zero or less turns the reservation off. A second call while a block is held is
   // refused, since taking another would lose the pointer to the first one and leak it.
   if (sizeKB <= 0 || coreDump.reserved != nullptr) {
      return 0;
   }
   if (sizeKB > kReserveMaxKB) {
      sizeKB = kReserveMaxKB;
   }
   size_t page = PlatMemory_PageSize();
   // Rounds up to whole pages. With 4096-byte pages, 1 KB becomes (1024 + 4095) / 4096 * 4096 =
   // 4096 bytes.
   size_t size = ((size_t)sizeKB * 1024 + page - 1) / page * page;
   void *block = PlatMemory_Reserve(size, commit);
   if (block == nullptr) {
      return 0;
   }
   coreDump.reserved = block;
   coreDump.reservedSize = size;
   if (size != (size_t)kReserveDefaultKB * 1024) {
      Log_Message("Reserved virtual address space for CoreDump(addr:%p, size:%IuKB)\n", block,
                  size / 1024);
   }
   return size;
}

// The result of the reservation is dropped: dumps are still possible without the spare block, so
// CoreDump_Prepare goes on either way.
void
CoreDump_ReserveMemory(void)
{
   int32_t sizeKB = Preference_GetIntValue("panic.addrSpaceReservedKB", kReserveDefaultKB);
   bool commit = Preference_GetBoolValue("panic.commitAddrSpaceReserved", false);
   CoreDumpReserve(sizeKB, commit);
}

void
CoreDump_FreeBuffer(void)
{
   // A call with nothing reserved does nothing. Clearing both fields makes a repeated call
   // harmless and lets CoreDumpReserve take a new block.
   if (coreDump.reserved != nullptr) {
      PlatMemory_Release(coreDump.reserved, coreDump.reservedSize);
      coreDump.reserved = nullptr;
      coreDump.reservedSize = 0;
   }
}

bool
CoreDump_LoadDebugHelp(void)
{
   if (coreDump.providerState != 0) {
      return coreDump.providerState == 1;
   }
   // Marked missing before the attempt, so a call that comes in while the provider is loading
   // returns false instead of loading it again.
   coreDump.providerState = 2;
   if (!PlatDebugHelp_Load()) {
      // The platform's last error tells a provider that is absent from one that lacks a needed
      // function. It is read straight after the load, before another call can replace it.
      if (PlatError_GetLast() == ERROR_MOD_NOT_FOUND) {
         Log_Warning("CoreDump: No debug provider found!\n");
      } else {
         Log_Warning("CoreDump: Failed to resolve dbghelp.dll symbols. No backtrace.----\n");
      }
      return false;
   }
   // This function is needed by Backtrace_Capture alone, so its absence is logged and the provider
   // still counts as usable for dumps and symbols.
   if (!PlatDebugHelp_HasCaptureBacktrace()) {
      Log_Warning("CoreDump: Can't find RtlCaptureStackBackTrace!\n");
   }
   coreDump.providerState = 1;
   return true;
}

bool
CoreDump_Prepare(const char *directory)
{
   // The first outcome is final, failure included, and a later call's directory is ignored.
   // CoreDump_WriteMiniDump and CoreDump_Backtrace pass NULL, so a caller who wants another
   // directory must prepare before the first dump or backtrace.
   if (coreDump.prepareState != 0) {
      return coreDump.prepareState == 1;
   }
   // Every early return below leaves this value in place and so records the failure.
   coreDump.prepareState = 2;
   if (!CoreDump_LoadDebugHelp()) {
      return false;
   }
   CoreDump_ReserveMemory();

   // The string is copied so that both cases end in the same free.
   char *dir = directory != nullptr ? strdup(directory) : W32Util_GetAppDataDir();
   if (dir == nullptr) {
      Log_Message("CoreDump: unable to determine app data path\n");
      return false;
   }
   std::string dirText = dir;
   free(dir);
   char *exe = PlatProcess_GetExePath();
   std::string app = CoreDumpAppName(exe);
   free(exe);
   if (!CoreDumpChooseNames(dirText, app, (int)PlatProcess_GetId(), coreDump.names)) {
      return false;
   }
   coreDump.prepareState = 1;
   return true;
}

bool
CoreDump_WriteMiniDump(PlatExceptionPointers *pointers)
{
   if (!CoreDump_Prepare(nullptr)) {
      return false;
   }
   PlatFile *file = nullptr;
   const std::string *name = nullptr;
   // The names were free when they were chosen but may be taken by now, also by an earlier dump of
   // this process. Creation fails for an existing file, so the second dump moves on to the second
   // name, and after five dumps no name is left.
   for (const std::string &candidate : coreDump.names) {
      file = PlatFile_Create(candidate.c_str(), PLAT_GENERIC_WRITE, 0, PLAT_CREATE_NEW, 0);
      if (file != nullptr) {
         name = &candidate;
         break;
      }
      Log_Warning("CoreDump: Cannot open minidump file %s: %s\n", candidate.c_str(),
                  Err_LastErrorText());
   }
   if (file == nullptr) {
      Log_Warning("CoreDump: No available minidump filename, quitting...\n");
      return false;
   }

   Log_Warning("CoreDump: Writing minidump to %s\n", name->c_str());
   // Flags of 0 mean that no dump type was configured.
   uint32_t type = Panic_GetCoreDumpFlags();
   if (type == 0) {
      type = kDefaultDumpType;
   }
   // Ties the exception to the calling thread. Without pointers the writer gets no exception
   // record at all.
   PlatDumpExceptionInfo info = {PlatDebugHelp_CurrentThreadId(), pointers};
   bool ok = PlatDebugHelp_WriteDump(file, type, pointers != nullptr ? &info : nullptr,
                                     CoreDumpMiniDumpCallback, nullptr);
   // The text is appended through the file the writer has just used, so it must wait until the
   // writer is done. CoreDump_Backtrace calls CoreDump_Prepare again, which returns at once
   // because the state is already ready.
   if (ok) {
      /* The symbolised backtrace closes the dump. */
      CoreDumpFileLine(file, "[backtrace]\n");
      if (pointers != nullptr) {
         CoreDump_Backtrace(pointers->context, CoreDumpFileLine, file);
      } else {
         CoreDump_BacktraceHere(CoreDumpFileLine, file);
      }
      CoreDumpFileLine(file, "[end]\n");
      ok = PlatFile_Flush(file);
   }
   // The name is handed to the panic code only after the flush has succeeded, so the user is not
   // pointed to an incomplete dump. The error text is fetched before the file is closed, as
   // closing could change the last error.
   if (ok) {
      Panic_SetCoreDumpFileName(name->c_str());
   } else {
      Log_Warning("Minidump failed: %s\n", Err_LastErrorText());
   }
   PlatFile_Close(file);
   return ok;
}

bool
CoreDump_CoreDump(void)
{
   Log_Message("CoreDump_CoreDump: faking exception to get context\n");
   PlatExceptionRecord record = {};
   PlatContext context;
   // Captured in this function's own frame, so the dump's backtrace starts at CoreDump_CoreDump.
   // The zeroed record has no parameters.
   PlatSignal_CaptureContext(&context);
   record.code = kFakeExceptionCode;
   record.address = context.rip;
   CoreDump_FreeBuffer();
   PlatExceptionPointers pointers = {&record, &context};
   return CoreDump_WriteMiniDump(&pointers);
}

void
CoreDump_Backtrace(const PlatContext *context, CoreDumpPrintFn print, void *clientData)
{
   // The walk gets a pointer it may write through, so it works on a copy. The caller's context may
   // still be needed: the filter logs a backtrace from the same one it gave to the dump.
   PlatContext copy = *context;
   if (!CoreDump_Prepare(nullptr)) {
      return;
   }
   PlatStackFrame frames[kMaxFrames];
   int n = PlatDebugHelp_StackWalk(&copy, frames, kMaxFrames);
   for (int i = 0; i < n; i++) {
      const PlatStackFrame &f = frames[i];
      // A zero frame or address marks the end of the usable stack, even when the walk reported
      // more entries.
      if (f.frame == 0 || f.pc == 0) {
         break;
      }
      char *text = CoreDump_AddressToText(f.pc, true);
      print(clientData,
            "backtrace[%02d] frame %#010I64x IP %#010I64x params %#I64x %#I64x %#I64x %#I64x %s\n",
            i, f.frame, f.pc, f.params[0], f.params[1], f.params[2], f.params[3],
            text != nullptr ? text : "???");
      free(text);
   }
}

void
CoreDump_BacktraceHere(CoreDumpPrintFn print, void *clientData)
{
   // The context has to be captured here, while this frame is live. The first line printed is
   // therefore CoreDump_BacktraceHere itself and the caller comes second.
   PlatContext context;
   PlatSignal_CaptureContext(&context);
   CoreDump_Backtrace(&context, print, clientData);
}

char *
CoreDump_AddressToText(uint64_t address, bool withModule)
{
   // Symbols need the provider but no dump names and no reserved block, so this does not go
   // through CoreDump_Prepare.
   if (!CoreDump_LoadDebugHelp()) {
      return nullptr;
   }
   PlatModuleData module;
   char *moduleText;
   if (PlatDebugHelp_ModuleOfAddress(address, &module)) {
      moduleText = Str_FormatAlloc(nullptr, "[%s base %#010I64x %#06x:%#010x]", module.path,
                                   module.base, module.section, (uint32_t)module.offset);
   } else {
      moduleText = Str_FormatAlloc(nullptr, "[no module data]");
   }

   char name[512];
   uint64_t displacement = 0;
   char *symbolText = nullptr;
   // The # flag adds no prefix to zero, so displacement 0 prints as "000000" while 4 prints as
   // "0x0004".
   if (PlatDebugHelp_SymFromAddr(address, name, sizeof name, &displacement)) {
      symbolText = Str_FormatAlloc(nullptr, "%s + %#06I64x", name, displacement);
   }

   char *result;
   if (symbolText != nullptr) {
      result = withModule && moduleText != nullptr
                  ? Str_FormatAlloc(nullptr, "%s %s", symbolText, moduleText)
                  : strdup(symbolText);
   } else if (withModule && moduleText != nullptr) {
      result = Str_FormatAlloc(nullptr, "??? %s", moduleText);
   } else {
      result = strdup("???");
   }
   free(symbolText);
   free(moduleText);
   return result;
}

int32_t
CoreDumpExceptionFilter(PlatExceptionPointers *pointers)
{
   // With break-on-panic set, the exception passes on untouched: nothing is logged or dumped and
   // the depth is not raised.
   if (Panic_GetBreakOnPanic()) {
      return PLAT_EXCEPTION_CONTINUE_SEARCH;
   }
   // The report is a burst of lines, which throttling could cut short.
   Log_DisableThrottling();

   const PlatExceptionRecord *record = pointers->record;
   const PlatContext *context = pointers->context;
   const char *name = record->code == PLAT_EXCEPTION_BREAKPOINT        ? "(debug breakpoint)"
                      : record->code == PLAT_EXCEPTION_ACCESS_VIOLATION ? "(access violation)"
                      : record->code == PLAT_EXCEPTION_IN_PAGE_ERROR
                         ? "(disk error while paging)"
                         : "";

   uint32_t slot = CoreDumpDepthSlot();
   // A fresh slot reads as NULL, so the first exception of a thread gets depth 1. The number is
   // stored in the pointer value itself, which needs no allocation, and it is raised before the
   // reporting starts so that a fault in there is seen as nested.
   uintptr_t depth = (uintptr_t)PlatThread_TlsGet(slot) + 1;
   PlatThread_TlsSet(slot, (void *)depth);
   if (depth > 3) {
      return PLAT_EXCEPTION_CONTINUE_SEARCH;
   }
   if (depth == 2) {
      Log_Warning("Exception loop in CoreDumpExceptionFilter.  Giving up.\n");
      return PLAT_EXCEPTION_CONTINUE_SEARCH;
   }

   // For an access violation the first parameter is 1 for a write and the second is the address: a
   // write to 0x10 logs rwFlags 1 and badAddr 0x10. Missing parameters read as 0.
   uint64_t rwFlags = record->numberParameters > 0 ? record->parameters[0] : 0;
   uint64_t badAddr = record->numberParameters > 1 ? record->parameters[1] : 0;
   Log_Warning("----Win32 exception detected, exceptionCode %#010x %s----\n", record->code, name);
   Log_Warning("IP %#010Ix eflags %#010x rwFlags %#010Ix badAddr %#010Ix\n",
               (uintptr_t)record->address, (uint32_t)context->eflags, (uintptr_t)rwFlags,
               (uintptr_t)badAddr);
   /* The 32-bit registers are the low halves of the 64-bit ones; the dump has them whole. */
   Log_Warning("eax %#010x ebx %#010x ecx %#010x edx %#010x\n", (uint32_t)context->rax,
               (uint32_t)context->rbx, (uint32_t)context->rcx, (uint32_t)context->rdx);
   Log_Warning("esi %#010x edi %#010x ebp %#010x esp %#010x\n", (uint32_t)context->rsi,
               (uint32_t)context->rdi, (uint32_t)context->rbp, (uint32_t)context->rsp);
   if (record->numberParameters > 0) {
      Log_Warning("The following data was delivered with the exception:\n");
      // The count comes from the record, so the loop is also held to the size of the parameter
      // array.
      for (uint32_t i = 0; i < record->numberParameters && i < PLAT_EXCEPTION_MAXIMUM_PARAMETERS;
           i++) {
         Log_Warning(" -- %#010Ix\n", (uintptr_t)record->parameters[i]);
      }
   }

   // Depth is 1 or 3 here. The dump is left out at 3 because an earlier run of the filter on this
   // thread has already been through it.
   if (depth == 1) {
      CoreDump_WriteMiniDump(pointers);
   }
   CoreDump_Backtrace(context, CoreDumpLogLine, nullptr);
   if (record->code == PLAT_EXCEPTION_IN_PAGE_ERROR) {
      Log_Message("Warning: the system was unable to load a page of memory; this can be caused "
                  "by network problems or a failing hard disk drive.\n\n");
   }

   char *text = Str_FormatAlloc(nullptr, "Exception %#010x %s has occurred.\n", record->code, name);
   if (text == nullptr) {
      return PLAT_EXCEPTION_CONTINUE_SEARCH;
   }
   // The text is passed as an argument and not as the format, so a percent sign in it has no
   // effect. The call comes back, and the exception then goes on to the system.
   Panic_Fatal("%s", text);
   free(text);
   return PLAT_EXCEPTION_CONTINUE_SEARCH;
}

PlatExceptionFilterFn
CoreDump_SetExceptionFilter(void)
{
   // Slot and provider are made ready while the process is still healthy. The load below does not
   // set providerState, so the first CoreDump_LoadDebugHelp still makes its own attempt and logs a
   // failure.
   CoreDumpDepthSlot();
   /* The provider is loaded now rather than inside the signal handler. */
   PlatDebugHelp_Load();
   PlatSignal_SetUnhandledExceptionFilter(CoreDumpExceptionFilter);
   return CoreDumpExceptionFilter;
}

bool
Backtrace_Capture(uint64_t *frames, uint32_t n, uint32_t *count)
{
   // On failure just the count is written and frames keeps its old content. A limit of 0 is no
   // failure: it gives true with a count of 0.
   if (!CoreDump_LoadDebugHelp() || !PlatDebugHelp_HasCaptureBacktrace()) {
      *count = 0;
      return false;
   }
   *count = PlatDebugHelp_CaptureBacktrace(0, n, frames);
   return true;
}
