/*
 * dictionary.h --
 *
 *    Configuration dictionaries: ordered sets of named, typed entries read
 *    from and written back to small text files of name-and-value lines
 *    (virtual machine configurations, preferences, host settings, message
 *    catalogues). A dictionary keeps every line of the file it read, so a
 *    rewrite reproduces comments, blank lines and unchanged entries byte
 *    for byte, re-renders only the entries whose values changed and
 *    appends new ones.
 *
 *    Names are compared without case everywhere. Values are UTF-8 in
 *    memory; the file's encoding is named by its ".encoding" line.
 *    Failures that concern the user are appended to the pending messages
 *    (user/msg.h) for the caller to post; conversion warnings of the
 *    typed getters are posted at once. Allocation failure stops the
 *    process.
 *
 *    Files are read and written as the Windows run time's text mode does:
 *    CR LF on disk, LF in memory.
 *
 *    Concurrency: none inside; a dictionary belongs to one thread at a
 *    time, and callers that share one lock around it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "unicode/unicode.h"

typedef struct Dictionary Dictionary;
typedef struct DictionaryEntry DictionaryEntry;
typedef struct DictionaryLine DictionaryLine;

/* Declared by the file, key-locator and key-safe modules. */
struct FileIODescriptor;
struct KeyLocatorState;
struct KeySafeUserRing;
struct KeySafe;
struct CryptoKey;

/* Value types, and the flags of the type argument of setters and getters. */
enum {
   DICT_ANY = 0,       /* untyped text, as read from a file and not yet asked for */
   DICT_STRING = 1,
   DICT_BOOL = 2,
   DICT_LONG = 3,      /* 32-bit integer */
   DICT_DOUBLE = 4,
   DICT_TRISTATE = 5,  /* 1 TRUE, 0 FALSE, -1 default */
   DICT_INT64 = 6,
   DICT_TYPE_MAX = 6,

   /* Flags or'ed into the type of a setter or getter. */
   DICT_TYPE_MASK = 0x0FFF,
   DICT_FLAG_HEADER = 0x1000, /* written after ".encoding", always in the clear */
   DICT_FLAG_PLAIN = 0x2000,  /* kept outside the encrypted part */
};

/* Levels of entries. */
enum {
   DICT_LEVEL_PROGRAM = 0, /* set by the program; appended on write when it has no line */
   DICT_LEVEL_DEFAULT = 1, /* created by a getter for an absent name; never written */
   DICT_LEVEL_MASK = 0x0F, /* a load keeps only these bits of the level it is given */
};

/* The 8-byte value of an entry. */
typedef union DictionaryValue {
   char *text;          /* DICT_ANY, DICT_STRING: owned UTF-8, may be NULL */
   bool boolValue;      /* DICT_BOOL */
   int32_t int32Value;  /* DICT_LONG, DICT_TRISTATE */
   double doubleValue;  /* DICT_DOUBLE */
   int64_t int64Value;  /* DICT_INT64 */
} DictionaryValue;

/*
 * One entry. Callers may read the fields (a removal test, say); only this
 * module changes them.
 */
struct DictionaryEntry {
   char *name;
   int type;
   DictionaryValue value;
   bool modified;          /* changed since read: the writer re-renders its line */
   bool written;           /* scratch flag of the writer */
   uint8_t level;          /* DICT_LEVEL_* or the level of the load that read it */
   bool header;
   bool plain;
   uint8_t storage;        /* the module's own: what of the entry a load's block holds */
   char *textCache;        /* text rendering kept for the accessors, freed with the entry */
   DictionaryLine *line;   /* the file line that holds the entry, or NULL */
   DictionaryEntry *next;
};

/* One line of the file: its text without the line end, and its entry if any. */
struct DictionaryLine {
   char *text;
   DictionaryEntry *entry;
   DictionaryLine *next;
   uint8_t storage;        /* the module's own: what of the line a load's block holds */
};

/* ---- Life ---- */

/* A new empty dictionary (encoding unknown). */
Dictionary *Dictionary_Create(void);

/* Clears and frees the dictionary; NULL is accepted. */
void Dictionary_Destroy(Dictionary *dict);

/* Frees every entry, line, text cache and key; the encoding becomes unknown. */
void Dictionary_Clear(Dictionary *dict);

/* ---- Loading ---- */

/*
 * The largest file a load reads: well above any real one (a hotfix file,
 * the largest kind, carries a configuration of at most 4 MiB encoded
 * twice, under 8 MiB), so that a load of something without end (a stream
 * that never stops) ends with a reason instead of filling the memory.
 */
enum { DICTIONARY_FILE_MAX = 16 * 1024 * 1024 };

/*
 * The most lines one load takes (entries are lines): four times what the
 * largest real configuration above holds at 16 bytes a line, so that a
 * file of many short lines ends with a reason instead of taking
 * gigabytes. A load past it fails there.
 */
enum { DICTIONARY_LINES_MAX = 1 << 20 };

/*
 * The messages of one kind a load gives one by one; the rest of that
 * kind are counted in one last message ("... and N more").
 */
enum { DICTIONARY_REPEATS_SHOWN = 10 };

/*
 * Clears the dictionary and reads the file at path ("-" reads standard
 * input under the name "<stdin>"); the entries get level & DICT_LEVEL_MASK.
 * A file naming no encoding is decoded in the process's default
 * encoding. A NULL path only clears. False on failure, with the reasons
 * pending; a failed load keeps what it read so far (a file with a
 * duplicate name, for instance, is read whole and still fails). Only a
 * regular file is read: a directory, a device or a FIFO is refused at
 * once (the dictionary left as it was), without waiting for a FIFO's
 * writer; and a text longer than DICTIONARY_FILE_MAX, or of more than
 * DICTIONARY_LINES_MAX lines, fails the load.
 */
bool Dictionary_Load(Dictionary *dict, const char *path, int level);

/* Dictionary_Load with the encoding of files that name none (-1: the process's). */
bool Dictionary_LoadWithDefaultEncoding(Dictionary *dict, const char *path, int level,
                                        StringEncoding defaultEncoding);

/*
 * Reads NUL-terminated text (lines end at LF, a CR before the LF is cut
 * off); clears first unless append. A NULL text succeeds.
 */
bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, int level, bool append);
bool Dictionary_LoadFromBufferWithEncoding(Dictionary *dict, const char *text, int level,
                                           bool append, StringEncoding defaultEncoding);

/*
 * Reads the whole file behind an open descriptor (from its start; the
 * descriptor is left at the start again); clears first when clear.
 */
bool Dictionary_LoadFromOpenFile(FileIODescriptor *fd, Dictionary *dict, int level,
                                 bool clear, StringEncoding defaultEncoding);

/*
 * Turns a locked encrypted dictionary into an unlocked one with the
 * key-locator state and / or the user ring, reading the decrypted entries
 * at level. True when the dictionary is unlocked or not encrypted; false
 * leaves a locked dictionary as it was.
 */
bool Dictionary_Unlock(Dictionary *dict, KeyLocatorState *state, KeySafeUserRing *ring,
                       int level);

/* A load followed by Dictionary_Unlock; true when both succeed. */
bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *path, KeyLocatorState *state,
                              KeySafeUserRing *ring, int level);
bool Dictionary_LoadFromOpenFileAndUnlock(FileIODescriptor *fd, Dictionary *dict,
                                          KeyLocatorState *state, KeySafeUserRing *ring,
                                          int level, bool clear,
                                          StringEncoding defaultEncoding);

/* ---- Entries ---- */

/*
 * A pointer to the value of name read as type (DICT_* with an optional
 * DICT_FLAG_PLAIN), for the caller to read at once: char ** for text,
 * bool *, int32_t *, double *, int64_t *. defaultValue points at a value
 * of the same kind (a NULL text is allowed, the pointer is not).
 *
 * An absent name gets a default entry (level 1, never written) holding a
 * copy of the default. An untyped entry is converted to a non-text type
 * with the default (warnings are posted) and keeps that type; a text read
 * leaves it untyped. A string the program stored, read as a non-text
 * type, answers its text converted without a warning (the default when
 * the text is not valid) and stays a string; the value pointed at then
 * lasts until the dictionary's next read. An entry of another type
 * answers the default: the caller must read a name with one type.
 * A plain entry of an unlocked encrypted dictionary is hidden unless the
 * type carries DICT_FLAG_PLAIN: the default is answered and the entry is
 * left alone. A type above DICT_TYPE_MAX stops the process.
 */
void *Dictionary_GetEntryValue(Dictionary *dict, const void *defaultValue, int type,
                               const char *name);

/*
 * A name made ready for lookups: its length and the hash every
 * dictionary's index files it under, worked out once for a caller that
 * looks one name up in several dictionaries. name is not copied.
 */
typedef struct DictionaryKey {
   const char *name;
   size_t length;
   uint32_t hash;
} DictionaryKey;

void Dictionary_MakeKey(DictionaryKey *key, const char *name);

/* Dictionary_GetEntryValue, Dictionary_HasEntry, Dictionary_IsEntryDefault of a made key. */
void *Dictionary_GetEntryValueKey(Dictionary *dict, const void *defaultValue, int type,
                                  const DictionaryKey *key);
bool Dictionary_HasEntryKey(Dictionary *dict, const DictionaryKey *key);
bool Dictionary_IsEntryDefaultKey(Dictionary *dict, const DictionaryKey *key);

/*
 * The index of the first of count dictionaries (NULL ones are skipped)
 * that has a visible entry of the key, as Dictionary_HasEntry sees it,
 * or -1.
 */
int Dictionary_FindFirstKey(Dictionary *const *dicts, int count, const DictionaryKey *key);

/*
 * Dictionary_GetEntryValueKey of the first of count dictionaries that
 * Dictionary_FindFirstKey finds, in one look-up: *found is its index and
 * the value is returned, or *found is -1 and NULL is returned (nothing is
 * added anywhere).
 */
void *Dictionary_GetFirstEntryValueKey(Dictionary *const *dicts, int count,
                                       const void *defaultValue, int type,
                                       const DictionaryKey *key, int *found);

/* A copy of the string value of the name formatted into 1024 bytes, or NULL. */
char *Dictionary_GetStringFmt(Dictionary *dict, const char *defaultValue, const char *fmt,
                              ...);

/*
 * Creates or updates name with the value that value points at (of the
 * kind Dictionary_GetEntryValue returns), of type with the optional flags
 * DICT_FLAG_HEADER (the entry is not marked modified) and DICT_FLAG_PLAIN.
 * The entry's level becomes 0.
 */
void Dictionary_SetEntry(Dictionary *dict, const void *value, int type, const char *name);

/*
 * Dictionary_SetEntry that leaves the entry at level (DICT_LEVEL_MASK
 * bits) and with the modified flag given: a setting that came from
 * outside the program (a command line, say) rather than from a change.
 */
void Dictionary_SetEntryAtLevel(Dictionary *dict, const void *value, int type, const char *name,
                                int level, bool modified);

/*
 * Whether a rewrite would change the file: an entry other than a default
 * one is marked modified, or a removal took lines away since the load.
 */
bool Dictionary_IsModified(const Dictionary *dict);

/* Whether a visible entry of that name exists (default entries count). */
bool Dictionary_HasEntry(Dictionary *dict, const char *name);

/* True when the name is absent, a default entry, or a hidden plain entry. */
bool Dictionary_IsEntryDefault(Dictionary *dict, const char *name);

/* Removes every entry of that name with its line. */
void Dictionary_Unset(Dictionary *dict, const char *name);

/* A removal test: entry is NULL for lines without an entry. */
typedef bool (*DictionaryMatchFn)(const DictionaryEntry *entry, void *data);

/* Removes the lines and entries for which the test is true. */
void Dictionary_RemoveMatching(Dictionary *dict, DictionaryMatchFn test, void *data);

/*
 * Copies every entry of source into target, in source order: a new name
 * at level 0, an existing one set (forced) after converting an untyped
 * side to the other's type; a type mismatch is logged and skipped.
 */
void Dictionary_Merge(Dictionary *target, Dictionary *source);

/*
 * Makes the line list begin with the NULL-terminated lines unless it
 * already does (compared byte for byte); otherwise copies of all of them
 * are put in front.
 */
void Dictionary_EnsureHeaderLines(Dictionary *dict, const char *const *lines);

/* The number of entries. */
int Dictionary_GetCount(const Dictionary *dict);

/* Logs every entry that is not a default entry ("DICT %25s = ..."). */
void Dictionary_Log(Dictionary *dict);

/* ---- Writing ---- */

/*
 * The file text in *buffer (NUL-terminated, LF line ends, freed by the
 * caller) and its length with the NUL in *length. With encrypt, an
 * unlocked encrypted dictionary is written with its body encrypted.
 */
bool Dictionary_WriteToBuffer(Dictionary *dict, bool encrypt, char **buffer, size_t *length);

/*
 * Writes the file (encrypted when the dictionary holds keys). The text
 * goes to a new file beside path that gets the old file's mode and
 * owner, is flushed and synced, and then replaces path, so path holds
 * either the old or the new text whole. False, with the reason pending,
 * when any step fails, a failed flush or sync included. Only a regular
 * file is replaced (a link is followed to it) or a missing one created:
 * a directory, a device, a FIFO or a socket at path is refused and left
 * as it was.
 */
bool Dictionary_Write(Dictionary *dict, const char *path);

/* Rewrites the whole file behind an open descriptor, which stays open. */
bool Dictionary_WriteToOpenFile(Dictionary *dict, FileIODescriptor *fd);

/*
 * Dictionary_WriteToOpenFile, unless the file holds the text it would
 * write already: current is what the caller read from the file (length
 * bytes). Then nothing is written or synced, and *unchanged is true.
 */
bool Dictionary_WriteToOpenFileIfChanged(Dictionary *dict, FileIODescriptor *fd,
                                         const char *current, size_t length, bool *unchanged);

/* ---- Keys and encodings ---- */

/*
 * Frees, wiped, the keys an unlocked encrypted dictionary keeps (its key
 * safe and data key); the entries stay. Until the dictionary is loaded
 * and unlocked again or rekeyed, a write is in the clear: a caller drops
 * the keys only when it reloads before the next write. The caller holds
 * the lock it shares around the dictionary.
 */
void Dict_DropCachedKeys(Dictionary *dict);

/*
 * Replaces the encryption keys: with a ring, a new data key and key safe
 * for its keys; NULL makes the next write clear. A locked encrypted
 * dictionary cannot be rekeyed: false, and its encrypted part is kept.
 */
bool Dictionary_Rekey(Dictionary *dict, KeySafeUserRing *ring);

/*
 * Records a new encoding after checking that every text value can be
 * represented in it (false otherwise, nothing changed); text entries are
 * re-rendered on the next write when it differs.
 */
bool Dictionary_ChangeEncoding(Dictionary *dict, StringEncoding encoding);

/* The encoding number, read or set without any conversion. */
StringEncoding Dictionary_GetEncoding(const Dictionary *dict);
void Dictionary_SetEncoding(Dictionary *dict, StringEncoding encoding);

/* ---- Value texts ---- */

/*
 * Empty text, "true", "t", "yes", "y", "on" (any case) and "1" are TRUE;
 * "false", "f", "no", "n", "off" and "0" FALSE; anything else (NULL too)
 * sets *invalid and gives FALSE.
 */
bool Dictionary_ParseBool(const char *text, bool *invalid);

/* A boolean as 1 or 0; "default", "dontcare", "auto" as -1; else *invalid. */
int32_t Dictionary_ParseTristate(const char *text, bool *invalid);

/*
 * Converts text to type into *out (a DictionaryValue; a DICT_STRING
 * value is the text itself, not a copy), using *defaultValue (when not
 * NULL) for text that is not valid; warnings naming the entry are posted
 * at once. False when the text was not valid.
 */
bool Dictionary_ConvertValue(int type, DictionaryValue *out, const char *text,
                             const char *name, const DictionaryValue *defaultValue);
