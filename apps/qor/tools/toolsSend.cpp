/*
 * toolsSend.cpp --
 *
 *    The host-to-guest command senders of the guest tools service (see
 *    toolsSend.h): the completion record and its completion, the
 *    formatted, encoded, raw and fixed senders, the display senders with
 *    their choice of listener, the guarded senders, the multi-part
 *    retrieval, and the share list sent to the session agent.
 */
#include "qor/tools/toolsSend.h"

#include "qor/guestos/guestOS.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/guestrpc/guestState.h"
#include "qor/state/checkpoint.h"
#include "qor/tools/sharedFolders.h"
#include "qor/tools/tools.h"
#include "qor/tools/toolsConst.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "misc/textUtil.h"
#include "string/str.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum : uint64_t { NO_TIMEOUT = 0 };

void
FreeRecord(ToolsCmdRecord *r)
{
   free(r->text);
   free(r->label);
   free(r);
}

/*
 * Queues text (owned from here on; length bytes of it) to listener in a
 * new record; NULL, with the record freed, when the queue refuses it.
 */
GuestCmdMsg *
Queue(const char *listener, char *text, size_t length, const char *label, ToolsSendFn cb,
      void *data, uint64_t timeoutUs)
{
   auto *r = static_cast<ToolsCmdRecord *>(MEM_CALLOC_OR_DIE(1, sizeof(ToolsCmdRecord)));
   r->text = text;
   r->callback = cb;
   r->data = data;
   r->label = MEM_STRDUP_OR_DIE(label);
   GuestCmdMsg *cmd =
      timeoutUs != NO_TIMEOUT
         ? GuestCmd_Send(listener, text, (uint32_t)length, Tools_CmdDone, r, timeoutUs)
         : GuestCmd_SendNoTimeout(listener, text, (uint32_t)length, Tools_CmdDone, r);
   if (cmd == nullptr) {
      FreeRecord(r);
   }
   return cmd;
}

/* Formats (panics on failure) and queues the text with its NUL. */
GuestCmdMsg *
QueueFormattedV(const char *listener, const char *label, ToolsSendFn cb, void *data,
                uint64_t timeoutUs, const char *format, va_list args)
{
   size_t length = 0;
   char *text = Str_FormatAllocOrDieV(&length, format, args);
   return Queue(listener, text, length + 1, label, cb, data, timeoutUs);
}

GuestCmdMsg *
QueueFormatted(const char *listener, const char *label, ToolsSendFn cb, void *data,
               uint64_t timeoutUs, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   GuestCmdMsg *cmd = QueueFormattedV(listener, label, cb, data, timeoutUs, format, args);
   va_end(args);
   return cmd;
}

/* The same to the session agent with the senders' time-out. */
GuestCmdMsg *
SessionFormatted(const char *label, ToolsSendFn cb, void *data, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   GuestCmdMsg *cmd = QueueFormattedV(TOOLS_LISTENER_SESSION, label, cb, data,
                                      TOOLS_SEND_TIMEOUT_US, format, args);
   va_end(args);
   return cmd;
}

/* A text built in a 4096-byte buffer; false once it no longer fits. */
struct TextBuffer {
   char bytes[TOOLS_SEND_BUFFER];
   size_t length = 0;
   bool fits = true;

   void Append(const char *format, ...)
   {
      if (!fits) {
         return;
      }
      va_list args;
      va_start(args, format);
      int n = vsnprintf(bytes + length, sizeof bytes - length, format, args);
      va_end(args);
      if (n < 0 || (size_t)n >= sizeof bytes - length) {
         fits = false;
         return;
      }
      length += (size_t)n;
   }
   /* A heap copy with its NUL (length + 1 bytes). */
   char *Copy() const
   {
      char *copy = static_cast<char *>(MEM_CALLOC_OR_DIE(1, length + 1));
      memcpy(copy, bytes, length);
      return copy;
   }
};

void
AppendRects(TextBuffer *b, const ToolsRect *rects, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      b->Append(TOOLS_SEND_RECT_ITEM, rects[i].left, rects[i].top, rects[i].right - rects[i].left,
                rects[i].bottom - rects[i].top);
   }
}

GuestCmdMsg *
QueueBuffer(const char *listener, const TextBuffer &b, const char *label, ToolsSendFn cb,
            void *data, uint64_t timeoutUs, bool logIt)
{
   if (!b.fits) {
      Log_Message("TOOLS: %s: the command does not fit in %d bytes.\n", label,
                  TOOLS_SEND_BUFFER);
      return nullptr;
   }
   if (logIt) {
      Log_Message("TOOLS: sending \"%s\".\n", b.bytes);
   }
   return Queue(listener, b.Copy(), b.length + 1, label, cb, data, timeoutUs);
}

/* The refusal of a guarded sender, in the caller's completion. */
GuestCmdMsg *
Refuse(ToolsSendFn cb, void *data, const char *text)
{
   Log_Message("TOOLS: refused: %s.\n", text);
   if (cb != nullptr) {
      cb(data, GUESTCMD_NOT_SENT, GUESTCMD_STATUS_FAILED, text, strlen(text));
   }
   return nullptr;
}

/* An encoded command: text (length bytes), then the payload by codec. */
GuestCmdMsg *
QueueEncoded(const char *label, const void *prefix, size_t prefixLength, xdrproc_t codec,
             void *payload, ToolsSendFn cb, void *data, bool *encoded)
{
   XdrBufStream stream;
   *encoded = false;
   if (XdrBufStream_Create(&stream) == nullptr) {
      MEM_ALLOC_PANIC();
   }
   bool ok = XdrBufStream_PutRaw(&stream, prefix, prefixLength) &&
             codec(&stream.x, payload) != FALSE;
   GuestCmdMsg *cmd = nullptr;
   if (ok) {
      *encoded = true;
      size_t length = XdrBufStream_GetLength(&stream);
      auto *bytes = reinterpret_cast<char *>(XdrBufStream_TakeCopy(&stream));
      if (bytes == nullptr) {
         MEM_ALLOC_PANIC();
      }
      cmd = Queue(TOOLS_LISTENER_SESSION, bytes, length, label, cb, data, TOOLS_SEND_TIMEOUT_US);
   } else {
      Log_Message("TOOLS: %s: the payload cannot be encoded.\n", label);
   }
   XdrBufStream_Destroy(&stream, true);
   return cmd;
}

/* Reads a guest boolean: 1 true, 0 false, -1 unreadable. */
int
GuestBool(VmVmdbGuestBool which)
{
   bool value = false;
   return VmVmdb_GetGuestBool(which, &value) ? (value ? 1 : 0) : -1;
}

/* --- the multi-part retrieval --- */

struct FetchPair {
   char *commandPath;   /* owned */
   ToolsFetchPartFn partFn;
};

struct FetchPartRecord {
   ToolsFetchPart part;
   char *commandPath;   /* owned */
   ToolsFetchPartFn partFn;
};

void
FetchAnswer(const char *commandPath, VmdbError code, const char *text)
{
   if (commandPath != nullptr) {
      VmVmdb_AnswerCommandAt(commandPath, code, text);
   }
}

void
FetchPartDone(void *data, uint16_t flags, int status, const char *answer, size_t length)
{
   auto *p = static_cast<FetchPartRecord *>(data);
   if (p->partFn != nullptr) {
      p->partFn(&p->part, flags, status, answer, length);
   }
   free(p->commandPath);
   free(p);
}

void
FetchStep(void *data, uint16_t flags, int status, const char *answer, size_t length)
{
   (void)flags;
   auto *pair = static_cast<FetchPair *>(data);
   const char *path = pair->commandPath;
   std::string text = answer != nullptr ? std::string(answer, length) : std::string();
   size_t position = 0;
   uint32_t id = 0;
   uint32_t count = 0;
   if (status != GUESTCMD_STATUS_OK) {
      FetchAnswer(path, VMDB_E_FAIL, TOOLS_TEXT_FETCH_FAILED);
   } else if (text.empty()) {
      Log_Message("TOOLS: the retrieval got no answer.\n");
      FetchAnswer(path, VMDB_E_FAIL, TOOLS_TEXT_FETCH_NO_ANSWER);
   } else if (!TextUtil_GetIntToken(&id, &position, text.c_str(), " ")) {
      FetchAnswer(path, VMDB_E_FAIL, TOOLS_TEXT_FETCH_BAD_ANSWER);
   } else if (!TextUtil_GetIntToken(&count, &position, text.c_str(), " ")) {
      (void)ToolsSend_Int4((int32_t)id, nullptr, nullptr);
      FetchAnswer(path, VMDB_E_FAIL, TOOLS_TEXT_FETCH_BAD_COUNT);
   } else if (count == 0) {
      (void)ToolsSend_Int4((int32_t)id, nullptr, nullptr);
      FetchAnswer(path, VMDB_S_OK, nullptr);
   } else if (count <= TOOLS_FETCH_PARTS_MAX) {
      for (uint32_t i = 0; i < count; i++) {
         auto *p = static_cast<FetchPartRecord *>(MEM_CALLOC_OR_DIE(1, sizeof(FetchPartRecord)));
         p->commandPath = path != nullptr ? MEM_STRDUP_OR_DIE(path) : nullptr;
         p->part = {id, count, i, p->commandPath};
         p->partFn = pair->partFn;
         if (QueueFormatted(TOOLS_LISTENER_SESSION, TOOLS_SEND_FETCH_PART, FetchPartDone, p,
                            TOOLS_SEND_TIMEOUT_US, TOOLS_SEND_FETCH_PART_FORMAT,
                            TOOLS_SEND_FETCH_PART, id, i) == nullptr) {
            free(p->commandPath);
            free(p);
         }
      }
   } else {
      (void)ToolsSend_Int4((int32_t)id, nullptr, nullptr);
      FetchAnswer(path, VMDB_E_FAIL, TOOLS_TEXT_FETCH_TOO_MANY);
   }
   free(pair->commandPath);
   free(pair);
}

}  // namespace

void
Tools_CmdDone(void *record, uint16_t flags, int status, const char *answer, size_t length)
{
   auto *r = static_cast<ToolsCmdRecord *>(record);
   if (flags & GUESTCMD_ANSWERED) {
      if (status == GUESTCMD_STATUS_FAILED) {
         Log_Message("TOOLS: the guest failed %s.\n", r->label);
      }
   } else if (!(flags & (GUESTCMD_NOT_SENT | GUESTCMD_RESET | GUESTCMD_SHUTDOWN))) {
      Log_Warning("TOOLS: %s was not answered (flags %#x).\n", r->label, flags);
   }
   ToolsSendFn cb = r->callback;
   void *data = r->data;
   FreeRecord(r);
   if (cb != nullptr) {
      cb(data, flags, status, answer, length);
   }
}

/* --- formatted senders --- */

GuestCmdMsg *
ToolsSend_WordInt(const char *word, int32_t value, ToolsSendFn cb, void *data)
{
   return SessionFormatted(word, cb, data, TOOLS_SEND_WORD_INT_FORMAT, word, value);
}

GuestCmdMsg *
ToolsSend_Int1(int32_t value, ToolsSendFn cb, void *data)
{
   return ToolsSend_WordInt(TOOLS_SEND_INT1, value, cb, data);
}

GuestCmdMsg *
ToolsSend_Int2(int32_t value, ToolsSendFn cb, void *data)
{
   return ToolsSend_WordInt(TOOLS_SEND_INT2, value, cb, data);
}

GuestCmdMsg *
ToolsSend_Int3(int32_t value, ToolsSendFn cb, void *data)
{
   return ToolsSend_WordInt(TOOLS_SEND_INT3, value, cb, data);
}

GuestCmdMsg *
ToolsSend_Int4(int32_t value, ToolsSendFn cb, void *data)
{
   return ToolsSend_WordInt(TOOLS_SEND_INT4, value, cb, data);
}

GuestCmdMsg *
ToolsSend_Int2Args(int32_t a, int32_t b, ToolsSendFn cb, void *data)
{
   return SessionFormatted(TOOLS_SEND_INT2ARGS, cb, data, TOOLS_SEND_INT2ARGS_FORMAT,
                           TOOLS_SEND_INT2ARGS, a, b);
}

GuestCmdMsg *
ToolsSend_Int5Args(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, ToolsSendFn cb,
                   void *data)
{
   return SessionFormatted(TOOLS_SEND_INT5ARGS, cb, data, TOOLS_SEND_INT5ARGS_FORMAT,
                           TOOLS_SEND_INT5ARGS, a, b, c, d, e);
}

GuestCmdMsg *
ToolsSend_Int4Short(int32_t a, int32_t b, int32_t c, int32_t d, uint16_t e, ToolsSendFn cb,
                    void *data)
{
   return SessionFormatted(TOOLS_SEND_INT4SHORT, cb, data, TOOLS_SEND_INT4SHORT_FORMAT,
                           TOOLS_SEND_INT4SHORT, a, b, c, d, (unsigned)e);
}

GuestCmdMsg *
ToolsSend_Text1(const char *text, ToolsSendFn cb, void *data)
{
   return SessionFormatted(TOOLS_SEND_TEXT1, cb, data, TOOLS_SEND_TEXT_FORMAT, TOOLS_SEND_TEXT1,
                           text);
}

GuestCmdMsg *
ToolsSend_Text2(const char *text, ToolsSendFn cb, void *data)
{
   return SessionFormatted(TOOLS_SEND_TEXT2, cb, data, TOOLS_SEND_TEXT_FORMAT, TOOLS_SEND_TEXT2,
                           text);
}

GuestCmdMsg *
ToolsSend_Text3(const char *text, ToolsSendFn cb, void *data)
{
   return SessionFormatted(TOOLS_SEND_TEXT3, cb, data, TOOLS_SEND_TEXT_FORMAT, TOOLS_SEND_TEXT3,
                           text);
}

GuestCmdMsg *
ToolsSend_Text4(const char *text, ToolsSendFn cb, void *data)
{
   return SessionFormatted(TOOLS_SEND_TEXT4, cb, data, TOOLS_SEND_TEXT_FORMAT, TOOLS_SEND_TEXT4,
                           text);
}

GuestCmdMsg *
ToolsSend_Byte(uint8_t value)
{
   return SessionFormatted(TOOLS_SEND_BYTE, nullptr, nullptr, TOOLS_SEND_BYTE_FORMAT,
                           TOOLS_SEND_BYTE, (unsigned)value);
}

GuestCmdMsg *
ToolsSend_IntList(const int32_t *values, size_t count, ToolsSendFn cb, void *data)
{
   TextBuffer b;
   b.Append("%s", TOOLS_SEND_INT_LIST);
   for (size_t i = 0; i < count; i++) {
      b.Append(TOOLS_SEND_INT_LIST_ITEM, values[i]);
   }
   return QueueBuffer(TOOLS_LISTENER_SESSION, b, TOOLS_SEND_INT_LIST, cb, data,
                      TOOLS_SEND_TIMEOUT_US, false);
}

GuestCmdMsg *
ToolsSend_Rects(const ToolsRect *rects, size_t count, ToolsSendFn cb, void *data)
{
   TextBuffer b;
   b.Append(TOOLS_SEND_WORD_INT_FORMAT, TOOLS_SEND_RECTS, (int)count);
   AppendRects(&b, rects, count);
   return QueueBuffer(TOOLS_LISTENER_SESSION, b, TOOLS_SEND_RECTS, cb, data, TOOLS_SEND_TIMEOUT_US,
                      false);
}

/* --- encoded senders --- */

GuestCmdMsg *
ToolsSend_Encoded1(const XdrValues *record, int32_t value, bool flag)
{
   XdrValuesFlag body = {record->first, record->second, {XDRMSG_VERSION, value}, flag};
   XdrValuesFlagV1 payload = {XDRMSG_VERSION, &body};
   bool encoded = false;
   return QueueEncoded(TOOLS_SEND_ENCODED1, TOOLS_SEND_ENCODED1, strlen(TOOLS_SEND_ENCODED1),
                       XdrMsg_Codec(XdrMsg_ValuesFlagV1), &payload, nullptr, nullptr, &encoded);
}

bool
ToolsSend_Encoded2(const int32_t *values, uint32_t count, ToolsSendFn cb, void *data)
{
   XdrIntList body = {count, const_cast<int32_t *>(values)};
   XdrIntListV1 payload = {XDRMSG_VERSION, &body};
   bool encoded = false;
   GuestCmdMsg *cmd =
      QueueEncoded(TOOLS_SEND_ENCODED2, TOOLS_SEND_ENCODED2, strlen(TOOLS_SEND_ENCODED2),
                   XdrMsg_Codec(XdrMsg_IntListV1), &payload, cb, data, &encoded);
   return encoded && cmd != nullptr;
}

GuestCmdMsg *
ToolsSend_Encoded3(int32_t a, int32_t b, int32_t c, int32_t d, ToolsSendFn cb, void *data)
{
   char header[TOOLS_SEND_ENCODED3_HEADER_SIZE + 1];
   int n = snprintf(header, sizeof header, TOOLS_SEND_ENCODED3_HEADER, TOOLS_SEND_ENCODED3, a);
   ASSERT(n == TOOLS_SEND_ENCODED3_HEADER_SIZE);
   XdrValuesFlag body = {b, c, {XDRMSG_VERSION, d}, false};
   XdrValuesFlagV1 payload = {XDRMSG_VERSION, &body};
   bool encoded = false;
   return QueueEncoded(TOOLS_SEND_ENCODED3, header, TOOLS_SEND_ENCODED3_HEADER_SIZE,
                       XdrMsg_Codec(XdrMsg_ValuesFlagV1), &payload, cb, data, &encoded);
}

/* --- raw and fixed senders --- */

GuestCmdMsg *
ToolsSend_Raw(const char *listener, const char *word, const void *payload, size_t length,
              ToolsSendFn cb, void *data)
{
   size_t wordLength = strlen(word);
   size_t total = wordLength + (length != 0 ? 1 + length : 0);
   char *text = static_cast<char *>(MEM_CALLOC_OR_DIE(1, total + 1));
   memcpy(text, word, wordLength);
   if (length != 0) {
      text[wordLength] = ' ';
      memcpy(text + wordLength + 1, payload, length);
   }
   return Queue(listener, text, total, word, cb, data, TOOLS_SEND_TIMEOUT_US);
}

GuestCmdMsg *
ToolsSend_RawSystem(const char *word, const void *payload, size_t length, ToolsSendFn cb,
                    void *data)
{
   return ToolsSend_Raw(TOOLS_LISTENER_SYSTEM, word, payload, length, cb, data);
}

GuestCmdMsg *
ToolsSend_RawSession(const char *word, const void *payload, size_t length, ToolsSendFn cb,
                     void *data)
{
   return ToolsSend_Raw(TOOLS_LISTENER_SESSION, word, payload, length, cb, data);
}

GuestCmdMsg *
ToolsSend_Fixed1(void)
{
   return Queue(TOOLS_LISTENER_SESSION, MEM_STRDUP_OR_DIE(TOOLS_SEND_FIXED1),
                sizeof TOOLS_SEND_FIXED1, TOOLS_SEND_FIXED1, nullptr, nullptr,
                TOOLS_SEND_TIMEOUT_US);
}

GuestCmdMsg *
ToolsSend_Fixed2(void)
{
   if (Tools_GetState()->flags == 0) {
      return nullptr;
   }
   return Queue(TOOLS_LISTENER_SESSION, MEM_STRDUP_OR_DIE(TOOLS_SEND_FIXED2),
                sizeof TOOLS_SEND_FIXED2, TOOLS_SEND_FIXED2, nullptr, nullptr,
                TOOLS_SEND_TIMEOUT_US);
}

void *
ToolsSend_Number(const char *command, int32_t argument)
{
   return QueueFormatted(TOOLS_LISTENER_SYSTEM, command, nullptr, nullptr, NO_TIMEOUT,
                         TOOLS_SEND_NUMBER_FORMAT, command, argument);
}

void
Tools_InstallResumeNotice(void)
{
   (void)Checkpoint_SetResumeNotice([](int32_t argument) {
      (void)ToolsSend_Number(TOOLS_SEND_RESUME, argument);
   });
}

/* --- display senders --- */

const char *
Tools_PickDisplayListener(void)
{
   bool session = false;
   bool system = false;
   (void)VmVmdb_GetListenerBool(TOOLS_LISTENER_SESSION, &session);
   (void)VmVmdb_GetListenerBool(TOOLS_LISTENER_SYSTEM, &system);
   int32_t guest = GuestOS_GetConfigured();
   bool groupN = guest >= 0 && GuestOS_InGroupN((uint32_t)guest);
   return !session && (system || groupN) ? TOOLS_LISTENER_SYSTEM : TOOLS_LISTENER_SESSION;
}

GuestCmdMsg *
ToolsSend_Pair(int32_t a, int32_t b, ToolsSendFn cb, void *data)
{
   TextBuffer t;
   t.Append(TOOLS_SEND_PAIR_FORMAT, TOOLS_SEND_PAIR, a, b);
   return QueueBuffer(Tools_PickDisplayListener(), t, TOOLS_SEND_PAIR, cb, data, NO_TIMEOUT,
                      true);
}

GuestCmdMsg *
ToolsSend_Layout(const ToolsRect *rects, size_t count, int32_t extra, ToolsSendFn cb, void *data)
{
   TextBuffer t;
   const char *word = extra != 0 ? TOOLS_SEND_LAYOUT : TOOLS_SEND_LAYOUT2;
   if (extra != 0) {
      t.Append(TOOLS_SEND_LAYOUT_FORMAT, word, (int)count, extra);
   } else {
      t.Append(TOOLS_SEND_WORD_INT_FORMAT, word, (int)count);
   }
   AppendRects(&t, rects, count);
   return QueueBuffer(Tools_PickDisplayListener(), t, word, cb, data, NO_TIMEOUT, true);
}

GuestCmdMsg *
ToolsSend_Sizes(const ToolsRect *sizes, size_t count, int32_t a, int32_t b, ToolsSendFn cb,
                void *data)
{
   TextBuffer t;
   t.Append(TOOLS_SEND_SIZES_FORMAT, TOOLS_SEND_SIZES, (int)count, a, b);
   for (size_t i = 0; i < count; i++) {
      t.Append(TOOLS_SEND_SIZE_ITEM, sizes[i].right - sizes[i].left,
               sizes[i].bottom - sizes[i].top);
   }
   return QueueBuffer(Tools_PickDisplayListener(), t, TOOLS_SEND_SIZES, cb, data, NO_TIMEOUT,
                      true);
}

/* --- guarded senders --- */

GuestCmdMsg *
ToolsSend_CheckedLayout(const ToolsRect *rects, size_t count, ToolsSendFn cb, void *data)
{
   int layout = GuestBool(VMVMDB_GUEST_TOPOLOGY_SET);
   if (layout != 1) {
      return Refuse(cb, data,
                    layout == 0 ? TOOLS_TEXT_LAYOUT_UNSUPPORTED : TOOLS_TEXT_LAYOUT_UNKNOWN);
   }
   bool negative = false;
   for (size_t i = 0; i < count; i++) {
      negative = negative || rects[i].left < 0 || rects[i].top < 0;
   }
   if (negative) {
      int offsets = GuestBool(VMVMDB_GUEST_GLOBAL_OFFSET);
      if (offsets != 1) {
         return Refuse(cb, data,
                       offsets == 0 ? TOOLS_TEXT_NEGATIVE_ORIGIN : TOOLS_TEXT_LAYOUT_UNKNOWN);
      }
   }
   return ToolsSend_Layout(rects, count, 0, cb, data);
}

GuestCmdMsg *
ToolsSend_CheckedSizes(int32_t a, int32_t b, const ToolsRect *sizes, size_t count, ToolsSendFn cb,
                       void *data)
{
   int supported = GuestBool(VMVMDB_GUEST_RESOLUTION_SET);
   if (supported != 1) {
      return Refuse(cb, data,
                    supported == 0 ? TOOLS_TEXT_SIZES_UNSUPPORTED : TOOLS_TEXT_SIZES_UNKNOWN);
   }
   return ToolsSend_Sizes(sizes, count, a, b, cb, data);
}

GuestCmdMsg *
ToolsSend_Toggle(bool flag, ToolsSendFn cb, const char *commandPath)
{
   int supported = GuestBool(VMVMDB_GUEST_TOGGLE);
   if (supported == 1) {
      TextBuffer t;
      t.Append(TOOLS_SEND_WORD_INT_FORMAT, TOOLS_SEND_TOGGLE, flag ? 1 : 0);
      return QueueBuffer(TOOLS_LISTENER_SESSION, t, TOOLS_SEND_TOGGLE, cb,
                         const_cast<char *>(commandPath), NO_TIMEOUT, true);
   }
   const char *text =
      supported == 0 ? TOOLS_TEXT_TOGGLE_UNSUPPORTED : TOOLS_TEXT_TOGGLE_UNKNOWN;
   Log_Message("TOOLS: %s: %s.\n", TOOLS_SEND_TOGGLE, text);
   if (commandPath != nullptr) {
      VmVmdb_AnswerCommandAt(commandPath, VMDB_E_FAIL, text);
   }
   return nullptr;
}

/* --- others --- */

const char *
Tools_PickListener(const char *name)
{
   bool flag = false;
   if (name != nullptr && GuestState_GetListenerFlag(name, &flag) && flag) {
      return name;
   }
   for (const char *l : {TOOLS_LISTENER_SESSION, TOOLS_LISTENER_SYSTEM}) {
      flag = false;
      if (GuestState_GetListenerFlag(l, &flag) && flag) {
         return l;
      }
   }
   return nullptr;
}

GuestCmdMsg *
ToolsSend_Fetch(const char *name, int32_t n, ToolsFetchPartFn partFn, const char *commandPath)
{
   TextBuffer t;
   t.Append("%s %s", TOOLS_SEND_FETCH, name);
   t.Append("%c", '\0');
   t.Append("%d", n);
   if (!t.fits) {
      Log_Message("TOOLS: %s: the command does not fit.\n", TOOLS_SEND_FETCH);
      return nullptr;
   }
   auto *pair = static_cast<FetchPair *>(MEM_CALLOC_OR_DIE(1, sizeof(FetchPair)));
   pair->commandPath = commandPath != nullptr ? MEM_STRDUP_OR_DIE(commandPath) : nullptr;
   pair->partFn = partFn;
   /* The NUL between the two parts is counted; the one after the number is not. */
   GuestCmdMsg *cmd = Queue(TOOLS_LISTENER_SESSION, t.Copy(), t.length, TOOLS_SEND_FETCH,
                            FetchStep, pair, TOOLS_SEND_TIMEOUT_US);
   if (cmd == nullptr) {
      free(pair->commandPath);
      free(pair);
   }
   return cmd;
}

/* --- the share list --- */

namespace {

void
ShareListDone(void *, uint16_t, int, const char *, size_t)
{
   Tools_GetState()->shareListCmd = nullptr;
}

/* The element's own name: the last part of its path. */
std::string
ElementName(const char *path)
{
   std::string p = path;
   while (!p.empty() && p.back() == '/') {
      p.pop_back();
   }
   size_t slash = p.rfind('/');
   return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

void
Tools_SendShareList(void)
{
   ToolsState *t = Tools_GetState();
   VmdbCtx *ctx = t->ctx;
   if (ctx == nullptr) {
      return;
   }
   bool aliases = false;
   if (!VmVmdb_GetGuestBool(VMVMDB_GUEST_ALIASES, &aliases)) {
      aliases = false;
   }
   std::string text = TOOLS_SEND_SHARES;
   int entries = 0;
   char element[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_GetNextSibling(ctx, TOOLS_PATH_SHARE_LIST "#", element);
   while (rc == VMDB_S_OK) {
      std::string e = element;
      if (e.back() != '/') {
         e += "/";
      }
      if (ElementName(element) != TOOLS_SHARE_RESERVED) {
         bool byTag = false;
         char *name = nullptr;
         rc = Vmdb_GetBool(ctx, (e + TOOLS_SHARE_FLAG).c_str(), &byTag);
         if (rc >= 0) {
            rc = Vmdb_GetAlloc(ctx, nullptr, (e + TOOLS_SHARE_NAME).c_str(), &name);
         }
         if (rc >= 0 && name != nullptr && name[0] != '\0') {
            SharedFolderList *found =
               aliases && byTag ? SharedFolders_ListByTag(name) : nullptr;
            char *entry;
            if (found != nullptr && found->count > 0) {
               entry = Str_FormatAllocOrDie(nullptr, TOOLS_SHARE_LONG_FORMAT, text.c_str(), name, 1,
                                            (int)strlen(found->names[0]), found->names[0]);
            } else {
               entry = Str_FormatAllocOrDie(nullptr, TOOLS_SHARE_SHORT_FORMAT, text.c_str(),
                                            name, 0);
            }
            SharedFolders_FreeList(found);
            text = entry;
            free(entry);
            entries++;
         }
         free(name);
      }
      if (rc >= 0) {
         rc = Vmdb_GetNextSibling(ctx, element, element);
      }
   }
   if (rc < 0) {
      Log_Message("TOOLS: the share list: %s (%d).\n", Vmdb_GetErrorText(rc), rc);
      return;
   }
   if (entries == 0) {
      return;
   }
   if (t->shareListCmd != nullptr) {
      (void)GuestCmd_Abandon(t->shareListCmd);
      t->shareListCmd = nullptr;
   }
   t->shareListCmd = Queue(TOOLS_LISTENER_SESSION, MEM_STRDUP_OR_DIE(text.c_str()),
                           text.size() + 1, TOOLS_SEND_SHARES, ShareListDone, nullptr,
                           NO_TIMEOUT);
}
