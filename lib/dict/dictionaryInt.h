/*
 * dictionaryInt.h --
 *
 *    Declarations shared by the files of the dictionary module: the
 *    dictionary record, the parse of one read line, encodings, messages,
 *    the file-system steps and the encryption steps.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dict/dictionary.h"
#include "misc/byteBuf.h"
#include "misc/hashTable.h"
#include "user/msg.h"

struct Dictionary {
   DictionaryEntry *entryHead;
   DictionaryEntry *entryTail;
   DictionaryLine *lineHead;
   DictionaryLine *lineTail;
   char *fileName;           /* for messages while a load runs, else NULL */
   int lineNumber;           /* 1-based line being parsed; 0 outside a load */
   HashTable *index;         /* name -> entry; 512 buckets, no case, keys not copied */
   KeySafe *keySafe;         /* of an unlocked encrypted dictionary */
   CryptoKey *dataKey;
   int numEntries;
   StringEncoding encoding;  /* -2 while unknown */
   /*
    * Defaults that normal getters answered for hidden plain entries. They
    * are not entries: the plain entry keeps its place in the index.
    */
   DictionaryEntry *hiddenDefaults;
   /* A removal changed the lines since the load: the file needs a rewrite. */
   bool modified;
   /*
    * The value a typed read of a program-stored text answers with
    * (Dictionary_GetEntryValue): valid until the next read.
    */
   DictionaryValue readBack;
};

/* Results of DictionaryParseReadLine. */
enum {
   DICT_PARSE_OK = 0,
   DICT_PARSE_FAILED = 1,  /* remembered; the load goes on */
   DICT_PARSE_STOP = 2,    /* the load fails at once */
};

/*
 * Takes one read line: its text, and its name and unescaped value when it
 * is an entry line (NULL otherwise). Owns the three strings (malloc'd).
 * Increments the line number first.
 */
int DictionaryParseReadLine(Dictionary *dict, char *text, char *name, char *value, int level);

/*
 * Fixes the dictionary's encoding (by number, or by name when name is not
 * NULL) and converts every text value from it to UTF-8. False, with a
 * message pending, for an unknown name, a second different encoding or a
 * value that is not valid in it.
 */
bool DictionarySetEncoding(Dictionary *dict, StringEncoding encoding, const char *name);

/* The process's default encoding, looked up once. */
StringEncoding DictionaryDefaultEncoding(void);

/* After a load: the default encoding when no ".encoding" line set one. */
bool DictionaryFinishEncoding(Dictionary *dict, StringEncoding defaultEncoding, bool hadBom);

/* Reads NUL-terminated text line by line (the buffer form of a load). */
bool DictionaryLoadBuffer(Dictionary *dict, const char *text, int level, bool append,
                          StringEncoding defaultEncoding);

/* The entry of a name as the index has it (plain entries included), or NULL. */
DictionaryEntry *DictionaryFind(const Dictionary *dict, const char *name);

/* Whether lookups without DICT_FLAG_PLAIN must not see this entry. */
bool DictionaryIsHidden(const Dictionary *dict, const DictionaryEntry *entry);

/* Whether the entry lies in an encrypted dictionary and not in its plain part. */
bool DictionaryIsSecret(const Dictionary *dict, const DictionaryEntry *entry);

/* Frees an entry's name, text and text cache, and the entry. */
void DictionaryFreeEntry(DictionaryEntry *entry);

/* Removes the entries (with their lines) for which the test is true. */
void DictionaryRemove(Dictionary *dict, DictionaryMatchFn test, void *data);

/*
 * Sets an entry's value (DictionarySetValue): converts between an untyped
 * and a typed side first, marks it modified when the value changed or
 * when forced, and gives it level.
 */
void DictionarySetValue(DictionaryEntry *entry, const void *value, int type, int level,
                        bool force);

/* ---- Messages ---- */

/*
 * Appends the message in the form that fits the dictionary's state:
 * noFile without a file name, noLine (file name first) after the last
 * line, full (file name and line number first) during a load.
 */
template <typename... Args>
static inline void
DictionaryAppendMsg(const Dictionary *dict, const char *full, const char *noLine,
                    const char *noFile, Args... args)
{
   if (dict->fileName == nullptr) {
      Msg_Append(noFile, args...);
   } else if (dict->lineNumber == 0) {
      Msg_Append(noLine, dict->fileName, args...);
   } else {
      Msg_Append(full, dict->fileName, dict->lineNumber, args...);
   }
}

/* ---- Files (dictionaryFile.cpp) ---- */

/*
 * The hooks through which a write flushes and syncs its file; tests
 * replace them to make those steps fail. Each returns 0 or -1 with errno
 * set.
 */
struct DictionaryFileHooks {
   int (*flush)(FILE *stream);
   int (*sync)(int fd);
};
extern DictionaryFileHooks dictionaryFileHooks;

/*
 * The entry's value as text: a text entry's own text, else a rendering
 * kept in the entry's text cache (valid until the next rendering or the
 * entry's end).
 */
const char *DictionaryEntryText(DictionaryEntry *e);

/* ---- Encryption (dictionaryCrypt.cpp) ---- */

/* Frees the key safe and releases the data key. */
void DictionaryFreeKeys(Dictionary *dict);

/*
 * The two lines that stand for an encrypted body ("encryption.keySafe"
 * and "encryption.data"), appended to out. False (logged) on failure.
 */
bool DictionaryEncryptData(Dictionary *dict, const char *body, size_t length, ByteBuf *out);

/*
 * Reads a decrypted body line by line (lines end at LF) into the
 * dictionary at level. The entries already present are the clear part
 * (plain or header): a decrypted entry replaces a clear one of the same
 * name, since the clear part is not authenticated.
 */
void DictionaryParseDecryptedBody(Dictionary *dict, const char *body, size_t length, int level);
