/*
 * kioskSingleInstance.h --
 *
 *    One kiosk player at a time: the named mutex "PelqarKioskPlayer" marks
 *    the running instance; a second start hands its command line and its
 *    current directory to that instance's messaging window in a
 *    WM_COPYDATA block, or with "-query" only reports whether one runs.
 *
 *    The block (little-endian): i32 command (1 = run the command line),
 *    u32 sender process id, 260 UTF-16 units of the sender's current
 *    directory (NUL-terminated), then the arguments as UTF-8 strings with
 *    their NULs and one more NUL.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
   KIOSK_IPC_RUN_COMMAND_LINE = 1,
   KIOSK_IPC_DIR_UNITS = 260,
   KIOSK_IPC_HEADER_SIZE = 8 + 2 * KIOSK_IPC_DIR_UNITS,   /* 528 */
};

/*
 * TRUE when this process is the running instance and goes on starting
 * (it then holds the mutex until KioskSingleInstance_Exit); FALSE when it
 * answered "-query" or handed its command line over, with the process's
 * exit code in *exitCode: 0, or 1 when "-query" found no running player
 * that answers, or when the running instance answered that the command
 * failed (its reasons were written to this process's standard error). argv is without the program
 * name, NULL-terminated. Panics when the running instance cannot be
 * searched for or reached.
 */
bool KioskSingleInstance(char **argv, int *exitCode);
/* Closes the mutex when this instance holds it; safe at any time. */
void KioskSingleInstance_Exit(void);

/* The running instance's messaging window (up to 20 tries, 100 ms apart), or 0. */
uintptr_t KioskFindWindow(void);

/*
 * Hands the arguments and the current directory to the window with the
 * command and waits until it has run them; TRUE once sent, with in *ran
 * whether the running instance answered that the command succeeded.
 */
bool KioskSendCommandLine(char **argv, uintptr_t window, int32_t command, bool *ran);

/*
 * Runs a received block (the WM_COPYDATA data of length bytes): changes
 * to the sender's directory and runs the command with the sender as the
 * asker (KioskRunCommandLine). FALSE, with nothing run, for a malformed
 * block.
 */
bool KioskReceiveCommandLine(const void *payload, size_t length);

/* A new packed argument block (free()) and its length; NULL when out of memory. */
char *KioskPackArgs(char **argv, size_t *length);
/* A new NULL-terminated vector (free()) pointing into the packed block: the strings up to the first empty one. */
char **KioskUnpackArgs(char *packed);
