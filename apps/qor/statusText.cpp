/*
 * statusText.cpp --
 *
 *    The status text list and its publication (see statusText.h).
 */
#include "qor/statusText.h"

#include "qor/vmdbLink/vmVmdb.h"

#include "log/log.h"
#include "user/msg.h"

#include <cstdarg>
#include <cstdlib>

namespace {

struct StatusTextEntry {
   int id;
   char *text;   /* owned */
};

StatusTextEntry entries[STATUSTEXT_MAX];
int count;
int nextId = STATUSTEXT_FIRST_ID;

StatusTextEntry *
Find(int id)
{
   for (int i = 0; i < count; i++) {
      if (entries[i].id == id) {
         return &entries[i];
      }
   }
   return nullptr;
}

}  // namespace

int
StatusText_Add(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *text = Msg_VFormat(fmt, args);
   va_end(args);
   int id = nextId++;
   if (count < STATUSTEXT_MAX) {
      entries[count].id = id;
      entries[count].text = text;
      count++;
      VmVmdb_SetStatusText(text, id);
   } else {
      Log_Warning("StatusText: the list is full; \"%s\" is not kept.\n", text);
      VmVmdb_SetStatusText(text, id);
      free(text);
   }
   return id;
}

void
StatusText_Update(int id, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *text = Msg_VFormat(fmt, args);
   va_end(args);
   StatusTextEntry *e = Find(id);
   if (e == nullptr) {
      Log_Warning("StatusText: no text %d to update.\n", id);
   }
   VmVmdb_SetStatusText(text, id);
   if (e != nullptr) {
      free(e->text);
      e->text = text;
   } else {
      free(text);
   }
}

void
StatusText_Remove(int id)
{
   StatusTextEntry *e = Find(id);
   if (e == nullptr) {
      Log_Warning("StatusText: no text %d to remove.\n", id);
      return;
   }
   free(e->text);
   int at = (int)(e - entries);
   for (int i = at; i + 1 < count; i++) {
      entries[i] = entries[i + 1];
   }
   count--;
   VmVmdb_ClearStatusText(id);
}

const char *
StatusText_Get(int id)
{
   StatusTextEntry *e = Find(id);
   return e != nullptr ? e->text : nullptr;
}

void
StatusText_Reset(void)
{
   for (int i = 0; i < count; i++) {
      free(entries[i].text);
   }
   count = 0;
   nextId = STATUSTEXT_FIRST_ID;
}
