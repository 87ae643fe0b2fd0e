/*
 * kioskCommands.h --
 *
 *    The kiosk player's commands: the command table, the dispatcher that
 *    runs one command line (at start-up or handed over by a second
 *    instance), the usage text and its message box, and the messaging
 *    window through which the exit request and hot keys arrive.
 */
#pragma once

#include <cstdint>

/* One row of the command table; argv is NULL-terminated. */
struct KioskCommand {
   const char *name;
   const char *argHelp;
   bool (*handler)(char **argv);
   uint8_t hidden;
};

/* Runs the command of argv (without the program name); TRUE on success. */
bool ProcessCommandLine(char **argv);

/*
 * ProcessCommandLine with an answer for whoever asked: askerPid 0 is this
 * process, else the process that handed the command line over, whose
 * console is attached while the command runs. "-listvms" writes its list
 * to the asker's standard output; when the command fails, the warnings it
 * logged (the reasons) go to the asker's standard error. Everything still
 * goes to the log. Main thread only.
 */
bool KioskRunCommandLine(char **argv, uint32_t askerPid);

/*
 * After KioskRunCommandLine failed: whether the command line was not well
 * formed (the usage helps), rather than a well-formed command that could
 * not be carried out (its reason is all there is to say).
 */
bool KioskFailureShowsUsage(void);
/* A new usage text (free()). */
char *KioskUsageText(void);
void KioskShowUsage(void);

/* Sets up the hot-key settings, the VM list and the messaging window; TRUE when ready. */
bool InitKioskUI(void *instance);
/* The messaging window, 0 before InitKioskUI or after its destruction. */
uintptr_t Kiosk_GetMessagingWindow(void);
/* Destroys the messaging window when it is left and its class; safe at any point. */
void KioskUI_Exit(void);

/* The program: its exit code. */
int WinMain(int argc, char **argv);
