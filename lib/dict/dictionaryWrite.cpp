/*
 * dictionaryWrite.cpp --
 *
 *    The writer: the text of a dictionary's file, in this order: the
 *    comment lines at the top, the ".encoding" line, header entries
 *    without a line of their own, (encrypted: plain entries), then every
 *    remaining line (unchanged entries verbatim, changed ones re-rendered)
 *    and finally the entries the program added. An encrypted dictionary's
 *    part after its clear entries is replaced by the two encryption lines.
 */
#include "dict/dictionaryInt.h"

#include <cstdlib>
#include <cstring>

#include "dict/dictll.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "string/str.h"

/* Results of one writing pass. */
enum {
   DICT_WRITE_OK = 0,
   DICT_WRITE_BAD_ENCODING = 1, /* a text the encoding cannot hold; message pending */
   DICT_WRITE_FAILED = 2,
};

/*
 * Appends the entry's line rendered from its value. False (with the
 * message pending) when a text cannot be represented in the encoding.
 */
static bool
DictionaryWriteEntry(ByteBuf *out, DictionaryEntry *entry, StringEncoding encoding)
{
   char number[64];
   const char *text = number;
   size_t length;

   entry->written = true;
   switch (entry->type) {
   case DICT_BOOL:
      text = entry->value.boolValue ? "TRUE" : "FALSE";
      length = strlen(text);
      break;
   case DICT_LONG:
      length = (size_t)Str_FormatTrunc(number, sizeof number, "%i", entry->value.int32Value);
      break;
   case DICT_DOUBLE:
      length = (size_t)Str_FormatTrunc(number, sizeof number, "%g", entry->value.doubleValue);
      break;
   case DICT_TRISTATE:
      text = entry->value.int32Value == 1   ? "TRUE"
             : entry->value.int32Value == 0 ? "FALSE"
                                            : "DEFAULT";
      length = strlen(text);
      break;
   case DICT_INT64:
      length = (size_t)Str_FormatTrunc(number, sizeof number, "%I64d", entry->value.int64Value);
      break;
   default: {
      const char *value = entry->value.text != nullptr ? entry->value.text : "";
      if (encoding == STRING_ENCODING_UTF8) {
         DictLL_WriteLine(out, entry->name, value, strlen(value));
         return true;
      }
      size_t exportedLength;
      char *exported = static_cast<char *>(
         Unicode_ExportToEncoding(value, encoding, -1, &exportedLength));
      if (exported == nullptr) {
         Msg_Append("@&!*@*@(msg.dictionary.badEncodedOutput)Value \"%s\" for variable "
                    "\"%s\" is not valid in \"%s\" encoding.\n",
                    value, entry->name, Unicode_EncodingEnumToName(encoding));
         return false;
      }
      DictLL_WriteLine(out, entry->name, exported, exportedLength);
      free(exported);
      return true;
   }
   }
   DictLL_WriteLine(out, entry->name, text, length);
   return true;
}

/* One pass of the writer into out (empty on entry). */
static int
DictionaryWriteToBuffer(Dictionary *dict, bool encrypt, ByteBuf *out)
{
   if (dict->encoding == STRING_ENCODING_UNKNOWN) {
      StringEncoding def = DictionaryDefaultEncoding();
      dict->encoding = Unicode_IsEncodingValid(def) ? def : STRING_ENCODING_UTF8;
   }
   StringEncoding encoding = dict->encoding;
   bool encrypted = dict->keySafe != nullptr;

   for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
      e->written = false;
   }

   /* 1. The comment lines at the very top. */
   const DictionaryLine *line = dict->lineHead;
   for (; line != nullptr && line->text[0] == '#'; line = line->next) {
      DictLL_WriteLine(out, nullptr, line->text, strlen(line->text));
   }

   /* 2. The encoding. */
   const char *encodingName = Unicode_EncodingEnumToName(encoding);
   DictLL_WriteLine(out, ".encoding", encodingName, strlen(encodingName));

   /* 3, 4. Header entries without a line (all of them when encrypted), plain entries. */
   for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
      if (e->header && (e->line == nullptr || encrypted) &&
          !DictionaryWriteEntry(out, e, encoding)) {
         return DICT_WRITE_BAD_ENCODING;
      }
   }
   bool encryptBody = encrypted && encrypt;
   if (encryptBody) {
      for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
         if (e->plain && !e->written && e->level != DICT_LEVEL_DEFAULT &&
             !DictionaryWriteEntry(out, e, encoding)) {
            return DICT_WRITE_BAD_ENCODING;
         }
      }
   }
   uint32_t clearEnd = out->size;

   /* 5. The remaining lines. */
   for (; line != nullptr; line = line->next) {
      DictionaryEntry *e = line->entry;
      if (e == nullptr) {
         DictLL_WriteLine(out, nullptr, line->text, strlen(line->text));
      } else if (e->written) {
         continue;
      } else if (!e->modified || e->level == DICT_LEVEL_DEFAULT) {
         e->written = true;
         DictLL_WriteLine(out, nullptr, line->text, strlen(line->text));
      } else if (!DictionaryWriteEntry(out, e, encoding)) {
         return DICT_WRITE_BAD_ENCODING;
      }
   }

   /* 6. New entries. */
   for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
      if (!e->written && e->level == DICT_LEVEL_PROGRAM &&
          !DictionaryWriteEntry(out, e, encoding)) {
         return DICT_WRITE_BAD_ENCODING;
      }
   }

   /* 7, 8. The encrypted body. */
   if (encryptBody) {
      if (out->size == clearEnd && !ByteBuf_Append(out, "\n", 1)) {
         MEM_ALLOC_PANIC();
      }
      size_t bodyLength = out->size - clearEnd;
      char *body = static_cast<char *>(MEM_ALLOC_OR_DIE(bodyLength));
      memcpy(body, out->storage + clearEnd, bodyLength);
      memset(out->storage + clearEnd, 0, bodyLength);
      out->size = clearEnd;
      bool ok = DictionaryEncryptData(dict, body, bodyLength, out);
      memset(body, 0, bodyLength);
      free(body);
      if (!ok) {
         return DICT_WRITE_FAILED;
      }
   }

   /* 9. The terminating NUL. */
   if (!ByteBuf_Append(out, "", 1)) {
      MEM_ALLOC_PANIC();
   }
   return DICT_WRITE_OK;
}

/* Frees a buffer that may hold decrypted text. */
static void
DictionaryWipeBuffer(ByteBuf *buf)
{
   if (buf->storage != nullptr) {
      memset(buf->storage, 0, buf->capacity);
   }
   ByteBuf_Destroy(buf);
}

bool
Dictionary_WriteToBuffer(Dictionary *dict, bool encrypt, char **buffer, size_t *length)
{
   for (;;) {
      ByteBuf out;
      ByteBuf_Init(&out);
      StringEncoding before = dict->encoding;
      int result = DictionaryWriteToBuffer(dict, encrypt, &out);
      if (result == DICT_WRITE_OK) {
         *length = out.size;
         *buffer = static_cast<char *>(ByteBuf_Detach(&out));
         return true;
      }
      DictionaryWipeBuffer(&out);
      if (result != DICT_WRITE_BAD_ENCODING || before == STRING_ENCODING_UTF8) {
         *buffer = nullptr;
         *length = 0;
         return false;
      }
      Msg_Reset(true);
      Log_Message("%s: upgrading encoding from %s to %s\n", "Dictionary_WriteToBuffer",
                  Unicode_EncodingEnumToName(dict->encoding),
                  Unicode_EncodingEnumToName(STRING_ENCODING_UTF8));
      dict->encoding = STRING_ENCODING_UTF8;
      for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
         if ((e->type == DICT_ANY || e->type == DICT_STRING) && e->value.text != nullptr) {
            e->modified = true;
         }
      }
   }
}
