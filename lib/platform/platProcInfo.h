/*
 * platProcInfo.h --
 *
 *    Other processes of this host as OpenProcess and GetProcessTimes see
 *    them: whether a process id names a running process, and when that
 *    process started, so that a record left by a process can be told from
 *    a newer process that was given the same id.
 *
 *    The start time is read from /proc/<pid>/stat (clock ticks since the
 *    boot). It is a FILETIME-sized number in 100 ns units counted from the
 *    boot, with a hash of the boot id (/proc/sys/kernel/random/boot_id) in
 *    bits 49-63: every reader gets the same value for the whole life of the
 *    process, whatever happens to the wall clock meanwhile (the boot time
 *    of /proc/stat moves when the clock is stepped), and a process of
 *    another boot gets another value. It is compared, never shown as a
 *    date.
 */
#pragma once

#include <cstdint>

struct PlatProcInfo {
   uint32_t processId;
   uint32_t parentProcessId;
   uint64_t creationTime;
};

/*
 * The facts of a running process; false with ERROR_INVALID_PARAMETER (as
 * OpenProcess answers) when no running process has the id. A process that
 * has ended but was not yet waited for (a zombie) has ended; the id of a
 * thread that is not its process's first thread names no process.
 */
bool PlatProcInfo_Query(uint32_t processId, PlatProcInfo *info);

/* The calling process's start time (GetProcessTimes of GetCurrentProcess). */
bool PlatProcInfo_GetOwnCreationTime(uint64_t *creationTime);

/* A process opened by PlatProcInfo_Open (OpenProcess): its id and start time. */
struct PlatProcessRef {
   uint32_t processId;
   uint64_t creationTime;
};

/* OpenProcess access rights this host looks at. */
enum : uint32_t { PROCESS_DUP_HANDLE = 0x0040 };

/*
 * OpenProcess: false with ERROR_INVALID_PARAMETER when no running process
 * has the id, ERROR_ACCESS_DENIED when it runs as another user (and this
 * process is not root). The record stays valid as a name of that process
 * only: one that later has the same id has another start time. Nothing
 * needs closing.
 */
bool PlatProcInfo_Open(uint32_t processId, uint32_t access, PlatProcessRef *process);
