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
#include "dict/dictll.h"
#include "misc/byteBuf.h"
#include "user/msg.h"

/* One slot of the name index: empty while entry is NULL. */
struct DictionaryIndexSlot {
   uint32_t hash;
   uint32_t length;          /* of the name */
   DictionaryEntry *entry;
};

/* The name index (dictionaryIndex.cpp): slots a power of two, at most half used. */
struct DictionaryIndex {
   DictionaryIndexSlot *slots;
   uint32_t mask;            /* slots - 1 */
   uint32_t count;
};

struct DictionaryBlock;

struct Dictionary {
   DictionaryEntry *entryHead;
   DictionaryEntry *entryTail;
   DictionaryLine *lineHead;
   DictionaryLine *lineTail;
   char *fileName;           /* for messages while a load runs, else NULL */
   int lineNumber;           /* 1-based line being parsed; 0 outside a load */
   DictionaryIndex index;    /* name -> entry, without case; names not copied */
   DictionaryBlock *blocks;  /* what loads took their entries, lines and texts from */
   DictionaryBlock *fillBlock;   /* the block of blocks being filled, or NULL */
   DictionaryBlock *spareBlocks; /* emptied by a load's clear, for that load to reuse */
   int heapLines;            /* lines allocated alone since the clear (or more) */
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
   /* Messages of each repeatable kind the load running has given (DICT_REPEAT_*). */
   uint32_t repeats[2];
   /*
    * The value a typed read of a program-stored text answers with
    * (Dictionary_GetEntryValue): valid until the next read.
    */
   DictionaryValue readBack;
};

/*
 * Bits of DictionaryEntry.storage and DictionaryLine.storage: the parts
 * that lie in the dictionary's blocks, freed with them rather than alone.
 */
enum {
   DICT_STORE_RECORD = 0x1,  /* the entry or line record itself */
   DICT_STORE_NAME = 0x2,    /* an entry's name */
   DICT_STORE_VALUE = 0x4,   /* an entry's value text */
   DICT_STORE_TEXT = 0x8,    /* a line's text */
};

/* ---- Blocks (dictionaryBlock.cpp) ---- */

/* size bytes of the dictionary's blocks, aligned for any record; never NULL. */
void *DictionaryBlockAlloc(Dictionary *dict, size_t size);

/*
 * A block of its own of size bytes for a reader to fill (NULL data takes
 * one; a larger size moves it) before anything points into it; then kept
 * among the dictionary's blocks.
 */
char *DictionaryBlockOwnGrow(Dictionary *dict, char *data, size_t size);
size_t DictionaryBlockOwnSize(char *data);   /* at least the size asked for */
void DictionaryBlockOwnKeep(Dictionary *dict, char *data);

/*
 * Lets go of every block: nothing may point into them any more. With
 * keepSpare they are kept aside for the allocations that follow (a load
 * after its clear) until DictionaryBlocksFreeSpare; else freed.
 */
void DictionaryBlocksRelease(Dictionary *dict, bool keepSpare);
void DictionaryBlocksFreeSpare(Dictionary *dict);

/*
 * Dictionary_Clear; with keepBlocks the blocks are kept aside for the
 * load that clears (which calls DictionaryBlocksFreeSpare when it ends).
 */
void DictionaryClear(Dictionary *dict, bool keepBlocks);

/* ---- The name index (dictionaryIndex.cpp) ---- */

/* The hash of a name as the index keeps it (the same for any case of it). */
uint32_t DictionaryNameHash(const char *name, size_t length);

/* Whether two names of the same length are equal without case. */
bool DictionaryNamesEqual(const char *a, const char *b, size_t length);

/*
 * The entry of the name (length bytes, hash from DictionaryNameHash), or
 * NULL. Inline: the getters of the layered configuration ask several
 * dictionaries for each name, and most of them miss at the first slot.
 */
static inline DictionaryEntry *
DictionaryIndexFind(const DictionaryIndex *index, const char *name, size_t length, uint32_t hash)
{
   if (index->count == 0) {
      return nullptr;
   }
   for (uint32_t i = hash & index->mask;; i = (i + 1) & index->mask) {
      const DictionaryIndexSlot &s = index->slots[i];
      if (s.entry == nullptr) {
         return nullptr;
      }
      if (s.hash == hash && s.length == length &&
          DictionaryNamesEqual(s.entry->name, name, length)) {
         return s.entry;
      }
   }
}

/*
 * Enters the entry under its name (length bytes, of that hash) unless the
 * name is there: the entry the name has afterwards.
 */
DictionaryEntry *DictionaryIndexLookupOrInsert(DictionaryIndex *index, DictionaryEntry *entry,
                                               size_t length, uint32_t hash);

/* Starts bringing the slot a name of that hash is looked for in into the cache. */
static inline void
DictionaryIndexPrefetch(const DictionaryIndex *index, uint32_t hash)
{
   if (index->slots != nullptr) {
      __builtin_prefetch(&index->slots[hash & index->mask], 1);
   }
}

/* Takes the name out of the index, if it is there. */
void DictionaryIndexRemove(DictionaryIndex *index, const char *name);

/* Empties the index (keeping its slots) or frees it. */
void DictionaryIndexClear(DictionaryIndex *index);
void DictionaryIndexFree(DictionaryIndex *index);

/* Results of DictionaryParseReadLine. */
enum {
   DICT_PARSE_OK = 0,
   DICT_PARSE_FAILED = 1,  /* remembered; the load goes on */
   DICT_PARSE_STOP = 2,    /* the load fails at once */
};

/*
 * Takes one read line, the length bytes of text without its line end
 * (the line kept is the text up to a NUL in it): parses it and keeps
 * what the file format keeps of it, copied into the dictionary's blocks.
 * Increments the line number first.
 */
int DictionaryParseReadLine(Dictionary *dict, const char *text, size_t length, int level);

/*
 * DictionaryParseReadLine in two steps: the parse of the line, which
 * changes nothing, and the taking of the parsed line into the dictionary.
 */
struct DictionaryPreparedLine {
   const char *text;    /* given */
   size_t length;       /* given */
   size_t textLength;   /* up to a NUL; given, or SIZE_MAX for the parse to find */
   bool inPlace;        /* text lies in the blocks with a NUL at textLength: kept, not copied */
   bool isEntry;
   uint32_t hash;       /* of the name, for an entry line */
   DictLLSpans spans;
};
void DictionaryPrepareLine(const Dictionary *dict, DictionaryPreparedLine *line);
int DictionaryTakeLine(Dictionary *dict, const DictionaryPreparedLine *line, int level);

/*
 * Takes read lines in groups: a group is parsed first, which starts the
 * fetch of the index slots its names go to, and then taken line by line
 * in order, so the dictionary goes through the same steps as with one
 * DictionaryParseReadLine a line. A line's text must stay valid until
 * the group is taken (Flush, or an Add that fills the group).
 */
class DictionaryLineBatch {
public:
   DictionaryLineBatch(Dictionary *dict, int level) : dict_(dict), level_(level) {}
   DictionaryLineBatch(const DictionaryLineBatch &) = delete;
   DictionaryLineBatch &operator=(const DictionaryLineBatch &) = delete;

   /*
    * Adds a line of length bytes, none of them NUL; inPlace when the text
    * lies in the dictionary's blocks and a NUL follows it there. False
    * once a line has stopped the load (no later line is taken).
    */
   bool Add(const char *text, size_t length, bool inPlace)
   {
      if (stopped_) {
         return false;
      }
      lines_[count_].text = text;
      lines_[count_].length = length;
      lines_[count_].textLength = length;
      lines_[count_].inPlace = inPlace;
      return ++count_ < kLines || Flush();
   }

   /* Takes the lines added so far; false once a line has stopped the load. */
   bool Flush();

   bool stopped() const { return stopped_; }
   /* A line failed without stopping the load. */
   bool failed() const { return failed_; }

private:
   static const int kLines = 16;
   Dictionary *dict_;
   int level_;
   int count_ = 0;
   bool stopped_ = false;
   bool failed_ = false;
   DictionaryPreparedLine lines_[kLines];
};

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

/* The kinds of message a load may give once a line, and so counted past a few. */
enum {
   DICT_REPEAT_DEFINED = 0,    /* a name already defined */
   DICT_REPEAT_ENCODING = 1,   /* a second encoding */
};

/* Counts a message of the kind; whether it is to be given (one of the first few). */
bool DictionaryRepeatShown(Dictionary *dict, int kind);

/* A load's lines begin: line numbers and the counts of repeated messages start again. */
void DictionaryLinesBegin(Dictionary *dict);
/* A load's lines end: the messages counted and not given are said in one line a kind. */
void DictionaryLinesEnd(Dictionary *dict);

/* ---- Files (dictionaryFile.cpp) ---- */

/*
 * The hooks through which a write flushes and syncs its file; tests
 * replace them to make those steps fail. Each returns 0 or -1 with errno
 * set.
 */
struct DictionaryFileHooks {
   int (*flush)(FILE *stream);
   int (*sync)(int fd);
   /*
    * Called as a rewrite passes each of its steps ("created", "written",
    * "closed", "renamed") unless NULL; tests end the process there.
    */
   void (*step)(const char *step);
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
