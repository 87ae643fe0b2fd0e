/*
 * guestVar.cpp --
 *
 *    The guest variables in configuration layer 1 and their VMDB mirror
 *    (guestVar.h).
 */
#include "qor/guestrpc/guestVar.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "misc/mem.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "unicode/unicode.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

namespace {

// Keeps named texts in the configuration's override layer, holds their summed size under a limit
// and mirrors them in VMDB. A set checks name, text and size, updates the VMDB element, then
// stores the value and adjusts the total; a variable without an element yet has the whole mirror
// republished after the store. Changes by VMDB clients come in through a callback that updates the
// same layer and total. These paths share gv, whose selfChange flag lets the callback tell the
// module's own write from a client's. Until GuestVar_Init has opened the mirror, sets reach the
// configuration alone.
constexpr size_t kPrefixLength = sizeof GUESTVAR_PREFIX - 1;

struct GuestVarState {
   // Sum of EntrySize over the counted variables; code that changes a value must adjust it by the
   // difference.
   size_t total;
   size_t limit;          /* 0: none */
   // NULL while no mirror is open; Mirror then reports success without writing.
   VmdbCtx *ctx;
   bool selfChange;       /* set while this module writes into VMDB */
};

GuestVarState gv = {0, GUESTVAR_DEFAULT_LIMIT, nullptr, false};

bool
HasPrefix(const char *name)
{
   // Case matters here, and the bare prefix alone passes; GuestVar_Set turns that one down later.
   return name != nullptr && strncmp(name, GUESTVAR_PREFIX, kPrefixLength) == 0;
}

size_t
EntrySize(const char *name, const char *value)
{
   // With a ten-character prefix, "second" holding "12345" counts 16 + 5 + 2 = 23.
   return strlen(name) + strlen(value) + 2;
}

/* The variable's value in the configuration (borrowed), or NULL. */
const char *
Lookup(const char *name)
{
   const char *value = nullptr;
   return Config_LookupValue(CONFIG_LAYER_NONE, name, &value) ? value : nullptr;
}

void
StoreInLayer1(const char *name, const char *value)
{
   // The earlier layer is put back afterwards, so that later configuration writes do not land in
   // the overrides.
   int previous = Config_SetCurrentLayer(CONFIG_LAYER_OVERRIDES);
   Config_CopyFromFile(name, value);
   (void)Config_SetCurrentLayer(previous);
}

void
GuestVar_CountSize(const char *name, const char *value, int, void *)
{
   if (HasPrefix(name)) {
      gv.total += EntrySize(name, value != nullptr ? value : "");
   }
}

/*
 * A client's change below the mirror: a variable the configuration holds
 * takes the new value; nothing is created from VMDB.
 */
void
GuestVar_OnVmdbChange(void *, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      // The module's own write comes back as a change too. The flag is used up here, so that the
      // next delivery counts as a client's.
      if (gv.selfChange) {
         gv.selfChange = false;
         return;
      }
      if (c->op != VMDB_OP_SET || c->path == nullptr || c->value == nullptr) {
         continue;
      }
      /* ".../<word>/var/#<own name>/": the last component and the one two above it. */
      std::string path = c->path;
      while (!path.empty() && path.back() == '/') {
         path.pop_back();
      }
      // For "/vm/#1/<word>/var/#color/" the trailing slash is gone by now: last is the slash
      // before "#color", parent the one before "var" and grand the one before <word>.
      size_t last = path.rfind('/');
      if (last == std::string::npos) {
         continue;
      }
      std::string own = path.substr(last + 1);
      // The checks for 0 are needed because 0 - 1 wraps to npos, and rfind would then search the
      // whole string again.
      size_t parent = last == 0 ? std::string::npos : path.rfind('/', last - 1);
      size_t grand = parent == std::string::npos || parent == 0 ? std::string::npos
                                                                 : path.rfind('/', parent - 1);
      if (grand == std::string::npos ||
          path.compare(grand + 1, sizeof GUESTVAR_PATH_WORD - 1, GUESTVAR_PATH_WORD) != 0) {
         continue;
      }
      if (!own.empty() && own[0] == '#') {
         own.erase(0, 1);
      }
      std::string name = GUESTVAR_PREFIX + own;
      const char *old = Lookup(name.c_str());
      if (own.empty() || old == nullptr) {
         continue;
      }
      // Name and overhead stay the same, so the value lengths are enough: "red" to "green!" adds
      // 3. This has to precede the store, since old is borrowed from the configuration.
      gv.total = gv.total + strlen(c->value) - strlen(old);
      StoreInLayer1(name.c_str(), c->value);
   }
}

VmdbError
Report(const char *what, VmdbError rc)
{
   // Negative codes are errors, others plain results; rc is passed through so that callers can
   // test it in the same expression.
   if (rc < 0) {
      Log_Message("GUESTVAR: %s: %s (%d).\n", what, Vmdb_GetErrorText(rc), rc);
   }
   return rc;
}

/* Writes the variable's element; false (logged) when VMDB refuses. *isNew: no element yet. */
bool
Mirror(const char *own, const char *value, bool *isNew)
{
   *isNew = false;
   if (gv.ctx == nullptr) {
      return true;
   }
   // The second path is relative to the first, which lets the element be named relative to the
   // variables' node below.
   if (Report("the variables' path", Vmdb_SetCurrentPath(gv.ctx, VmVmdb_GetVmRoot())) < 0 ||
       Report("the variables' path", Vmdb_SetCurrentPath(gv.ctx, GUESTVAR_VMDB_PATH)) < 0) {
      return false;
   }
   std::string element = std::string("#") + own + "/";
   VmdbError rc = Vmdb_Exists(gv.ctx, element.c_str());
   // Nothing is written for a missing element. GuestVar_Set sees *isNew and calls
   // GuestVar_PublishAll once the configuration holds the value.
   if (rc == 1) {
      *isNew = true;
      return true;
   }
   bool changed = false;
   rc = rc < 0 ? rc : Vmdb_SetIfChanged(gv.ctx, element.c_str(), value, &changed);
   if (Report("writing a variable", rc) < 0) {
      return false;
   }
   // Writing an equal value makes no change and so no callback; a flag left set would swallow the
   // client's next change.
   gv.selfChange = changed;
   return true;
}

}  // namespace

bool
GuestVar_Init(void)
{
   int32_t limit = Config_GetLong(GUESTVAR_DEFAULT_LIMIT, GUESTVAR_SETTING_LIMIT);
   // A setting of 0 or -5 gives 0, which switches the size check off.
   gv.limit = limit < 0 ? 0 : static_cast<size_t>(limit);
   gv.total = 0;
   gv.selfChange = false;
   (void)Config_IterateFile(GuestVar_CountSize, nullptr, 0);
   // A repeated call with the mirror open still rereads the limit and recounts, but keeps the
   // existing context.
   if (gv.ctx != nullptr || VmVmdb_GetDb() == nullptr) {
      /* Without a VM tree (a process that runs without VMDB) there is no mirror. */
      return true;
   }
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(VmVmdb_Trampoline, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   }
   if (rc >= 0) {
      rc = Vmdb_AddPathCallback(ctx, GUESTVAR_VMDB_PATH, VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
                                reinterpret_cast<void *>(GuestVar_OnVmdbChange));
   }
   // gv.ctx is assigned only after all steps have succeeded, so a failure leaves the module
   // working without a mirror.
   if (rc < 0) {
      Report("the guest variables cannot follow VMDB", rc);
      Vmdb_FreeCtx(ctx);
      return false;
   }
   gv.ctx = ctx;
   return true;
}

void
GuestVar_Exit(void)
{
   // The total is left alone, because the variables stay in the configuration.
   gv.limit = GUESTVAR_DEFAULT_LIMIT;
   if (gv.ctx == nullptr) {
      return;
   }
   (void)Vmdb_SetCurrentPath(gv.ctx, VmVmdb_GetVmRoot());
   (void)Vmdb_RemovePathCallback(gv.ctx, GUESTVAR_VMDB_PATH,
                                 reinterpret_cast<void *>(GuestVar_OnVmdbChange));
   Vmdb_FreeCtx(gv.ctx);
   gv.ctx = nullptr;
   gv.selfChange = false;
}

int
GuestVar_Get(const char *fullName, char **value, size_t *length)
{
   *value = nullptr;
   *length = 0;
   if (!HasPrefix(fullName)) {
      return GUESTVAR_BAD_NAME;
   }
   const char *current = Lookup(fullName);
   if (current == nullptr) {
      return GUESTVAR_NOT_SET;
   }
   *value = MEM_STRDUP_OR_DIE(current);
   *length = strlen(current);
   return GUESTVAR_OK;
}

// The first check that fails decides the code, and the configuration is not written until all
// checks and Mirror have succeeded.
int
GuestVar_Set(const char *fullName, const char *value)
{
   gv.selfChange = true;
   int result = GUESTVAR_OK;
   if (!HasPrefix(fullName)) {
      result = GUESTVAR_BAD_NAME;
   } else if (!Unicode_IsBufferValid(value, static_cast<UnicodeIndex>(strlen(value)),
                                     STRING_ENCODING_UTF8)) {
      result = GUESTVAR_BAD_VALUE;
   }
   size_t newSize = 0;
   size_t oldSize = 0;
   if (result == GUESTVAR_OK) {
      newSize = EntrySize(fullName, value);
      const char *old = Lookup(fullName);
      oldSize = old != nullptr ? EntrySize(fullName, old) : 0;
      // A value that does not grow is accepted even above the limit. With limit 40 and total 46,
      // cutting "second" from 23 to 19 passes although 42 remain, while a new variable of 13 is
      // refused.
      if (gv.limit != 0 && newSize > oldSize && gv.total - oldSize + newSize > gv.limit) {
         result = GUESTVAR_TOO_LARGE;
      }
   }
   const char *own = fullName + kPrefixLength;
   if (result == GUESTVAR_OK && (*own == '\0' || strchr(own, '/') != nullptr)) {
      result = GUESTVAR_BAD_NAME;
   }
   bool isNew = false;
   if (result == GUESTVAR_OK && !Mirror(own, value, &isNew)) {
      result = GUESTVAR_STORE_FAILED;
   }
   if (result != GUESTVAR_OK) {
      gv.selfChange = false;
      return result;
   }
   // Without a mirror no callback will come to clear the flag.
   if (gv.ctx == nullptr) {
      gv.selfChange = false;
   }
   StoreInLayer1(fullName, value);
   gv.total = gv.total + newSize - oldSize;
   // GuestVar_PublishAll reads the variables from the configuration, so the store above must come
   // first.
   if (isNew) {
      gv.selfChange = false;
      if (GuestVar_PublishAll() < 0) {
         return GUESTVAR_STORE_FAILED;
      }
   }
   return GUESTVAR_OK;
}

void
GuestVar_ResultText(int status, const char **text, size_t *length)
{
   // The status is the index, so the order must match the result codes; 6 and -1 fall outside and
   // give the unknown text.
   static const char *const texts[] = {
      "",
      GUESTVAR_TEXT_TOO_LARGE,
      GUESTVAR_TEXT_BAD_NAME,
      GUESTVAR_TEXT_BAD_VALUE,
      GUESTVAR_TEXT_NOT_SET,
      GUESTVAR_TEXT_STORE_FAILED,
   };
   *text = status >= 0 && status <= GUESTVAR_STORE_FAILED ? texts[status] : GUESTVAR_TEXT_UNKNOWN;
   *length = strlen(*text);
}

size_t
GuestVar_TotalSize(void)
{
   return gv.total;
}

void
GuestVar_Clear(void)
{
   // The VMDB elements are not touched here; a later GuestVar_PublishAll drops them when it unsets
   // the path.
   Config_UnsetPrefix("%s", GUESTVAR_PREFIX);
   gv.total = 0;
   gv.selfChange = false;
}
