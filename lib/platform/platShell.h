/*
 * platShell.h --
 *
 *    ShellExecuteW, for the one kind of document this host can open: a
 *    batch file (".bat" or ".cmd", any case), run by the platform's own
 *    minimal command interpreter in a detached process that outlives the
 *    caller. Any other document has no association (SE_ERR_NOASSOC).
 *
 *    The interpreter knows exactly the commands the system writes into its
 *    batch files: labels (":name"), GOTO (":EOF" ends the run), IF [NOT]
 *    EXIST path command, DEL (its switches /Q /F /S accepted) of files,
 *    ECHO text with "> file" or ">> file" (CR LF line ends, the ANSI code
 *    page), REM and "::" comments, a leading "@". Each line is expanded
 *    before it runs, as the command processor does: "%NAME%" is the
 *    variable's value (platEnv.h; empty when unset), "%%" a percent sign.
 *    Paths are Windows or host paths (platPath.h). Any other command is
 *    skipped. A run stops after PLATSHELL_MAX_STATEMENTS statements, so a
 *    loop whose file can never go ends instead of spinning forever.
 */
#pragma once

#include <cstdint>

/* ShellExecuteW's answers at or below 32: failures. */
enum : uint32_t {
   PLAT_SE_ERR_FNF = 2,
   PLAT_SE_ERR_PNF = 3,
   PLAT_SE_ERR_ACCESSDENIED = 5,
   PLAT_SE_ERR_OOM = 8,
   PLAT_SE_ERR_NOASSOC = 31,
};

enum : uint32_t {
   PLATSHELL_MAX_STATEMENTS = 10000,
};

/*
 * ShellExecuteW(window, verb, file, parameters, directory, show): verb
 * NULL, "" or "open"; parameters are not passed to a batch file; window
 * and show mean nothing here (no console is shown). Returns a value above
 * 32 once the interpreter's process is started, else PLAT_SE_ERR_FNF for a
 * missing file (of any kind), PLAT_SE_ERR_NOASSOC for another verb or an
 * existing document of another kind, PLAT_SE_ERR_ACCESSDENIED for a batch
 * file that is not a regular file of the caller's own writable by it
 * alone (a link, a FIFO, another user's), PLAT_SE_ERR_OOM when no
 * process can be made.
 */
uintptr_t PlatShell_Execute(void *window, const char *verb, const char *file,
                            const char *parameters, const char *directory, int show);

/*
 * Runs a batch file in the calling process and thread with the
 * interpreter above; false (last error set: 5 for a file refused as
 * above) when it cannot be read.
 */
bool PlatShell_RunBatch(const char *file);
