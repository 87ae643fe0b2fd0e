/*
 * msgInt.h --
 *
 *    Shared by the files of the message layer only: the process's message
 *    state, the message catalogue behind it, and the layer's preference
 *    reads.
 */
#pragma once

#include <cstdarg>

#include "misc/byteBuf.h"
#include "user/msg.h"

/*
 * The message catalogue of a locale: identifiers mapped to localized
 * formats, names compared without case. The catalogue file is a
 * dictionary file; only these calls know how it is read and asked.
 */
struct MsgCatalogue;

/* Loads a catalogue file (UTF-8 unless it names its encoding); NULL on failure. */
MsgCatalogue *MsgCatalogueLoad(const char *path);
/* An empty catalogue, and setting one entry (the value is copied). */
MsgCatalogue *MsgCatalogueCreate(void);
void MsgCatalogueSet(MsgCatalogue *catalogue, const char *id, const char *text);
/* The localized format of an identifier (borrowed from the catalogue), or NULL. */
const char *MsgCatalogueLookup(MsgCatalogue *catalogue, const char *id);
void MsgCatalogueDestroy(MsgCatalogue *catalogue);

/* The process's message state; made from the template on first use. */
struct MsgState {
   MsgCallback callback;
   MsgNode *head;
   MsgNode **tail;            /* the last node's next field, or &head */
   char *locale;              /* owned, NULL: none */
   MsgCatalogue *catalogue;   /* owned, NULL: none */
   const char *titles[MSG_NUM_SEVERITIES];  /* default titles, filled on the first post */
   ByteBuf messages;          /* Msg_GetMessages */
   ByteBuf messagesReset;     /* Msg_GetMessagesAndReset */
};

/*
 * The state, and the recursive lock that guards its list and handler
 * table (recursive: a panic raised while it is held appends again).
 */
MsgState *MsgGetState(void);
void MsgLock(void);
void MsgUnlock(void);

/* Takes the whole pending list; the state's list becomes empty. */
MsgList *MsgTakePending(void);

/*
 * A new unlinked node for a message text and its arguments. Arguments
 * that cannot be collected are logged as "<caller> error: <why>\nformat
 * <format>\n" and stop the process.
 */
MsgNode *MsgCreateNode(const char *idFmt, va_list args, const char *caller);

/*
 * Splits a message text: the identifier (copied into idBuf, MSG_MAX_ID
 * bytes, when given) and the default format that follows it. A text
 * without the "@&!*@*@(id)" prefix has the empty identifier and is its
 * own format. An identifier longer than 127 bytes stops the process.
 */
const char *MsgSplitId(const char *idFmt, char *idBuf);

/* Replaces the catalogue and the locale name (both taken over). */
void MsgSetCatalogue(MsgCatalogue *catalogue, char *locale);

/* The current locale name (borrowed), NULL when none. */
const char *MsgGetLocale(void);

/* The default (unlocalized) title of a severity; "" for one without a title. */
const char *MsgDefaultTitle(int severity);
/* The localized title of a severity. */
const char *MsgLocalizedTitle(int severity);

/*
 * Preferences the layer reads ("msg.autoAnswer", "msg.noOK", "answer.*").
 * A lookup function installed with MsgSetPrefLookup answers them instead
 * of the preferences module: it returns a new string, or NULL when the
 * name is not set. Tests use it.
 */
typedef char *(*MsgPrefLookupFn)(const char *name);
void MsgSetPrefLookup(MsgPrefLookupFn fn);
bool MsgPrefGetBool(const char *name, bool defaultValue);
char *MsgPrefGetString(const char *name);
