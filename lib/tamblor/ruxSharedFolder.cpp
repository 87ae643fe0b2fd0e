/*
 * ruxSharedFolder.cpp --
 *
 *    Shared-folder entries of a machine's VMDB configuration tree: walks
 *    over the present entries of a list, and the configuration requests
 *    that add or remove one (see ruxSharedFolder.h).
 */
#include "tamblor/ruxSharedFolder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "log/log.h"
#include "vmdb/vmdbCallback.h"

namespace {

/* One value of an entry written by a request. */
struct RuxSFField {
   const char *leaf;
   const char *value;
};

/* Path joins are refused rather than cut when they do not fit. */
bool
RuxSFJoin(char *out, const char *dir, const char *leaf)
{
   size_t len = strlen(dir);
   const char *sep = len > 0 && dir[len - 1] == '/' ? "" : "/";
   int n = snprintf(out, VMDB_PATH_SIZE, "%s%s%s", dir, sep, leaf);
   return n > 0 && n < VMDB_PATH_SIZE;
}

/* The index of an entry path "<list>/#<hex>" (with or without a trailing separator). */
bool
RuxSFEntryIndex(const char *entryPath, unsigned long *index)
{
   size_t len = strlen(entryPath);
   if (len > 0 && entryPath[len - 1] == '/') {
      len--;
   }
   if (len >= VMDB_PATH_SIZE) {
      return false;
   }
   std::string path(entryPath, len);
   size_t mark = path.rfind('#');
   if (mark == std::string::npos || mark == 0 || path[mark - 1] != '/' ||
       mark + 1 == path.size()) {
      return false;
   }
   char *end = nullptr;
   *index = strtoul(path.c_str() + mark + 1, &end, 16);
   return *end == '\0';
}

/*
 * The request's own copy of the machine's list: the machine's list is the
 * VM process's to write, and the request's copy reads through to it.
 */
bool
RuxSFRequestList(char *out, const char *requestPath)
{
   return RuxSFJoin(out, requestPath, RUX_SHAREDFOLDER_REQUEST_LIST);
}

/* Whether the entry (relative to the current list path) reads present; a failure is false. */
bool
RuxSFIsPresent(VmdbCtx *ctx, const char *element)
{
   char path[VMDB_PATH_SIZE];
   bool present = false;
   if (!RuxSFJoin(path, element, RUX_SHAREDFOLDER_PRESENT) ||
       Vmdb_GetBool(ctx, path, &present) < 0) {
      return false;
   }
   return present;
}

/*
 * Calls visit (element path relative to the list, its position among the
 * present entries) for each present entry of the list until it answers
 * true: 0 when it did (the current path is the list's), 1 when none did,
 * a VMDB error otherwise.
 */
template <typename Visit>
VmdbError
RuxSFWalk(VmdbCtx *ctx, const char *listPath, Visit visit)
{
   VmdbError rc = Vmdb_SetCurrentPath(ctx, listPath);
   char element[VMDB_PATH_SIZE];
   if (rc >= 0) {
      rc = Vmdb_GetNextSibling(ctx, "#", element);
   }
   int32_t position = 0;
   while (rc == VMDB_S_OK) {
      if (RuxSFIsPresent(ctx, element)) {
         if (visit(element, position)) {
            return VMDB_S_OK;
         }
         position++;
      }
      rc = Vmdb_GetNextSibling(ctx, element, element);
   }
   return rc < 0 ? rc : 1;
}

/* A text field of the entry into a buffer of RUX_SHAREDFOLDER_TEXT_SIZE bytes. */
VmdbError
RuxSFGetText(VmdbCtx *ctx, const char *element, const char *field, char *out)
{
   char path[VMDB_PATH_SIZE];
   if (!RuxSFJoin(path, element, field)) {
      return VMDB_E_FAIL;
   }
   return Vmdb_Get(ctx, path, out, RUX_SHAREDFOLDER_TEXT_SIZE);
}

/* Names the request in "../../new" (relative to the request) and commits. */
RuxError
RuxSFSubmit(VmdbCtx *ctx, const char *requestPath)
{
   if (Vmdb_SetCurrentPath(ctx, requestPath) < 0 || Vmdb_Set(ctx, "../../new", requestPath) < 0 ||
       Vmdb_EndTransaction(ctx, true) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   return RUX_OK;
}

}  // namespace

RuxError
RuxSharedFolder_Count(VmdbCtx *ctx, const char *listPath, int32_t *count)
{
   *count = 0;
   VmdbError rc = RuxSFWalk(ctx, listPath, [&](const char *, int32_t) {
      (*count)++;
      return false;
   });
   return rc < 0 ? RUX_LOG_ERROR(RUX_E_VMDB) : RUX_OK;
}

RuxError
RuxSharedFolder_GetNth(VmdbCtx *ctx, const char *listPath, int32_t index, char *hostPath,
                       char *name, uint32_t *flags)
{
   if (ctx == nullptr || listPath == nullptr || hostPath == nullptr || name == nullptr ||
       flags == nullptr || index < 0) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *flags = 0;
   hostPath[0] = name[0] = '\0';
   VmdbError read = VMDB_S_OK;
   VmdbError rc = RuxSFWalk(ctx, listPath, [&](const char *element, int32_t position) {
      if (position != index) {
         return false;
      }
      read = RuxSFGetText(ctx, element, RUX_SHAREDFOLDER_HOST_PATH, hostPath);
      if (read >= 0) {
         read = RuxSFGetText(ctx, element, RUX_SHAREDFOLDER_NAME, name);
      }
      char path[VMDB_PATH_SIZE];
      bool writable = false;
      if (read >= 0 && RuxSFJoin(path, element, RUX_SHAREDFOLDER_FIELD_WRITE_ACCESS) &&
          Vmdb_GetBool(ctx, path, &writable) >= 0 && writable) {
         *flags |= RUX_SHAREDFOLDER_WRITE_ACCESS;
      }
      return true;
   });
   if (rc < 0 || read < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   return rc == VMDB_S_OK ? RUX_OK : RUX_E_NOT_FOUND;
}

bool
RuxSharedFolder_FindByName(VmdbCtx *ctx, const char *listPath, const char *name,
                           char *entryPath)
{
   if (ctx == nullptr || listPath == nullptr || name == nullptr || entryPath == nullptr) {
      return false;
   }
   bool found = false;
   RuxSFWalk(ctx, listPath, [&](const char *element, int32_t) {
      char text[RUX_SHAREDFOLDER_TEXT_SIZE];
      if (RuxSFGetText(ctx, element, RUX_SHAREDFOLDER_NAME, text) < 0 ||
          strcasecmp(text, name) != 0) {
         return false;
      }
      found = Vmdb_GetAbsPath(ctx, element, entryPath) >= 0;
      return found;
   });
   return found;
}

RuxError
RuxSharedFolder_BeginRequest(VmdbCtx *ctx, const char *vmPath, VmdbCtx **requestCtx,
                             char *requestPath)
{
   *requestCtx = nullptr;
   VmdbCtx *clone = nullptr;
   char element[VMDB_PATH_SIZE];
   if (Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH |
                             VMDB_CLONE_POLL,
                     &clone) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   if (Vmdb_SetCurrentPath(clone, vmPath) < 0 || Vmdb_BeginTransaction(clone) < 0 ||
       Vmdb_NewArrayIndex(clone, RUX_SHAREDFOLDER_REQUESTS, element) < 0 ||
       Vmdb_SetCurrentPath(clone, element) < 0 || Vmdb_GetCurrentPath(clone, requestPath) < 0) {
      Vmdb_FreeCtx(clone);
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   *requestCtx = clone;
   return RUX_OK;
}

RuxError
RuxSharedFolder_Add(VmdbCtx *ctx, const char *requestPath, char *entryPath, const char *hostPath,
                    const char *name, bool useGivenEntry, bool writable)
{
   if (ctx == nullptr || requestPath == nullptr || entryPath == nullptr || hostPath == nullptr ||
       name == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   char list[VMDB_PATH_SIZE];
   if (Vmdb_SetCurrentPath(ctx, requestPath) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   if (useGivenEntry) {
      /* A change rewrites the entry of that index in the request's copy. */
      unsigned long index = 0;
      char element[32];
      if (!RuxSFEntryIndex(entryPath, &index)) {
         return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "\"%s\" is no shared-folder entry",
                                  entryPath);
      }
      snprintf(element, sizeof element, "#%lx/", index);
      if (!RuxSFRequestList(list, requestPath) || !RuxSFJoin(entryPath, list, element)) {
         return RUX_LOG_ERROR(RUX_E_VMDB);
      }
   } else {
      int32_t count = 0;
      char element[VMDB_PATH_SIZE];
      if (!RuxSFRequestList(list, requestPath) ||
          Vmdb_SetCurrentPath(ctx, list) < 0 ||
          Vmdb_CountArrayEntries(ctx, "#", &count) < 0 ||
          snprintf(element, sizeof element, "#%x/", (unsigned)count) >= (int)sizeof element ||
          Vmdb_GetAbsPath(ctx, element, entryPath) < 0) {
         return RUX_LOG_ERROR(RUX_E_VMDB);
      }
   }
   const RuxSFField fields[] = {
      {RUX_SHAREDFOLDER_PRESENT, "1"},
      {RUX_SHAREDFOLDER_FIELD_ENABLED, "1"},
      {RUX_SHAREDFOLDER_HOST_PATH, hostPath},
      {RUX_SHAREDFOLDER_NAME, name},
      {RUX_SHAREDFOLDER_FIELD_READ_ACCESS, "1"},
      {RUX_SHAREDFOLDER_FIELD_WRITE_ACCESS, writable ? "1" : "0"},
      {RUX_SHAREDFOLDER_EXPIRATION, RUX_SHAREDFOLDER_NEVER_EXPIRES},
   };
   for (const RuxSFField &f : fields) {
      char path[VMDB_PATH_SIZE];
      if (!RuxSFJoin(path, entryPath, f.leaf) || Vmdb_Set(ctx, path, f.value) < 0) {
         return RUX_LOG_ERROR_MSG(RUX_E_VMDB, "cannot set %s of shared folder %s", f.leaf,
                                  entryPath);
      }
   }
   return RuxSFSubmit(ctx, requestPath);
}

RuxError
RuxSharedFolder_Remove(VmdbCtx *ctx, const char *requestPath, const char *entryPath)
{
   if (ctx == nullptr || requestPath == nullptr || entryPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   unsigned long index = 0;
   if (!RuxSFEntryIndex(entryPath, &index)) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "\"%s\" is no shared-folder entry", entryPath);
   }
   /*
    * Made in the request's copy, which the translated request takes into
    * the configuration: the later entries move down by one; the last
    * place, now vacant, is marked not present.
    */
   char requestList[VMDB_PATH_SIZE];
   VmdbCtx *from = nullptr;
   if (!RuxSFRequestList(requestList, requestPath) ||
       Vmdb_SetCurrentPath(ctx, requestList) < 0 ||
       Vmdb_CloneCtx(ctx, VMDB_CLONE_PATH, &from) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   char at[32];
   char next[32];
   snprintf(at, sizeof at, "#%lx/", index);
   VmdbError rc = VMDB_S_OK;
   while (rc >= 0) {
      snprintf(next, sizeof next, "#%lx/", index + 1);
      if (Vmdb_Exists(from, next) != 0) {
         break;
      }
      rc = Vmdb_CopyTreeForce(from, ctx, next, at);
      memcpy(at, next, sizeof at);
      index++;
   }
   Vmdb_FreeCtx(from);
   /* The vacant place keeps no trace of the folder that was there. */
   const RuxSFField vacant[] = {
      {RUX_SHAREDFOLDER_PRESENT, "0"},
      {RUX_SHAREDFOLDER_HOST_PATH, ""},
      {RUX_SHAREDFOLDER_NAME, ""},
   };
   for (const RuxSFField &f : vacant) {
      char path[VMDB_PATH_SIZE];
      if (rc >= 0) {
         rc = RuxSFJoin(path, at, f.leaf) ? Vmdb_Set(ctx, path, f.value) : VMDB_E_BAD_PATH;
      }
   }
   if (rc < 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_VMDB, "cannot remove shared folder %s: %s", entryPath,
                               Vmdb_GetErrorText(rc));
   }
   return RuxSFSubmit(ctx, requestPath);
}

RuxError
RuxSharedFolder_Watch(VmdbCtx *ctx, void *callbackData, void *callbackFn, void *callback)
{
   if (callbackData == nullptr && callbackFn == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   char path[VMDB_PATH_SIZE];
   if (Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)callbackData) < 0 ||
       Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)callbackFn) < 0 ||
       Vmdb_GetCurrentPath(ctx, path) < 0 ||
       Vmdb_AddPathCallback(ctx, path, VMDB_CB_SUBTREE | 0x2, callback) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   return RUX_OK;
}
