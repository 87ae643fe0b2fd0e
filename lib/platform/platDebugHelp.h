/*
 * platDebugHelp.h --
 *
 *    The debug-help facility (dbghelp.dll's part that the system uses):
 *    stack walks, symbols and modules of code addresses, safe reads of
 *    the process's own memory, and the writing of a crash dump.
 *
 *    Stack walks need the provider library, loaded at run time as
 *    dbghelp.dll is: the compiler run time's unwinder ("libgcc_s.so.1";
 *    another name may be set, which is how tests stand for a machine
 *    without it). Symbols come from the dynamic loader (the names a
 *    program exports; link with -rdynamic for all of them); C++ names are
 *    demangled. The dump is this layer's own text format, described in
 *    docs/platform.md ("Crash dumps").
 *
 *    The calls are meant for crash handlers: they neither lock nor
 *    allocate except where the dynamic loader does (symbol and module
 *    lookups) and reading memory never faults. Failures leave the Windows
 *    error as the thread's last error.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platFile.h"
#include "platform/platSignal.h"

/* The provider library to load (default "libgcc_s.so.1"); before the first load. */
void PlatDebugHelp_SetProviderName(const char *name);

/*
 * Loads the provider (once; later calls give the first outcome). False
 * with 126 when the library is missing, 127 when one of its entry points
 * is.
 */
bool PlatDebugHelp_Load(void);

/* Whether the capture of the caller's own backtrace is there (RtlCaptureStackBackTrace). */
bool PlatDebugHelp_HasCaptureBacktrace(void);

/*
 * RtlCaptureStackBackTrace: up to max return addresses of the calling
 * thread, after skipping skip frames above the caller (0: the caller's
 * return address first), through the provider's unwinder. The number
 * stored; 0 with 126 when the provider is not loaded.
 */
uint16_t PlatDebugHelp_CaptureBacktrace(uint32_t skip, uint32_t max, uint64_t *frames);

struct PlatStackFrame {
   uint64_t pc;          /* the faulting instruction (first frame of a fault) or a return address */
   uint64_t frame;       /* the frame's stack pointer at the call it made (at the fault) */
   uint64_t params[4];   /* the four words at the frame address, 0 when unreadable */
};

/*
 * StackWalk64 of the calling thread: up to max frames, starting with the
 * frame the context describes (the faulting function for a fault's
 * context, the capturer's caller for a captured one). Returns the number
 * of frames; 0 with the last error when the provider is not loaded (126)
 * or the context is not on this thread's stack (87).
 */
int PlatDebugHelp_StackWalk(const PlatContext *context, PlatStackFrame *frames, int max);

/*
 * SymFromAddr: the name of the symbol that holds address and the
 * address's displacement from it. False (1168) when none is known.
 */
bool PlatDebugHelp_SymFromAddr(uint64_t address, char *name, size_t nameSize,
                               uint64_t *displacement);

/*
 * The module (executable or shared object) that holds a code address:
 * its file, its base (the address its ELF header is loaded at), its size,
 * the 1-based number of the loaded segment that holds the address and
 * the address's offset inside it. False (126) when no module holds it.
 */
struct PlatModuleData {
   char path[1024];
   uint64_t base;
   uint64_t size;
   uint32_t section;
   uint64_t offset;
};
bool PlatDebugHelp_ModuleOfAddress(uint64_t address, PlatModuleData *module);

/* ReadProcessMemory of this process: false (299) when any byte is unreadable. */
bool PlatDebugHelp_ReadMemory(uint64_t address, void *buffer, size_t size);

/* MiniDumpWriteDump. Dump type bits, as MINIDUMP_TYPE has them. */
enum : uint32_t {
   PLAT_MINIDUMP_NORMAL = 0x0,
   PLAT_MINIDUMP_WITH_DATA_SEGS = 0x1,
   PLAT_MINIDUMP_WITH_FULL_MEMORY = 0x2,
   PLAT_MINIDUMP_WITH_HANDLE_DATA = 0x4,
};

enum {
   PLAT_DUMP_MODULE_CALLBACK = 0,
   PLAT_DUMP_THREAD_CALLBACK = 1,
   PLAT_DUMP_THREADEX_CALLBACK = 2,
};

/* What the dump writer asks its callback about, one thread or module at a time. */
struct PlatDumpCallbackInput {
   int type;
   uint32_t threadId;
   uint64_t moduleBase;
   uint32_t moduleSize;
   uint32_t checkSum;
   uint32_t timeDateStamp;
   const char16_t *fullPath;
   uint32_t fileVersionMS;
   uint32_t fileVersionLS;
};
/* Returns whether the thread or module goes into the dump. */
typedef bool (*PlatDumpCallbackFn)(void *clientData, const PlatDumpCallbackInput *input);

struct PlatDumpExceptionInfo {
   uint32_t threadId;
   const PlatExceptionPointers *pointers;
};

/*
 * Writes the dump of this process to file: the exception (or, without
 * one, the calling thread's own context, taken here), its registers, the
 * bytes of the thread's stack from its stack pointer, the threads, the
 * modules, the open descriptors (PLAT_MINIDUMP_WITH_HANDLE_DATA) and the
 * memory map. The caller may append sections of its own before closing
 * the file. False with the last error when writing fails.
 */
bool PlatDebugHelp_WriteDump(PlatFile *file, uint32_t dumpType,
                             const PlatDumpExceptionInfo *exception, PlatDumpCallbackFn callback,
                             void *clientData);

/* The native id of the calling thread, as the dump names threads. */
uint32_t PlatDebugHelp_CurrentThreadId(void);
