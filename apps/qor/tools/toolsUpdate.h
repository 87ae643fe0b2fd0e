/*
 * toolsUpdate.h --
 *
 *    Guest update texts: batches of changes in the guest's user session
 *    (items added, removed, moved, retitled, shaped, ordered ...) that
 *    the guest tools push (slot 59) or send as the answer to an update
 *    request. The service queues each batch untouched; the VM process
 *    core drains the queue later and gets every record parsed into a
 *    ToolsUpdateRecord handed to its callback.
 *
 *    A batch is a run of NUL-ended records closed by an empty record, so
 *    its last two bytes are NUL; its length counts both. The queue holds
 *    at most TOOLS_UPDATE_MAX_PENDING texts and TOOLS_UPDATE_MAX_BYTES
 *    bytes: beyond that a text is dropped (logged), so a guest cannot grow
 *    the process without bound.
 *
 *    Main thread only.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct ValueRegion;

enum {
   TOOLS_UPDATE_ADD_KIND = 0,
   TOOLS_UPDATE_MOVE_KIND = 1,
   TOOLS_UPDATE_REMOVE_KIND = 2,
   TOOLS_UPDATE_SHAPE_KIND = 3,
   TOOLS_UPDATE_TITLE_KIND = 4,
   TOOLS_UPDATE_ORDER_KIND = 5,
   TOOLS_UPDATE_STATE_KIND = 6,
   TOOLS_UPDATE_TYPE_KIND = 7,
   TOOLS_UPDATE_ICON_KIND = 8,
   TOOLS_UPDATE_DESKTOP_KIND = 9,
   TOOLS_UPDATE_VALUE_KIND = 10,
   TOOLS_UPDATE_FOCUS_KIND = 11,
};

enum : size_t {
   TOOLS_UPDATE_MAX_PENDING = 256,
   TOOLS_UPDATE_MAX_BYTES = 16u << 20,
   TOOLS_UPDATE_MAX_ORDER = 1024,   /* numbers of a kind-5 record that are used */
   TOOLS_UPDATE_TYPE_LIMIT = 27,    /* kind 7's first value is below this */
   TOOLS_UPDATE_ICON_LIMIT = 11,    /* kind 8's value */
   TOOLS_UPDATE_DESKTOP_LIMIT = 1,  /* kind 9's value */
};

/*
 * One parsed record; valid only during the callback (its buffers and
 * region are freed after it).
 *
 *    kind 0      item; first/second: the tokens of the two keys, each
 *                without its key and ended by NUL, one after the other
 *    kind 1      item; values[0..3]
 *    kind 2, 11  item
 *    kind 3      item; region: the union of the announced rectangles
 *    kind 4      item; first: the text with its NUL ("" when none)
 *    kind 5      numbers[0..numberCount)
 *    kind 6-10   item; values[0] (kind 7 also values[1])
 */
struct ToolsUpdateRecord {
   uint32_t kind;
   uint32_t item;
   char *first;
   size_t firstLength;
   char *second;
   size_t secondLength;
   int32_t values[4];
   uint32_t *numbers;
   uint32_t numberCount;
   ValueRegion *region;
   uint8_t ok;
};

typedef void (*ToolsUpdateFn)(void *data, const ToolsUpdateRecord *record);

/* Appends a copy of the text (NULL or empty: nothing; over the bounds: dropped and logged). */
void Tools_QueueUpdate(size_t length, const char *text);
/* Parses every pending text in arrival order and frees it; with a state word of 0 keeps them. */
void Tools_DrainUpdates(void *data, ToolsUpdateFn fn);
/* Frees every pending text unparsed. */
void Tools_FreeUpdates(void);
/* The number of pending texts (tests). */
size_t Tools_PendingUpdateCount(void);
/* Parses one batch; malformed records are logged and skipped. */
void Tools_ParseUpdates(const char *text, size_t length, ToolsUpdateFn fn, void *data);
/* Asks the session agent for a batch (variant nonzero: the second command). */
void Tools_RequestUpdates(int variant);
