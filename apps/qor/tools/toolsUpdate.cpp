/*
 * toolsUpdate.cpp --
 *
 *    The queue of guest update texts, the update request to the session
 *    agent, and the parser of update batches (see toolsUpdate.h).
 */
#include "qor/tools/toolsUpdate.h"

#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/tools/tools.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/valueRegion/valueRegion.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "log/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>

namespace {

constexpr uint64_t kRequestTimeoutUs = 60000000;
/* No display is wider or taller: a shape's rectangle beyond it is the guest's mistake. */
constexpr int64_t kMaxShapeSide = 65536;

/* The pending texts in arrival order and their byte total. */
std::deque<std::string> gPending;
size_t gPendingBytes;

bool
HasPrefix(const char *record, const char *prefix)
{
   return strncmp(record, prefix, strlen(prefix)) == 0;
}

/* An unsigned decimal token at *p (advanced past it); false when none or out of range. */
bool
ReadUnsigned(const char **p, uint32_t *out)
{
   if (**p < '0' || **p > '9') {
      return false;
   }
   errno = 0;
   char *end = nullptr;
   unsigned long long v = strtoull(*p, &end, 10);
   if (errno != 0 || v > UINT32_MAX) {
      return false;
   }
   *out = (uint32_t)v;
   *p = end;
   return true;
}

/*
 * The numbers at text, separated by white space, one for each letter of
 * kinds: 'u' an unsigned 32-bit number, 'd' a signed 32-bit one. False
 * when one is missing or lies outside its range (what follows them is
 * not looked at).
 */
bool
ReadNumbers(const char *text, const char *kinds, int64_t *out)
{
   const char *p = text;
   for (size_t i = 0; kinds[i] != '\0'; i++) {
      while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
         p++;
      }
      bool negative = *p == '-';
      const char *digits = negative || *p == '+' ? p + 1 : p;
      if (*digits < '0' || *digits > '9' || (negative && kinds[i] == 'u')) {
         return false;
      }
      errno = 0;
      char *end = nullptr;
      long long v = strtoll(p, &end, 10);
      bool inRange = kinds[i] == 'u' ? v >= 0 && v <= (long long)UINT32_MAX
                                     : v >= INT32_MIN && v <= INT32_MAX;
      if (errno != 0 || !inRange) {
         return false;
      }
      out[i] = v;
      p = end;
   }
   return true;
}

/* Kind 0: the item, then tokens of the two keys collected into the two buffers. */
bool
ParseAdd(const char *rest, ToolsUpdateRecord *r, std::string *first, std::string *second)
{
   const char *p = rest;
   if (!ReadUnsigned(&p, &r->item)) {
      return false;
   }
   const size_t firstKey = strlen(TOOLS_UPDATE_KEY_FIRST);
   const size_t secondKey = strlen(TOOLS_UPDATE_KEY_SECOND);
   while (*p != '\0') {
      while (*p == ' ') {
         p++;
      }
      const char *token = p;
      while (*p != '\0' && *p != ' ') {
         p++;
      }
      size_t length = (size_t)(p - token);
      if (length >= firstKey && strncmp(token, TOOLS_UPDATE_KEY_FIRST, firstKey) == 0) {
         first->append(token + firstKey, length - firstKey);
         first->push_back('\0');
      } else if (length >= secondKey && strncmp(token, TOOLS_UPDATE_KEY_SECOND, secondKey) == 0) {
         second->append(token + secondKey, length - secondKey);
         second->push_back('\0');
      }
   }
   return true;
}

/* Kind 4: the item and, after one space, an optional text. */
bool
ParseTitle(const char *rest, ToolsUpdateRecord *r, std::string *first)
{
   const char *p = rest;
   if (!ReadUnsigned(&p, &r->item)) {
      return false;
   }
   if (*p == ' ') {
      p++;
   }
   first->assign(p, strlen(p) + 1);
   return true;
}

/* Kind 5: after the first space a count, then that many numbers each after a space. */
bool
ParseOrder(const char *record, std::basic_string<uint32_t> *numbers)
{
   const char *p = strchr(record, ' ');
   uint32_t n = 0;
   if (p == nullptr) {
      return false;
   }
   p++;
   if (!ReadUnsigned(&p, &n)) {
      return false;
   }
   if (n > TOOLS_UPDATE_MAX_ORDER) {
      n = TOOLS_UPDATE_MAX_ORDER;
   }
   for (uint32_t i = 0; i < n; i++) {
      uint32_t v = 0;
      if (*p != ' ') {
         return false;
      }
      p++;
      if (!ReadUnsigned(&p, &v)) {
         return false;
      }
      numbers->push_back(v);
   }
   return true;
}

/*
 * Kind 3 at record, whose followers start at next: unites the announced
 * rectangles. *consumed gets the follower count taken; a count beyond the
 * records left before the batch's end makes the record malformed and
 * consumes nothing.
 */
bool
ParseShape(const char *rest, const char *next, ToolsUpdateRecord *r, size_t *consumed)
{
   int64_t header[2];
   *consumed = 0;
   if (!ReadNumbers(rest, "uu", header)) {
      return false;
   }
   r->item = (uint32_t)header[0];
   uint32_t n = (uint32_t)header[1];
   const char *p = next;
   for (uint32_t i = 0; i < n; i++) {
      if (*p == '\0') {
         Log_Warning("TOOLS: a shape update announces %u rectangles but the batch holds %u.\n",
                     n, i);
         return false;
      }
      p += strlen(p) + 1;
   }
   r->region = ValueRegion_Create(nullptr, (int)(n > 1 ? (n < 64 ? n : 64) : 0));
   p = next;
   for (uint32_t i = 0; i < n; i++) {
      int64_t c[4];
      if (!ReadNumbers(p, "dddd", c)) {
         Log_Warning("TOOLS: a shape update's rectangle \"%s\" is skipped.\n", p);
      } else if (c[2] - c[0] > kMaxShapeSide || c[3] - c[1] > kMaxShapeSide) {
         Log_Warning("TOOLS: a shape update's rectangle \"%s\" is larger than a display; "
                     "it is skipped.\n", p);
      } else {
         ValueBox box{(int32_t)c[0], (int32_t)c[1], (int32_t)c[2], (int32_t)c[3], {}};
         if (!ValueRegion_UnionBox(r->region, r->region, &box)) {
            Log_Warning("TOOLS: a shape update's region could not be built.\n");
         }
      }
      p += strlen(p) + 1;
   }
   *consumed = n;
   return true;
}

/* The record kinds in the order they are tried, with their prefix words. */
struct UpdateKind {
   uint32_t kind;
   const char *prefix;
};
const UpdateKind kKinds[] = {
   {TOOLS_UPDATE_ADD_KIND, TOOLS_UPDATE_ADD},         {TOOLS_UPDATE_REMOVE_KIND, TOOLS_UPDATE_REMOVE},
   {TOOLS_UPDATE_MOVE_KIND, TOOLS_UPDATE_MOVE},       {TOOLS_UPDATE_TITLE_KIND, TOOLS_UPDATE_TITLE},
   {TOOLS_UPDATE_ORDER_KIND, TOOLS_UPDATE_ORDER},     {TOOLS_UPDATE_SHAPE_KIND, TOOLS_UPDATE_SHAPE},
   {TOOLS_UPDATE_STATE_KIND, TOOLS_UPDATE_STATE},     {TOOLS_UPDATE_TYPE_KIND, TOOLS_UPDATE_TYPE},
   {TOOLS_UPDATE_ICON_KIND, TOOLS_UPDATE_ICON},       {TOOLS_UPDATE_DESKTOP_KIND, TOOLS_UPDATE_DESKTOP},
   {TOOLS_UPDATE_VALUE_KIND, TOOLS_UPDATE_VALUE},     {TOOLS_UPDATE_FOCUS_KIND, TOOLS_UPDATE_FOCUS},
};

/* Parses record (followers at next) into r; false when malformed. */
bool
ParseRecord(const char *record, const char *next, ToolsUpdateRecord *r, std::string *first,
            std::string *second, std::basic_string<uint32_t> *numbers, size_t *consumed)
{
   const UpdateKind *k = nullptr;
   for (const UpdateKind &candidate : kKinds) {
      if (HasPrefix(record, candidate.prefix)) {
         k = &candidate;
         break;
      }
   }
   if (k == nullptr) {
      return false;
   }
   r->kind = k->kind;
   const char *rest = record + strlen(k->prefix);
   int64_t n[5];
   switch (k->kind) {
   case TOOLS_UPDATE_ADD_KIND:
      return ParseAdd(rest, r, first, second);
   case TOOLS_UPDATE_MOVE_KIND:
      if (!ReadNumbers(rest, "udddd", n)) {
         return false;
      }
      r->item = (uint32_t)n[0];
      for (int i = 0; i < 4; i++) {
         r->values[i] = (int32_t)n[i + 1];
      }
      return true;
   case TOOLS_UPDATE_REMOVE_KIND:
   case TOOLS_UPDATE_FOCUS_KIND:
      if (!ReadNumbers(rest, "u", n)) {
         return false;
      }
      r->item = (uint32_t)n[0];
      return true;
   case TOOLS_UPDATE_SHAPE_KIND:
      return ParseShape(rest, next, r, consumed);
   case TOOLS_UPDATE_TITLE_KIND:
      return ParseTitle(rest, r, first);
   case TOOLS_UPDATE_ORDER_KIND:
      return ParseOrder(record, numbers);
   case TOOLS_UPDATE_STATE_KIND:
   case TOOLS_UPDATE_VALUE_KIND:
      if (!ReadNumbers(rest, "ud", n)) {
         return false;
      }
      r->item = (uint32_t)n[0];
      r->values[0] = (int32_t)n[1];
      return true;
   case TOOLS_UPDATE_TYPE_KIND:
      if (!ReadNumbers(rest, "uud", n)) {
         return false;
      }
      r->item = (uint32_t)n[0];
      r->values[0] = (int32_t)n[1];
      r->values[1] = (int32_t)n[2];
      return n[1] < (int64_t)TOOLS_UPDATE_TYPE_LIMIT;
   case TOOLS_UPDATE_ICON_KIND:
   case TOOLS_UPDATE_DESKTOP_KIND:
      if (!ReadNumbers(rest, "uu", n)) {
         return false;
      }
      r->item = (uint32_t)n[0];
      r->values[0] = (int32_t)n[1];
      return n[1] < (int64_t)(k->kind == TOOLS_UPDATE_ICON_KIND ? TOOLS_UPDATE_ICON_LIMIT
                                                                 : TOOLS_UPDATE_DESKTOP_LIMIT);
   }
   return false;
}

void
UpdateRequestDone(void *, uint16_t flags, int status, const char *answer, size_t length)
{
   if (Tools_GetState()->flags == 0) {
      Log_Warning("TOOLS: an update batch arrived without the tools.\n");
   } else if (status != GUESTCMD_STATUS_OK) {
      Log_Warning("TOOLS: the update request failed (flags 0x%x, status %d): %.*s\n",
                  (unsigned)flags, status, (int)(answer != nullptr ? length : 0),
                  answer != nullptr ? answer : "");
      Tools_RequestUpdates(0);
   } else {
      Tools_QueueUpdate(length, answer);
   }
}

}  // namespace

void
Tools_QueueUpdate(size_t length, const char *text)
{
   if (text == nullptr || length == 0) {
      return;
   }
   if (gPending.size() >= TOOLS_UPDATE_MAX_PENDING ||
       length > TOOLS_UPDATE_MAX_BYTES - gPendingBytes) {
      Log_Warning("TOOLS: %zu update texts (%zu bytes) are pending; a text of %zu bytes is "
                  "dropped.\n", gPending.size(), gPendingBytes, length);
      return;
   }
   try {
      gPending.emplace_back(text, length);
   } catch (const std::bad_alloc &) {
      Log_Warning("TOOLS: no memory for an update text of %zu bytes; it is dropped.\n", length);
      return;
   }
   gPendingBytes += length;
}

void
Tools_DrainUpdates(void *data, ToolsUpdateFn fn)
{
   if (Tools_GetState()->flags == 0) {
      Log_Warning("TOOLS: the update texts are not drained without the tools.\n");
      return;
   }
   while (!gPending.empty()) {
      std::string text = std::move(gPending.front());
      gPending.pop_front();
      gPendingBytes -= text.size();
      Tools_ParseUpdates(text.data(), text.size(), fn, data);
   }
}

void
Tools_FreeUpdates(void)
{
   gPending.clear();
   gPendingBytes = 0;
}

size_t
Tools_PendingUpdateCount(void)
{
   return gPending.size();
}

void
Tools_ParseUpdates(const char *text, size_t length, ToolsUpdateFn fn, void *data)
{
   if (text == nullptr || length <= 1) {
      return;
   }
   if (text[length - 1] != '\0' || text[length - 2] != '\0') {
      Log_Warning("TOOLS: an update batch of %zu bytes does not end with its empty record.\n",
                  length);
      return;
   }
   /* Every record below ends with a NUL inside the batch: the last two bytes are NUL. */
   const char *p = text;
   while (*p != '\0') {
      const char *next = p + strlen(p) + 1;
      ToolsUpdateRecord r{};
      std::string first, second;
      std::basic_string<uint32_t> numbers;
      size_t consumed = 0;
      if (ParseRecord(p, next, &r, &first, &second, &numbers, &consumed)) {
         r.ok = 1;
         if (r.kind == TOOLS_UPDATE_ADD_KIND || r.kind == TOOLS_UPDATE_TITLE_KIND) {
            r.first = first.data();
            r.firstLength = first.size();
            r.second = r.kind == TOOLS_UPDATE_ADD_KIND ? second.data() : nullptr;
            r.secondLength = r.kind == TOOLS_UPDATE_ADD_KIND ? second.size() : 0;
         }
         if (r.kind == TOOLS_UPDATE_ORDER_KIND) {
            r.numbers = numbers.data();
            r.numberCount = (uint32_t)numbers.size();
         }
         fn(data, &r);
      } else {
         Log_Warning("TOOLS: a malformed update record \"%s\" is skipped.\n", p);
      }
      if (r.region != nullptr) {
         ValueRegion_Destroy(r.region);
      }
      for (size_t i = 0; i < consumed; i++) {
         next += strlen(next) + 1;
      }
      p = next;
   }
}

void
Tools_RequestUpdates(int variant)
{
   const char *command = variant != 0 ? TOOLS_UPDATE_REQUEST_CHANGES : TOOLS_UPDATE_REQUEST_FULL;
   bool supported = false;
   if (!VmVmdb_GetGuestNodeBool(TOOLS_UPDATE_SUPPORTED_NODE, TOOLS_UPDATE_SUPPORTED_BASE,
                                &supported) ||
       !supported) {
      Log_Warning("TOOLS: the guest does not support update batches.\n");
      return;
   }
   if (Tools_GetState()->flags == 0) {
      Log_Warning("TOOLS: no update batch is requested without the tools.\n");
      return;
   }
   if (GuestCmd_Send(TOOLS_LISTENER_SESSION, command, (uint32_t)strlen(command),
                     UpdateRequestDone, nullptr, kRequestTimeoutUs) == nullptr) {
      Log_Warning("TOOLS: the update request could not be queued.\n");
   }
}

TOOLS_HANDLER(ToolsCmd_PushUpdate)
{
   (void)data, (void)channel;
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   Tools_QueueUpdate(argLength, arg);
   return Tools_SetReply(reply, replyLength, "", true);
}
