/*
 * wWinMain.h --
 *
 *    The installer's entry and what it decides: the single-instance check
 *    and the choice of the one command a run makes.
 */
#pragma once

#include "bootstrapper/CString.h"

class CMutexHandle;
class CCommandLine;
class IBootstrapperCommand;

/* The single-instance mutex's name. */
extern const char16_t kInstanceMutexName[];

/* One wait with time-out 0 decides: the caller then owns the mutex, or
 * fatal error 27 is raised with nothing kept (also for an abandoned
 * mutex, which the wait took and gives back). */
void CheckSingleInstance(CMutexHandle &mutex);

/* The command the options choose, tested in the order extract, list,
 * pack, help; the bootstrap command otherwise. A command this program
 * cannot make is fatal error 19. */
IBootstrapperCommand *CreateCommand(const CCommandLine &commandLine);

/* The self-deleting batch for the file own (CR LF lines; own's '%'
 * signs doubled so that the command processor gives them back). */
CString DeleteOnExitScript(const CString &own);

/* Writes "pqDeleteOnExit.bat" into the temporary directory and starts it
 * hidden through the shell: it deletes own until it is gone. Nothing when
 * there is no temporary directory or the batch cannot be written. */
void DeleteFileOnExitOf(const CString &own);

/* DeleteFileOnExitOf the running program's file. */
void DeleteFileOnExit();

/* The program's entry; its exit code. */
int wWinMain(void *instance, void *previousInstance, char16_t *commandLine, int showCommand);
