/*
 * diskDescriptorText.cpp --
 *
 *    The descriptor text (disklib/diskDescriptor.h): the reader of its
 *    lines (from memory), the grammar, the finishing steps after parsing
 *    (character set, default create type, the data key) and the writer.
 *    The writer's output parses back to the same values; the database is
 *    written in list order, newest key first, so a text read and written
 *    has its database entries in the reverse order.
 */
#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/diskDB.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskDescriptorInt.h"
#include "disklib/diskLibKey.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/mem.h"
#include "unicode/unicode.h"

namespace {

// Turns descriptor text into a DiskDescriptor and back. The parser pulls lines from a callback,
// tries each meaningful one as an extent line and then as key and value, and stores the raw values
// in desc. Once the lines end, FinishParse converts names to UTF-8, fills in defaults and looks up
// the data key; it has to wait because the encoding may stand anywhere in the text. The writer
// converts names back and uses the same word tables as the parser. A failed parse leaves desc
// partly filled.
const char *const accessWords[] = {"UNSET", "NOIO", "RO", "RW"};

// The reader accepts any word of the table, while the writer takes the first word whose kind
// matches, so order matters once a kind has several words.
struct KindWord {
   const char *word;
   uint32_t kind;
};

/* The writer's keyword of each kind 0..15 (none for 5 and 9) and the reader's extra words. */
const KindWord kindWords[] = {
   {"SPARSE", 0},        {"FLAT", 1},           {"ZERO", 2},         {"DEVICE", 3},
   {"VHD", 4},           {"VHDFIXED", 6},       {"LEGACYSPARSE", 7}, {"CLUSTERSPARSE", 8},
   {"CLUSTERFLAT", 10},  {"CLUSTERDEVICE", 11}, {"CLUSTERRAW", 12},  {"LEGACYFLAT", 13},
   {"LEGACYDEVICE", 14}, {"IMAGE", 15},         {"READER", 16},      {"STREAM", 16},
   {"REMOTE", 16},
};

// The parser compares and strips sizeof minus one characters, here 4, so this has to stay an array
// and not become a pointer.
const char DB_PREFIX[] = "ddb.";
const char DB_ENCODING[] = "encoding";
const char DB_CYLINDERS[] = "geometry.cylinders";
const char DB_HEADS[] = "geometry.heads";
const char DB_SECTORS[] = "geometry.sectors";
// Its lines are blank or start with "#", so the parser skips them all when the text is read back.
const char DB_HEADING[] = "\n\n# Disk database entries\n#\n\n";
static_assert(sizeof DB_HEADING - 1 == 29, "the database heading is 29 bytes");

/* The join of a reader extent's argument and the secret the ring keeps for it. */
const char SECRET_JOIN[] = "%s|%s";

// A carriage return is not blank here, so a source of lines has to remove line ends completely.
bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

std::string
Trim(const std::string &s)
{
   size_t a = 0;
   size_t b = s.size();
   while (a < b && IsBlank(s[a])) {
      a++;
   }
   while (b > a && IsBlank(s[b - 1])) {
      b--;
   }
   return s.substr(a, b - a);
}

/* The next run of non-blank characters from *pos. */
std::string
Token(const std::string &line, size_t *pos)
{
   // At the end of the line this yields an empty token and leaves *pos at the line's size, which
   // callers can pass in again. In "RW 4192256 SPARSE" a call with *pos at 2 returns "4192256" and
   // moves it to 10.
   while (*pos < line.size() && IsBlank(line[*pos])) {
      (*pos)++;
   }
   size_t start = *pos;
   while (*pos < line.size() && !IsBlank(line[*pos])) {
      (*pos)++;
   }
   return line.substr(start, *pos - start);
}

/* The value of a decimal token (optionally signed); false when it is none. */
bool
ParseInt64(const std::string &token, int64_t *value)
{
   if (token.empty()) {
      return false;
   }
   char *end = nullptr;
   // strtoll reports overflow through errno and does not clear it on success, so an old value
   // would make a good number fail.
   errno = 0;
   long long v = strtoll(token.c_str(), &end, 10);
   // The whole token must be used up: "12x" stops at the x and is refused.
   if (errno != 0 || end == token.c_str() || *end != '\0') {
      return false;
   }
   *value = v;
   return true;
}

/* A 32-bit identifier in the descriptor's number format (hexadecimal). */
bool
ParseId(const std::string &value, uint32_t *id)
{
   unsigned int v;
   char extra;
   // The extra character detects trailing text. "0a1b2c3d" fills one item and passes; "12g" fills
   // two and is refused.
   if (sscanf(value.c_str(), "%x%c", &v, &extra) != 1) {
      return false;
   }
   *id = v;
   return true;
}

char *
Dup(const std::string &s)
{
   return MEM_STRDUP_OR_DIE(s.c_str());
}

// Logs at most 80 characters of the line and returns the error, so that callers can report and
// fail in one statement.
DiskLibError
Syntax(const DiskDescriptor *desc, const std::string &line, const char *why)
{
   Log_Message("DISKLIB-DSCPTR: \"%s\": %s in line \"%.80s\"\n", desc->displayPath, why,
               line.c_str());
   return DISKLIBERR_INVALID_VALUE;
}

// Marks the entries already seen, for those that may occur once. The header key and the old
// database name of the create type share one flag, as do those of the parent file name, so a text
// with both forms is refused. Entries without a flag here, such as native or usageFile, may
// repeat, and the last one wins.
struct ParseState {
   bool version;
   bool contentId;
   bool parentContentId;
   bool createType;
   bool parentFileName;
   bool keyId;
   bool keySafe;
};

/* An extent line, or false when the line is none (unknown access word or kind). */
bool
ParseExtentLine(const std::string &line, DiskDescriptorExtent *ext, DiskLibError *err,
                const DiskDescriptor *desc)
{
   size_t pos = 0;
   std::string access = Token(line, &pos);
   uint32_t a = 0;
   // Starts after UNSET, so that word is not accepted and a stays 0 when nothing matches. A line
   // such as "version=1" ends here, as its first token is no access word.
   for (uint32_t i = DISKDESC_ACCESS_NONE; i <= DISKDESC_ACCESS_READ_WRITE; i++) {
      if (strcasecmp(access.c_str(), accessWords[i]) == 0) {
         a = i;
      }
   }
   if (a == 0) {
      return false;
   }
   std::string size = Token(line, &pos);
   std::string keyword = Token(line, &pos);
   const KindWord *kw = nullptr;
   for (const KindWord &k : kindWords) {
      if (strcasecmp(keyword.c_str(), k.word) == 0) {
         kw = &k;
      }
   }
   if (kw == nullptr) {
      // The caller then tries the line as key and value, so an unknown kind usually surfaces as a
      // syntax error.
      return false;
   }
   int64_t sectors;
   // From here on the line counts as an extent line, so a bad size is reported through *err with a
   // true return. Nothing has been allocated yet, so the caller has nothing to free.
   if (!ParseInt64(size, &sectors) || sectors < 0) {
      /* A negative or malformed size would wrap into a huge extent. */
      *err = Syntax(desc, line, "bad extent size");
      return true;
   }
   while (pos < line.size() && IsBlank(line[pos])) {
      pos++;
   }
   // The argument is kept exactly as written, quotes and inner blanks included, because the writer
   // puts it back unchanged. RW 4192256 SPARSE "disk-s001.pqdk" stores the name with both quotes.
   std::string rest = line.substr(pos);
   ext->kind = kw->kind;
   ext->access = a;
   ext->sectors = (uint64_t)sectors;
   ext->fileName = rest.empty() ? nullptr : Dup(rest);
   ext->publicLength = rest.size();
   *err = DISKLIBERR_SUCCESS;
   return true;
}

/* Splits "key = value" (the value unquoted); false on a syntax error. */
bool
SplitKeyValue(const std::string &line, std::string *key, std::string *value)
{
   // The first equals sign separates, so a value may contain further ones.
   size_t eq = line.find('=');
   if (eq == std::string::npos) {
      return false;
   }
   *key = Trim(line.substr(0, eq));
   std::string v = Trim(line.substr(eq + 1));
   if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
      // The last matching quote closes the value, so inner quotes survive: "a"b" has its close at
      // index 4 and gives a"b. Text behind the closing quote is dropped. A close at 0 means the
      // opening quote has no partner.
      size_t close = v.rfind(v[0]);
      if (close == 0) {
         return false;
      }
      v = v.substr(1, close - 1);
   }
   *value = v;
   return true;
}

void
AppendExtent(DiskDescriptor *desc, const DiskDescriptorExtent &ext)
{
   desc->extents = static_cast<DiskDescriptorExtent *>(
      MEM_REALLOC_OR_DIE(desc->extents, (desc->extentCount + 1) * sizeof(DiskDescriptorExtent)));
   // The entry is copied as it stands, so desc takes over its fileName and the caller must not
   // free it.
   desc->extents[desc->extentCount++] = ext;
}

/* Joins the secret the ring keeps to a reader extent's argument. */
void
AddReaderSecret(DiskDescriptorExtent *ext, const DiskDescriptorKeys *keys)
{
   if (keys == nullptr || keys->ring == nullptr || ext->fileName == nullptr) {
      return;
   }
   char *secret = nullptr;
   if (KeySafeUserRing_GetPassword(keys->ring, &secret) != KEYSAFE_ERROR_SUCCESS ||
       secret == nullptr) {
      return;
   }
   if (*secret != '\0') {
      // The two extra bytes are the separator and the NUL: an argument of 3 characters and a
      // secret of 2 need 7 bytes.
      size_t n = strlen(ext->fileName) + strlen(secret) + 2;
      char *joined = static_cast<char *>(MEM_ALLOC_OR_DIE(n));
      snprintf(joined, n, SECRET_JOIN, ext->fileName, secret);
      // Measured on the argument alone, before it is freed, so that the public part ends where the
      // secret begins.
      ext->publicLength = strlen(ext->fileName);
      free(ext->fileName);
      ext->fileName = joined;
   }
   Util_ZeroFreeString(secret);
}

DiskLibError
ParseHeaderEntry(DiskDescriptor *desc, ParseState *st, const std::string &line,
                 const std::string &key, const std::string &value)
{
   const char *k = key.c_str();
   // Answers true the first time and false on a repeat. Callers put it first in their condition,
   // so a repeated entry fails before its value overwrites the earlier one.
   auto once = [&](bool *seen) {
      if (*seen) {
         return false;
      }
      *seen = true;
      return true;
   };
   /* The create type, from the header key or its old database name. */
   auto createType = [&]() {
      if (!once(&st->createType)) {
         return Syntax(desc, line, "repeated create type");
      }
      desc->createType = DiskLib_KindByName(value.c_str());
      // This value also means that no create type was set, so letting it through would make
      // FinishParse replace an unknown name with a default.
      if (desc->createType == DISKLIB_KIND_COUNT) {
         return Syntax(desc, line, "unknown create type");
      }
      return (DiskLibError)DISKLIBERR_SUCCESS;
   };
   if (strcasecmp(k, "version") == 0) {
      int64_t v;
      // ParseInt64 accepts a sign, hence the separate test for negative versions.
      if (!once(&st->version) || !ParseInt64(value, &v) || v < 0) {
         return Syntax(desc, line, "bad or repeated version");
      }
      if (v > 3) {
         Log_Message("DISKLIB-DSCPTR: \"%s\": version %lld is not supported\n",
                     desc->displayPath, (long long)v);
         return DISKLIBERR_UNSUPPORTED_VERSION;
      }
      desc->version = (uint32_t)v;
   } else if (strcasecmp(k, "contentId") == 0) {
      if (!once(&st->contentId) || !ParseId(value, &desc->contentId)) {
         return Syntax(desc, line, "bad or repeated content identifier");
      }
   } else if (strcasecmp(k, "parentContentId") == 0) {
      if (!once(&st->parentContentId) || !ParseId(value, &desc->parentContentId)) {
         return Syntax(desc, line, "bad or repeated parent content identifier");
      }
   } else if (strcasecmp(k, "createType") == 0) {
      DiskLibError err = createType();
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   } else if (strcasecmp(k, "parentFileNameHint") == 0) {
      if (!once(&st->parentFileName)) {
         return Syntax(desc, line, "repeated parent file name");
      }
      // Nothing is freed first because the flag lets this happen once per parse; desc must
      // therefore arrive without a parent name.
      desc->parentFileName = Dup(value);
   } else if (strcasecmp(k, "native") == 0) {
      // Anything but "yes" counts as no; no spelling is an error.
      desc->yesNoFlag = strcasecmp(value.c_str(), "yes") == 0;
   } else if (strcasecmp(k, "dataKeyId") == 0) {
      if (!once(&st->keyId) || !ParseId(value, &desc->keyId)) {
         return Syntax(desc, line, "bad or repeated key identifier");
      }
   } else if (strcasecmp(k, "dataKeySafe") == 0) {
      if (!once(&st->keySafe)) {
         return Syntax(desc, line, "repeated key safe");
      }
      KeySafeError kerr = KeySafe_Import(value.c_str(), value.size() + 1, &desc->keySafe);
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         // A null keySafe is what later steps take as a disk without encryption, so no leftover
         // pointer may stay here.
         desc->keySafe = nullptr;
         Log_Message("DISKLIB-DSCPTR: \"%s\": the key safe does not import: %s\n",
                     desc->displayPath, KeySafeError_ToString(kerr));
         return DiskLib_MakeError(DISKLIBERR_KEYSTORE, (uint32_t)kerr);
      }
   } else if (strcasecmp(k, "changeTrackPath") == 0) {
      // This entry may repeat, so the earlier name is released before the new one is stored.
      free(desc->changeTrackFile);
      desc->changeTrackFile = Dup(value);
   } else if (strcasecmp(k, "usageFile") == 0) {
      free(desc->extraFile);
      desc->extraFile = Dup(value);
   } else if (strcasecmp(k, "encoding") == 0) {
      StringEncoding e = Unicode_EncodingNameToEnum(value.c_str());
      if (e == STRING_ENCODING_UNKNOWN) {
         Log_Message("DISKLIB-DSCPTR: \"%s\": unknown encoding \"%s\"\n", desc->displayPath,
                     value.c_str());
         return DISKLIBERR_ENCODING;
      }
      // Applies to the entire text, including names on earlier lines, because conversion waits for
      // FinishParse. The flag beside it makes the writer keep the encoding in the header instead
      // of the database.
      desc->encoding = e;
      desc->encodingGiven = true;
   } else if (strncasecmp(k, DB_PREFIX, sizeof DB_PREFIX - 1) == 0) {
      std::string dbKey = key.substr(sizeof DB_PREFIX - 1);
      if (strcasecmp(dbKey.c_str(), "createType") == 0) {
         DiskLibError err = createType();
         if (!DiskLib_IsSuccess(err)) {
            return err;
         }
         // The writer knows only the header form of this entry, so the descriptor is marked as
         // needing a rewrite.
         desc->dirty = true;
      } else if (strcasecmp(dbKey.c_str(), "parentFileName") == 0) {
         if (!once(&st->parentFileName)) {
            return Syntax(desc, line, "repeated parent file name");
         }
         desc->parentFileName = Dup(value);
         desc->dirty = true;
      } else {
         DiskDB_Set(desc->diskDb, dbKey.c_str(), value.c_str());
      }
   } else {
      // An unknown entry is not kept in desc, so it disappears when the descriptor is next
      // written.
      Log_Message("DISKLIB-DSCPTR: \"%s\": ignoring \"%s\"\n", desc->displayPath, k);
   }
   return DISKLIBERR_SUCCESS;
}

/* The process's default descriptor encoding (the host's, else UTF-8), computed once. */
StringEncoding
DefaultEncoding(void)
{
   // A function-local static is initialised once, even when several threads arrive together.
   static const StringEncoding e = [] {
      StringEncoding d = Unicode_GetDefaultEncoding();
      return Unicode_IsEncodingValid(d) ? d : STRING_ENCODING_UTF8;
   }();
   return e;
}

/*
 * Converts a text in place from the descriptor's encoding to UTF-8. The
 * text is a NUL-terminated copy of a descriptor value, so its length in
 * bytes is its strlen: an encoding of wider code units (one the descriptor
 * names) would otherwise look for a wider terminator past the buffer.
 */
bool
ToUtf8(char **text, StringEncoding encoding)
{
   if (*text == nullptr) {
      return true;
   }
   UnicodeIndex length = (UnicodeIndex)strlen(*text);
   if (!Unicode_IsBufferValid(*text, length, encoding)) {
      return false;
   }
   Unicode u = Unicode_AllocWithLength(*text, length, encoding);
   if (u == nullptr) {
      return false;
   }
   // The old text is released only after the conversion succeeded, so on failure *text still
   // points to a valid string.
   free(*text);
   *text = const_cast<char *>(u);
   return true;
}

/* A copy of a UTF-8 text in the encoding; false when it does not fit. */
bool
FromUtf8(const char *text, StringEncoding encoding, std::string *out)
{
   if (text == nullptr) {
      // An absent name and an empty one both come out empty; the writer tells them apart by the
      // field in desc.
      out->clear();
      return true;
   }
   size_t n = 0;
   void *bytes = Unicode_ExportToEncoding(text, encoding, -1, &n);
   if (bytes == nullptr) {
      return false;
   }
   // The length is passed explicitly because text in a wider encoding can contain zero bytes.
   out->assign(static_cast<char *>(bytes), n);
   free(bytes);
   return true;
}

DiskLibError
FinishParse(DiskDescriptor *desc, uint32_t flags, const DiskDescriptorKeys *keys,
            DiskKeyList *keyList, DiskLibKey **dataKey)
{
   /* 1. Character set. */
   if (!desc->encodingGiven) {
      // Without a header entry the database's encoding decides, and without that the process
      // default.
      char *fromDb = DiskDB_Get(desc->diskDb, DB_ENCODING);
      desc->encoding = fromDb != nullptr ? Unicode_EncodingNameToEnum(fromDb) : DefaultEncoding();
      free(fromDb);
   }
   if (!Unicode_IsEncodingValid(desc->encoding)) {
      Log_Message("DISKLIB-DSCPTR: \"%s\": the encoding is not supported\n", desc->displayPath);
      return DISKLIBERR_ENCODING;
   }
   StringEncoding e = desc->encoding;
   // The chain stops at the first name that fails, which leaves earlier names converted and later
   // ones not.
   bool ok = ToUtf8(&desc->parentFileName, e) && ToUtf8(&desc->changeTrackFile, e) &&
             ToUtf8(&desc->extraFile, e);
   for (uint32_t i = 0; ok && i < desc->extentCount; i++) {
      DiskDescriptorExtent &x = desc->extents[i];
      size_t before = x.fileName != nullptr ? strlen(x.fileName) : 0;
      ok = ToUtf8(&x.fileName, e);
      // Equal lengths mean that no secret was joined, so the public length follows the converted
      // name. A Latin-1 name of 5 bytes with one accented letter becomes 6 bytes in UTF-8, and
      // publicLength goes from 5 to 6. With a secret, the length set by AddReaderSecret stays.
      if (ok && x.publicLength == before) {
         x.publicLength = x.fileName != nullptr ? strlen(x.fileName) : 0;
      }
   }
   if (!ok) {
      Log_Message("DISKLIB-DSCPTR: \"%s\": a name is not valid in %s\n", desc->displayPath,
                  Unicode_EncodingEnumToName(e));
      return DISKLIBERR_ENCODING;
   }
   if (!desc->encodingGiven) {
      // Records the encoding that was used, so that a written descriptor reads the same on a host
      // with another default.
      DiskDB_Set(desc->diskDb, DB_ENCODING, Unicode_EncodingEnumToName(e));
   }

   /* 2. Extents. */
   if (desc->extentCount == 0) {
      Log_Message("DISKLIB-DSCPTR: \"%s\": no extents\n", desc->displayPath);
      return DISKLIBERR_INVALID_VALUE;
   }

   /* 3. Create type. */
   if (desc->createType == DISKLIB_KIND_COUNT) {
      // A nonzero offset means that the text lies inside an extent's file, which fits a monolithic
      // disk; a text at offset 0 is taken for a split one.
      desc->createType = desc->descriptorOffset != 0 ? DISKLIB_KIND_MONOLITHIC_SPARSE
                                                     : DISKLIB_KIND_SPLIT_SPARSE;
      desc->dirty = true;
   }

   /* 4. A monolithic disk's extent is the descriptor's own file. */
   if ((desc->createType == DISKLIB_KIND_MONOLITHIC_SPARSE ||
        desc->createType == DISKLIB_KIND_STREAM_OPTIMIZED) &&
       desc->path != nullptr) {
      // The name in the text is replaced by the last component of the path, so the entry still
      // fits after the file was renamed. The path /vm/disk.pqdk gives "disk.pqdk" with quotes, as
      // in an extent line. This change alone does not set dirty.
      const char *slash = strrchr(desc->path, '/');
      std::string base = slash != nullptr ? slash + 1 : desc->path;
      std::string quoted = "\"" + base + "\"";
      free(desc->extents[0].fileName);
      desc->extents[0].fileName = Dup(quoted);
      desc->extents[0].publicLength = quoted.size();
   }

   /* 5. The data key. */
   if (desc->keySafe == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   // Having no ring, or a ring without a fitting key, is not final: keyList may already hold the
   // disk's key, or the flags may allow an open without one. Other unlock errors end the parse.
   if (keys != nullptr && keys->ring != nullptr) {
      KeySafeError kerr = KeySafe_Unlock(keys->state, desc->keySafe, keys->ring);
      if (kerr == KEYSAFE_ERROR_SUCCESS) {
         const uint8_t *contents;
         size_t length;
         // Failing to add the keys is only logged, since the search below decides whether the
         // disk's key is available.
         if (KeySafe_GetContents(desc->keySafe, &contents, &length) != KEYSAFE_ERROR_SUCCESS ||
             keyList == nullptr ||
             DiskKeyList_FromText(keyList, reinterpret_cast<const char *>(contents), length) ==
                0) {
            Log_Message("DISKLIB-DSCPTR: \"%s\": the unlocked keys were not added\n",
                        desc->displayPath);
         }
      } else if (kerr != KEYSAFE_ERROR_NEED_KEY) {
         Log_Message("DISKLIB-DSCPTR: \"%s\": the key safe does not unlock: %s\n",
                     desc->displayPath, KeySafeError_ToString(kerr));
         return DiskLib_MakeError(DISKLIBERR_KEYSTORE, (uint32_t)kerr);
      }
   }
   DiskLibKey *found = keyList != nullptr ? DiskKeyList_Find(keyList, desc->keyId) : nullptr;
   if (found == nullptr && (flags & DISKDESC_OPEN_KEYLESS) == 0) {
      Log_Message("DISKLIB-DSCPTR: \"%s\": no key opens the disk\n", desc->displayPath);
      return DISKLIBERR_NEED_KEY;
   }
   // The found key goes to the caller together with its reference; when nobody takes it, the
   // reference is given up here.
   if (dataKey != nullptr) {
      *dataKey = found;
   } else {
      DiskLibKey_Release(found);
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * Lines of a byte range, ended as the file reader ends them: at "\n", at
 * "\r" (with a "\n" that follows), or at a NUL byte, which ends the
 * input; cut at 8192 characters. A "\r" that did not end a line here
 * would be lost when the text is written and read again.
 */
struct MemoryLines {
   // The next unread character; the input is used up once it reaches end.
   const char *at;
   const char *end;
};

int
NextMemoryLine(void *context, std::string *line)
{
   MemoryLines *m = static_cast<MemoryLines *>(context);
   // A last line without a line end is still returned with 2, and the call after it answers 1. A
   // final newline does not produce an extra empty line.
   if (m->at >= m->end) {
      return 1;
   }
   const char *p = m->at;
   while (p < m->end && *p != '\n' && *p != '\r' && *p != '\0' &&
          (size_t)(p - m->at) < DISKDESC_MAX_LINE) {
      p++;
   }
   line->assign(m->at, p - m->at);
   // The end is tested before *p is read. A line cut at the limit continues in the next call, with
   // no character lost; if exactly 8192 characters precede a newline, the next line is empty and
   // gets skipped as blank.
   if (p == m->end || (size_t)(p - m->at) == DISKDESC_MAX_LINE) {
      m->at = p;
   } else if (*p == '\0') {
      // Pulling end back makes the next call answer 1, so zero padding behind an embedded text is
      // not read as lines.
      m->at = m->end = p;
   } else if (*p == '\r' && p + 1 < m->end && p[1] == '\n') {
      m->at = p + 2;
   } else {
      m->at = p + 1;
   }
   return 2;
}

}  // namespace

bool
DiskDescriptorIsTextStart(const std::string &line)
{
   int v;
   // Stricter than the parser: the key must be in lower case, begin the line and be followed
   // directly by the equals sign. Text after the number is not looked at.
   return sscanf(line.c_str(), "version=%d", &v) == 1;
}

bool
DiskDescriptorIsMeaningless(const std::string &line)
{
   // Only a "#" in the first column makes a comment; with a blank before it the line goes on to
   // the grammar.
   if (!line.empty() && line[0] == '#') {
      return true;
   }
   for (char c : line) {
      if (!IsBlank(c)) {
         return false;
      }
   }
   return true;
}

DiskLibError
DiskDescriptor_ParseText(DiskDescriptorLineFn next, void *context, DiskDescriptor *desc,
                         uint32_t flags, const DiskDescriptorKeys *keys, DiskKeyList *keyList,
                         DiskLibKey **dataKey)
{
   if (dataKey != nullptr) {
      *dataKey = nullptr;
   }
   ParseState st = {};
   std::string line;
   for (;;) {
      int r = next(context, &line);
      if (r == 0) {
         Log_Message("DISKLIB-DSCPTR: \"%s\": the descriptor could not be read\n",
                     desc->displayPath);
         return DiskLib_MakeError(DISKLIBERR_AIOMGR, AIOMGR_BAD_DATA);
      }
      if (r == 1) {
         break;
      }
      if (DiskDescriptorIsMeaningless(line)) {
         continue;
      }
      DiskDescriptorExtent ext = {};
      DiskLibError err = DISKLIBERR_SUCCESS;
      // Tried before key and value because a file argument may contain an equals sign: RW 100
      // SPARSE "a=b.pqdk" would otherwise be split in the middle of the name.
      if (ParseExtentLine(line, &ext, &err, desc)) {
         if (!DiskLib_IsSuccess(err)) {
            return err;
         }
         // The entry does not belong to desc yet, so its name must be freed here. Entry 10000 is
         // accepted and the next one is refused.
         if (desc->extentCount >= DISKDESC_MAX_EXTENTS) {
            free(ext.fileName);
            Log_Message("DISKLIB-DSCPTR: \"%s\": more than %u extents\n", desc->displayPath,
                        (unsigned)DISKDESC_MAX_EXTENTS);
            return DISKLIBERR_INVALID_VALUE;
         }
         if (ext.kind == DISKDESC_EXTENT_READER) {
            // The secret exists in memory only, as the writer refuses extents of this kind.
            AddReaderSecret(&ext, keys);
         }
         AppendExtent(desc, ext);
         continue;
      }
      std::string key;
      std::string value;
      if (!SplitKeyValue(line, &key, &value)) {
         return Syntax(desc, line, "syntax error");
      }
      err = ParseHeaderEntry(desc, &st, line, key, value);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   }
   return FinishParse(desc, flags, keys, keyList, dataKey);
}

DiskLibError
DiskDescriptor_ParseBytes(const void *bytes, size_t length, DiskDescriptor *desc,
                          uint32_t flags, const DiskDescriptorKeys *keys, DiskKeyList *keyList,
                          DiskLibKey **dataKey)
{
   MemoryLines m = {static_cast<const char *>(bytes), static_cast<const char *>(bytes) + length};
   return DiskDescriptor_ParseText(NextMemoryLine, &m, desc, flags, keys, keyList, dataKey);
}

/* ---- The writer ---- */

static bool
FormatNames(DiskDescriptor *desc, StringEncoding e, std::string names[3],
            std::string *extents)
{
   // The order fixes the indexes the writer uses: 0 parent name, 1 change tracking file, 2 usage
   // file.
   const char *fields[3] = {desc->parentFileName, desc->changeTrackFile, desc->extraFile};
   for (int i = 0; i < 3; i++) {
      if (!FromUtf8(fields[i], e, &names[i])) {
         return false;
      }
   }
   for (uint32_t i = 0; i < desc->extentCount; i++) {
      if (!FromUtf8(desc->extents[i].fileName, e, &extents[i])) {
         return false;
      }
   }
   return true;
}

// Adds quotes without escaping inner ones; SplitKeyValue closes at the last quote, so a double
// quote inside the value is read back.
static std::string
Quoted(const char *key, const std::string &value)
{
   return std::string(key) + "=\"" + value + "\"\n";
}

DiskLibError
DiskDescriptor_FormatText(DiskDescriptor *desc, std::string *text)
{
   text->clear();
   StringEncoding e = Unicode_IsEncodingValid(desc->encoding) ? desc->encoding
                                                              : DefaultEncoding();
   std::string names[3];
   // Slot i holds the encoded argument of extent i. The array is a plain allocation, so each early
   // return below has to delete it.
   std::string *extents = new std::string[desc->extentCount + 1];
   if (!FormatNames(desc, e, names, extents)) {
      Log_Message("DISKLIB-DSCPTR: \"%s\": a name does not fit %s; writing it in %s\n",
                  desc->displayPath, Unicode_EncodingEnumToName(e),
                  Unicode_EncodingEnumToName(STRING_ENCODING_UTF8));
      // Falls back to UTF-8 for the entire text, converting all names again. The new encoding must
      // be recorded before any output, because either the header entry or the database entry
      // written below names it.
      e = STRING_ENCODING_UTF8;
      desc->encoding = e;
      if (!desc->encodingGiven) {
         DiskDB_Set(desc->diskDb, DB_ENCODING, Unicode_EncodingEnumToName(e));
      }
      if (!FormatNames(desc, e, names, extents)) {
         delete[] extents;
         return DISKLIBERR_ENCODING;
      }
   }
   const DiskLibKindInfo *kind = DiskLib_KindInfo(desc->createType);
   if (kind == nullptr || kind->typeName == nullptr) {
      delete[] extents;
      Log_Message("DISKLIB-DSCPTR: \"%s\": create type %u cannot be written\n",
                  desc->displayPath, desc->createType);
      return DISKLIBERR_INVALID_VALUE;
   }
   char buf[64];
   std::string &t = *text;
   t += "# Disk descriptor\n";
   snprintf(buf, sizeof buf, "version=%u\n", desc->version);
   t += buf;
   if (desc->encodingGiven) {
      t += Quoted("encoding", Unicode_EncodingEnumToName(e));
   }
   // Eight hexadecimal digits are what ParseId reads back: 0x1234 is written as 00001234 and
   // returns as the same number.
   snprintf(buf, sizeof buf, "contentId=%08x\n", desc->contentId);
   t += buf;
   snprintf(buf, sizeof buf, "parentContentId=%08x\n", desc->parentContentId);
   t += buf;
   t += Quoted("native", desc->yesNoFlag ? "yes" : "no");
   t += Quoted("createType", kind->typeName);
   // Zero stands for no key identifier, so the entry is left out.
   if (desc->keyId != 0) {
      snprintf(buf, sizeof buf, "dataKeyId=%08x\n", desc->keyId);
      t += buf;
   }
   if (desc->keySafe != nullptr) {
      char *safeText = nullptr;
      size_t safeLength = 0;
      KeySafeError kerr = KeySafe_Export(desc->keySafe, &safeText, &safeLength);
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         delete[] extents;
         return DiskLib_MakeError(DISKLIBERR_KEYSTORE, (uint32_t)kerr);
      }
      t += Quoted("dataKeySafe", safeText);
      free(safeText);
   }
   // Without a parent a blank line takes the entry's place, which the parser skips. The field is
   // tested rather than names[0], as that is empty for an empty name too.
   t += desc->parentFileName != nullptr ? Quoted("parentFileNameHint", names[0]) : "\n";
   t += "# Extents\n";
   for (uint32_t i = 0; i < desc->extentCount; i++) {
      const DiskDescriptorExtent &x = desc->extents[i];
      const char *word = nullptr;
      for (const KindWord &k : kindWords) {
         // Keeps the first word of a kind. Reader extents are excluded on purpose, so they end in
         // the error below along with kinds that have no word.
         if (k.kind == x.kind && word == nullptr && x.kind != DISKDESC_EXTENT_READER) {
            word = k.word;
         }
      }
      // The bound on access also protects the index into accessWords.
      if (word == nullptr || x.access > DISKDESC_ACCESS_READ_WRITE) {
         delete[] extents;
         Log_Message("DISKLIB-DSCPTR: \"%s\": extent %u (kind %u) cannot be written\n",
                     desc->displayPath, i, x.kind);
         return DISKLIBERR_NOT_SUPPORTED;
      }
      // The longest result is 40 characters (5 for the access word, 20 digits, 13 for the kind and
      // two blanks), so buf holds it with room to spare.
      snprintf(buf, sizeof buf, "%s %" PRIu64 " %s", accessWords[x.access], x.sectors, word);
      t += buf;
      if (x.fileName != nullptr) {
         t += " " + extents[i];
      }
      t += "\n";
   }
   if (desc->changeTrackFile != nullptr) {
      t += Quoted("changeTrackPath", names[1]);
   }
   if (desc->extraFile != nullptr) {
      t += Quoted("usageFile", names[2]);
   }
   delete[] extents;
   t += DB_HEADING;
   int32_t heads = 0;
   int32_t sectors = 0;
   // For a first extent of this kind the cylinder count is derived from its size instead of
   // copied: 4192256 sectors with 16 heads and 63 sectors per track give 262016 and then 4158,
   // rounded down. The tests for positive values prevent a division by zero. Only an existing
   // cylinders entry is affected, and the database in memory keeps its old value.
   bool computeCylinders = desc->extents[0].kind == DISKDESC_EXTENT_CLUSTER_FLAT &&
                           DiskDB_GetInt(desc->diskDb, DB_HEADS, &heads) &&
                           DiskDB_GetInt(desc->diskDb, DB_SECTORS, &sectors) && heads > 0 &&
                           sectors > 0;
   for (DiskDBEntry *d = desc->diskDb->first; d != nullptr; d = d->next) {
      std::string value = d->value;
      if (computeCylinders && strcmp(d->key, DB_CYLINDERS) == 0) {
         uint64_t c = desc->extents[0].sectors / (uint64_t)heads / (uint64_t)sectors;
         value = std::to_string(c > 0x7FFFFFF ? 0x7FFFFFFFull : c);
      }
      // The blanks around the equals sign are trimmed again by SplitKeyValue.
      t += std::string(DB_PREFIX) + d->key + " = \"" + value + "\"\n";
   }
   return DISKLIBERR_SUCCESS;
}

// The name is later written out exactly as given, so it must already have the form of an extent
// line's argument, including any quotes. The limit on the number of extents is enforced by the
// parser and not here.
void
DiskDescriptor_AddExtent(DiskDescriptor *desc, uint32_t kind, uint32_t access, uint64_t sectors,
                         const char *fileName)
{
   DiskDescriptorExtent ext = {};
   ext.kind = kind;
   ext.access = access;
   ext.sectors = sectors;
   ext.fileName = fileName != nullptr ? MEM_STRDUP_OR_DIE(fileName) : nullptr;
   ext.publicLength = fileName != nullptr ? strlen(fileName) : 0;
   AppendExtent(desc, ext);
}
