/*
 * mksInterface.h --
 *
 *    A client's view of one virtual machine's keyboard, mouse and screen
 *    component (its "mks/" subtree in VMDB): changes of the MKS nodes
 *    become calls of thirteen client callbacks, single nodes are read and
 *    written, window-state changes are requested with the request
 *    convention ("windowState/req/#" element, "new" pointing at it) and
 *    the element is removed once the MKS completes it, and message events
 *    are handed to the client, whose answer is written back.
 *
 *    The module is set up once per process (MKSInterface_Init) with the
 *    database and poll object that every interface is created on; its
 *    callbacks run where its context delivers them: the poll loop of that
 *    poll object, else the creating thread's message loop.
 *
 *    Also here: whether the keyboard filter driver is present.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

struct VmdbPoll;
struct MKSInterface;

/* Grab states (slot 1). */
enum {
   MKS_GRAB_UNGRABBED_HARD = 0,
   MKS_GRAB_UNGRABBED_SOFT = 1,
   MKS_GRAB_GRABBED = 2,
   MKS_GRAB_OTHER = 3,
};

/* Window states (slot 4). */
enum {
   MKS_WINDOW_OTHER = 0,
   MKS_WINDOW_WINDOWED = 1,
   MKS_WINDOW_FULLSCREEN = 2,
};

/* One screen: right = left + width, bottom = top + height. */
struct MKSScreenRect {
   int32_t left, top, right, bottom;
};

/* One custom choice of a message event. */
struct MKSMsgChoice {
   char *text;
   int32_t id;
};

/* A message event of the MKS; the client sets answer and suppress. */
struct MKSMsg {
   char *type;
   char *text;
   char *choiceType;
   int32_t defaultChoice;
   int32_t cancelChoice;
   int32_t numCustomChoices;
   MKSMsgChoice *customChoices;
   int32_t answer;
   int32_t suppress;
};

/* The thirteen callbacks in slot order; an empty slot is skipped. */
struct MKSInterfaceCallbacks {
   void (*present)(MKSInterface *mks, void *client, bool present);              /* 0 */
   void (*grabState)(MKSInterface *mks, void *client, int grabState);           /* 1 */
   void (*releaseEvent)(MKSInterface *mks, void *client, bool value);           /* 2 */
   void (*virtualScreen)(MKSInterface *mks, void *client);                      /* 3 */
   void (*windowState)(MKSInterface *mks, void *client, int windowState);       /* 4 */
   void (*hookedKey)(MKSInterface *mks, void *client, const char *keySpec);     /* 5 */
   void (*msgEvent)(MKSInterface *mks, void *client, MKSMsg *msg);              /* 6 */
   void (*unused7)(MKSInterface *mks, void *client);                            /* 7 */
   void (*resolutionSet)(MKSInterface *mks, void *client, bool value);          /* 8 */
   void (*remoteConnected)(MKSInterface *mks, void *client, bool connected);    /* 9 */
   void (*canReconnect)(MKSInterface *mks, void *client, bool value);           /* 10 */
   void (*localConsoles)(MKSInterface *mks, void *client);                      /* 11 */
   void (*displayTopology)(MKSInterface *mks, void *client, const MKSScreenRect *screens,
                           int32_t count);                                      /* 12 */
};

/*
 * One interface. ctx is positioned at "<VM path>mks/"; the other fields
 * belong to the module.
 */
struct MKSInterface {
   VmdbCtx *ctx;
   void *clientData;
   MKSInterfaceCallbacks callbacks;
   bool localCompletion;   /* the database is not distributed: view writes complete locally */
   char windowRequest[VMDB_PATH_SIZE];   /* the pending window-state request element, or "" */
};

/*
 * Records the database and poll object (a reference taken on each; poll
 * may be NULL) on which later interfaces are created. TRUE.
 */
bool MKSInterface_Init(VmdbDb *db, VmdbPoll *poll);
/* Releases what MKSInterface_Init recorded. */
void MKSInterface_Exit(void);

/*
 * An interface on the VM path ("/vm/#.../") of the process database: its
 * callbacks delivered through the recorded poll object, or without one
 * through the calling thread's message loop. NULL on failure (logged).
 */
MKSInterface *MKSInterface_Create(const char *vmPath, const MKSInterfaceCallbacks *callbacks,
                                  void *clientData);
/* The same on a clone of ctx (its delivery set-up kept). */
MKSInterface *MKSInterface_CreateFromCtx(VmdbCtx *ctx, const char *vmPath,
                                         const MKSInterfaceCallbacks *callbacks,
                                         void *clientData);
/* Removes every registration and frees the interface; NULL is ignored. */
void MKSInterface_Destroy(MKSInterface *mks);

/*
 * Whether the interface is present: its integer "present" value, relative
 * to the context's current path, is not 0. A failed read counts as absent.
 */
bool MKSInterface_IsPresent(MKSInterface *mks);

/* Writers: TRUE when the VMDB status is not negative. */
bool MKSInterface_SetFocusEvent(MKSInterface *mks);
bool MKSInterface_SetFullscreenDesktop(MKSInterface *mks, int32_t desktop);
bool MKSInterface_SetAllowKeyboardUngrab(MKSInterface *mks, bool allow);
bool MKSInterface_SetHookedKeys(MKSInterface *mks, const char *keyList);
/*
 * Writes "view/val". On a database that is not distributed the write
 * completes locally and, when it met newer data (-20), is written again
 * with the same value.
 */
bool MKSInterface_SetView(MKSInterface *mks, intptr_t window);
/* Requests "fullScreen" (TRUE) or "windowed"; FALSE while a request is pending. */
bool MKSInterface_SetWindowState(MKSInterface *mks, bool fullScreen);

/* "virtualScreen/width" and "/height"; -1 when unreadable. */
int32_t MKSInterface_GetScreenWidth(MKSInterface *mks);
int32_t MKSInterface_GetScreenHeight(MKSInterface *mks);
/* MKS_WINDOW_* and MKS_GRAB_*. */
int MKSInterface_GetWindowState(MKSInterface *mks);
int MKSInterface_GetGrabState(MKSInterface *mks);

/* The keyboard filter's device name. */
#define MKS_KBD_FILTER_DEVICE "\\\\.\\Global\\PelqarKbdFilter"

/*
 * Whether the keyboard filter driver is present. Absent under a remote
 * session (reason 0) and when its device cannot be opened other than for
 * access denied (reason 1). reason may be NULL.
 */
bool MKSInterface_KbdFilterPresent(int *reason);
