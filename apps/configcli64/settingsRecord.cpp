/*
 * settingsRecord.cpp --
 *
 *    The commands over the settings record: marking entries by name,
 *    the dump and the refresh. Names are read within their 128 units: a
 *    name is the text up to its first zero unit or the end of its field,
 *    so that a record whose names fill their fields is never read past
 *    them (nor, for the last entry, past the record).
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"
#include "configcli64/objSvc.h"
#include "configcli64/settingsRecord.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* A name field as its text: up to the first zero unit or the field's end. */
std::u16string
RecName(const char16_t (&field)[SETTINGS_NAME_UNITS])
{
   size_t n = 0;
   while (n < SETTINGS_NAME_UNITS && field[n] != 0) {
      n++;
   }
   return std::u16string(field, n);
}

std::string
RecNameText(const char16_t (&field)[SETTINGS_NAME_UNITS])
{
   std::u16string name = RecName(field);
   char *narrow = Cli_Narrow(name.c_str());
   std::string out = narrow != nullptr ? narrow : "";
   free(narrow);
   return out;
}

/*
 * The name search of the marking commands: where the word occurs in the
 * name (case significant), or NULL. Both stay within their texts.
 */
const char16_t *
RecFindName(const std::u16string &name, const char16_t *word)
{
   size_t at = name.find(word);
   return at == std::u16string::npos ? nullptr : name.c_str() + at;
}

const char *
Bit(uint32_t flags, uint32_t bit, const char *word)
{
   return (flags & bit) != 0 ? word : "";
}

}  // namespace

int
Rec_EntryCount(const SettingsRecord *record)
{
   if (record->count < 0) {
      return 0;
   }
   return record->count > SETTINGS_MAX_ENTRIES ? SETTINGS_MAX_ENTRIES : record->count;
}

int32_t
Rec_MarkEntries(const char *args, uint32_t bits)
{
   SettingsRecord record;
   memset(&record, 0, sizeof record);
   char word[100];
   Cmd_FirstWord(args, false, word, sizeof word);
   if (word[0] == '\0') {
      CliLog_Print(CLILOG_ERROR, "usage: <name>");
      return 0;
   }
   char16_t wide[100];
   if (!Cli_Widen(word, wide, 100)) {
      CliLog_Print(CLILOG_ERROR, "cannot convert \"%s\"", word);
      return 0;
   }
   if (!ObjSvc_Get()->recordLoad(&record, sizeof record)) {
      CliLog_Print(CLILOG_OUTPUT, "cannot load the settings record");
      return 0;
   }
   bool changed = false;
   int count = Rec_EntryCount(&record);
   for (int i = 0; i < count; i++) {
      SettingsEntry &e = record.entries[i];
      if (RecFindName(RecName(e.name1), wide) != nullptr) {
         e.flags |= bits;
         changed = true;
      }
      if (RecFindName(RecName(e.name2), wide) != nullptr) {
         e.flags |= bits;
         changed = true;
      }
   }
   if (!changed) {
      CliLog_Print(CLILOG_ERROR, "no entry of the settings record is named \"%s\"", word);
      return 0;
   }
   if (!ObjSvc_Get()->recordSave(&record, sizeof record)) {
      CliLog_Print(CLILOG_OUTPUT, "cannot save the settings record");
      return 0;
   }
   return 1;
}

namespace {

int32_t
RecMark(const char *name, char *args, uint32_t bit)
{
   CliLog_Print(CLILOG_INFO, "%s %s", name, args != nullptr ? args : "");
   return Rec_MarkEntries(args, bit);
}

}  // namespace

int32_t
Cmd_MarkEntries256(const CmdNode *, char *args)
{
   return RecMark("Cmd_MarkEntries256", args, 256);
}

int32_t
Cmd_MarkEntries512(const CmdNode *, char *args)
{
   return RecMark("Cmd_MarkEntries512", args, 512);
}

int32_t
Cmd_MarkEntries64(const CmdNode *, char *args)
{
   return RecMark("Cmd_MarkEntries64", args, 64);
}

int32_t
Cmd_MarkEntries128(const CmdNode *, char *args)
{
   return RecMark("Cmd_MarkEntries128", args, 128);
}

int32_t
Cmd_DumpRecord(const CmdNode *, char *)
{
   SettingsRecord record;
   memset(&record, 0, sizeof record);
   if (!ObjSvc_Get()->recordLoad(&record, sizeof record)) {
      CliLog_Print(CLILOG_OUTPUT, "cannot load the settings record");
      return 0;
   }
   CliLog_Print(CLILOG_OUTPUT, "settings record");
   CliLog_Print(CLILOG_OUTPUT, "header 1: %u", record.header1);
   CliLog_Print(CLILOG_OUTPUT, "header 2: %u", record.header2);
   CliLog_Print(CLILOG_OUTPUT, "entries: %d", record.count);
   int count = Rec_EntryCount(&record);
   for (int i = 0; i < count; i++) {
      const SettingsEntry &e = record.entries[i];
      const uint8_t *a = e.hardwareAddress;
      CliLog_Print(CLILOG_OUTPUT,
                   "entry %d: %02x:%02x:%02x:%02x:%02x:%02x word2 %u word1 %u flags %u %s %s %s",
                   i, a[0], a[1], a[2], a[3], a[4], a[5], e.word2, e.word1, e.flags,
                   Bit(e.flags, 1, CLI_WORD_ENTRY_BIT1), Bit(e.flags, 2, CLI_WORD_ENTRY_BIT2),
                   Bit(e.flags, 4, CLI_WORD_ENTRY_BIT4));
      CliLog_Print(CLILOG_OUTPUT, "entry %d name 1: %s", i, RecNameText(e.name1).c_str());
      CliLog_Print(CLILOG_OUTPUT, "entry %d name 2: %s", i, RecNameText(e.name2).c_str());
   }
   for (int i = 0; i < CLI_OBJECT_COUNT; i++) {
      uint32_t f = record.objectFlags[i];
      CliLog_Print(CLILOG_OUTPUT, "object %d: %u %s %s", i, f, Bit(f, 1, CLI_WORD_OBJECT_BIT1),
                   Bit(f, 2, CLI_WORD_OBJECT_BIT2));
   }
   return 1;
}

int32_t
Cmd_RefreshRecord(const CmdNode *, char *args)
{
   char word[100];
   Cmd_FirstWord(args, true, word, sizeof word);
   const ObjSvc *svc = ObjSvc_Get();
   if (Cmd_Matches(word, CLI_KW_FALLBACK, CLI_KW_FALLBACK_MIN)) {
      return svc->recordFallback(1) ? 1 : 0;
   }
   SettingsRecord record;
   memset(&record, 0, sizeof record);
   bool ok = false;
   if (!svc->recordLoad(&record, sizeof record)) {
      CliLog_Print(CLILOG_ERROR, "cannot load the settings record");
   } else if (!svc->recordUpdate(&record, sizeof record)) {
      CliLog_Print(CLILOG_ERROR, "cannot update the settings record");
   } else if (!svc->recordSave(&record, sizeof record)) {
      CliLog_Print(CLILOG_ERROR, "cannot save the settings record");
   } else {
      ok = true;
   }
   if (ok) {
      return 1;
   }
   return svc->recordFallback(1) ? 1 : 0;
}
