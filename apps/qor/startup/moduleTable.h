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

/* An entry of the power-on table; an entry with an empty name ends it. */
struct PowerOnModule {
   const char *name;
   bool (*powerOn)(void);      /* true on success */
   void (*teardown)(void);     /* may be NULL; run with the devices at power-off */
};

/* An entry of the query table; an entry with an empty name ends it. */
struct QueryModule {
   const char *name;
   int (*query)(int x);
};

/*
 * Runs every power-on function in order. The first that fails is reported
 * (a message when messages are pending, else a log line) and the walk
 * stops with false; nothing started is undone here.
 */
bool ModuleTable_PowerOn(void);

/*
 * Every non-zero answer of the query functions to x, in table order, in a
 * new array (free()) that ends with a 0 element.
 */
int *ModuleTable_Collect(int x);

/* Put tables in place of the process's ones; each returns the table it replaced. */
PowerOnModule *ModuleTable_ReplacePowerOn(PowerOnModule *table);
QueryModule *ModuleTable_ReplaceQuery(QueryModule *table);

/* The power-on table's device step: the machine counts as powered on. */
bool Device_PowerOnAll(void);
