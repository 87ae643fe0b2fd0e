/*
 * platDebugTypes.h --
 *
 *    The Win32 debugging records that the debugger control library hands
 *    to a debugger of 32-bit processes, as fixed-width records: every
 *    pointer and handle of the 32-bit layout is a uint32_t, so that the
 *    sizes and offsets are those of a 32-bit Windows process on any host.
 *    Header only; nothing here calls the host.
 */

#pragma once

#include <cstddef>
#include <cstdint>

/* Debug event codes (DEBUG_EVENT.dwDebugEventCode). */
constexpr uint32_t EXCEPTION_DEBUG_EVENT = 1;
constexpr uint32_t CREATE_THREAD_DEBUG_EVENT = 2;
constexpr uint32_t CREATE_PROCESS_DEBUG_EVENT = 3;
constexpr uint32_t EXIT_THREAD_DEBUG_EVENT = 4;
constexpr uint32_t EXIT_PROCESS_DEBUG_EVENT = 5;
constexpr uint32_t LOAD_DLL_DEBUG_EVENT = 6;
constexpr uint32_t UNLOAD_DLL_DEBUG_EVENT = 7;
constexpr uint32_t OUTPUT_DEBUG_STRING_EVENT = 8;
constexpr uint32_t RIP_EVENT = 9;

/* Exception codes the debugger control library names. */
constexpr uint32_t EXCEPTION_BREAKPOINT = 0x80000003u;
constexpr uint32_t EXCEPTION_SINGLE_STEP = 0x80000004u;

constexpr uint32_t EXCEPTION_MAXIMUM_PARAMETERS = 15;

struct EXCEPTION_RECORD {
   uint32_t ExceptionCode;
   uint32_t ExceptionFlags;
   uint32_t ExceptionRecord;          /* address of a nested record */
   uint32_t ExceptionAddress;
   uint32_t NumberParameters;
   uint32_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

struct EXCEPTION_DEBUG_INFO {
   EXCEPTION_RECORD ExceptionRecord;
   uint32_t dwFirstChance;
};

struct CREATE_THREAD_DEBUG_INFO {
   uint32_t hThread;
   uint32_t lpThreadLocalBase;
   uint32_t lpStartAddress;
};

struct CREATE_PROCESS_DEBUG_INFO {
   uint32_t hFile;
   uint32_t hProcess;
   uint32_t hThread;
   uint32_t lpBaseOfImage;
   uint32_t dwDebugInfoFileOffset;
   uint32_t nDebugInfoSize;
   uint32_t lpThreadLocalBase;
   uint32_t lpStartAddress;
   uint32_t lpImageName;
   uint16_t fUnicode;
};

struct EXIT_THREAD_DEBUG_INFO {
   uint32_t dwExitCode;
};

struct EXIT_PROCESS_DEBUG_INFO {
   uint32_t dwExitCode;
};

struct LOAD_DLL_DEBUG_INFO {
   uint32_t hFile;
   uint32_t lpBaseOfDll;
   uint32_t dwDebugInfoFileOffset;
   uint32_t nDebugInfoSize;
   uint32_t lpImageName;
   uint16_t fUnicode;
};

struct UNLOAD_DLL_DEBUG_INFO {
   uint32_t lpBaseOfDll;
};

struct OUTPUT_DEBUG_STRING_INFO {
   uint32_t lpDebugStringData;
   uint16_t fUnicode;
   uint16_t nDebugStringLength;
};

struct RIP_INFO {
   uint32_t dwError;
   uint32_t dwType;
};

struct DEBUG_EVENT {
   uint32_t dwDebugEventCode;
   uint32_t dwProcessId;
   uint32_t dwThreadId;
   union {
      EXCEPTION_DEBUG_INFO Exception;
      CREATE_THREAD_DEBUG_INFO CreateThread;
      CREATE_PROCESS_DEBUG_INFO CreateProcessInfo;
      EXIT_THREAD_DEBUG_INFO ExitThread;
      EXIT_PROCESS_DEBUG_INFO ExitProcess;
      LOAD_DLL_DEBUG_INFO LoadDll;
      UNLOAD_DLL_DEBUG_INFO UnloadDll;
      OUTPUT_DEBUG_STRING_INFO DebugString;
      RIP_INFO RipInfo;
   } u;
};

constexpr size_t SIZE_OF_80387_REGISTERS = 80;

struct FLOATING_SAVE_AREA {
   uint32_t ControlWord;
   uint32_t StatusWord;
   uint32_t TagWord;
   uint32_t ErrorOffset;
   uint32_t ErrorSelector;
   uint32_t DataOffset;
   uint32_t DataSelector;
   uint8_t RegisterArea[SIZE_OF_80387_REGISTERS];
   uint32_t Cr0NpxState;
};

/* The published sizes and offsets of the 32-bit layout. */
static_assert(sizeof(EXCEPTION_RECORD) == 80);
static_assert(offsetof(EXCEPTION_RECORD, ExceptionInformation) == 20);
static_assert(sizeof(EXCEPTION_DEBUG_INFO) == 84);
static_assert(sizeof(CREATE_PROCESS_DEBUG_INFO) == 40);
static_assert(sizeof(LOAD_DLL_DEBUG_INFO) == 24);
static_assert(sizeof(OUTPUT_DEBUG_STRING_INFO) == 8);
static_assert(offsetof(DEBUG_EVENT, u) == 12);
static_assert(sizeof(DEBUG_EVENT) == 96);
static_assert(offsetof(FLOATING_SAVE_AREA, RegisterArea) == 28);
static_assert(sizeof(FLOATING_SAVE_AREA) == 112);

/* ---- The records of the debugging functions' table (platDebugApi.h) ---- */

/* GetCurrentProcess and GetCurrentThread: pseudo-handles, never in a handle table. */
constexpr uint32_t PLAT_CURRENT_PROCESS = 0xFFFFFFFFu;   /* (HANDLE)-1 */
constexpr uint32_t PLAT_CURRENT_THREAD = 0xFFFFFFFEu;    /* (HANDLE)-2 */

constexpr size_t MAXIMUM_SUPPORTED_EXTENSION = 512;

/* The x86 CONTEXT of a 32-bit thread. */
struct CONTEXT {
   uint32_t ContextFlags;
   uint32_t Dr0;
   uint32_t Dr1;
   uint32_t Dr2;
   uint32_t Dr3;
   uint32_t Dr6;
   uint32_t Dr7;
   FLOATING_SAVE_AREA FloatSave;
   uint32_t SegGs;
   uint32_t SegFs;
   uint32_t SegEs;
   uint32_t SegDs;
   uint32_t Edi;
   uint32_t Esi;
   uint32_t Ebx;
   uint32_t Edx;
   uint32_t Ecx;
   uint32_t Eax;
   uint32_t Ebp;
   uint32_t Eip;
   uint32_t SegCs;
   uint32_t EFlags;
   uint32_t Esp;
   uint32_t SegSs;
   uint8_t ExtendedRegisters[MAXIMUM_SUPPORTED_EXTENSION];
};

/* CONTEXT.ContextFlags of an x86 thread: each names a group of the record's fields. */
constexpr uint32_t CONTEXT_i386 = 0x00010000u;
constexpr uint32_t CONTEXT_CONTROL = CONTEXT_i386 | 0x01u;          /* Ebp, Eip, SegCs, EFlags, Esp, SegSs */
constexpr uint32_t CONTEXT_INTEGER = CONTEXT_i386 | 0x02u;          /* Edi ... Eax */
constexpr uint32_t CONTEXT_SEGMENTS = CONTEXT_i386 | 0x04u;         /* SegGs ... SegDs */
constexpr uint32_t CONTEXT_FLOATING_POINT = CONTEXT_i386 | 0x08u;   /* FloatSave */
constexpr uint32_t CONTEXT_DEBUG_REGISTERS = CONTEXT_i386 | 0x10u;  /* Dr0-Dr3, Dr6, Dr7 */

/* EFLAGS bits a debugger sets. */
constexpr uint32_t EFLAGS_TRAP = 0x100u;
constexpr uint32_t EFLAGS_RESUME = 0x10000u;

/* GetExitCodeThread / GetExitCodeProcess of one still running. */
constexpr uint32_t STILL_ACTIVE = 259;

/* The NTSTATUS values of the native queries. */
constexpr uint32_t STATUS_SUCCESS = 0x00000000u;
constexpr uint32_t STATUS_NOT_IMPLEMENTED = 0xC0000002u;
constexpr uint32_t STATUS_ACCESS_DENIED = 0xC0000022u;
constexpr uint32_t STATUS_BUFFER_TOO_SMALL = 0xC0000023u;

/* Information classes of NtQueryInformationProcess / NtQueryInformationThread. */
constexpr uint32_t PROCESS_WOW64_INFORMATION = 26;
constexpr uint32_t THREAD_BASIC_INFORMATION_CLASS = 0;

/* NtQueryInformationThread's basic record of a 32-bit thread. */
struct THREAD_BASIC_INFORMATION {
   uint32_t ExitStatus;
   uint32_t TebBaseAddress;
   uint32_t UniqueProcess;            /* ClientId */
   uint32_t UniqueThread;
   uint32_t AffinityMask;
   int32_t Priority;
   int32_t BasePriority;
};

/* VirtualQueryEx's answer in a 32-bit process. */
struct MEMORY_BASIC_INFORMATION {
   uint32_t BaseAddress;
   uint32_t AllocationBase;
   uint32_t AllocationProtect;
   uint32_t RegionSize;
   uint32_t State;
   uint32_t Protect;
   uint32_t Type;
};

static_assert(offsetof(CONTEXT, FloatSave) == 28);
static_assert(offsetof(CONTEXT, Eip) == 184);
static_assert(offsetof(CONTEXT, ExtendedRegisters) == 204);
static_assert(sizeof(CONTEXT) == 716);
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 28);
static_assert(sizeof(THREAD_BASIC_INFORMATION) == 28);
