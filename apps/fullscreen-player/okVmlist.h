/*
 * okVmlist.h --
 *
 *    The kiosk player's model: the managed virtual machines in order of
 *    addition, their power state as their VM processes report it, which
 *    one is full-screen, and the switches between them and the host.
 *
 *    A switch is a small protocol with the MKS of the machines involved:
 *
 *       idle (host shown) --SwitchTo(vm)--> acquiring (pending acquire;
 *            "fullScreen" requested)
 *       acquiring --window state fullScreen--> active
 *       active --SwitchTo(other)--> releasing (pending release;
 *            "windowed" requested; the target kept as after-release)
 *       releasing --window state windowed--> acquiring (the after-release
 *            target) or idle (the host)
 *       active or acquiring --VM powered off--> next-force switch
 *
 *    Only one switch runs at a time. Per machine: added (power-on asked)
 *    -> powered on (reported) -> powered off (reported; the entry is
 *    freed). Exit: OKVmlist_Shutdown asks every machine to power off and
 *    the last power-off destroys the hot-key window.
 *
 *    Everything runs on the main thread; no locks.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "fullscreen-player/hotKeys.h"

struct QORInterface;
struct MKSInterface;

/* A list of copied texts (extra VM-process arguments). */
struct ArgListNode {
   char *text;
   ArgListNode *next;
};
struct ArgList {
   ArgListNode *head;
   ArgListNode *tail;
};

/* Appends a copy; FALSE when memory runs out. */
bool ArgList_Append(ArgList *list, const char *text);
/* A copy of every text (a text that cannot be copied is skipped). */
ArgList ArgList_Copy(const ArgList *list);
void ArgList_Free(ArgList *list);
/*
 * Copies the texts (not owned by the array) into at most slots entries;
 * FALSE, logged, when there are more texts than slots.
 */
bool ArgList_Flatten(const ArgList *list, const char **array, size_t slots);

/* One managed machine. */
struct OKVmlistEntry {
   char *cfgPath;           /* the entry's identity */
   char *alias;             /* or NULL */
   char *managedPath;       /* the VM path of the host services */
   QORInterface *link;
   MKSInterface *mks;
   KeySpec directKey;       /* code 0: none */
   int32_t hotkeyId;        /* 0 when not registered */
   OKVmlistEntry *next;
   bool poweredOn;
   bool offAsked;           /* the exit's power-off request was written */
   int32_t qorPid;          /* 0 until read */
   uintptr_t kioskDesktopInVM;
   bool switchWhenOn;
   ArgList args;
   bool endsPlayer;         /* from the player's own command line: its failed power-on ends the player */
};

/* The special switch targets. */
#define OKVMLIST_HOST ((OKVmlistEntry *)1)
#define OKVMLIST_NEXT ((OKVmlistEntry *)2)
#define OKVMLIST_NEXT_FORCE ((OKVmlistEntry *)3)

bool OKVmlist_Init(int32_t hostVk, int32_t hostModifiers, int32_t cycleVk, int32_t cycleModifiers,
                   bool cycleHost);
/*
 * Adds the machine of cfgPath (or updates it when listed) and asks it to
 * power on; NULL on failure (logged "Add: Failed to start VM %s.").
 */
OKVmlistEntry *OKVmlist_Add(const char *cfgPath, const char *alias, const KeySpec *directKey,
                            bool switchWhenOn, const ArgList *args);
/* Asks a powered-on machine to power off; FALSE for a special target. */
bool OKVmlist_Remove(OKVmlistEntry *target);
/* TRUE when the switch is done or under way. */
bool OKVmlist_SwitchTo(OKVmlistEntry *target);
/* The messaging window's WM_CLOSE: power every machine off, then end the UI. */
void OKVmlist_Shutdown(void);
/* Frees every entry left (logged as orphaned). */
void OKVmlist_Exit(void);
/* Whether a machine of the player's own command line failed to power on (the player then ends). */
bool OKVmlist_OwnPowerOnFailed(void);

OKVmlistEntry *OKVmlist_FindByConfig(const char *cfgPath);
OKVmlistEntry *OKVmlist_FindByName(const char *name);
OKVmlistEntry *OKVmlist_FindByKey(const KeySpec *key);
int OKVmlist_Count(void);
/* Calls fn for each entry in order until it returns FALSE. */
void OKVmlist_ForEach(bool (*fn)(OKVmlistEntry *entry, void *data), void *data);
KeySpec OKVmlist_GetKey(const OKVmlistEntry *target);
const char *OKVmlist_GetAlias(const OKVmlistEntry *target);
const char *OKVmlist_GetConfig(const OKVmlistEntry *target);
/* The display name: alias, else path; "host", "next", "next-force" for the special targets. */
const char *OKVmlistName(const OKVmlistEntry *target);

/* The list's view of its state (for the messaging window and tests). */
OKVmlistEntry *OKVmlist_GetActive(void);
OKVmlistEntry *OKVmlist_GetPendingAcquire(void);
OKVmlistEntry *OKVmlist_GetPendingRelease(void);
int OKVmlist_GetRunningCount(void);

/*
 * Hot keys of the list. OKVmlist_SetHotkeyWindow registers (window) or
 * unregisters (0) the host key (id 1) and the cycle key (id 2).
 */
bool OKVmlist_SetHotkeyWindow(uintptr_t window);
bool OKVmlistKeyIsFree(const KeySpec *key);
bool OKVmlistRegisterKey(const KeySpec *key, int32_t *id);
void OKVmlistUnregisterKey(int32_t id);
/* 1 the host target, 2 the next target, else the entry that registered id, or NULL. */
OKVmlistEntry *OKVmList_FindByHotkeyId(int32_t id);
void OKVmlistPublishKeyList(void);
/* The MKS of entry reports a pressed hooked key. */
void OKVmlistKeyRequestCb(MKSInterface *mks, void *entry, const char *keySpec);
