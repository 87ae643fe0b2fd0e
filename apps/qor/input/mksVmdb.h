/*
 * mksVmdb.h --
 *
 *    The input side's part of the machine's console subtree ("mks/" of the
 *    VM, its "input/" node): the change callbacks that read the input and
 *    hot-key settings, carry out the user interface's requests (grab,
 *    pointer, key injection, focus re-check, input gate, button map,
 *    suppress, drag option, view-0 placement, the request list) and answer
 *    them in their status nodes, and the publishers of input state (active,
 *    grab reason, hot-key text). The hot-key bindings of "input/bindings"
 *    and "input/swaps" are the hot keys' source. With a remote display
 *    configured, the socket status it publishes ("vnc/lastError") is
 *    followed and an error logged with its text. The local consoles
 *    ("consoles/local/#") are watched: with no active one the window layer
 *    lets the input go (MksWindow_NoActiveClient).
 *
 *    Life cycle: MksVmdb_Attach (the console's context and base path) ...
 *    MksVmdb_Start (callbacks registered, the settings read once, pending
 *    requests handled) ... MksVmdb_Stop ... MksVmdb_Detach.
 *
 *    The callbacks run from the poll loop under the process-wide lock
 *    (the console's context dispatches them so); each publisher uses a
 *    fresh context of the VM and frees it.
 */
#pragma once

#include <cstdint>
#include <string>

struct VmdbCtx;

/* Request status codes of the request list. */
enum {
   MKSVMDB_OP_CREATE_OBJECT = 1,
   MKSVMDB_OP_REMOVE_OBJECT = 2,
   MKSVMDB_OP_WINDOW = 3,          // the window layer's: the VM window repainted whole
   MKSVMDB_OP_NOTHING = 4,
   MKSVMDB_OP_REFUSED = 5,
   MKSVMDB_OP_MONITORS = 6,        // asynchronous: a result record per host monitor
   MKSVMDB_OP_KEY = 7,
   MKSVMDB_OP_POINTER = 8,
   MKSVMDB_OP_UPDATE_RECTS = 9,    // asynchronous display updates ...
   MKSVMDB_OP_UPDATE_ORIGIN = 10,  // ... of rectangles from an origin
   MKSVMDB_OP_UPDATE_SIZE = 11,    // ... of an area of a size
   MKSVMDB_OP_ENTER_VIEW = 12,
   MKSVMDB_OP_WINDOW_FLAG = 13,
   MKSVMDB_OP_UNUSED_FLAG = 14,
   MKSVMDB_OP_SCALE = 15,
};

/* The three grab-reason words: 0 taken, 1 released, 2 released when the focus went. */
extern const char *const kMksGrabReasons[3];

int MksVmdb_Attach(VmdbCtx *mainCtx, const char *basePath, VmdbCtx *second);
void MksVmdb_Detach(void);
bool MksVmdb_IsAttached(void);
int MksVmdb_Start(void);
void MksVmdb_Stop(void);

/* Reads the options node, the hot-key node (into the input settings). */
void InputSettings_ReadOptions(VmdbCtx *ctx);
void InputSettings_ReadHotKeys(VmdbCtx *ctx);

/* The combination's text: the modifiers whose setting is positive, joined by '+' (at most 128 bytes). */
std::string HotKeys_ComboText(void);
/* The text with its hint; empty when hot-key settings 23 and 24 are both on. */
std::string HotKeys_HelpText(void);

/* Publishers (logged on errors; nothing while not attached). */
void MksVmdb_PublishGrabReason(int index);
void MksVmdb_PublishHotKeyText(void);
/* The full-screen window's place on the host screen ("input/hostPosition"). */
void MksVmdb_PublishHostPosition(int32_t x, int32_t y);
/* The view point a drag holds while the guest is held off ("input/dragPoint"), and its end. */
void MksVmdb_PublishDragPoint(int32_t x, int32_t y);
void MksVmdb_PublishDragEnded(void);
