/*
 * vmdbSecureFile.cpp --
 *
 *    Loading a security policy file into the database (see vmdbSecure.h
 *    for the line forms and the nodes they become). Lines are read with
 *    the dictionary line syntax; only lines with a name and a value
 *    count. Every value is written through the caller's context, so a
 *    caller that loads inside a transaction commits the whole file at
 *    once.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "dict/dictll.h"
#include "log/log.h"
#include "misc/streamReadLine.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbSecure.h"

namespace {

/* The absolute path of a path relative to the context's current path. */
std::string
FileAbs(VmdbCtx *ctx, const char *rel)
{
   char current[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, current);
   return Vmdb_MakeAbsPath(current, rel, abs) == VMDB_S_OK ? abs : "";
}

/* A fresh element of the array pattern (an absolute path ending in "#/"). */
VmdbError
FileNewElement(VmdbCtx *ctx, const std::string &pattern, std::string *element)
{
   char rel[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_NewArrayIndex(ctx, pattern.c_str(), rel);
   if (err == VMDB_S_OK) {
      *element = FileAbs(ctx, rel);
   }
   return err;
}

/* The element of the array pattern whose "group" is group, or a fresh one. */
VmdbError
FileGroupElement(VmdbCtx *ctx, const std::string &pattern, const std::string &group,
                 std::string *element)
{
   std::string at = pattern;
   for (;;) {
      char rel[VMDB_PATH_SIZE];
      VmdbError err = Vmdb_GetNextSibling(ctx, at.c_str(), rel);
      if (err < 0) {
         return err;
      }
      if (err != VMDB_S_OK) {
         break;
      }
      at = FileAbs(ctx, rel);
      char *value = nullptr;
      err = Vmdb_GetAlloc(ctx, nullptr, (at + "group/").c_str(), &value);
      bool same = err >= 0 && value != nullptr && group == value;
      free(value);
      if (err < 0) {
         return err;
      }
      if (same) {
         *element = at;
         return VMDB_S_OK;
      }
   }
   return FileNewElement(ctx, pattern, element);
}

/* Splits "subject:object:kind"; false when a part is missing. */
bool
FileSplitRelation(const std::string &value, std::string parts[3])
{
   size_t at = 0;
   for (int i = 0; i < 3; i++) {
      size_t end = i < 2 ? value.find(VMDB_SEC_RELATION_SEPARATOR, at) : value.size();
      if (end == std::string::npos || end == at) {
         return false;
      }
      parts[i] = value.substr(at, end - at);
      at = end + 1;
   }
   return true;
}

VmdbError
FileStoreLine(VmdbCtx *ctx, const std::string &base, const char *name, const char *value)
{
   std::string element;
   VmdbError err;
   if (strcmp(name, VMDB_SEC_RELATION_KEYWORD) != 0) {
      err = FileNewElement(ctx, base + "entries/#/", &element);
      if (err == VMDB_S_OK) {
         err = Vmdb_Set(ctx, (element + "pattern/").c_str(), value);
      }
      if (err == VMDB_S_OK) {
         err = Vmdb_Set(ctx, (element + "group/").c_str(), name);
      }
      return err;
   }
   std::string parts[3];
   if (!FileSplitRelation(value, parts)) {
      Log_Message("VmdbSecPolicy_LoadFile: ignoring the relation \"%s\"\n", value);
      return VMDB_S_OK;
   }
   std::string subject;
   std::string object;
   err = FileGroupElement(ctx, base + "relations/#/", parts[0], &subject);
   if (err == VMDB_S_OK) {
      err = Vmdb_Set(ctx, (subject + "group/").c_str(), parts[0].c_str());
   }
   if (err == VMDB_S_OK) {
      err = FileGroupElement(ctx, subject + "objects/#/", parts[1], &object);
   }
   if (err == VMDB_S_OK) {
      err = Vmdb_Set(ctx, (object + "group/").c_str(), parts[1].c_str());
   }
   if (err == VMDB_S_OK) {
      err = Vmdb_Set(ctx, (object + "kind/").c_str(), parts[2].c_str());
   }
   return err;
}

} // namespace

VmdbError
VmdbSecPolicy_LoadFile(VmdbCtx *ctx, FILE *stream, const char *basePath)
{
   char base[VMDB_PATH_SIZE];
   VmdbError err = basePath != nullptr ? Vmdb_MakeAbsPath("/", basePath, base) : VMDB_E_BAD_PATH;
   if (err < 0 || stream == nullptr) {
      return err < 0 ? err : VMDB_E_INVALID_ARG;
   }
   Log_Message("VmdbSecPolicy_LoadFile: loading the security policy below %s\n", base);
   for (;;) {
      char *name = nullptr;
      char *value = nullptr;
      int got = DictLL_ReadLineFromFile(stream, &name, &value);
      if (got == STREAM_READLINE_EOF) {
         break;
      }
      if (got == STREAM_READLINE_ERROR) {
         Log_Message("VmdbSecPolicy_LoadFile: read error\n");
         return VMDB_E_FAIL;
      }
      if (name != nullptr && name[0] != '\0' && value[0] != '\0') {
         Log_Message("VmdbSecPolicy_LoadFile: %s = %s\n", name, value);
         err = FileStoreLine(ctx, base, name, value);
      }
      free(name);
      free(value);
      if (err < 0) {
         VmdbLogFailure("VmdbSecPolicy_LoadFile", base, err);
         return err;
      }
   }
   return VMDB_S_OK;
}
