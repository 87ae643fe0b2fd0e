/*
 * cabrixVmdb.cpp --
 *
 *    The bundle generator's VMDB conventions: inputs read below the
 *    command's "in/", settings below the machine's settings node (a
 *    missing node reads as empty), outputs written below the command's
 *    "out/"; each access made relative to its base node with the
 *    context's current path put back afterwards. Also the conversion to
 *    the local code page, the generator's log callback and the removal
 *    of generated files.
 */
#include "imgcust/cabrix/cabrixInt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "misc/codeset.h"
#include "misc/util.h"
#include "platform/platFile.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "vmdb/vmdb.h"

ICustSavedPath::ICustSavedPath(VmdbCtx *ctx)
   : ctx_(ctx)
{
   saved_ = Vmdb_GetCurrentPath(ctx, path_) >= 0;
}

ICustSavedPath::~ICustSavedPath()
{
   if (saved_) {
      Vmdb_SetCurrentPath(ctx_, path_);
   }
}

void
ICustWipe(std::string &text)
{
   volatile char *p = text.data();
   for (size_t i = 0; i < text.size(); i++) {
      p[i] = '\0';
   }
   text.clear();
}

void
ICustRemoveFile(const std::string &path)
{
   PlatFile_Delete(path.c_str());
}

std::string
ICustWithBackslash(const std::string &path)
{
   return !path.empty() && path.back() == '\\' ? path : path + '\\';
}

namespace {

/* Makes the base node current (the caller saved the path); false when it cannot. */
bool
EnterBase(VmdbCtx *ctx, const char *fmt, const char *a, const char *b)
{
   char base[VMDB_PATH_SIZE];
   if (Str_FormatTrunc(base, sizeof base, fmt, a, b) < 1) {
      return false;
   }
   return Vmdb_SetCurrentPath(ctx, base) >= 0;
}

bool
ReadString(VmdbCtx *ctx, const char *key, std::string &out)
{
   char *value = nullptr;
   if (Vmdb_GetAlloc(ctx, nullptr, key, &value) < 0) {
      return false;
   }
   if (value != nullptr) {
      out = value;
      free(value);
   }
   return true;
}

/*
 * Whether the machine has a settings node: the node itself, or any value
 * of its own below it (the settings are stored as their leaves).
 */
bool
SettingsNodeExists(VmdbCtx *ctx, const char *vmPath)
{
   char node[VMDB_PATH_SIZE];
   if (Str_FormatTrunc(node, sizeof node, "%s%s", vmPath, kCabrixSettingsNode) < 1) {
      return false;
   }
   if (Vmdb_Exists(ctx, node) == 0) {
      return true;
   }
   bool found = false;
   Vmdb_WalkTree(
      ctx, node,
      [](VmdbCtx *c, const char *path, void *data) -> int {
         if (Vmdb_IsUnset(c, path) == 0) {
            *static_cast<bool *>(data) = true;
         }
         return 0;
      },
      &found, VMDB_WALK_PREORDER);
   return found;
}

}  // namespace

bool
ICustReadInString(VmdbCtx *ctx, const char *cmdPath, const char *key, std::string &out)
{
   ICustSavedPath saved(ctx);
   out.clear();
   return EnterBase(ctx, "%sin/%s", cmdPath, "") && ReadString(ctx, key, out);
}

bool
ICustReadRequiredIn(VmdbCtx *ctx, const char *cmdPath, const char *key, std::string &out,
                    const char *line, const char *text, std::string &errorText)
{
   if (ICustReadInString(ctx, cmdPath, key, out) && !out.empty()) {
      return true;
   }
   Log_Message("%s", line);
   errorText = text;
   return false;
}

bool
ICustReadInInt(VmdbCtx *ctx, const char *cmdPath, const char *key, int32_t *out)
{
   ICustSavedPath saved(ctx);
   return EnterBase(ctx, "%sin/%s", cmdPath, "") && Vmdb_GetInt(ctx, key, out) >= 0;
}

bool
ICustReadInBool(VmdbCtx *ctx, const char *cmdPath, const char *key, bool *out)
{
   ICustSavedPath saved(ctx);
   return EnterBase(ctx, "%sin/%s", cmdPath, "") && Vmdb_GetBool(ctx, key, out) >= 0;
}

bool
ICustReadSettingString(VmdbCtx *ctx, const char *vmPath, const char *key, std::string &out)
{
   ICustSavedPath saved(ctx);
   out.clear();
   if (!EnterBase(ctx, "%s%s", vmPath, kCabrixSettingsNode)) {
      return false;
   }
   return !SettingsNodeExists(ctx, vmPath) || ReadString(ctx, key, out);
}

bool
ICustReadSettingBool(VmdbCtx *ctx, const char *vmPath, const char *key, bool *out)
{
   ICustSavedPath saved(ctx);
   if (!EnterBase(ctx, "%s%s", vmPath, kCabrixSettingsNode)) {
      return false;
   }
   if (!SettingsNodeExists(ctx, vmPath)) {
      *out = false;
      return true;
   }
   return Vmdb_GetBool(ctx, key, out) >= 0;
}

bool
ICustWriteOutString(VmdbCtx *ctx, const char *cmdPath, const char *key, const std::string &value,
                    bool secret)
{
   ICustSavedPath saved(ctx);
   return EnterBase(ctx, "%sout/%s", cmdPath, "") &&
          (secret ? Vmdb_SetSecret(ctx, key, value.c_str())
                  : Vmdb_Set(ctx, key, value.c_str())) >= 0;
}

std::string
ICustLocalEncode(const std::string &utf8)
{
   static const std::string codeSetName = CodeSet_GetCurrentName();   /* fetched once */
   char *local = nullptr;
   size_t length = 0;
   if (!CodeSet_ConvertUtf8ToCurrent(utf8.data(), utf8.size(), &local, &length)) {
      char text[1024];
      Str_FormatTrunc(text, sizeof text,
                      "ICustLocalEncode -- Cannot convert string %sto local encoding %s.",
                      utf8.c_str(), codeSetName.c_str());
      throw ICustLocalEncodeException(text);
   }
   std::string out(local, length);
   free(local);
   return out;
}

std::string
ICustToUtf8(const std::string &local)
{
   Unicode text = Unicode_AllocWithLength(local.data(), static_cast<UnicodeIndex>(local.size()),
                                          STRING_ENCODING_DEFAULT);
   std::string out = text != nullptr ? text : "";
   Util_Free(text);
   return out;
}

void
ICustGeneratorLog(int, const char *fmt, ...)
{
   char text[1024];
   va_list args;
   va_start(args, fmt);
   vsnprintf(text, sizeof text, fmt, args);
   va_end(args);
   Log_Message("Cabrix -- %s\n", ICustToUtf8(text).c_str());
}
