/*
 * hotfix.h --
 *
 *    Hotfix files: the answer an administrator hands to a managed machine
 *    for a request made on it. A hotfix is a configuration dictionary whose
 *    rows follow one of three schemas (the metadata file's "version"),
 *    re-encrypted under a key ring made from one key; the newest schema
 *    also carries the machine's configuration file in Base64.
 *
 *    Results: 0 success, 1 no memory or no dictionary, 2 the encryption
 *    failed, 4 a file in the wrong form (a metadata file that does not
 *    load, a configuration over 4 MiB), 5 the Base64 encoding failed, 7 a
 *    file could not be read or written, 8 invalid arguments, 10 the schema
 *    is not supported (or has no data row).
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct CryptoKey;
struct Dictionary;
struct HotfixRecord;

enum {
   HOTFIX_OK = 0,
   HOTFIX_NO_MEMORY = 1,
   HOTFIX_ENCRYPT_FAILED = 2,
   HOTFIX_BAD_FORMAT = 4,
   HOTFIX_ENCODE_FAILED = 5,
   HOTFIX_FILE_ERROR = 7,
   HOTFIX_INVALID_ARGS = 8,
   HOTFIX_BAD_SCHEMA = 10,
};

/* The largest configuration file a hotfix carries. */
enum { HOTFIX_MAX_DATA_FILE = 4 * 1024 * 1024 };

/*
 * Packs the metadata dictionary file and the configuration file into an
 * encrypted hotfix at outputPath (the key is borrowed). Nothing is
 * written unless every step succeeds.
 */
int Hotfix_PackHotfixFile(const char *outputPath, const char *metadataPath,
                          const char *configPath, CryptoKey *key);

/* ---- The steps (for the packer and its tests) ---- */

/* One row of a schema: its entry name and its dictionary entry flags. */
struct HotfixRow {
   const char *name;
   int flags;
};

struct HotfixSchema {
   int version;
   const HotfixRow *rows;
   int metadataRows;              /* rows [0, metadataRows) are metadata */
   int dataRow;                   /* index of the data row, -1 none */
};

struct HotfixRecord {
   const HotfixSchema *schema;    /* NULL until a schema is selected */
   Dictionary *dict;              /* owned */
};

/* A new record with an empty dictionary (freed with HotfixDestroy). */
int HotfixCreate(HotfixRecord **record);
void HotfixDestroy(HotfixRecord *record);
/* Selects schema 1, 2 or 3; another version clears the schema (10). */
int HotfixSetSchema(HotfixRecord *record, int version);
/* Loads the metadata dictionary file and copies its rows (HotfixInsertMetaDataFromDict). */
int HotfixInsertMetaData(HotfixRecord *record, const char *metadataPath);
/* Selects the schema of "version" (default 0) and copies every metadata row as a string. */
int HotfixInsertMetaDataFromDict(HotfixRecord *record, Dictionary *metadata);
/* Stores the Base64 of the file under the row's name (flags 0x2001). */
int HotfixInsertDataFile(HotfixRecord *record, int row, const char *path);
/* Re-encrypts the dictionary under a ring holding the key linked to role 0. */
int HotfixEncrypt(HotfixRecord *record, CryptoKey *key);
/* The whole file: a new buffer (free()) and its length; 4 above HOTFIX_MAX_DATA_FILE. */
int HotfixReadFileToBuf(const char *path, uint8_t **buffer, size_t *length);
