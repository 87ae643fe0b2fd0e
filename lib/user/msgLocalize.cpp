/*
 * msgLocalize.cpp --
 *
 *    Producing the localized text of messages: the catalogue lookup of an
 *    identifier, a node's text with its arguments (message-text arguments
 *    localized too, system error texts in the user's language), error
 *    texts, and the copies and formatted strings built from them.
 *
 *    A translation only ever meets the arguments collected for the
 *    default format, through the kind checks of the message formatter:
 *    a catalogue entry whose conversions do not fit them (a wrong type,
 *    a position too many, a malformed format) cannot read a stray value.
 *    Such an entry is logged and the default text shown instead.
 */
#include "user/msgInt.h"

#include "err/err.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/msgfmt.h"
#include "misc/panic.h"

#include <cstdlib>
#include <cstring>

/* The catalogue's format for an identifier, else the given default. */
static const char *
MsgLookupId(const char *id, const char *defaultFormat)
{
   MsgState *s = MsgGetState();
   if (s->catalogue == nullptr || id[0] == '\0') {
      return defaultFormat;
   }
   const char *localized = MsgCatalogueLookup(s->catalogue, id);
   return localized != nullptr ? localized : defaultFormat;
}

const char *
Msg_LocalizeFormat(char *idBuf, const char *idFmt, bool noLookup)
{
   char id[MSG_MAX_ID];
   const char *format = MsgSplitId(idFmt, id);
   if (idBuf != nullptr) {
      memcpy(idBuf, id, strlen(id) + 1);
   }
   return noLookup ? format : MsgLookupId(id, format);
}

char *
Msg_FormatMessageText(MsgNode *node, size_t *length)
{
   const char *format = MsgLookupId(node->id, node->format);

   /* Replacements: localized message-text arguments and error texts. */
   char **owned = nullptr;
   if (node->numArgs > 0) {
      owned = (char **)MEM_CALLOC_OR_DIE((size_t)node->numArgs, sizeof *owned);
   }
   for (int i = 0; i < node->numArgs; i++) {
      MsgFmtArg *a = &node->args[i];
      if (a->type == MSGFMT_ARG_STRING8 && a->v.string8 != nullptr &&
          MsgFmt_StripMsgId(a->v.string8) != a->v.string8) {
         a->p.text = Msg_LocalizeFormat(nullptr, a->v.string8, false);
      } else if (a->type == MSGFMT_ARG_ERRNO) {
         owned[i] = Msg_ErrorText(a->e.code, a->e.kind, a->v.string8);
         a->p.text = owned[i];
      }
   }

   char *text = MsgFmt_FormatWithArgs(length, format, node->args, node->numArgs);
   if (text == nullptr && format != node->format) {
      Log_Message("Msg_FormatMessageText: the translation of \"%s\" does not fit its "
                  "arguments; using the default text\n", node->id);
      text = MsgFmt_FormatWithArgs(length, node->format, node->args, node->numArgs);
   }
   if (text == nullptr) {
      MEM_ALLOC_PANIC();
   }

   for (int i = 0; i < node->numArgs; i++) {
      node->args[i].p.text = nullptr;
      free(owned[i]);
   }
   free(owned);
   return text;
}

char *
Msg_VFormat(const char *idFmt, va_list args)
{
   MsgNode *node = MsgCreateNode(idFmt, args, "Msg_VFormat");
   char *text = Msg_FormatMessageText(node, nullptr);
   Msg_FreeList(node);
   return text;
}

char *
Msg_FormatAlloc(const char *idFmt, ...)
{
   va_list args;
   va_start(args, idFmt);
   char *text = Msg_VFormat(idFmt, args);
   va_end(args);
   return text;
}

char *
Msg_ErrorText(int32_t code, int kind, const char *text)
{
   if (kind != MSGFMT_ERROR_WINDOWS) {
      NOT_IMPLEMENTED();
   }
   char *system = Err_Win32ErrorText(code);
   if (system != nullptr) {
      return system;
   }
   const char *locale = MsgGetLocale();
   if (locale != nullptr && strcmp(locale, "en") != 0) {
      /* A copy: the error layer's own pointer would be taken for an error text again. */
      char *given = MEM_STRDUP_OR_DIE(text != nullptr ? text : "");
      char *localized = Msg_FormatAlloc("@&!*@*@(msg.msg.systemErrorWindows)Error %d (0x%x) [%s]",
                                        code, (unsigned)code, given);
      free(given);
      return localized;
   }
   return MEM_STRDUP_OR_DIE(text != nullptr ? text : "");
}

char *
Msg_GetStringCopy(const char *idFmt)
{
   return MEM_STRDUP_OR_DIE(Msg_LocalizeFormat(nullptr, idFmt, false));
}

char *
Msg_LocalizeCopy(const char *text)
{
   if (text == nullptr) {
      return nullptr;
   }
   if (MsgFmt_StripMsgId(text) != text) {
      return Msg_GetStringCopy(text);
   }
   Err_Number code = Err_TextToCode(text);
   if (code != -1) {
      return Msg_ErrorText(code, MSGFMT_ERROR_WINDOWS, text);
   }
   return MEM_STRDUP_OR_DIE(text);
}
