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
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxPropList.h"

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

/* A new property-list handle with the question's event properties. */
RuxError RuxVMMsg_MakeEventProps(RuxHandle *out, const RuxVMQuestion *question);

/* The choice list of a fixed choice type (NULL for another). */
const char *RuxVMMsg_FixedChoices(const char *choiceType);
