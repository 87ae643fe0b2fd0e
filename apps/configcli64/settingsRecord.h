/*
 * settingsRecord.h --
 *
 *    The settings record: 34,100 bytes, little-endian, a header with one
 *    flag word per object and a table of 64 entries of two 128-unit wide
 *    names and a six-byte hardware address. The store operations of the
 *    object services load and save it whole.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct SettingsEntry {
   uint32_t word1;
   uint32_t word2;
   uint32_t flags;               /* bits 1, 2, 4 shown; 64, 128, 256, 512 marked */
   char16_t name1[128];          /* may fill its field without a NUL */
   char16_t name2[128];
   uint8_t hardwareAddress[6];
   uint16_t reserved;
};

struct SettingsRecord {
   uint32_t header1;
   uint32_t header2;
   int32_t count;                /* entries in use; read as 0 to 64 */
   uint32_t objectFlags[10];     /* bits 1 and 2 shown */
   SettingsEntry entries[64];
};

static_assert(sizeof(SettingsEntry) == 532, "a settings entry is 532 bytes");
static_assert(sizeof(SettingsRecord) == 34100, "the settings record is 34,100 bytes");
static_assert(offsetof(SettingsRecord, entries) == 52, "the entries follow the header");
static_assert(offsetof(SettingsEntry, hardwareAddress) == 524, "the address ends an entry");

enum { SETTINGS_MAX_ENTRIES = 64, SETTINGS_NAME_UNITS = 128 };

/* The entries in use: the count held to 0 to 64. */
int Rec_EntryCount(const SettingsRecord *record);
