/*
 * ruxUtil.h --
 *
 *    Small services of the automation client: path and text helpers,
 *    starting a process, probing a named pipe, the product directory from
 *    the registry, copying a VMDB subtree while advancing its counter, and
 *    the names of host options.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/util.h"   /* Util_Free frees what the client returns */
#include "tamblor/ruxError.h"

struct VmdbCtx;

/* Collapses doubled backslashes (a leading UNC pair stays) and strips one trailing one. */
void RuxUtil_CleanPath(char *path);
/* True for none or a valid UTF-8 text. */
bool RuxUtil_IsValidText(const char *text);

/*
 * Starts the program (application, or the first word of the command
 * line, split by the Windows rules); with wait, waits for its end. True
 * only when it started, the wait did not fail and both handles closed.
 */
bool RuxUtil_RunProcess(const char *application, const char *commandLine, bool wait);
/* True when the name is not empty and the pipe is there now (no waiting). */
bool RuxUtil_PipeAvailable(uint32_t unused, const char *pipeName);

/* A copy of the "InstallPath" value of the product key + suffix (HKLM), or NULL. */
char *RuxConfig_ReadProductRegistryValue(const char *suffix);
/* The directory of that value (its volume and directory), or NULL without the value. */
char *RuxConfig_GetProductDirectory(const char *suffix);
/* Cuts a path to its volume and directory (up to its last separator, or "C:"; else empty). */
void RuxUtil_CutToDirectory(char *path);

/*
 * Copies the configuration subtree of source into destination and
 * writes destination's generation as source's plus one; 0, or 16.
 */
RuxError RuxVmdb_CopyAndAdvance(VmdbCtx *source, VmdbCtx *destination);
#define RUX_VMDB_COPY_SOURCE "cfgState/val/"
#define RUX_VMDB_COPY_DESTINATION "cfgState/val/"
#define RUX_VMDB_COPY_COUNTER_READ "cfgState/gen"
#define RUX_VMDB_COPY_COUNTER_WRITE "cfgState/gen"

/* The names of the set host options, separated; the characters written. */
int RuxUtil_FormatHostOptions(char *buffer, size_t size, uint32_t options);
