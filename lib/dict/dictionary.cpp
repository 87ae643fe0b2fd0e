/*
 * dictionary.cpp --
 *
 *    The dictionary itself: entries and lines, the parse of read lines
 *    into them, encodings, typed access, setting, removing and merging.
 *    The writer is in dictionaryWrite.cpp, the file operations in
 *    dictionaryFile.cpp and encryption in dictionaryCrypt.cpp.
 *
 *    Ownership: a dictionary owns its entries, their names and text
 *    values, its lines and their texts. What a load reads lies in the
 *    dictionary's blocks (dictionaryBlock.cpp) and goes with them; what
 *    the program adds later is allocated one by one. The index maps names
 *    to entries without copying the names (an entry's name lives as long
 *    as it is indexed).
 */
#include "dict/dictionaryInt.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "dict/dictll.h"
#include "log/log.h"
#include "misc/escape.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "string/str.h"

/* The longest part of an unknown encoding's name that a message shows. */
static constexpr size_t DICTIONARY_SHOWN_NAME_MAX = 80;

/*
 *----------------------------------------------------------------------
 * Entries and lines
 *----------------------------------------------------------------------
 */

static inline bool
DictionaryIsTextType(int type)
{
   // An untyped entry still holds its text as read, so both types keep a pointer in value.text
   // that may need freeing. Values of the other types lie in the entry itself.
   return type == DICT_ANY || type == DICT_STRING;
}

Dictionary *
Dictionary_Create(void)
{
   // Zeroed memory already makes empty lists, zero counters and null keySafe and fileName
   // pointers. The encoding is set explicitly so that a load can tell that none has been named
   // yet.
   Dictionary *dict = static_cast<Dictionary *>(MEM_CALLOC_OR_DIE(1, sizeof *dict));
   dict->encoding = STRING_ENCODING_UNKNOWN;
   return dict;
}

/*
 * Lets go of an entry's text value before it gets another one: freed
 * unless it lies in the dictionary's blocks.
 */
static void
DictionaryDropText(DictionaryEntry *entry)
{
   // The type decides whether value holds a pointer at all, so this must run while entry->type
   // still describes the old value. Callers that change the type do so afterwards. The pointer
   // itself is not cleared, so the caller has to store a new value or free the entry.
   if (DictionaryIsTextType(entry->type) && (entry->storage & DICT_STORE_VALUE) == 0) {
      free(entry->value.text);
   }
   // The next value is assumed to be on the heap. DictionaryToUtf8, which places its text in the
   // blocks, sets the bit again afterwards.
   entry->storage &= (uint8_t)~DICT_STORE_VALUE;
}

// Frees each part by its own storage bit, because the parts can come from different places: an
// entry that was loaded and then set by the program has its record and name in the blocks but its
// value on the heap. The entry is not unlinked from the list, the index or its line, which is left
// to the caller.
void
DictionaryFreeEntry(DictionaryEntry *entry)
{
   if ((entry->storage & DICT_STORE_NAME) == 0) {
      free(entry->name);
   }
   DictionaryDropText(entry);
   free(entry->textCache);
   if ((entry->storage & DICT_STORE_RECORD) == 0) {
      free(entry);
   }
}

/* Frees a line that is taken away (its entry is not touched). */
static void
DictionaryFreeLine(DictionaryLine *line)
{
   if ((line->storage & DICT_STORE_TEXT) == 0) {
      free(line->text);
   }
   if ((line->storage & DICT_STORE_RECORD) == 0) {
      free(line);
   }
}

static void
DictionaryFreeHiddenDefaults(Dictionary *dict)
{
   DictionaryEntry *e = dict->hiddenDefaults;
   while (e != nullptr) {
      // The next pointer is read first, because the entry is gone after the call.
      DictionaryEntry *next = e->next;
      DictionaryFreeEntry(e);
      e = next;
   }
   dict->hiddenDefaults = nullptr;
}

// Empties the dictionary but leaves fileName and the index's own storage for further use. With
// keepBlocks the blocks are held for the load that follows. DictionaryLoadBuffer uses it that way
// and frees the blocks left over once the new text is in.
void
DictionaryClear(Dictionary *dict, bool keepBlocks)
{
   // The index refers to the entries' names without owning them, so it is emptied before any name
   // is freed.
   DictionaryIndexClear(&dict->index);
   // Loaded entries need the walk too, because their text cache, or a value set after the load, is
   // on the heap even when the record is in a block.
   for (DictionaryEntry *e = dict->entryHead; e != nullptr;) {
      DictionaryEntry *next = e->next;
      DictionaryFreeEntry(e);
      e = next;
   }
   /* Read lines lie in the blocks whole: only lines added later need a walk. */
   for (DictionaryLine *l = dict->heapLines > 0 ? dict->lineHead : nullptr; l != nullptr;) {
      DictionaryLine *next = l->next;
      DictionaryFreeLine(l);
      l = next;
   }
   dict->heapLines = 0;
   // This has to follow both walks, since the records they visit may lie in these blocks.
   DictionaryBlocksRelease(dict, keepBlocks);
   DictionaryFreeHiddenDefaults(dict);
   DictionaryFreeKeys(dict);
   dict->entryHead = dict->entryTail = nullptr;
   dict->lineHead = dict->lineTail = nullptr;
   dict->numEntries = 0;
   dict->lineNumber = 0;
   dict->encoding = STRING_ENCODING_UNKNOWN;
   dict->modified = false;
}

void
Dictionary_Clear(Dictionary *dict)
{
   DictionaryClear(dict, false);
   DictionaryBlocksFreeSpare(dict);
}

void
Dictionary_Destroy(Dictionary *dict)
{
   if (dict == nullptr) {
      return;
   }
   Dictionary_Clear(dict);
   free(dict->fileName);
   DictionaryIndexFree(&dict->index);
   free(dict);
}

// Stores the name pointer, its length and its hash, so that one key can be looked up in several
// dictionaries without hashing again. The name is not copied and must outlive the key. The hash
// has to come from the same function that the index entries use.
void
Dictionary_MakeKey(DictionaryKey *key, const char *name)
{
   key->name = name;
   key->length = strlen(name);
   key->hash = DictionaryNameHash(name, key->length);
}

static inline DictionaryEntry *
DictionaryFindKey(const Dictionary *dict, const DictionaryKey *key)
{
   return DictionaryIndexFind(&dict->index, key->name, key->length, key->hash);
}

DictionaryEntry *
DictionaryFind(const Dictionary *dict, const char *name)
{
   DictionaryKey key;
   Dictionary_MakeKey(&key, name);
   return DictionaryFindKey(dict, &key);
}

bool
DictionaryIsHidden(const Dictionary *dict, const DictionaryEntry *entry)
{
   // In a dictionary with a key safe, entries marked plain are hidden from normal getters and the
   // rest are secret. Without a key safe an entry is neither, whatever its plain flag says.
   return dict->keySafe != nullptr && entry->plain;
}

bool
DictionaryIsSecret(const Dictionary *dict, const DictionaryEntry *entry)
{
   return dict->keySafe != nullptr && !entry->plain;
}

/* Enters an entry whose name the index does not hold. */
static void
DictionaryIndexAdd(Dictionary *dict, DictionaryEntry *entry)
{
   size_t length = strlen(entry->name);
   DictionaryIndexLookupOrInsert(&dict->index, entry, length,
                                 DictionaryNameHash(entry->name, length));
}

/* Appends a new entry (owning name) to the list and the index. */
static DictionaryEntry *
DictionaryAddEntry(Dictionary *dict, char *name, int type, DictionaryValue value, int level)
{
   DictionaryEntry *entry =
      static_cast<DictionaryEntry *>(MEM_CALLOC_OR_DIE(1, sizeof *entry));
   entry->name = name;
   entry->type = type;
   entry->value = value;
   entry->level = (uint8_t)(level & DICT_LEVEL_MASK);
   if (dict->entryTail != nullptr) {
      dict->entryTail->next = entry;
   } else {
      dict->entryHead = entry;
   }
   dict->entryTail = entry;
   dict->numEntries++;
   DictionaryIndexAdd(dict, entry);
   return entry;
}

/* Links a read line, placed in the blocks with its text, at the end of the line list. */
static void
DictionaryLinkLine(Dictionary *dict, DictionaryLine *line, char *text, DictionaryEntry *entry)
{
   line->text = text;
   line->entry = entry;
   line->next = nullptr;
   // Both bits are set even for text used in place, because that text also lies in a block the
   // dictionary keeps. Lines linked here are not counted in heapLines, which is why a clear can
   // skip them.
   line->storage = DICT_STORE_RECORD | DICT_STORE_TEXT;
   if (dict->lineTail != nullptr) {
      dict->lineTail->next = line;
   } else {
      dict->lineHead = line;
   }
   dict->lineTail = line;
   // The link runs both ways. DictionaryRemove relies on it to cut the other side when only one of
   // the two is removed.
   if (entry != nullptr) {
      entry->line = line;
   }
}

/* Copies length bytes of text NUL-terminated to *at, which moves past them. */
static char *
DictionaryPlaceText(char **at, const char *text, size_t length)
{
   // The caller must have reserved length + 1 bytes at *at. Placing "ab" writes three bytes and
   // moves *at by three, so several texts can be laid one after another in a single allocation.
   char *copy = *at;
   memcpy(copy, text, length);
   copy[length] = '\0';
   *at += length + 1;
   return copy;
}

/* A value of the given type read from where a caller's pointer points. */
static DictionaryValue
DictionaryValueFrom(const void *p, int type)
{
   DictionaryValue v;
   // Clears all eight bytes first, so a bool or a 32-bit value leaves no undefined bytes beside
   // it.
   v.int64Value = 0;
   switch (type) {
   case DICT_ANY:
   case DICT_STRING:
      // For text, p points to a char pointer and not to the characters. The result only borrows
      // the text, and DictionaryCopyValue makes the copy that an entry can own.
      v.text = *static_cast<char *const *>(p);
      break;
   case DICT_BOOL:
      v.boolValue = *static_cast<const bool *>(p);
      break;
   case DICT_LONG:
   case DICT_TRISTATE:
      v.int32Value = *static_cast<const int32_t *>(p);
      break;
   case DICT_DOUBLE:
      v.doubleValue = *static_cast<const double *>(p);
      break;
   case DICT_INT64:
      v.int64Value = *static_cast<const int64_t *>(p);
      break;
   default:
      NOT_REACHED();
   }
   return v;
}

/* A copy of a value: texts are duplicated. */
static DictionaryValue
DictionaryCopyValue(DictionaryValue v, int type)
{
   if (DictionaryIsTextType(type)) {
      v.text = MEM_STRDUP_OR_DIE(v.text);
   }
   return v;
}

int
Dictionary_GetCount(const Dictionary *dict)
{
   return dict->numEntries;
}

StringEncoding
Dictionary_GetEncoding(const Dictionary *dict)
{
   return dict->encoding;
}

void
Dictionary_SetEncoding(Dictionary *dict, StringEncoding encoding)
{
   // Only records the encoding. It neither checks nor converts the values and marks nothing as
   // modified, unlike DictionarySetEncoding and Dictionary_ChangeEncoding.
   dict->encoding = encoding;
}

/*
 *----------------------------------------------------------------------
 * Encodings
 *----------------------------------------------------------------------
 */

StringEncoding
DictionaryDefaultEncoding(void)
{
   /* Looked up once; a race only repeats the lookup. */
   static StringEncoding cached = STRING_ENCODING_UNKNOWN;
   if (cached == STRING_ENCODING_UNKNOWN) {
      cached = Unicode_GetDefaultEncoding();
   }
   return cached;
}

/* Whether the length bytes of text are all below 0x80 (eight at a time). */
static bool
DictionaryIsAscii(const char *text, size_t length)
{
   // All bytes are ORed together and the top bits are tested once at the end. Eleven bytes make
   // one 8-byte word and three single bytes. The single bytes land in the lowest byte of high,
   // which the mask covers too. Empty text counts as ASCII, and memcpy allows text at any
   // alignment.
   uint64_t high = 0;
   size_t i = 0;
   for (; i + 8 <= length; i += 8) {
      uint64_t w;
      memcpy(&w, text + i, 8);
      high |= w;
   }
   for (; i < length; i++) {
      high |= (unsigned char)text[i];
   }
   return (high & 0x8080808080808080ull) == 0;
}

/*
 * Whether text read from a file (length bytes up to its NUL) is valid in
 * the encoding. Values are NUL-terminated byte strings whatever encoding
 * the file names, so the check is given their strlen: a wide encoding
 * would otherwise look for a wide terminator past the buffer.
 */
/* Whether ASCII text stands for itself in the encoding (and so is UTF-8 as it is). */
static bool
DictionaryKeepsAscii(StringEncoding encoding)
{
   // The range tests rely on the enum keeping each family of encodings in one run. An encoding
   // that is missing here only loses the shortcut and goes through the full check and conversion.
   return encoding == STRING_ENCODING_UTF8 || encoding == STRING_ENCODING_US_ASCII ||
          (encoding >= STRING_ENCODING_ISO_8859_1 && encoding <= STRING_ENCODING_ISO_8859_15) ||
          (encoding >= STRING_ENCODING_WINDOWS_1250 && encoding <= STRING_ENCODING_WINDOWS_1258);
}

static bool
DictionaryIsValidIn(const char *text, size_t length, StringEncoding encoding)
{
   if (DictionaryKeepsAscii(encoding) && DictionaryIsAscii(text, length)) {
      return true;
   }
   return Unicode_IsBufferValid(text, (UnicodeIndex)length, encoding);
}

/*
 * Converts an entry's text value from the encoding (it must be valid in
 * it) to UTF-8.
 */
static void
DictionaryToUtf8(Dictionary *dict, DictionaryEntry *entry, StringEncoding encoding)
{
   if (encoding == STRING_ENCODING_UTF8) {
      return;
   }
   if (DictionaryKeepsAscii(encoding) &&
       DictionaryIsAscii(entry->value.text, strlen(entry->value.text))) {
      return;   /* nothing to convert */
   }
   char *converted = Unicode_AllocWithLength(entry->value.text,
                                             (UnicodeIndex)strlen(entry->value.text), encoding);
   if (converted == nullptr) {
      return;
   }
   /*
    * The converted text goes into the blocks at its own length: the
    * conversion's buffer is far larger than a short value, and a load of
    * many entries would hold one such buffer each.
    */
   size_t length = strlen(converted);
   // The new text is placed before the old one is dropped, because the entry must hold a usable
   // value at every exit. Old text that lay in a block stays there unused until the clear.
   char *at = static_cast<char *>(DictionaryBlockAlloc(dict, length + 1));
   char *placed = DictionaryPlaceText(&at, converted, length);
   free(converted);
   DictionaryDropText(entry);
   entry->value.text = placed;
   // DictionaryDropText has just cleared this bit. Without setting it again, a later drop would
   // pass a pointer inside a block to free.
   entry->storage |= DICT_STORE_VALUE;
}

static void
DictionaryAppendBadInput(const Dictionary *dict, const char *value, const char *name,
                         StringEncoding encoding)
{
   // The value is escaped first because its bytes are by definition not valid text. The three
   // formats take the same arguments and serve messages with file and line, with the file only,
   // and with neither.
   char *escaped = Unicode_EscapeBuffer(value, (UnicodeIndex)strlen(value), encoding);
   DictionaryAppendMsg(dict,
      "@&!*@*@(msg.dictionary.badEncodedInput)File \"%s\" line %d: Value \"%s\" for "
      "variable \"%s\" is not valid in encoding \"%s\".\n",
      "@&!*@*@(msg.dictionary.badEncodedInputNoLine)File \"%s\": Value \"%s\" for "
      "variable \"%s\" is not valid in encoding \"%s\".\n",
      "@&!*@*@(msg.dictionary.badEncodedInputNoFile)Value \"%s\" for variable \"%s\" is "
      "not valid in encoding \"%s\".\n",
      escaped != nullptr ? escaped : "", name, Unicode_EncodingEnumToName(encoding));
   free(escaped);
}

// Sets the encoding of a dictionary that has none and converts the values read so far to UTF-8. A
// name, when given, takes precedence over the encoding argument. Each check comes before the first
// conversion, so a refusal leaves the values as they were.
bool
DictionarySetEncoding(Dictionary *dict, StringEncoding encoding, const char *name)
{
   if (name != nullptr) {
      encoding = Unicode_EncodingNameToEnum(name);
      if (encoding == STRING_ENCODING_UNKNOWN) {
         /* A name of any length may stand in a file: the message shows its start. */
         std::string shown = name;
         if (shown.size() > DICTIONARY_SHOWN_NAME_MAX) {
            size_t cut = DICTIONARY_SHOWN_NAME_MAX;
            // Steps back to the start of a UTF-8 character so that the cut does not split one. If
            // bytes 79 and 80 are the two halves of a character, cut goes from 80 to 79 and the
            // whole character is left out.
            while (cut > 0 && ((unsigned char)shown[cut] & 0xC0) == 0x80) {
               cut--;
            }
            // The right side is evaluated before the assignment, so the size shown is that of the
            // full name.
            shown = shown.substr(0, cut) + "... (" + std::to_string(shown.size()) + " bytes)";
         }
         DictionaryAppendMsg(dict,
            "@&!*@*@(msg.dictionary.unknownEncoding)File \"%s\" line %d: Character "
            "encoding \"%s\" is not supported.\n",
            "@&!*@*@(msg.dictionary.unknownEncodingNoLine)File \"%s\": Character "
            "encoding \"%s\" is not supported.\n",
            "@&!*@*@(msg.dictionary.unknownEncodingNoFile)Character encoding \"%s\" is "
            "not supported.\n",
            shown.c_str());
         return false;
      }
   } else if (encoding == STRING_ENCODING_DEFAULT) {
      encoding = DictionaryDefaultEncoding();
   }
   if (!Unicode_IsEncodingValid(encoding)) {
      return false;
   }
   /*
    * The values are UTF-8 already once the encoding is recorded: naming
    * the same encoding again must not convert them a second time.
    */
   if (dict->encoding == encoding) {
      return true;
   }
   // The first encoding named wins, since the values have already been converted from it. A
   // different one makes the line fail, but reading goes on and the message is shown only a
   // limited number of times.
   if (dict->encoding != STRING_ENCODING_UNKNOWN) {
      if (DictionaryRepeatShown(dict, DICT_REPEAT_ENCODING)) {
         DictionaryAppendMsg(dict,
            "@&!*@*@(msg.dictionary.hasEncoding)File \"%s\" line %d: File already has an "
            "encoding \"%s\".\n",
            "@&!*@*@(msg.dictionary.hasEncodingNoLine)File \"%s\": File already has an "
            "encoding \"%s\".\n",
            "@&!*@*@(msg.dictionary.hasEncodingNoFile)Dictionary already has an encoding "
            "\"%s\".\n",
            Unicode_EncodingEnumToName(dict->encoding));
      }
      return false;
   }
   // All values are checked before any is converted. Converting as it goes would leave a mixture
   // of old and new texts when a later value turned out to be invalid.
   for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
      if (DictionaryIsTextType(e->type) && e->value.text != nullptr &&
          !DictionaryIsValidIn(e->value.text, strlen(e->value.text), encoding)) {
         DictionaryAppendBadInput(dict, e->value.text, e->name, encoding);
         return false;
      }
   }
   for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
      if (DictionaryIsTextType(e->type) && e->value.text != nullptr) {
         DictionaryToUtf8(dict, e, encoding);
      }
   }
   // From here on DictionaryTakeLine checks and converts each new value as it is read.
   dict->encoding = encoding;
   return true;
}

// Settles the encoding after a load whose text named none. With a byte order mark UTF-8 is tried
// before the default. If the values are not valid UTF-8, that attempt's message is dropped and the
// default gets its turn. A successful first attempt sets dict->encoding, which skips the second.
bool
DictionaryFinishEncoding(Dictionary *dict, StringEncoding defaultEncoding, bool hadBom)
{
   if (dict->encoding != STRING_ENCODING_UNKNOWN) {
      return true;
   }
   StringEncoding def = defaultEncoding == STRING_ENCODING_DEFAULT ? DictionaryDefaultEncoding()
                                                                   : defaultEncoding;
   if (hadBom && def != STRING_ENCODING_UTF8 &&
       !DictionarySetEncoding(dict, STRING_ENCODING_UTF8, nullptr)) {
      Msg_Reset(false);
   }
   if (dict->encoding == STRING_ENCODING_UNKNOWN && !DictionarySetEncoding(dict, def, nullptr)) {
      if (dict->fileName != nullptr) {
         Msg_Append("@&!*@*@(msg.dictionary.badDefaultEncoding)File \"%s\": Failed to decode "
                    "file in the default character encoding.\n",
                    dict->fileName);
      } else {
         Msg_Append("@&!*@*@(msg.dictionary.badDefaultEncodingNoFile)Failed to decode "
                    "dictionary in the default character encoding.\n");
      }
      return false;
   }
   return true;
}

// Changes the encoding the dictionary is to be written in. The values in memory remain UTF-8, and
// only the recorded encoding and the modified flags change. Every text is first tested for export,
// so a refusal changes nothing.
bool
Dictionary_ChangeEncoding(Dictionary *dict, StringEncoding encoding)
{
   if (encoding == STRING_ENCODING_DEFAULT) {
      encoding = DictionaryDefaultEncoding();
   }
   if (!Unicode_IsEncodingValid(encoding)) {
      return false;
   }
   for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
      if (DictionaryIsTextType(e->type) && e->value.text != nullptr &&
          !Unicode_CanExportToEncoding(e->value.text, encoding)) {
         return false;
      }
   }
   if (encoding != dict->encoding) {
      for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
         if (DictionaryIsTextType(e->type) && e->value.text != nullptr) {
            // Text may need different bytes in the new encoding, so these entries count as
            // changed. Typed values such as numbers are left alone.
            e->modified = true;
         }
      }
   }
   dict->encoding = encoding;
   return true;
}

/*
 *----------------------------------------------------------------------
 * Parsing read lines
 *----------------------------------------------------------------------
 */

static bool
DictionaryIsEncodingName(const char *name, size_t length)
{
   // The shortest name here has nine characters, so the length test below also keeps name + length
   // - 8 inside the name. For "config.encoding" that is 15 - 8 = 7, where "encoding" starts. OR
   // with 0x20 turns 'G' into 'g', so capital letters pass as well. The name must end in a NUL for
   // strcasecmp.
   static const char *const names[] = {".encoding", "config.encoding", "preferences.encoding",
                                       "vmlist.encoding", "snapshot.encoding"};
   /* Every one ends in "encoding": its last letter rules out most names of entries. */
   if (length < sizeof ".encoding" - 1 || (name[length - 1] | 0x20) != 'g' ||
       strcasecmp(name + length - 8, "encoding") != 0) {
      return false;
   }
   for (const char *n : names) {
      if (strcasecmp(name, n) == 0) {
         return true;
      }
   }
   return false;
}

// Does the part of reading a line that leaves the dictionary unchanged, so a whole batch can be
// prepared before its first line is taken. The spans refer to the line's text, which must stay in
// place until DictionaryTakeLine has used it.
void
DictionaryPrepareLine(const Dictionary *dict, DictionaryPreparedLine *line)
{
   /* The line kept ends at a NUL in it; the parse sees the whole length. */
   if (line->textLength == SIZE_MAX) {
      line->textLength = strnlen(line->text, line->length);
   }
   line->isEntry = DictLL_ParseLine(line->text, line->length, &line->spans);
   if (line->isEntry) {
      line->hash = DictionaryNameHash(line->spans.name, line->spans.nameLength);
      // Only a hint to bring the index slot into the cache. The lookup itself happens in
      // DictionaryTakeLine.
      DictionaryIndexPrefetch(&dict->index, line->hash);
   }
}

bool
DictionaryRepeatShown(Dictionary *dict, int kind)
{
   // Counts the message even when it is not to be shown, so DictionaryLinesEnd can tell how many
   // were held back. With a limit of 3, five duplicates would show three messages and then a line
   // about 2 more.
   return ++dict->repeats[kind] <= DICTIONARY_REPEATS_SHOWN;
}

void
DictionaryLinesBegin(Dictionary *dict)
{
   dict->lineNumber = 0;
   memset(dict->repeats, 0, sizeof dict->repeats);
}

void
DictionaryLinesEnd(Dictionary *dict)
{
   // Line number 0 means that no line is being read. The summaries below therefore have no use for
   // a format with a line number and pass an empty one.
   dict->lineNumber = 0;
   uint32_t defined = dict->repeats[DICT_REPEAT_DEFINED];
   if (defined > DICTIONARY_REPEATS_SHOWN) {
      DictionaryAppendMsg(dict, "",
         "@&!*@*@(msg.dictionary.alreadyDefinedMoreNoLine)File \"%s\": ... and %u more "
         "variables already defined.\n",
         "@&!*@*@(msg.dictionary.alreadyDefinedMoreNoFile)... and %u more variables already "
         "defined.\n",
         (unsigned)(defined - DICTIONARY_REPEATS_SHOWN));
   }
   uint32_t encodings = dict->repeats[DICT_REPEAT_ENCODING];
   if (encodings > DICTIONARY_REPEATS_SHOWN) {
      DictionaryAppendMsg(dict, "",
         "@&!*@*@(msg.dictionary.hasEncodingMoreNoLine)File \"%s\": ... and %u more "
         "encodings named after the first.\n",
         "@&!*@*@(msg.dictionary.hasEncodingMoreNoFile)... and %u more encodings named after "
         "the first.\n",
         (unsigned)(encodings - DICTIONARY_REPEATS_SHOWN));
   }
   memset(dict->repeats, 0, sizeof dict->repeats);
}

// Reads a single line outside a batch. Since inPlace is false, the text is copied into the blocks
// and the caller may reuse its buffer afterwards. SIZE_MAX asks DictionaryPrepareLine to measure
// the text up to its first NUL.
int
DictionaryParseReadLine(Dictionary *dict, const char *text, size_t length, int level)
{
   DictionaryPreparedLine line;
   line.text = text;
   line.length = length;
   line.textLength = SIZE_MAX;
   line.inPlace = false;
   DictionaryPrepareLine(dict, &line);
   return DictionaryTakeLine(dict, &line, level);
}

// Takes a prepared line into the dictionary. DICT_PARSE_OK goes on, DICT_PARSE_FAILED goes on too
// but makes the load report failure in the end, and DICT_PARSE_STOP ends the reading. Lines must
// be taken in file order, because the first definition of a name wins and the line number is
// counted here.
int
DictionaryTakeLine(Dictionary *dict, const DictionaryPreparedLine *prepared, int level)
{
   dict->lineNumber++;
   if (dict->lineNumber > DICTIONARY_LINES_MAX) {
      DictionaryAppendMsg(dict,
         "@&!*@*@(msg.dictionary.read.tooManyLines)File \"%s\" line %d: The file holds more "
         "than %d lines, the most a configuration file may hold.\n",
         "@&!*@*@(msg.dictionary.read.tooManyLinesNoLine)File \"%s\": The file holds more "
         "than %d lines, the most a configuration file may hold.\n",
         "@&!*@*@(msg.dictionary.read.tooManyLinesNoFile)The text holds more than %d lines, "
         "the most a configuration may hold.\n",
         (int)DICTIONARY_LINES_MAX);
      return DICT_PARSE_STOP;
   }
   const char *text = prepared->text;
   size_t textLength = prepared->textLength;
   const DictLLSpans &spans = prepared->spans;
   uint32_t hash = prepared->hash;
   if (!prepared->isEntry) {
      const char *p = text;
      const char *end = text + textLength;
      while (p < end && (*p == ' ' || *p == '\t')) {
         p++;
      }
      // Blank lines and comments such as "  # note" are kept as lines without an entry. Anything
      // else that did not parse as an entry is a syntax error.
      if (p == end || *p == '#') {
         size_t copy = prepared->inPlace ? 0 : textLength + 1;
         char *at = static_cast<char *>(DictionaryBlockAlloc(dict, sizeof(DictionaryLine) + copy));
         DictionaryLine *line = reinterpret_cast<DictionaryLine *>(at);
         at += sizeof *line;
         // Text used in place already lies in a block that the dictionary owns, so pointing at it
         // is enough and no room was reserved for a copy.
         char *lineText = prepared->inPlace ? const_cast<char *>(text)
                                            : DictionaryPlaceText(&at, text, textLength);
         DictionaryLinkLine(dict, line, lineText, nullptr);
         return DICT_PARSE_OK;
      }
      DictionaryAppendMsg(dict,
         "@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax error.\n",
         "@&!*@*@(msg.dictionary.read.syntaxErrorNoLine)File \"%s\": Syntax error.\n",
         "@&!*@*@(msg.dictionary.read.syntaxErrorNoFile)Syntax error.\n");
      return DICT_PARSE_STOP;
   }

   /*
    * The entry, its line and their texts take one piece of the blocks; a
    * line that keeps no entry leaves its part there unused until the
    * clear. A value decodes to at most its written length.
    */
   static_assert(sizeof(DictionaryEntry) % alignof(DictionaryLine) == 0, "line alignment");
   // The piece holds the entry, the line, the line's text unless it is in place, the name and the
   // value, in that order. For the 8-character line a = "bc" the texts take 9 + 2 + 3 = 14 bytes
   // after the two records. The placing below must follow the same order and sizes.
   size_t copy = prepared->inPlace ? 0 : textLength + 1;
   char *at = static_cast<char *>(DictionaryBlockAlloc(
      dict, sizeof(DictionaryEntry) + sizeof(DictionaryLine) + copy + spans.nameLength + 1 +
               spans.valueLength + 1));
   DictionaryEntry *entry = reinterpret_cast<DictionaryEntry *>(at);
   at += sizeof *entry;
   DictionaryLine *line = reinterpret_cast<DictionaryLine *>(at);
   at += sizeof *line;
   char *lineText = prepared->inPlace ? const_cast<char *>(text)
                                      : DictionaryPlaceText(&at, text, textLength);
   // The name and value get copies of their own, because each needs a terminating NUL and writing
   // one into the line's text would damage the line that is kept.
   char *name = DictionaryPlaceText(&at, spans.name, spans.nameLength);
   char *value;
   size_t valueLength = spans.valueLength;
   if (!spans.escaped) {
      value = DictionaryPlaceText(&at, spans.value, spans.valueLength);
   } else {
      size_t decodedLength;
      char *decoded = Escape_Decode('|', spans.value, spans.valueLength, &decodedLength);
      if (decoded == nullptr) {
         MEM_ALLOC_PANIC();
      }
      value = DictionaryPlaceText(&at, decoded, decodedLength);
      free(decoded);
      valueLength = strlen(value);   /* an escaped NUL ends it */
   }

   // A line naming the encoding becomes neither an entry nor a kept line: its effect is in
   // dict->encoding. The values read before it are converted at this point, and later ones as they
   // arrive.
   if (DictionaryIsEncodingName(name, spans.nameLength)) {
      return DictionarySetEncoding(dict, STRING_ENCODING_UNKNOWN, value) ? DICT_PARSE_OK
                                                                        : DICT_PARSE_FAILED;
   }

   // Other names that start with a dot are logged and dropped. They do not make the load fail, and
   // nothing of them stays in the lists.
   if (name[0] == '.') {
      Log_Message("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n",
                  "DictionaryParseReadLine", dict->fileName, dict->lineNumber, name);
      return DICT_PARSE_OK;
   }

   /*
    * One probe of the index both finds a duplicate and enters a new name:
    * the entry is entered first and taken back out in the rare case that
    * its value fails.
    */
   memset(entry, 0, sizeof *entry);
   // Record, name and value all lie in the piece allocated above, so none of them may be freed
   // singly.
   entry->storage = DICT_STORE_RECORD | DICT_STORE_NAME | DICT_STORE_VALUE;
   entry->name = name;
   entry->type = DICT_ANY;
   entry->value.text = value;
   entry->level = (uint8_t)(level & DICT_LEVEL_MASK);
   // Getting back a different entry means that the name is already taken. The first value stays,
   // and the new entry is simply left unused in its block.
   if (DictionaryIndexLookupOrInsert(&dict->index, entry, spans.nameLength, hash) != entry) {
      if (DictionaryRepeatShown(dict, DICT_REPEAT_DEFINED)) {
         DictionaryAppendMsg(dict,
            "@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable \"%s\" is "
            "already defined.\n",
            "@&!*@*@(msg.dictionary.alreadyDefinedNoLine)File \"%s\": Variable \"%s\" is "
            "already defined.\n",
            "@&!*@*@(msg.dictionary.alreadyDefinedNoFile)Variable \"%s\" is already "
            "defined.\n",
            name);
      }
      // The repeated line is kept as plain text with no entry.
      DictionaryLinkLine(dict, line, lineText, nullptr);
      return DICT_PARSE_FAILED;
   }

   // When no encoding is known yet, the value stays as its raw bytes. DictionarySetEncoding checks
   // and converts it later, either at a line naming the encoding or through
   // DictionaryFinishEncoding.
   if (dict->encoding != STRING_ENCODING_UNKNOWN) {
      if (!DictionaryIsValidIn(value, valueLength, dict->encoding)) {
         // The entry is in the index but not yet in the list. Leaving it there would let lookups
         // find an entry that the dictionary never accepted.
         DictionaryIndexRemove(&dict->index, name);
         DictionaryAppendBadInput(dict, value, name, dict->encoding);
         return DICT_PARSE_STOP;
      }
      DictionaryToUtf8(dict, entry, dict->encoding);
   }

   // The entry joins the list only after every check has passed, so the list holds accepted
   // entries in file order.
   if (dict->entryTail != nullptr) {
      dict->entryTail->next = entry;
   } else {
      dict->entryHead = entry;
   }
   dict->entryTail = entry;
   dict->numEntries++;
   DictionaryLinkLine(dict, line, lineText, entry);
   return DICT_PARSE_OK;
}

// Works in two passes: the first parses and hashes all waiting lines and asks for their index
// slots, and the second takes the lines in order. Fetching early gives the slots time to arrive
// while other lines are being prepared. Once a line stops the reading, the rest of the batch is
// dropped.
bool
DictionaryLineBatch::Flush()
{
   for (int i = 0; i < count_; i++) {
      DictionaryPrepareLine(dict_, &lines_[i]);
   }
   for (int i = 0; i < count_ && !stopped_; i++) {
      int r = DictionaryTakeLine(dict_, &lines_[i], level_);
      stopped_ = r == DICT_PARSE_STOP;
      // A failure is remembered over all batches, while a later line that succeeds does not clear
      // it.
      failed_ |= r == DICT_PARSE_FAILED;
   }
   count_ = 0;
   return !stopped_;
}

// Loads a NUL-terminated text, replacing the contents unless append is set. Null text loads
// nothing and succeeds, though without append it still empties the dictionary. After a false
// return the entries accepted up to then are still present.
bool
DictionaryLoadBuffer(Dictionary *dict, const char *text, int level, bool append,
                     StringEncoding defaultEncoding)
{
   if (text == nullptr) {
      if (!append) {
         Dictionary_Clear(dict);
      }
      return true;
   }
   if (!append) {
      DictionaryClear(dict, true);
   }
   DictionaryLinesBegin(dict);
   /* The text is copied whole into a block; each line then ends in place. */
   size_t size = strlen(text);
   // One extra byte holds the final NUL. That also gives a last line without a line feed a place
   // for its terminator.
   char *copy = DictionaryBlockOwnGrow(dict, nullptr, size + 1);
   memcpy(copy, text, size + 1);
   DictionaryBlockOwnKeep(dict, copy);
   DictionaryLineBatch batch(dict, level);
   char *p = copy;
   char *end = copy + size;
   while (p < end) {
      char *lf = static_cast<char *>(memchr(p, '\n', (size_t)(end - p)));
      size_t length = lf != nullptr ? (size_t)(lf - p) : (size_t)(end - p);
      // A carriage return is dropped only in front of a line feed. For "a\r\n" length is 2 and
      // textLength 1, and p moves on by 3. A last line without a line feed keeps its carriage
      // return.
      size_t textLength = length > 0 && p[length - 1] == '\r' && lf != nullptr ? length - 1
                                                                                : length;
      // Overwrites the carriage return, the line feed or the text's final NUL, so each line ends
      // where it lies and needs no copy.
      p[textLength] = '\0';
      if (!batch.Add(p, textLength, true)) {
         break;
      }
      p += length + (lf != nullptr ? 1 : 0);
   }
   // Takes the lines still waiting in the batch. After a stop it only empties the batch.
   batch.Flush();
   DictionaryBlocksFreeSpare(dict);
   DictionaryLinesEnd(dict);
   if (batch.stopped() || batch.failed()) {
      return false;
   }
   return DictionaryFinishEncoding(dict, defaultEncoding, false);
}

bool
Dictionary_LoadFromBufferWithEncoding(Dictionary *dict, const char *text, int level,
                                      bool append, StringEncoding defaultEncoding)
{
   return DictionaryLoadBuffer(dict, text, level, append, defaultEncoding);
}

bool
Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, int level, bool append)
{
   return DictionaryLoadBuffer(dict, text, level, append, STRING_ENCODING_DEFAULT);
}

/*
 *----------------------------------------------------------------------
 * Value texts and conversions
 *----------------------------------------------------------------------
 */

bool
Dictionary_ParseBool(const char *text, bool *invalid)
{
   static const char *const trueTexts[] = {"", "true", "t", "yes", "y", "on"};
   static const char *const falseTexts[] = {"false", "f", "no", "n", "off"};
   *invalid = false;
   if (text == nullptr) {
      *invalid = true;
      return false;
   }
   for (const char *t : trueTexts) {
      if (strcasecmp(text, t) == 0) {
         return true;
      }
   }
   if (strcmp(text, "1") == 0) {
      return true;
   }
   for (const char *t : falseTexts) {
      if (strcasecmp(text, t) == 0) {
         return false;
      }
   }
   if (strcmp(text, "0") == 0) {
      return false;
   }
   *invalid = true;
   return false;
}

// Returns 1, 0 or -1, where -1 stands for the default setting. It is written as one of the three
// words below, so the text "-1" is invalid. Invalid text gives 0 with *invalid still set by
// Dictionary_ParseBool.
int32_t
Dictionary_ParseTristate(const char *text, bool *invalid)
{
   bool value = Dictionary_ParseBool(text, invalid);
   if (!*invalid) {
      return value ? 1 : 0;
   }
   if (text != nullptr && (strcasecmp(text, "default") == 0 ||
                           strcasecmp(text, "dontcare") == 0 || strcasecmp(text, "auto") == 0)) {
      *invalid = false;
      return -1;
   }
   return 0;
}

/*
 * strtol with the run time's 32-bit long: on overflow strtoul of the same
 * text, which keeps values up to 4294967295 as their 32-bit pattern (and,
 * as strtoul does, negates a negative magnitude that fits).
 */
static int32_t
DictionaryParseInt32(const char *text, const char **end, bool *overflow)
{
   char *e;
   errno = 0;
   // Base 0 lets the text choose its base: "0x10" is 16 and "010" is 8.
   long long v = strtoll(text, &e, 0);
   *end = e;
   *overflow = false;
   if (errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX) {
      return (int32_t)v;
   }
   // The first conversion may have left ERANGE behind, which would otherwise be taken for an
   // overflow of the second.
   errno = 0;
   unsigned long long u = strtoull(text, &e, 0);
   *end = e;
   // strtoull negates without saying so, so the sign has to be found by hand, after the same white
   // space that strtoull skips.
   const char *p = text;
   while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
      p++;
   }
   bool negative = *p == '-';
   unsigned long long magnitude = negative ? 0 - u : u;
   if (errno == ERANGE || magnitude > UINT32_MAX) {
      *overflow = true;
      return -1; /* ULONG_MAX */
   }
   // "4294967295" becomes -1. "-3000000000" has the magnitude 3000000000, which fits in 32 bits,
   // and its negated pattern is 1294967296. "4294967296" does not fit and was reported as overflow
   // above.
   uint32_t pattern = negative ? (uint32_t)(0 - (uint32_t)magnitude) : (uint32_t)magnitude;
   return (int32_t)pattern;
}

/* A conversion warning, posted at once at severity 3 when post. */
template <typename... Args>
static void
DictionaryWarn(bool post, const char *idFmt, Args... args)
{
   if (post) {
      Msg_PostFmt(3, idFmt, args...);
   }
}

/*
 * Dictionary_ConvertValue, with the warnings posted only when post: a
 * text the program stored itself is read back through it quietly.
 */
static bool
DictionaryConvert(int type, DictionaryValue *out, const char *text, const char *name,
                  const DictionaryValue *defaultValue, bool post)
{
   // For the number types null text reads as empty text, which converts to 0 without a warning.
   // The boolean and tristate cases get the original pointer, because there null is invalid but
   // empty text means true.
   const char *safeText = text != nullptr ? text : "";
   const char *end;
   bool invalid;

   out->int64Value = 0;
   switch (type) {
   case DICT_ANY:
   case DICT_STRING:
      // The result points to the caller's text. Whoever stores it in an entry must copy it first.
      out->text = const_cast<char *>(text);
      return true;

   case DICT_BOOL: {
      bool b = Dictionary_ParseBool(text, &invalid);
      if (invalid) {
         b = defaultValue != nullptr ? defaultValue->boolValue : false;
         DictionaryWarn(post,
                        "@&!*@*@(msg.dictionary.notBoolean)Value \"%s\" for variable \"%s\" "
                        "is not a valid boolean value. Using value \"%s\".\n",
                        safeText, name, b ? "TRUE" : "FALSE");
      }
      out->boolValue = b;
      return !invalid;
   }

   case DICT_LONG: {
      bool overflow;
      int32_t v = DictionaryParseInt32(safeText, &end, &overflow);
      // Text left over after the number makes it invalid. "12abc" gives the default if there is
      // one and otherwise the leading 12. An overflow without a default gives -1.
      if (overflow || *end != '\0') {
         if (defaultValue != nullptr) {
            v = defaultValue->int32Value;
         }
         DictionaryWarn(post,
                        overflow ? "@&!*@*@(msg.dictionary.integerTooBig)Value \"%s\" for "
                                   "variable \"%s\" is too large. Using value \"%d\".\n"
                                 : "@&!*@*@(msg.dictionary.notInteger)Value \"%s\" for variable "
                                   "\"%s\" is not a valid integer value. Using value \"%d\".\n",
                        safeText, name, v);
         out->int32Value = v;
         return false;
      }
      out->int32Value = v;
      return true;
   }

   case DICT_DOUBLE: {
      char *e;
      double d = strtod(safeText, &e);
      if (*e != '\0') {
         if (defaultValue != nullptr) {
            d = defaultValue->doubleValue;
         }
         DictionaryWarn(post,
                        "@&!*@*@(msg.dictionary.notFloat)Value \"%s\" for variable \"%s\" is "
                        "not a valid floating-point value. Using value \"%f\".\n",
                        safeText, name, d);
         out->doubleValue = d;
         return false;
      }
      out->doubleValue = d;
      return true;
   }

   case DICT_TRISTATE: {
      int32_t t = Dictionary_ParseTristate(text, &invalid);
      if (invalid) {
         t = defaultValue != nullptr ? defaultValue->int32Value : 0;
         DictionaryWarn(post,
                        "@&!*@*@(msg.dictionary.notTristate)Value \"%s\" for variable \"%s\" "
                        "is not a valid tristate value. Using value \"%s\".\n",
                        safeText, name, t == 1 ? "TRUE" : t == 0 ? "FALSE" : "default");
      }
      out->int32Value = t;
      return !invalid;
   }

   case DICT_INT64: {
      char *e;
      errno = 0;
      // Values up to 2^64 - 1 are taken as their 64-bit pattern, so "18446744073709551615" becomes
      // -1. "-5" comes out as -5, because strtoull negates modulo 2^64.
      unsigned long long u = strtoull(safeText, &e, 0);
      bool overflow = errno == ERANGE;
      int64_t v = (int64_t)u;
      if (overflow || *e != '\0') {
         if (defaultValue != nullptr) {
            v = defaultValue->int64Value;
         }
         DictionaryWarn(post,
                        overflow ? "@&!*@*@(msg.dictionary.integer64TooBig)Value \"%s\" for "
                                   "variable \"%s\" is too large. Using value \"%I64d\".\n"
                                 : "@&!*@*@(msg.dictionary.notInteger64)Value \"%s\" for "
                                   "variable \"%s\" is not a valid integer value. Using value "
                                   "\"%I64d\".\n",
                        safeText, name, v);
         out->int64Value = v;
         return false;
      }
      out->int64Value = v;
      return true;
   }

   default:
      Panic("%s: bad dictionary type %d\n", "Dictionary_ConvertValue", type);
   }
}

bool
Dictionary_ConvertValue(int type, DictionaryValue *out, const char *text, const char *name,
                        const DictionaryValue *defaultValue)
{
   return DictionaryConvert(type, out, text, name, defaultValue, true);
}

/*
 * Gives an untyped entry its first type, converting its text with the
 * default. A text read leaves it untyped: a name read once as text (to
 * show or log it, say) is still converted by the typed getter that owns it.
 */
static void
DictionaryTypeEntry(DictionaryEntry *entry, int type, const DictionaryValue *defaultValue)
{
   if (DictionaryIsTextType(type)) {
      return;
   }
   DictionaryValue v;
   // The conversion must come before the drop, since it reads the entry's text. The drop in turn
   // must come before the type changes, since it looks at the old type. The entry is not marked
   // modified: its value has a new form but was not set by anyone.
   Dictionary_ConvertValue(type, &v, entry->value.text, entry->name, defaultValue);
   DictionaryDropText(entry);
   entry->value = v;
   entry->type = type;
}

/*
 * The entry's value as text: a text entry's own text, else a rendering
 * kept in the entry's text cache (valid until the next rendering or the
 * entry's end).
 */
const char *
DictionaryEntryText(DictionaryEntry *e)
{
   if (DictionaryIsTextType(e->type)) {
      return e->value.text;
   }
   // The longest number is a 64-bit one with 20 characters, such as -9223372036854775808, so 32
   // bytes are enough.
   char buf[32];
   switch (e->type) {
   case DICT_BOOL:
      Str_FormatTrunc(buf, sizeof buf, "%s", e->value.boolValue ? "true" : "false");
      break;
   case DICT_LONG:
      Str_FormatTrunc(buf, sizeof buf, "%d", e->value.int32Value);
      break;
   case DICT_DOUBLE:
      // %g writes six significant digits, so 0.1234567 reads as 0.123457.
      Str_FormatTrunc(buf, sizeof buf, "%g", e->value.doubleValue);
      break;
   case DICT_TRISTATE:
      Str_FormatTrunc(buf, sizeof buf, "%s",
                      e->value.int32Value == 0   ? "false"
                      : e->value.int32Value == 1 ? "true"
                                                 : "default");
      break;
   default:
      Str_FormatTrunc(buf, sizeof buf, "%I64d", e->value.int64Value);
      break;
   }
   free(e->textCache);
   e->textCache = MEM_STRDUP_OR_DIE(buf);
   return e->textCache;
}

/*
 *----------------------------------------------------------------------
 * Reading and setting values
 *----------------------------------------------------------------------
 */

static bool DictionaryValueEqual(DictionaryValue a, DictionaryValue b, int type);

/* The default a normal getter answers for a hidden plain entry. */
static DictionaryValue *
DictionaryHiddenDefault(Dictionary *dict, const char *name, int type, const void *defaultValue)
{
   // The first default asked for under a name is kept. A getter that asks with 5 and later with 7
   // receives 5 both times, just as it would from a visible entry. If the kept type does not fit
   // the one wanted, the result is null and the caller's default is used.
   for (DictionaryEntry *e = dict->hiddenDefaults; e != nullptr; e = e->next) {
      if (strcasecmp(e->name, name) == 0) {
         return e->type == type || (DictionaryIsTextType(e->type) && DictionaryIsTextType(type))
                   ? &e->value
                   : nullptr;
      }
   }
   // The default is stored because getters return a pointer, and this one must stay valid after
   // the caller's variable is gone. It is kept apart from the entries, since the index holds the
   // plain entry under the same name.
   DictionaryEntry *e = static_cast<DictionaryEntry *>(MEM_CALLOC_OR_DIE(1, sizeof *e));
   e->name = MEM_STRDUP_OR_DIE(name);
   e->type = type;
   e->value = DictionaryCopyValue(DictionaryValueFrom(defaultValue, type), type);
   e->level = DICT_LEVEL_DEFAULT;
   e->next = dict->hiddenDefaults;
   dict->hiddenDefaults = e;
   return &e->value;
}

void *
Dictionary_GetEntryValue(Dictionary *dict, const void *defaultValue, int type,
                         const char *name)
{
   DictionaryKey key;
   Dictionary_MakeKey(&key, name);
   return Dictionary_GetEntryValueKey(dict, defaultValue, type, &key);
}

static void *DictionaryEntryValue(Dictionary *dict, DictionaryEntry *entry,
                                  const void *defaultValue, int type, const DictionaryKey *key);

void *
Dictionary_GetEntryValueKey(Dictionary *dict, const void *defaultValue, int type,
                            const DictionaryKey *key)
{
   return DictionaryEntryValue(dict, DictionaryFindKey(dict, key), defaultValue, type, key);
}

// Searches the dictionaries in order and answers from the first that holds a visible entry. Null
// dictionaries are skipped. If none has the name, the result is null with *found at -1. Unlike a
// read from a single dictionary, this does not create an entry for the default.
void *
Dictionary_GetFirstEntryValueKey(Dictionary *const *dicts, int count, const void *defaultValue,
                                 int type, const DictionaryKey *key, int *found)
{
   for (int i = 0; i < count; i++) {
      if (dicts[i] == nullptr) {
         continue;
      }
      DictionaryEntry *entry = DictionaryFindKey(dicts[i], key);
      if (entry != nullptr && !DictionaryIsHidden(dicts[i], entry)) {
         *found = i;
         return DictionaryEntryValue(dicts[i], entry, defaultValue, type, key);
      }
   }
   *found = -1;
   return nullptr;
}

/* Dictionary_GetEntryValueKey of the entry the key found in dict (NULL: none). */
static void *
DictionaryEntryValue(Dictionary *dict, DictionaryEntry *entry, const void *defaultValue,
                     int type, const DictionaryKey *key)
{
   const char *name = key->name;
   int baseType = type & DICT_TYPE_MASK;
   bool wantPlain = (type & DICT_FLAG_PLAIN) != 0;
   if (baseType > DICT_TYPE_MAX) {
      Panic("%s: bad dictionary type %d\n", "Dictionary_GetEntryValue", baseType);
   }
   ASSERT(defaultValue != nullptr);

   // A normal getter must not learn the value of a plain entry in an encrypted dictionary. It gets
   // a default instead, and the plain entry is left untouched.
   if (entry != nullptr && !wantPlain && DictionaryIsHidden(dict, entry)) {
      DictionaryValue *v = DictionaryHiddenDefault(dict, name, baseType, defaultValue);
      return v != nullptr ? static_cast<void *>(v) : const_cast<void *>(defaultValue);
   }
   // Reading a missing name creates an entry with the default at DICT_LEVEL_DEFAULT, which gives
   // the caller a pointer that lives in the dictionary. Dictionary_HasEntry then finds the name,
   // while Dictionary_IsEntryDefault still says that it is a default.
   if (entry == nullptr) {
      DictionaryValue v = DictionaryCopyValue(DictionaryValueFrom(defaultValue, baseType),
                                              baseType);
      entry = DictionaryAddEntry(dict, MEM_STRDUP_OR_DIE(name), baseType, v,
                                 DICT_LEVEL_DEFAULT);
      entry->plain = wantPlain;
      return &entry->value;
   }
   // The first typed read fixes the type of an untyped entry. A text that does not convert is
   // replaced by the caller's default, and a warning is posted.
   if (entry->type == DICT_ANY && !DictionaryIsTextType(baseType)) {
      DictionaryValue def = DictionaryValueFrom(defaultValue, baseType);
      DictionaryTypeEntry(entry, baseType, &def);
   } else if (entry->type != baseType &&
              !(DictionaryIsTextType(entry->type) && DictionaryIsTextType(baseType))) {
      /*
       * A value the program stored as one type and reads as another (a
       * text "8" read as a number, a number read as text, a 32-bit value
       * read as 64 bits): the value's text answers, converted quietly (the
       * warnings are for the user's files); the entry keeps its value and
       * type. The answer is valid until the next such read.
       */
      const char *text = DictionaryEntryText(entry);
      if (DictionaryIsTextType(baseType)) {
         dict->readBack.text = const_cast<char *>(text);
         return &dict->readBack;
      }
      DictionaryValue def = DictionaryValueFrom(defaultValue, baseType);
      if (!DictionaryConvert(baseType, &dict->readBack, text, name, &def, false)) {
         Log_Message("%s: \"%s\" holds \"%s\", not a value of type %d; using the default\n",
                     "Dictionary_GetEntryValue", name, text != nullptr ? text : "", baseType);
      }
      return &dict->readBack;
   }
   // Points to the entry's live value, so a later set shows through the same pointer. A text
   // pointer taken out of it is good only until that value is replaced or the entry is freed.
   return &entry->value;
}

char *
Dictionary_GetStringFmt(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
{
   char name[1024];
   va_list args;
   va_start(args, fmt);
   Str_FormatTruncV(name, sizeof name, fmt, args);
   va_end(args);
   // The getter wants the address of a value, hence &defaultValue. The result is a copy that the
   // caller must free, so it survives later changes to the dictionary.
   char **value = static_cast<char **>(Dictionary_GetEntryValue(dict, &defaultValue,
                                                                DICT_STRING, name));
   return MEM_STRDUP_OR_DIE(*value);
}

static bool
DictionaryTextEqual(const char *a, const char *b)
{
   if (a == nullptr || b == nullptr) {
      return a == b;
   }
   return strcmp(a, b) == 0;
}

static bool
DictionaryValueEqual(DictionaryValue a, DictionaryValue b, int type)
{
   switch (type) {
   case DICT_ANY:
   case DICT_STRING:
      return DictionaryTextEqual(a.text, b.text);
   case DICT_BOOL:
      return a.boolValue == b.boolValue;
   case DICT_LONG:
   case DICT_TRISTATE:
      return a.int32Value == b.int32Value;
   case DICT_DOUBLE:
      // Doubles are compared by their bytes. Setting the same NaN again is therefore no change,
      // whereas 0.0 and -0.0 count as different.
      return memcmp(&a.doubleValue, &b.doubleValue, sizeof a.doubleValue) == 0;
   default:
      return a.int64Value == b.int64Value;
   }
}

// Stores a value in an existing entry and sets its level. The entry is marked modified if the
// value or its kind changes, or in any case if force is set. The value is copied, so the caller
// keeps its own text.
void
DictionarySetValue(DictionaryEntry *entry, const void *value, int type, int level, bool force)
{
   type &= DICT_TYPE_MASK;
   DictionaryValue v = DictionaryValueFrom(value, type);

   // Converts the old text first so that like is compared with like. An entry read as "5" and set
   // to the number 5 then counts as unchanged unless force is set.
   if (entry->type == DICT_ANY && type != DICT_ANY) {
      DictionaryTypeEntry(entry, type, nullptr);
   }
   DictionaryValue converted;
   // Untyped text set on a typed entry is converted to the entry's type. "12" given to a DICT_LONG
   // entry stores 12, and the entry keeps its type.
   if (type == DICT_ANY && !DictionaryIsTextType(entry->type)) {
      Dictionary_ConvertValue(entry->type, &converted, v.text, entry->name, nullptr);
      v = converted;
      type = entry->type;
   }

   bool sameKind = entry->type == type ||
                   (DictionaryIsTextType(entry->type) && DictionaryIsTextType(type));
   // An equal value leaves the old one in place, so text pointers handed out before stay valid.
   if (!sameKind || !DictionaryValueEqual(entry->value, v, type)) {
      // The drop has to come before the type changes, because it uses the old type to tell whether
      // there is a text to free.
      DictionaryDropText(entry);
      if (!sameKind) {
         entry->type = type;
      }
      entry->value = DictionaryCopyValue(v, type);
      entry->modified = true;
      // The cached text shows the old value, so it has to be rendered again when next asked for.
      free(entry->textCache);
      entry->textCache = nullptr;
   }
   entry->level = (uint8_t)(level & DICT_LEVEL_MASK);
   if (force) {
      entry->modified = true;
   }
}

void
Dictionary_SetEntry(Dictionary *dict, const void *value, int type, const char *name)
{
   int baseType = type & DICT_TYPE_MASK;
   bool header = (type & DICT_FLAG_HEADER) != 0;
   if (baseType > DICT_TYPE_MAX) {
      Panic("%s: bad dictionary type %d\n", "Dictionary_SetEntry", baseType);
   }
   DictionaryEntry *entry = DictionaryFind(dict, name);
   if (entry == nullptr) {
      DictionaryValue v = DictionaryCopyValue(DictionaryValueFrom(value, baseType), baseType);
      entry = DictionaryAddEntry(dict, MEM_STRDUP_OR_DIE(name), baseType, v,
                                 DICT_LEVEL_PROGRAM);
      entry->modified = !header;
   } else {
      // For an ordinary set the last argument forces the modified flag even if the value is the
      // same. A header entry is marked only when its value really changes.
      DictionarySetValue(entry, value, baseType, DICT_LEVEL_PROGRAM, !header);
   }
   // The plain and header flags are only ever added here. Setting an entry again without them
   // leaves them as they were.
   if ((type & DICT_FLAG_PLAIN) != 0) {
      entry->plain = true;
   }
   if (header) {
      entry->header = true;
   }
}

void
Dictionary_SetEntryAtLevel(Dictionary *dict, const void *value, int type, const char *name,
                           int level, bool modified)
{
   // Dictionary_SetEntry sets its own level and modified flag, so both are replaced afterwards.
   // The second lookup succeeds because a missing entry has just been added.
   Dictionary_SetEntry(dict, value, type, name);
   DictionaryEntry *entry = DictionaryFind(dict, name);
   entry->level = (uint8_t)(level & DICT_LEVEL_MASK);
   entry->modified = modified;
}

bool
Dictionary_IsModified(const Dictionary *dict)
{
   if (dict->modified) {
      return true;
   }
   for (const DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
      // Entries at the default level do not count, even if marked, as Dictionary_ChangeEncoding
      // may do. Reading missing names therefore never makes a dictionary look changed.
      if (e->modified && e->level != DICT_LEVEL_DEFAULT) {
         return true;
      }
   }
   return false;
}

bool
Dictionary_HasEntryKey(Dictionary *dict, const DictionaryKey *key)
{
   DictionaryEntry *entry = DictionaryFindKey(dict, key);
   // An entry created from a default by an earlier read counts as present. A hidden plain entry
   // does not.
   return entry != nullptr && !DictionaryIsHidden(dict, entry);
}

int
Dictionary_FindFirstKey(Dictionary *const *dicts, int count, const DictionaryKey *key)
{
   for (int i = 0; i < count; i++) {
      if (dicts[i] != nullptr && Dictionary_HasEntryKey(dicts[i], key)) {
         return i;
      }
   }
   return -1;
}

bool
Dictionary_HasEntry(Dictionary *dict, const char *name)
{
   DictionaryKey key;
   Dictionary_MakeKey(&key, name);
   return Dictionary_HasEntryKey(dict, &key);
}

bool
Dictionary_IsEntryDefaultKey(Dictionary *dict, const DictionaryKey *key)
{
   DictionaryEntry *entry = DictionaryFindKey(dict, key);
   // A name that is missing or hidden counts as default, because a normal getter would answer it
   // with the default.
   return entry == nullptr || entry->level == DICT_LEVEL_DEFAULT ||
          DictionaryIsHidden(dict, entry);
}

bool
Dictionary_IsEntryDefault(Dictionary *dict, const char *name)
{
   DictionaryKey key;
   Dictionary_MakeKey(&key, name);
   return Dictionary_IsEntryDefaultKey(dict, &key);
}

/*
 *----------------------------------------------------------------------
 * Removing, merging, header lines
 *----------------------------------------------------------------------
 */

void
DictionaryRemove(Dictionary *dict, DictionaryMatchFn test, void *data)
{
   /* Lines first: the test sees each line's entry, or NULL. */
   DictionaryLine **lineLink = &dict->lineHead;
   // The tail is rebuilt on the way, so it ends at the last line kept, or at null if none is left.
   dict->lineTail = nullptr;
   while (*lineLink != nullptr) {
      DictionaryLine *line = *lineLink;
      if (test(line->entry, data)) {
         *lineLink = line->next;
         dict->modified = true;
         if (line->entry != nullptr) {
            // The line is about to be freed. Without this the pass over the entries would write
            // through a dead pointer.
            line->entry->line = nullptr;
         }
         DictionaryFreeLine(line);
      } else {
         dict->lineTail = line;
         lineLink = &line->next;
      }
   }

   // The index refers to the names of entries that are freed below, so it is emptied first and
   // filled again with the entries that stay.
   DictionaryIndexClear(&dict->index);
   DictionaryEntry **entryLink = &dict->entryHead;
   dict->entryTail = nullptr;
   dict->numEntries = 0;
   while (*entryLink != nullptr) {
      DictionaryEntry *entry = *entryLink;
      if (test(entry, data)) {
         *entryLink = entry->next;
         if (entry->line != nullptr) {
            /* A line the test kept no longer has its entry: it stays as text. */
            entry->line->entry = nullptr;
         }
         DictionaryFreeEntry(entry);
      } else {
         DictionaryIndexAdd(dict, entry);
         dict->numEntries++;
         dict->entryTail = entry;
         entryLink = &entry->next;
      }
   }

   // Remembered defaults are removed too, so the next read of such a name takes the caller's
   // default afresh.
   DictionaryEntry **hiddenLink = &dict->hiddenDefaults;
   while (*hiddenLink != nullptr) {
      DictionaryEntry *entry = *hiddenLink;
      if (test(entry, data)) {
         *hiddenLink = entry->next;
         DictionaryFreeEntry(entry);
      } else {
         hiddenLink = &entry->next;
      }
   }
}

void
Dictionary_RemoveMatching(Dictionary *dict, DictionaryMatchFn test, void *data)
{
   DictionaryRemove(dict, test, data);
}

static bool
DictionaryNameMatches(const DictionaryEntry *entry, void *data)
{
   // The null test keeps comments and other lines without an entry when a name is unset. Names are
   // compared without regard to letter case.
   return entry != nullptr && strcasecmp(entry->name, static_cast<const char *>(data)) == 0;
}

void
Dictionary_Unset(Dictionary *dict, const char *name)
{
   DictionaryRemove(dict, DictionaryNameMatches, const_cast<char *>(name));
}

// Copies the source's entries into the target at program level, adding missing names and replacing
// values of a matching type. The source can change as well, because an untyped entry there takes
// the type of its counterpart.
void
Dictionary_Merge(Dictionary *target, Dictionary *source)
{
   for (DictionaryEntry *s = source->entryHead; s != nullptr; s = s->next) {
      bool sourceSecret = DictionaryIsSecret(source, s);
      DictionaryEntry *t = DictionaryFind(target, s->name);
      if (t == nullptr) {
         // A new entry is not plain, so a target with a key safe treats it as secret. Only values
         // that were already secret in the source are added there, and others are left out. A
         // target without a key safe takes everything.
         if (target->keySafe == nullptr || sourceSecret) {
            DictionaryEntry *e = DictionaryAddEntry(target, MEM_STRDUP_OR_DIE(s->name),
                                                    s->type,
                                                    DictionaryCopyValue(s->value, s->type),
                                                    DICT_LEVEL_PROGRAM);
            e->modified = true;
         }
         continue;
      }
      // An untyped side is converted to the other's type, so that a loaded "5" can meet a number
      // set by the program. There is no default here, so text such as "abc" becomes 0 with a
      // warning when the other side is DICT_LONG.
      if (t->type == DICT_ANY && s->type != DICT_ANY) {
         DictionaryTypeEntry(t, s->type, nullptr);
      } else if (s->type == DICT_ANY && t->type != DICT_ANY) {
         DictionaryTypeEntry(s, t->type, nullptr);
      }
      if (t->type != s->type &&
          !(DictionaryIsTextType(t->type) && DictionaryIsTextType(s->type))) {
         Log_Warning("type mismatch updating %s -- not changing\n", s->name);
         continue;
      }
      // A value that is secret in the target is not replaced by one that was not secret in the
      // source.
      if (DictionaryIsSecret(target, t) && !sourceSecret) {
         continue;
      }
      // Forced, so the target's entry counts as modified even when both values are equal.
      DictionarySetValue(t, &s->value, s->type, DICT_LEVEL_PROGRAM, true);
   }
}

// Puts the given lines, a list ended by null, at the top unless the dictionary already starts with
// exactly these. Calling it again with the same lines therefore changes nothing. If the top
// differs, the old lines all stay, below the new ones.
void
Dictionary_EnsureHeaderLines(Dictionary *dict, const char *const *lines)
{
   const DictionaryLine *line = dict->lineHead;
   size_t count = 0;
   bool match = true;
   // The loop goes on after a mismatch because count must cover the whole list for the copying
   // below.
   for (; lines[count] != nullptr; count++) {
      if (match && (line == nullptr || strcmp(line->text, lines[count]) != 0)) {
         match = false;
      }
      if (line != nullptr) {
         line = line->next;
      }
   }
   if (match) {
      return;
   }
   DictionaryLine *head = nullptr;
   DictionaryLine *last = nullptr;
   for (size_t i = 0; i < count; i++) {
      DictionaryLine *l = static_cast<DictionaryLine *>(MEM_CALLOC_OR_DIE(1, sizeof *l));
      l->text = MEM_STRDUP_OR_DIE(lines[i]);
      // These lines are on the heap, and the count makes DictionaryClear walk the line list to
      // free them.
      dict->heapLines++;
      if (last != nullptr) {
         last->next = l;
      } else {
         head = l;
      }
      last = l;
   }
   if (head == nullptr) {
      return;
   }
   last->next = dict->lineHead;
   // The tail moves only if there were no lines before, since otherwise the old last line is still
   // the last.
   if (dict->lineHead == nullptr) {
      dict->lineTail = last;
   }
   dict->lineHead = head;
}
