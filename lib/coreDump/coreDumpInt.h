/*
 * coreDumpInt.h --
 *
 *    Steps of the core-dump module that its tests drive one at a time.
 */
#pragma once

#include <cstddef>
#include <string>

enum { COREDUMP_NUM_NAMES = 5 };

/*
 * The application name of an executable path: its last component without
 * the extension, case-folded.
 */
std::string CoreDumpAppName(const char *exePath);

/*
 * The five dump names for app and pid in directory, skipping names that
 * exist: "<dir>/<app>-<pid>.dmp", then "<dir>/<app>-<pid>-<n>.dmp" from
 * n = 0 on. False when five free names are not found.
 */
bool CoreDumpChooseNames(const std::string &directory, const std::string &app, int pid,
                         std::string names[COREDUMP_NUM_NAMES]);

/*
 * Reserves sizeKB (capped, rounded to pages) with or without commit and
 * logs the reservation when its size is not the default. Returns the
 * reserved size in bytes (0 when nothing was reserved); the block is kept
 * for CoreDump_FreeBuffer.
 */
size_t CoreDumpReserve(int32_t sizeKB, bool commit);
