/*
 * msg.h --
 *
 *    Localizable messages. Every text shown to a user is a message text:
 *    "@&!*@*@(" + identifier + ")" + the default (English) printf format.
 *    Library code appends such messages with their arguments to the
 *    pending list (Msg_Append) and leaves posting to its caller, so that a
 *    failure deep in a library reaches the user as one message with its
 *    causes. A message is localized only when its text is produced: its
 *    identifier is looked up in the catalogue of the current locale
 *    (Msg_SetLocale), and its arguments, collected when it was appended,
 *    are formatted into the translation, which may reorder them ("%2$s").
 *
 *    Severities: 0 and 1 information, 2 warning, 3 error.
 *
 *    The process's message state (handlers, pending list, locale,
 *    catalogue) is made on first use and lives until the process ends. The
 *    pending list is guarded by a lock, so any thread may append; handlers
 *    are called without it. Msg_SetLocale and Msg_SetHandlers are meant for
 *    program start, before other threads post.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct ByteBuf;
struct MsgFmtArg;

/* One pending message; a list is its first node. */
struct MsgNode {
   MsgNode *next;
   char *id;          /* owned; at most 127 bytes */
   char *format;      /* owned copy of the default format */
   MsgFmtArg *args;   /* collected arguments (misc/msgfmt.h), owned */
   int numArgs;
};
typedef MsgNode MsgList;

/* The longest identifier, and the buffer Msg_LocalizeFormat fills. */
enum { MSG_MAX_ID = 128 };

/* Severities. */
enum {
   MSG_INFO = 0,
   MSG_INFO_TIMEOUT = 1,
   MSG_WARNING = 2,
   MSG_ERROR = 3,
   MSG_CONFIG_EDITOR = 4,
   MSG_WEB_LINK_HOME_PAGE_INFO = 8,
   MSG_NUM_SEVERITIES = 9,
};

/* Hint kinds. */
enum {
   MSG_HINT_OK = 0,
   MSG_HINT_OKCANCEL = 1,
};

/* The longest choice list of a question. */
enum { MSG_MAX_CHOICES = 9 };

/* Handlers and hooks (see MsgCallback). */
typedef void (*MsgPostFn)(int severity, const char *msgId, const char *text);
typedef int (*MsgQuestionFn)(const char *const *names, int defaultAnswer, const char *msgId,
                             const char *text);
typedef int (*MsgProgressFn)(const char *msgId, const char *text, int percent,
                             bool cancelButton);
typedef int (*MsgHintFn)(int hintType, const char *msgId, const char *text);
typedef void (*MsgPostHookFn)(int severity, const MsgList *msgs);
typedef int (*MsgQuestionHookFn)(const char *const *names, int defaultAnswer,
                                 const MsgList *msgs);
typedef int (*MsgProgressHookFn)(const MsgList *msg, int percent, bool cancelButton);
typedef int (*MsgHintHookFn)(int hintType, const MsgList *msg);
typedef int (*MsgProgressValueFn)(const char *msgId, const char *text, int value);
typedef bool (*MsgProgressExFn)(int a, const char *msgId, const char *text, int b, int c);
typedef int (*MsgProgressCallFn)(int value);
typedef int (*MsgProgressValueHookFn)(const MsgList *msg);

/*
 * The handler table: twelve slots, the first four holding the default
 * handlers in a new state.
 */
struct MsgCallback {
   MsgPostFn post;                  /* 0: shows a posted message */
   MsgQuestionFn question;          /* 1: asks a question, returns the index */
   MsgProgressFn progress;          /* 2: shows progress, non-zero asks to cancel */
   MsgHintFn hint;                  /* 3: shows a hint, returns the answer */
   MsgProgressValueFn progressValue;         /* 4: Msg_ProgressValue */
   MsgProgressExFn progressExtended;         /* 5: Msg_ProgressEx */
   MsgProgressCallFn progressCall;           /* 6: Msg_CallProgressHandler */
   MsgPostHookFn postHook;          /* 7: before the post handler */
   MsgQuestionHookFn questionHook;  /* 8: after the question handler, replaces its answer */
   MsgProgressHookFn progressHook;  /* 9: after the progress handler, replaces its answer */
   MsgHintHookFn hintHook;          /* 10: after the hint handler, replaces its answer */
   MsgProgressValueHookFn progressValueHook; /* 11: after slot 4, replaces its answer */
};

/* Replaces the whole handler table / copies it out. */
void Msg_SetHandlers(const MsgCallback *callback);
void Msg_GetHandlers(MsgCallback *callback);

/* The default handlers of slots 0-3 (for programs that wrap them). */
void Msg_DefaultPost(int severity, const char *msgId, const char *text);
int Msg_DefaultQuestion(const char *const *names, int defaultAnswer, const char *msgId,
                        const char *text);
int Msg_DefaultProgress(const char *msgId, const char *text, int percent, bool cancelButton);
int Msg_DefaultHint(int hintType, const char *msgId, const char *text);

/*
 * Appends a message to the pending list and returns its node (owned by
 * the list). Arguments that cannot be collected for the format stop the
 * process, as does an identifier longer than 127 bytes.
 */
MsgNode *Msg_Append(const char *idFmt, ...);
MsgNode *MsgAppendV(const char *idFmt, va_list args);

/* A new node that is on no list (Msg_FreeList it). */
MsgNode *Msg_VCreateMsgList(const char *idFmt, va_list args);

/* Posts the pending list at a severity and empties it. */
void Msg_Post(int severity, const char *msgId);

/* Msg_Append, then Msg_Post with the new message's identifier. */
void Msg_PostFmt(int severity, const char *idFmt, ...);

/* Empties the pending list, logging it first when asked. */
void Msg_Reset(bool log);

bool Msg_HasPending(void);

/*
 * The localized format of a message text: the catalogue's translation of
 * its identifier, else its default format. The identifier is copied into
 * idBuf (MSG_MAX_ID bytes) when given. With noLookup the catalogue is not
 * asked. The result is borrowed: from idFmt, or from the catalogue until
 * the next Msg_SetLocale.
 */
const char *Msg_LocalizeFormat(char *idBuf, const char *idFmt, bool noLookup);

/*
 * The node's text, localized, as a new string (its length to *length when
 * given). A translation whose conversions do not fit the collected
 * arguments is not used: the default format is. Never NULL.
 */
char *Msg_FormatMessageText(MsgNode *node, size_t *length);

/* A new string of a message formatted with its localized format. Never NULL. */
char *Msg_FormatAlloc(const char *idFmt, ...);

/* Appends the localized texts of all nodes, in order, and a NUL. */
void Msg_AppendListText(const MsgList *list, ByteBuf *buf);

/*
 * Logs a list: "<caller>:[ <title>]", then "[<id>] <text>" per node in
 * the default texts, then a line of dashes.
 */
void MsgLogList(const char *title, const MsgList *list, const char *caller);

/* Frees every node of a list with its copies and arguments. */
void Msg_FreeList(MsgList *list);

/*
 * A new, localized text for a system error: kind 2 (Windows) only,
 * another kind stops the process. The system's own text for the code in
 * the user's language when it has one; else, under a locale other than
 * "en", the localized "Error <code> (0x<code>) [<text>]"; else a copy of
 * text.
 */
char *Msg_ErrorText(int32_t code, int kind, const char *text);

/* ---------------------------------------------------------------------
 * Questions, locale, progress and texts of the pending messages.
 * ------------------------------------------------------------------- */

/*
 * Asks a question with a NULL-terminated list of choice labels (message
 * texts), the default choice and the question (a message text and its
 * arguments), after the pending messages. The configuration may answer
 * ("answer.<id>", "msg.autoAnswer"); else the question handler does (0
 * when none is installed). Returns the chosen index.
 */
int Msg_Question(const char *const *names, int defaultAnswer, const char *idFmt, va_list args);
int Msg_QuestionF(const char *const *names, int defaultAnswer, const char *idFmt, ...);

/*
 * Whether the configuration answers the question msgId: 0 not answered,
 * 1 by the built-in default ("msg.autoAnswer"), 2 by "answer.<msgId>";
 * the answer's index to *reply.
 */
int MsgIsQuestionAnswered(const char *const *names, int defaultAnswer, const char *msgId,
                          int *reply);

/*
 * Loads the catalogue "<install dir>\\messages\<locale>\<module>.pqsg"
 * in place of the current one; NULL drops it. A catalogue that cannot be
 * loaded leaves the current one in place.
 */
void Msg_SetLocale(const char *locale, const char *module);

/* Shows progress; idFmt NULL: the numbers only. The handler's (or hook's) answer. */
int Msg_Progress(int percent, bool cancelButton, const char *idFmt, ...);

/* A new string formatted with the localized format. Never NULL. */
char *Msg_VFormat(const char *idFmt, va_list args);

/* A new copy of the localized format of a message text. */
char *Msg_GetStringCopy(const char *idFmt);

/*
 * A new copy of text: localized when it is a message text or a system
 * error text (err/err.h), else as it is.
 */
char *Msg_LocalizeCopy(const char *text);

/* Takes the pending list (the caller frees it with Msg_FreeList). */
MsgList *Msg_GetAndResetList(void);

/*
 * The text of the pending messages, which stay pending / are freed. The
 * result lives in a buffer of the message layer (one for each function),
 * reused by the function's next call.
 */
const char *Msg_GetMessages(void);
const char *Msg_GetMessagesAndReset(void);

/* "0 bytes", "1 byte", "1.5 KB", "1024 MB", localized; a new string. */
char *Msg_FormatSizeInBytes(uint64_t size);

/* The value with %.<decimals>f as a new string (at most 63 characters). */
char *MsgFormatDecimal(double value, unsigned decimals);

/* ---------------------------------------------------------------------
 * Hints, progress of parts, and the state's end (the VM process's).
 * ------------------------------------------------------------------- */

/* Frees the pending list, the catalogue, the locale and the state; the next use starts afresh. */
void Msg_Exit(void);

/*
 * Appends a message made of an identifier, a default format (both
 * copied) and collected arguments (misc/msgfmt.h; taken over) to the
 * pending list; returns its node.
 */
MsgNode *Msg_AppendNode(const char *msgId, const char *format, MsgFmtArg *args, int numArgs);

/* Appends a copy of the node (arguments too) and posts the pending messages at the severity. */
void Msg_PostNode(int severity, const MsgNode *node);

/* The identifier of a list's last node (borrowed), NULL for no list. */
const char *Msg_LastNodeText(const MsgList *list);

/*
 * Compares the localized text of ids[index] with the localized form of
 * text, without case; the comparison's sign.
 */
int Msg_IdEquals(const char *const *ids, int index, const char *text);

/*
 * Shows a hint (a message text and its arguments) of hintType
 * (MSG_HINT_OK, MSG_HINT_OKCANCEL); kind is the caller's class of hint,
 * logged with it. A stored answer ("answer.<id>", as questions have it)
 * answers without a handler: 1 when it is not the first choice, else 0.
 * With none and "msg.noOK" TRUE the hint is skipped: 2. Otherwise the
 * hint handler's answer (2 without one), replaced by the hint hook's.
 */
int Msg_Hint(int kind, int hintType, const char *idFmt, ...);

/* Slot 6 with the value when it is set; 0 otherwise. */
int Msg_CallProgressHandler(int value);

/*
 * Slot 4 with the message's identifier and text and the value, then
 * slot 11 with the message; the last answer, 0 when neither is set. A
 * translation that does not fit the arguments falls back on the default
 * text; a default text that does not fit them stops the process.
 */
int Msg_ProgressValue(int value, const char *idFmt, ...);

/* Slot 5 (a, id, text, b, c); a NULL idFmt gives no id and an empty text. False without it. */
bool Msg_ProgressEx(int a, int b, int c, const char *idFmt, ...);

/*
 * Progress of part index of count parts: percent of that part mapped
 * into the whole (Msg_Progress without a message). count 0 passes
 * percent on; -1 and 101 report nothing and answer 0.
 */
int Msg_ProgressScaled(int percent, int index, int count, bool cancelButton);
