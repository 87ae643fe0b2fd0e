/*
 * ruxVMMsgWindow.cpp --
 *
 *    Dialog windows of a running machine (tamblor/ruxVMMsg.h): the
 *    records made from the VM process's open and close messages, the
 *    decoding of their message parts and buttons, the event lists they
 *    fill, the default answer of a machine that answers by itself, and
 *    the repost to a late subscriber. Everything runs with the VM handle
 *    locked.
 *
 *    Every offset and length read from a message is checked against the
 *    length that arrived: a part, argument or button that does not fit
 *    ends the reading there.
 */
#include "tamblor/ruxVMMsg.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "misc/mem.h"
#include "misc/msgfmt.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"
#include "user/msg.h"

namespace {

enum : uint32_t {
   WINDOW_TYPE_OFFSET = 55,
   WINDOW_ID_OFFSET = 59,
   WINDOW_CLOSE_ID_OFFSET = 55,
   WINDOW_TITLE_LENGTH_OFFSET = 91,
   WINDOW_PART_COUNT_OFFSET = 95,
   WINDOW_BUTTON_COUNT_OFFSET = 99,
};

/* A reader over the bytes that arrived; every take fails past the end. */
struct WindowReader {
   const uint8_t *message;
   uint32_t length;
   uint32_t at;

   bool Has(uint32_t n) const { return at <= length && length - at >= n; }
   bool Word(uint32_t *out)
   {
      if (!Has(4)) {
         return false;
      }
      *out = RuxMsg_ReadU32(message, at);
      at += 4;
      return true;
   }
   /* n bytes as a text (up to its first NUL). */
   bool Text(uint32_t n, std::string *out)
   {
      if (!Has(n)) {
         return false;
      }
      const char *p = reinterpret_cast<const char *>(message + at);
      out->assign(p, strnlen(p, n));
      at += n;
      return true;
   }
   /* A NUL-terminated text; false when the message ends first. */
   bool CString(std::string *out)
   {
      if (!Has(1)) {
         return false;
      }
      const char *p = reinterpret_cast<const char *>(message + at);
      size_t n = strnlen(p, length - at);
      if (n == length - at) {
         return false;
      }
      out->assign(p, n);
      at += (uint32_t)n + 1;
      return true;
   }
};

void
FreeText(RuxVMWindowText *r)
{
   Msg_FreeList(r->messages);
   free(r->text);
   for (int32_t i = 0; i < r->buttonsRead; i++) {
      free(r->buttons[i]);
   }
   free(r->buttons);
   *r = RuxVMWindowText{};
}

void
FreeWindow(RuxVMWindow *w)
{
   FreeText(&w->plain);
   FreeText(&w->localized);
   free(w->title);
   Rux_ReleaseHandle(w->props);
   free(w);
}

/*
 * One argument into a; false when it does not fit (the parse ends). The
 * kinds of 1, 3 (one word), 2, 4 (two words) and 5 (eight bytes) have
 * fixed data; 6, 7, 8 a text of the given length; 9 an error's kind and
 * code, then its text.
 */
bool
ReadArgument(WindowReader *rd, MsgFmtArg *a)
{
   uint32_t type = 0;
   uint32_t size = 0;
   if (!rd->Word(&type) || !rd->Word(&size)) {
      return false;
   }
   *a = MsgFmtArg{};
   uint32_t low = 0;
   uint32_t high = 0;
   std::string text;
   switch (type) {
   case 1:
   case 3:
      if (!rd->Word(&low)) {
         return false;
      }
      a->type = type == 1 ? MSGFMT_ARG_INT32 : MSGFMT_ARG_PTR;
      if (type == 1) {
         a->v.signed64 = (int32_t)low;
      } else {
         a->v.ptr = reinterpret_cast<void *>((uintptr_t)low);
      }
      return true;
   case 2:
   case 4:
      if (!rd->Word(&low) || !rd->Word(&high)) {
         return false;
      }
      a->type = MSGFMT_ARG_INT64;
      a->v.unsigned64 = ((uint64_t)high << 32) | low;
      return true;
   case 5:
      if (!rd->Has(8)) {
         return false;
      }
      memcpy(&a->v.float64, rd->message + rd->at, 8);
      rd->at += 8;
      a->type = MSGFMT_ARG_FLOAT64;
      return true;
   case 6:
   case 8:
      if (!rd->Text(size, &text)) {
         return false;
      }
      a->type = MSGFMT_ARG_STRING8;
      a->v.string8 = MEM_STRDUP_OR_DIE(text.c_str());
      return true;
   case 7: {
      if (!rd->Has(size)) {
         return false;
      }
      size_t units = size / 2;
      char16_t *wide = static_cast<char16_t *>(MEM_CALLOC_OR_DIE(units + 1, sizeof(char16_t)));
      memcpy(wide, rd->message + rd->at, units * 2);
      rd->at += size;
      a->type = MSGFMT_ARG_STRING16;
      a->v.string16 = wide;
      return true;
   }
   case 9:
      /* An error shorter than its kind and code has no text to take. */
      if (size < 8 || !rd->Word(&low) || !rd->Word(&high) || !rd->Text(size - 8, &text)) {
         return false;
      }
      a->type = MSGFMT_ARG_ERRNO;
      a->e.kind = (int32_t)low;
      a->e.code = (int32_t)high;
      a->v.string8 = MEM_STRDUP_OR_DIE(text.c_str());
      return true;
   default:
      if (!rd->Has(size)) {
         return false;
      }
      rd->at += size;
      return true;   /* an unknown kind keeps its place, unused */
   }
}

/* One message part as a new node (NULL when it does not fit). */
MsgNode *
ReadPart(WindowReader *rd)
{
   uint32_t idLength = 0;
   uint32_t formatLength = 0;
   uint32_t count = 0;
   std::string id;
   std::string format;
   if (!rd->Word(&idLength) || !rd->Word(&formatLength) || !rd->Word(&count) ||
       !rd->Text(idLength, &id) || !rd->Text(formatLength, &format)) {
      return nullptr;
   }
   std::vector<MsgFmtArg> args;
   bool whole = true;
   for (uint32_t i = 0; i < count && whole; i++) {
      MsgFmtArg a;
      whole = ReadArgument(rd, &a);
      if (whole) {
         args.push_back(a);
      }
   }
   MsgNode *node = static_cast<MsgNode *>(MEM_CALLOC_OR_DIE(1, sizeof *node));
   MsgFmtArg *copy = nullptr;
   if (!args.empty()) {
      copy = static_cast<MsgFmtArg *>(MEM_CALLOC_OR_DIE(args.size(), sizeof *copy));
      memcpy(copy, args.data(), args.size() * sizeof *copy);
   }
   node->id = MEM_STRDUP_OR_DIE(id.c_str());
   node->format = MEM_STRDUP_OR_DIE(format.c_str());
   node->args = copy;
   node->numArgs = (int)args.size();
   if (!whole) {
      rd->at = rd->length;   /* what follows an argument that did not fit is not read */
   }
   return node;
}

/* The part's text: its format with its arguments, else the format as it came. */
std::string
PartText(MsgNode *node)
{
   const char *format = node->format != nullptr ? node->format : "";
   char *text = MsgFmt_FormatWithArgs(nullptr, format, node->args, node->numArgs);
   std::string out = text != nullptr ? text : format;
   free(text);
   return out;
}

RuxPropList *
ListOf(RuxHandle props)
{
   RuxPropList *list = nullptr;
   if (props == 0 ||
       RuxHandle_Lookup(props, RUX_HANDLETYPE_PROPERTY_LIST, (void **)&list) == nullptr) {
      return nullptr;
   }
   return list;
}

/* The window's event properties with the text and buttons of the rendition. */
void
FillProps(RuxHandle props, RuxVMWindow *w, const RuxVMWindowText *r)
{
   RuxPropList *list = ListOf(props);
   if (list == nullptr) {
      return;
   }
   RuxPropList_SetInt(list, RUX_PROPERTY_UI_WINDOW_TYPE, w->type);
   RuxPropList_SetPointer(list, RUX_PROPERTY_UI_WINDOW_OBJECT, w);
   RuxPropList_SetInt64(list, RUX_PROPERTY_UI_WINDOW_ID,
                        (int64_t)(((uint64_t)w->id[1] << 32) | w->id[0]));
   RuxPropList_SetString(list, RUX_PROPERTY_UI_WINDOW_MESSAGE_TEXT,
                         r->text != nullptr ? r->text : "");
   RuxPropList_SetInt(list, RUX_PROPERTY_UI_WINDOW_NUM_BUTTONS, r->buttonsRead);
   RuxPropList_SetInt(list, RUX_PROPERTY_UI_WINDOW_DEFAULT_ANSWER, w->defaultAnswer);
   RuxPropList_Remove(list, RUX_PROPERTY_UI_WINDOW_BUTTON_TEXT);
   for (int32_t i = 0; i < r->buttonsRead; i++) {
      RuxPropEntry *entry = nullptr;
      if (RuxPropList_AddEntry(list, RUX_PROPERTY_UI_WINDOW_BUTTON_TEXT,
                               RUX_PROPERTYTYPE_STRING, &entry) == RUX_OK) {
         entry->value.strValue = MEM_STRDUP_OR_DIE(r->buttons[i]);
      }
   }
}

void
FreeAnswerArgs(RuxOp *op)
{
   free(op->args);
   op->args = nullptr;
}

/* Answers the window with its default answer (opcode 126, no job). */
void
AnswerWindow(RuxVMInfo *info, RuxVMWindow *w)
{
   RuxVMLive *live = info->live;
   Log_Message("Rux: window %u:%u answered with its default %d\n", w->id[1], w->id[0],
               w->defaultAnswer);
   RuxHandleRecord *host = info->host != nullptr ? info->host->record : nullptr;
   RuxOp *op = RuxOp_Alloc(RUX_OPCODE_ANSWER_WINDOW, RuxOp_SendRequest, RuxOp_CompleteJob, host,
                           info->record, 0);
   if (op == nullptr) {
      RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      return;
   }
   RuxRequestHeader *message = RuxMsg_AllocRequest(
      RUX_WINDOW_ANSWER_LENGTH, RUX_OPCODE_ANSWER_WINDOW, (uint32_t)op->cookie,
      (uint32_t)(op->cookie >> 32), (uint32_t)live->credentialType, live->credentialText);
   uint32_t *id = static_cast<uint32_t *>(malloc(2 * sizeof(uint32_t)));
   if (message == nullptr || id == nullptr) {
      free(message);
      free(id);
      RuxOp_Free(op);
      RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      return;
   }
   uint8_t *body = reinterpret_cast<uint8_t *>(message) + RUX_MSG_REQUEST_HEADER_SIZE;
   const uint32_t words[7] = {w->id[0], w->id[1], 0, (uint32_t)w->defaultAnswer, 0, 0, 0};
   for (int i = 0; i < 7; i++) {
      for (int b = 0; b < 4; b++) {
         body[4 * i + b] = (uint8_t)(words[i] >> (8 * b));
      }
   }
   id[0] = w->id[0];
   id[1] = w->id[1];
   op->args = id;
   op->freeArgs = FreeAnswerArgs;
   op->request = reinterpret_cast<uint8_t *>(message);
   RuxOp_Submit(op);
}

}  // namespace

RuxVMWindow *
RuxVMMsg_FindWindow(RuxVMInfo *info, uint32_t low, uint32_t high)
{
   for (RuxVMWindow *w = info->live->windows; w != nullptr; w = w->next) {
      if (w->id[0] == low && w->id[1] == high) {
         return w;
      }
   }
   return nullptr;
}

RuxVMWindow *
RuxVMMsg_NewWindow(const uint8_t *message, uint32_t length, RuxVMInfo *info)
{
   if (length < RUX_WINDOW_OPEN_FIXED_LENGTH) {
      return nullptr;
   }
   RuxVMWindow *w = static_cast<RuxVMWindow *>(MEM_CALLOC_OR_DIE(1, sizeof *w));
   w->type = (int32_t)RuxMsg_ReadU32(message, WINDOW_TYPE_OFFSET);
   w->id[0] = RuxMsg_ReadU32(message, WINDOW_ID_OFFSET);
   w->id[1] = RuxMsg_ReadU32(message, WINDOW_ID_OFFSET + 4);
   w->needsAnswer = RuxMsg_ReadU32(message, 67);
   w->severity = RuxMsg_ReadU32(message, 71);
   w->defaultAnswer = (int32_t)RuxMsg_ReadU32(message, 75);
   w->parameter = RuxMsg_ReadU32(message, 79);
   w->flag = RuxMsg_ReadU32(message, 83) != 0;
   w->extra = RuxMsg_ReadU32(message, 87);
   for (RuxVMWindowText *r : {&w->plain, &w->localized}) {
      r->partCount = (int32_t)RuxMsg_ReadU32(message, WINDOW_PART_COUNT_OFFSET);
      r->buttonCount = (int32_t)RuxMsg_ReadU32(message, WINDOW_BUTTON_COUNT_OFFSET);
   }
   w->next = info->live->windows;
   info->live->windows = w;
   return w;
}

void
RuxVMMsg_ParseWindow(const uint8_t *message, uint32_t length, RuxVMWindow *window,
                     bool localized)
{
   if (length < RUX_WINDOW_OPEN_FIXED_LENGTH) {
      return;
   }
   RuxVMWindowText *r = localized ? &window->localized : &window->plain;
   FreeText(r);
   r->partCount = (int32_t)RuxMsg_ReadU32(message, WINDOW_PART_COUNT_OFFSET);
   r->buttonCount = (int32_t)RuxMsg_ReadU32(message, WINDOW_BUTTON_COUNT_OFFSET);
   WindowReader rd{message, length, RUX_WINDOW_OPEN_FIXED_LENGTH};
   std::string title;
   if (!rd.Text(RuxMsg_ReadU32(message, WINDOW_TITLE_LENGTH_OFFSET), &title)) {
      rd.at = length;
   }
   if (localized) {
      free(window->title);
      window->title = MEM_STRDUP_OR_DIE(title.c_str());
   }
   std::string text;
   MsgNode **tail = &r->messages;
   for (uint32_t i = 0; i < (uint32_t)r->partCount && rd.Has(1); i++) {
      MsgNode *node = ReadPart(&rd);
      if (node == nullptr) {
         break;
      }
      text += PartText(node);
      *tail = node;
      tail = &node->next;
   }
   r->text = MEM_STRDUP_OR_DIE(text.c_str());
   std::vector<char *> buttons;
   std::string label;
   for (uint32_t i = 0; i < (uint32_t)r->buttonCount && rd.CString(&label); i++) {
      buttons.push_back(MEM_STRDUP_OR_DIE(label.c_str()));
   }
   if (!buttons.empty()) {
      r->buttons = static_cast<char **>(MEM_CALLOC_OR_DIE(buttons.size(), sizeof(char *)));
      memcpy(r->buttons, buttons.data(), buttons.size() * sizeof(char *));
      r->buttonsRead = (int32_t)buttons.size();
   }
   Log_Message("Rux: window %u:%u%s: %s\n", window->id[1], window->id[0],
               localized ? " (localized)" : "", r->text != nullptr ? r->text : "");
   for (int32_t i = 0; i < r->buttonsRead; i++) {
      Log_Message("Rux:    button %d: %s\n", i, r->buttons[i]);
   }
}

void
RuxVMMsg_OnWindowOpen(RuxVMInfo *info, const uint8_t *message, uint32_t length, bool localized,
                      RuxHandle props)
{
   if (message == nullptr || length < RUX_WINDOW_OPEN_FIXED_LENGTH) {
      Log_Message("Rux: a window message of %u bytes is too short; dropped\n", length);
      return;
   }
   RuxVMWindow *w = RuxVMMsg_FindWindow(info, RuxMsg_ReadU32(message, WINDOW_ID_OFFSET),
                                        RuxMsg_ReadU32(message, WINDOW_ID_OFFSET + 4));
   if (w == nullptr && (w = RuxVMMsg_NewWindow(message, length, info)) == nullptr) {
      RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      return;
   }
   w->parameter = RuxMsg_ReadU32(message, 79);
   Log_Message("Rux: window %u:%u of type %d (parameter %u)\n", w->id[1], w->id[0], w->type,
               w->parameter);
   RuxVMMsg_ParseWindow(message, length, w, localized);
   if (props != w->props) {
      if (props != 0) {
         Rux_AddRefHandle(props);
      }
      Rux_ReleaseHandle(w->props);
      w->props = props;
   }
   if (props != 0) {
      FillProps(props, w, localized ? &w->localized : &w->plain);
   }
   if ((info->openOptions & RUX_VMOPEN_ENABLE_MSG_AUTOANSWER) != 0 && !localized) {
      AnswerWindow(info, w);
   }
}

void
RuxVMMsg_OnWindowClose(RuxVMInfo *info, const uint8_t *message, uint32_t length,
                       RuxHandle props)
{
   if (message == nullptr || length < RUX_WINDOW_CLOSE_MIN_LENGTH) {
      Log_Message("Rux: a window close of %u bytes is too short; dropped\n", length);
      return;
   }
   uint32_t low = RuxMsg_ReadU32(message, WINDOW_CLOSE_ID_OFFSET);
   uint32_t high = RuxMsg_ReadU32(message, WINDOW_CLOSE_ID_OFFSET + 4);
   RuxVMWindow **p = &info->live->windows;
   while (*p != nullptr && ((*p)->id[0] != low || (*p)->id[1] != high)) {
      p = &(*p)->next;
   }
   if (*p == nullptr) {
      Log_Message("Rux: close of an unknown window %u:%u\n", high, low);
      return;
   }
   RuxVMWindow *w = *p;
   *p = w->next;
   if (props != 0) {
      FillProps(props, w, &w->plain);
   }
   FreeWindow(w);
}

void
RuxVMMsg_RepostWindows(RuxHandleRecord *record, int eventType)
{
   if (eventType != RUX_EVENTTYPE_OPEN_MSG_POST && eventType != RUX_EVENTTYPE_CLOSE_MSG_POST &&
       eventType != RUX_EVENTTYPE_OPEN_LOCALIZED_MSG_POST) {
      return;
   }
   RuxVMInfo *info = RuxVM_GetInfo(record);
   if (info == nullptr || info->live == nullptr) {
      return;
   }
   for (RuxVMWindow *w = info->live->windows; w != nullptr; w = w->next) {
      RuxHandle_PostEvent(record, eventType, w->props);
   }
}

void
RuxVMMsg_DropWindows(RuxVMInfo *info)
{
   while (info->live->windows != nullptr) {
      RuxVMWindow *w = info->live->windows;
      info->live->windows = w->next;
      FreeWindow(w);
   }
}

RuxError
RuxVMMsg_VmdbErrorToFail(RuxVMInfo *info)
{
   if (info != nullptr && info->record != nullptr) {
      RuxHandle_Lock(info->record);
      RuxHandle_Unlock(info->record);
   }
   return RUX_LOG_ERROR(RUX_E_FAIL);
}
