/*
 * ruxVMMsg.h --
 *
 *    Questions a running machine posts in its VMDB tree: each becomes a
 *    record of the handle and an event (type 4) a client may answer
 *    through its location text; without an answer from a client it is
 *    answered with its default choice (unless the machine was opened
 *    with automatic answers off). The handle's BLOCKED_ON_MSG bit
 *    follows the number of unanswered questions. The progress the
 *    machine publishes in VMDB feeds the jobs of long operations.
 *
 *       posted (input/choice unset) --scan / change--> record + event 4
 *          --RuxVMMsg_Answer--> answered, record freed
 *          --connection ends--> records dropped
 *
 *    Dialog windows the VM process shows arrive as messages on the
 *    message connection (events 17 and 20 open or update one, 18 closes
 *    it); each has a record of the handle from its first open message to
 *    its close message or the end of the connection:
 *
 *       open message --RuxVMMsg_OnWindowOpen--> record (+ answer 126 when
 *          the machine answers by itself) --RuxVMMsg_OnWindowClose--> freed
 *          --connection ends (RuxVMMsg_DropWindows)--> freed
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxPropList.h"

struct MsgNode;
struct RuxHandleRecord;
struct RuxVMInfo;
struct VmdbChange;

/* The question lists below the machine's root, and the nodes of a question. */
#define RUX_VMMSG_LIST "msg/event/#"
#define RUX_VMMSG_LIST2 "msg/hint/#"
#define RUX_VMMSG_INTERACTIVE_NODE "prompt"
#define RUX_VMMSG_CHOICE_NODE "input/choice"
/* A question whose text holds this marker defaults to its first choice. */
#define RUX_VMMSG_DEFAULT_FIRST_MARKER "[defaultFirst]"
/* The two entry formats of "custom" choices (id, text), and of a cancel choice alone (id). */
#define RUX_VMMSG_CUSTOM_FORMAT "%d=%s;"
#define RUX_VMMSG_CANCEL_FORMAT "%d=cancel;"

/* Event properties of a question. */
enum : int32_t {
   RUX_PROPERTY_EVENT_USER_MSG_MESSAGE = 4000,
   RUX_PROPERTY_EVENT_USER_MSG_TYPE = 4001,
   RUX_PROPERTY_EVENT_USER_MSG_CHOICE_TYPE = 4002,
   RUX_PROPERTY_EVENT_USER_MSG_DEFAULT_CHOICE = 4003,
   RUX_PROPERTY_EVENT_USER_MSG_INTERACTIVE = 4004,
   RUX_PROPERTY_EVENT_USER_MSG_RESPONSE = 4005,
   RUX_PROPERTY_EVENT_USER_MSG_SEND_RESPONSE = 4006,
   RUX_PROPERTY_EVENT_USER_MSG_ID = 4007,
   RUX_PROPERTY_EVENT_USER_MSG_CHOICELIST = 4008,
   RUX_PROPERTY_EVENT_USER_MSG_LOCATION = 4009,
};

enum : int { RUX_EVENTTYPE_USER_MESSAGE = 4 };

struct RuxVMQuestion {
   char *text;
   char *type;
   char *choiceType;
   int32_t defaultChoice;
   bool interactive;
   char *id;
   char *choiceList;          /* entries, then one NUL (choiceListLength counts it) */
   size_t choiceListLength;
   char location[16];
   char *path;                /* the element's absolute VMDB path */
   RuxVMQuestion *next;
};

/*
 * Walks both lists: counts the pending questions (and processes every
 * element when process is set), then sets or clears BLOCKED_ON_MSG
 * (event 5 when the word changed). The number pending.
 */
int RuxVMMsg_Scan(RuxVMInfo *info, bool process);

/* The VMDB callbacks: a question changed; a list changed (recount); progress changed. */
void RuxVMMsg_OnQuestionChanged(RuxVMInfo *info, VmdbChange *changes);
void RuxVMMsg_OnListChanged(RuxVMInfo *info, VmdbChange *changes);
void RuxVMMsg_OnProgress(RuxVMInfo *info, VmdbChange *changes);

/* Processes the question at the element path (absolute). */
void RuxVMMsg_ProcessQuestion(RuxVMInfo *info, const char *elementPath);

/* Answers a question by its location text: 0, 3 (unknown), 4005 (answered), 16. */
RuxError RuxVMMsg_Answer(RuxVMInfo *info, const char *location, int32_t choice);

RuxVMQuestion *RuxVMMsg_FindQuestion(RuxVMInfo *info, const char *location);
void RuxVMMsg_RemoveQuestion(RuxVMInfo *info, const char *location);
/* Frees every record; clears BLOCKED_ON_MSG (event 5 when the word changed). */
void RuxVMMsg_DropQuestions(RuxVMInfo *info);
/* Frees every record of the given list and empties it; posts nothing (handle teardown). */
void RuxVMMsg_FreeQuestions(RuxVMQuestion **questions);

/* A new property-list handle with the question's event properties. */
RuxError RuxVMMsg_MakeEventProps(RuxHandle *out, const RuxVMQuestion *question);

/* The choice list of a fixed choice type (NULL for another). */
const char *RuxVMMsg_FixedChoices(const char *choiceType);

/* ---- dialog windows ---- */

/* Properties of a window's event list. */
enum : int32_t {
   RUX_PROPERTY_UI_WINDOW_TYPE = 6700,
   RUX_PROPERTY_UI_WINDOW_OBJECT = 6701,
   RUX_PROPERTY_UI_WINDOW_ID = 6702,
   RUX_PROPERTY_UI_WINDOW_MESSAGE_TEXT = 6703,
   RUX_PROPERTY_UI_WINDOW_NUM_BUTTONS = 6704,
   RUX_PROPERTY_UI_WINDOW_BUTTON_TEXT = 6705,
   RUX_PROPERTY_UI_WINDOW_DEFAULT_ANSWER = 6706,
};

enum : int32_t {
   RUX_OPCODE_ANSWER_WINDOW = 126,
   /* The window answer request: header, then id (2 words), 0, answer, 0, 0, 0. */
   RUX_WINDOW_ANSWER_LENGTH = 79,
   /* Offsets of a window-open message; the title starts at the last. */
   RUX_WINDOW_OPEN_FIXED_LENGTH = 103,
   /* A window-close message carries the window's id at 55 and 59. */
   RUX_WINDOW_CLOSE_MIN_LENGTH = 63,
};

/* One rendition of a window's text: plain (the default formats) or localized. */
struct RuxVMWindowText {
   int32_t partCount;     /* what the message announced */
   int32_t buttonCount;
   MsgNode *messages;     /* the parts read, with their arguments (Msg_FreeList) */
   char *text;            /* the formatted parts, one after the other */
   char **buttons;        /* buttonsRead texts */
   int32_t buttonsRead;
};

struct RuxVMWindow {
   int32_t type;
   uint32_t id[2];
   uint32_t needsAnswer;     /* the words at 67 and 71, kept */
   uint32_t severity;
   int32_t defaultAnswer;
   uint32_t parameter;       /* the word at 79 */
   bool flag;                /* the word at 83 non-zero */
   uint32_t extra;           /* the word at 87 */
   RuxVMWindowText plain;
   RuxVMWindowText localized;
   char *title;              /* of the localized rendition */
   RuxHandle props;          /* the last event list; a reference is held */
   RuxVMWindow *next;
};

/*
 * An open message (event 17, or 20 for the localized rendition): finds
 * the window by its id or makes it, reads the message into the
 * rendition, takes props (0: none) as the window's event list and fills
 * it. A machine opened with automatic answers answers the plain
 * rendition with its default answer (opcode 126). A message shorter than
 * its fixed fields is dropped (logged).
 */
void RuxVMMsg_OnWindowOpen(RuxVMInfo *info, const uint8_t *message, uint32_t length,
                           bool localized, RuxHandle props);
/* A close message (event 18): fills props (0: none) with the window's last state, frees it. */
void RuxVMMsg_OnWindowClose(RuxVMInfo *info, const uint8_t *message, uint32_t length,
                            RuxHandle props);
/*
 * Reads the parts and buttons of an open message into the rendition;
 * reading stops at the message's end whatever the counts promise.
 */
void RuxVMMsg_ParseWindow(const uint8_t *message, uint32_t length, RuxVMWindow *window,
                          bool localized);
/* A new window record from an open message, at the front of the machine's list. */
RuxVMWindow *RuxVMMsg_NewWindow(const uint8_t *message, uint32_t length, RuxVMInfo *info);
RuxVMWindow *RuxVMMsg_FindWindow(RuxVMInfo *info, uint32_t low, uint32_t high);
/* Posts eventType again for every window when it is 17, 18 or 20 (the VM handle locked). */
void RuxVMMsg_RepostWindows(RuxHandleRecord *record, int eventType);
/* Frees every window record (the message connection ended). */
void RuxVMMsg_DropWindows(RuxVMInfo *info);

/* The result of VMDB errors -57 and -44 of one of the machine's requests: 1 (logged). */
RuxError RuxVMMsg_VmdbErrorToFail(RuxVMInfo *info);
