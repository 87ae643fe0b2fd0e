/*
 * moduleTable.h --
 *
 *    The VM process's table of modules that need work at start and at exit.
 *    The main routine starts them in table order (Main_InitModules); the
 *    orderly exit stops the started ones last first (ModuleTable_Exit). The
 *    table is a static array ended by an entry whose name is NULL; tests
 *    may put another one in its place.
 */
#pragma once

struct MainModule {
   const char *name;      /* named in the failure message; NULL ends the table */
   bool (*init)(void);    /* may be NULL */
   void (*exit)(void);    /* may be NULL */
   bool initialized;      /* set once init returned true (or there is none) */
};

/*
 * Runs every init in order and marks the entry initialized. The first
 * init that fails is reported (a message when messages are pending, else
 * a log line), the exits of the earlier entries run from the last to the
 * first, and the result is false.
 */
bool Main_InitModules(void);

/* Calls the exit of every initialized entry, last entry first. */
void ModuleTable_Exit(void);

/* Puts table in place of the process's table; returns the one it replaced. */
MainModule *ModuleTable_Replace(MainModule *table);
