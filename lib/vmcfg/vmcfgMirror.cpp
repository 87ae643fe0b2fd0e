/*
 * vmcfgMirror.cpp --
 *
 *    The mirror of plain dictionary files in VMDB subtrees, shaped by the
 *    schema alone: no translation table is involved.
 */
#include "vmcfg/vmcfgMirror.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dict/dictionaryUtil.h"
#include "err/err.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "user/msg.h"
#include "vmcfg/vmcfgInt.h"
#include "vmcfg/vmcfgTranslate.h"

enum { VMCFG_LOCK_WAIT_MS = 2500 };

namespace {

bool
IsEmpty(const char *s)
{
   return s == nullptr || s[0] == '\0';
}

/* The schema type of an absolute data path, or a negative status. */
VmdbError
SchemaType(VmdbCtx *ctx, const std::string &abs, uint32_t *type)
{
   VmdbSchemaNode node;
   memset(&node, 0, sizeof node);
   VmdbDb *db = Vmdb_GetDb(ctx);
   VmdbError err = Vmdb_GetSchemaNode(db, abs.c_str(), &node);
   if (err >= 0) {
      *type = node.type;
      Vmdb_FreeSchemaNode(db, &node);
   }
   return err;
}

/* Whether the node's first schema child is its array pattern. */
bool
HoldsElements(VmdbCtx *ctx, const std::string &abs)
{
   char child[VMDB_PATH_SIZE];
   if (Vmdb_GetFirstChild(ctx, abs.c_str(), child) != VMDB_S_OK) {
      return false;
   }
   std::string c(child);
   while (!c.empty() && c.back() == '/') {
      c.pop_back();
   }
   size_t slash = c.rfind('/');
   return c.substr(slash == std::string::npos ? 0 : slash + 1) == "#";
}

struct ReadState {
   VmdbCtx *ctx;
   std::string root;   /* absolute, ending with '/' */
   bool rootHoldsElements;
   bool rootIsChoice;
   VmdbError status;
};

VmdbError
MirrorEntry(ReadState *s, const char *key, const char *value)
{
   std::string path = s->root;
   bool elementNext = s->rootHoldsElements;
   bool childName = s->rootIsChoice;
   uint32_t type = VMDB_TYPE_DIRECTORY;
   const char *p = key;
   for (;;) {
      const char *dot = strchr(p, '.');
      std::string token = dot != nullptr ? std::string(p, dot - p) : std::string(p);
      if (childName) {
         VmdbError err = VmCfg_SetTreeString(s->ctx, path.c_str(), token.c_str());
         if (err < 0) {
            return err;
         }
      }
      path += (elementNext ? "#" : "") + token + "/";
      elementNext = false;
      VmdbError err = SchemaType(s->ctx, path, &type);
      if (err < 0) {
         return err;
      }
      elementNext = HoldsElements(s->ctx, path);
      childName = type == VMDB_TYPE_CHOICE;
      if (dot == nullptr) {
         break;
      }
      p = dot + 1;
   }
   if (type == VMDB_TYPE_DIRECTORY) {
      return VMDB_S_OK;
   }
   return VmCfg_SetTreeString(s->ctx, path.c_str(), value);
}

void
MirrorEntryFn(const char *key, const char *value, int, void *data)
{
   ReadState *s = static_cast<ReadState *>(data);
   VmdbError err = MirrorEntry(s, key, value);
   if (err == VMDB_E_NOT_FOUND) {
      Log_Message("VmCfg: \"%s\" has no place in %s; skipped\n", key, s->root.c_str());
      err = VMDB_S_OK;
   }
   s->status = err;
}

struct WriteState {
   VmdbCtx *ctx;
   Dictionary *dict;
   std::string root;
   const char *const *exclusions;
};

/* Each element component ("#name") reduced to "#". */
std::string
SchemaForm(const std::string &rel)
{
   std::string out;
   size_t i = 0;
   while (i < rel.size()) {
      size_t slash = rel.find('/', i);
      std::string comp = rel.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
      out += !comp.empty() && comp[0] == '#' ? std::string("#") : comp;
      if (slash == std::string::npos) {
         break;
      }
      out += '/';
      i = slash + 1;
   }
   return out;
}

int
WriteNodeFn(VmdbCtx *ctx, const char *path, void *data)
{
   WriteState *s = static_cast<WriteState *>(data);
   std::string abs(path);
   if (abs.size() <= s->root.size() || abs.compare(0, s->root.size(), s->root) != 0) {
      return VMDB_S_OK;   /* the root itself */
   }
   std::string rel = abs.substr(s->root.size());
   if (s->exclusions != nullptr) {
      std::string form = SchemaForm(rel);
      for (const char *const *x = s->exclusions; *x != nullptr; x++) {
         if (form.compare(0, strlen(*x), *x) == 0) {
            return VMDB_S_OK;
         }
      }
   }
   uint32_t type = VMDB_TYPE_DIRECTORY;
   VmdbError err = SchemaType(ctx, abs, &type);
   if (err < 0 || type == VMDB_TYPE_DIRECTORY) {
      return err < 0 ? err : VMDB_S_OK;
   }
   char *value = nullptr;
   err = Vmdb_GetAlloc(ctx, nullptr, abs.c_str(), &value);
   if (err < 0) {
      return err;
   }
   std::string key;
   for (char c : rel) {
      if (c != '#') {
         key += c == '/' ? '.' : c;
      }
   }
   if (!key.empty() && key.back() == '.') {
      key.pop_back();
   }
   if (value != nullptr) {
      Dictionary_SetStringF(s->dict, value, "%s", key.c_str());
   }
   free(value);
   return VMDB_S_OK;
}

std::string
WithSlash(const std::string &path)
{
   return !path.empty() && path.back() == '/' ? path : path + "/";
}

/* Makes the subtree the current path; its absolute form in abs. */
VmdbError
EnterSubtree(VmdbCtx *ctx, const char *subtree, char *abs)
{
   VmdbError err = Vmdb_SetCurrentPath(ctx, subtree);
   return err < 0 ? err : Vmdb_GetCurrentPath(ctx, abs);
}

}  // namespace

VmdbError
VmCfg_DictToTree(VmdbCtx *ctx, Dictionary *dict, const char *subtree, bool clearFirst)
{
   if (IsEmpty(subtree)) {
      return VMDB_E_INVALID_ARG;
   }
   VmCfgSavedPath saved(ctx);
   char abs[VMDB_PATH_SIZE];
   VmdbError err = EnterSubtree(ctx, subtree, abs);
   if (err >= 0 && clearFirst) {
      err = Vmdb_Unset(ctx, abs);
   }
   if (err < 0) {
      return err;
   }
   ReadState s = {ctx, WithSlash(abs), false, false, VMDB_S_OK};
   uint32_t type = VMDB_TYPE_DIRECTORY;
   if (SchemaType(ctx, s.root, &type) >= 0) {
      s.rootIsChoice = type == VMDB_TYPE_CHOICE;
   }
   s.rootHoldsElements = HoldsElements(ctx, s.root);
   Dictionary_Iterate(dict, MirrorEntryFn, &s, false);
   return s.status;
}

VmdbError
VmCfg_TreeToDict(VmdbCtx *ctx, Dictionary *dict, const char *subtree,
                 const char *const *exclusions)
{
   if (IsEmpty(subtree)) {
      return VMDB_E_INVALID_ARG;
   }
   VmCfgSavedPath saved(ctx);
   char abs[VMDB_PATH_SIZE];
   VmdbError err = EnterSubtree(ctx, subtree, abs);
   if (err < 0) {
      return err;
   }
   WriteState s = {ctx, dict, WithSlash(abs), exclusions};
   return Vmdb_WalkTree(ctx, abs, WriteNodeFn, &s, VMDB_WALK_PREORDER);
}

VmdbError
VmdbVmCfgUtil_ReadFile(VmdbCtx *ctx, const char *subtree, const char *file,
                       KeyLocatorState *keyA, KeySafeUserRing *keyB, bool clearFirst)
{
   if (IsEmpty(subtree) || IsEmpty(file)) {
      return VMDB_E_INVALID_ARG;
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   VmdbError err = VMDB_S_OK;
   if (!Dictionary_Load(dict, file, 0)) {
      Msg_Reset(false);
      err = VMDB_E_FILE_NOT_FOUND;
   } else {
      bool unlocked = Dictionary_Unlock(dict, keyA, keyB, 0);
      VmCfg_DictToTree(ctx, dict, subtree, clearFirst);
      err = unlocked ? VMDB_S_OK : VMDB_E_NO_KEY;
   }
   Dictionary_Destroy(dict);
   return err;
}

static VmdbError
WriteMirroredFile(VmdbCtx *ctx, Dictionary *dict, const char *subtree, const char *file,
                  bool mustLoad, KeyLocatorState *keyA, KeySafeUserRing *keyB, bool lockFile,
                  const char *const *exclusions)
{
   if (!Dictionary_Load(dict, file, 0)) {
      const char *pending = Msg_GetMessages();
      Log_Message("VmCfg: cannot load \"%s\": %s\n", file, pending != nullptr ? pending : "");
      Msg_Reset(false);
      if (mustLoad) {
         return VMDB_E_FILE_NOT_FOUND;
      }
      Dictionary_Clear(dict);
   }
   if (!Dictionary_Unlock(dict, keyA, keyB, 0)) {
      return VMDB_E_NO_KEY;
   }
   Dictionary_ClearKeepKeys(dict);
   VmdbError status = VmCfg_TreeToDict(ctx, dict, subtree, exclusions);
   if (status < 0) {
      return status;
   }
   void *lock = nullptr;
   if (lockFile) {
      int lockErr = 0;
      lock = FileLock_Lock(file, false, VMCFG_LOCK_WAIT_MS, &lockErr);
      if (lock == nullptr) {
         Msg_Append("@&!*@*@(msg.vmcfg.lockFailed)Cannot lock the file \"%s\": %s.\n", file,
                    lockErr != 0 ? Err_CodeToText(lockErr) : "Lock timed out");
         return VMDB_E_MESSAGE;
      }
   }
   if (!Dictionary_Write(dict, file)) {
      const char *pending = Msg_GetMessages();
      Log_Message("VmCfg: cannot write \"%s\": %s\n", file, pending != nullptr ? pending : "");
      status = VMDB_E_FAIL;
   }
   if (lock != nullptr) {
      FileLock_Unlock(file, lock);
   }
   return status;
}

VmdbError
VmdbVmCfgUtil_WriteFile(VmdbCtx *ctx, const char *subtree, const char *file, bool mustLoad,
                        KeyLocatorState *keyA, KeySafeUserRing *keyB, bool lockFile,
                        const char *const *exclusions)
{
   if (IsEmpty(subtree) || file == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   VmdbError err = WriteMirroredFile(ctx, dict, subtree, file, mustLoad, keyA, keyB, lockFile,
                                     exclusions);
   Dictionary_Destroy(dict);
   return err;
}
