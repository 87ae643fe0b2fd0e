/*
 * diskDB.h --
 *
 *    The metadata database of a disk descriptor: an unordered list of
 *    key/value texts with exact-match lookup (keys compared byte for byte,
 *    case included). A new key goes in front, so a walk meets the newest
 *    key first; replacing a value keeps the entry where it is. Allocation
 *    failures stop the process; a missing key is an absent value.
 */
#pragma once

#include <cstdint>

struct DiskDBEntry {
   char *key;
   char *value;
   DiskDBEntry *next;
};

struct DiskDB {
   DiskDBEntry *first;
};

DiskDB *DiskDB_New(void);
void DiskDB_Free(DiskDB *db);
/* A copy of the value (freed by the caller), or NULL when absent. */
char *DiskDB_Get(const DiskDB *db, const char *key);
/* True when the key is present and its value reads as one decimal integer. */
bool DiskDB_GetInt(const DiskDB *db, const char *key, int32_t *value);
/* Replaces the value of the key (a change is logged) or adds the pair in front. */
void DiskDB_Set(DiskDB *db, const char *key, const char *value);
void DiskDB_SetFormatted(DiskDB *db, const char *key, const char *format, ...)
   __attribute__((format(printf, 3, 4)));
/* Copies of the keys, newest first, NULL-terminated; free each and the array. */
char **DiskDB_ListKeys(const DiskDB *db);
