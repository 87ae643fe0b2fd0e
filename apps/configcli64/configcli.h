/*
 * configcli.h --
 *
 *    The configuration tool configcli64: its entry and command
 *    interpreter, the log facility every message goes through, the
 *    registry store of the tool key and its ten numbered objects, the
 *    tool flags and product directories.
 *
 *    Handlers return 0 for failure, 1 for success, and 4 or 12 (plus 16)
 *    for operations handed to the object services; no routine ends the
 *    program on bad input. Narrow text is this host's (UTF-8); wide text
 *    is UTF-16 (char16_t).
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <string>

#include "platform/platRegistry.h"

/* ---- Log facility ---- */

enum : unsigned {
   CLILOG_ERROR = 1,
   CLILOG_OUTPUT = 2,
   CLILOG_WARNING = 4,
   CLILOG_NOTICE = 8,
   CLILOG_INFO = 16,
   CLILOG_DETAIL = 32,
   CLILOG_TRACE = 128,
};

/* The log itself as a sink; any other sink is an open file descriptor. */
enum { CLILOG_SINK_LOG = -1 };

/*
 * One message at level, written whole in one write: CLILOG_OUTPUT to
 * standard output, every other level to standard error. Shown are
 * CLILOG_ERROR, CLILOG_OUTPUT and CLILOG_WARNING, and the levels whose
 * bits PELQAR_CONFIGCLI_LOG adds; a message is shown when it has a bit
 * that is shown. Lines other than CLILOG_OUTPUT are indented by two
 * blanks for each open scope. A line break ends every message.
 */
void CliLog_Print(unsigned level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void CliLog_VPrint(unsigned level, const char *fmt, va_list args);
/* CliLog_Print to a sink: a descriptor receives every message, whatever its level. */
void CliLog_PrintTo(unsigned level, int sink, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
void CliLog_EnterScope(const char *name);
void CliLog_LeaveScope(void);
/* Re-reads the shown levels from the environment (tests change it). */
void CliLog_Reset(void);

/* Enters a log scope for its lifetime, so that every path out leaves it. */
class CliScope {
public:
   explicit CliScope(const char *name) { CliLog_EnterScope(name); }
   ~CliScope() { CliLog_LeaveScope(); }
   CliScope(const CliScope &) = delete;
   CliScope &operator=(const CliScope &) = delete;
};

/* Writes the message at CLILOG_ERROR and ends the process with exit code 1. */
[[noreturn]] void Tool_Fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- Command interpreter ---- */

struct CmdNode;
typedef int32_t (*Cmd_Handler)(const CmdNode *node, char *args);

/* One node of the command tree, in static data. */
struct CmdNode {
   char name[24];                   /* terminated inside the field */
   Cmd_Handler handler;             /* or NULL */
   const CmdNode *const *subTable;  /* a NULL-ended table, or NULL */
};

/* The root table of the tool's commands. */
extern const CmdNode *const cmdRootTable[];

/*
 * WinMain: the narrow command line after the program token; the exit
 * code. "-c <dir>" (the c in either case, further letters ignored)
 * stores the product directory and gives 0; "-- <command>" runs the
 * command and gives its result; anything else prints the usage, 0.
 */
int WinMain(void *instance, void *previous, char *commandLine, int show);

/* Runs a line against the root table on a private copy of it; the handler result or 0. */
int32_t Cmd_ExecuteLine(const char *line);

/*
 * Runs line (terminators are written into it): (line, NULL, NULL)
 * against the root table; (line, handler, table) matches the first word
 * in table and calls handler with the node found; (line, handler, NULL)
 * calls handler(NULL, line).
 */
int32_t Cmd_Execute(char *line, Cmd_Handler handler, const CmdNode *const *table);

/*
 * Fills each char ** given (up to a NULL) with the next word of line
 * (blanks and tabs separate; each word terminated in place); once the
 * line is used up each further one gets "". The rest of the line, or
 * NULL when it ran out.
 */
char *Cmd_SplitWords(char *line, ...);

/*
 * 0 when word is longer than keyword, else the number of leading
 * characters of word equal to keyword's, case ignored.
 */
unsigned Cmd_MatchLength(const char *word, const char *keyword);

/* Whether word matches keyword in at least minimum characters (word not empty). */
bool Cmd_Matches(const char *word, const char *keyword, unsigned minimum);

/*
 * The first word of text (blanks and tabs skipped; NULL counts as empty)
 * into out, cut to outSize - 1 bytes. With quotes, a run of double quotes
 * before the word is skipped and a double quote also ends it.
 */
void Cmd_FirstWord(const char *text, bool quotes, char *out, size_t outSize);

/* ---- Registry store ---- */

/* The object number of a name (a prefix and decimal digits), or -1. */
int32_t Cmd_ParseObjectName(const char *name);
/* A non-negative decimal number, or -1 (also for NULL or ""). */
int32_t Cmd_ParseNumber(const char *text);
/* The built name of object number (five-letter prefix) into out. */
void Cfg_ObjectName(int number, char *out, size_t outSize);

/*
 * Creates or opens subKey below parent with the tool's access list
 * (Everyone read, Administrators and Local System full); without the
 * list when it cannot be built. The creation's status.
 */
int32_t Cfg_CreateKey(HKEY parent, const char16_t *subKey, uint32_t access, HKEY *key,
                      uint32_t *disposition);

/* For tests: while set, the access list of Cfg_CreateKey fails to build. */
void Cfg_BreakAccessList(bool broken);

int32_t Cfg_SetValue(const char *object, const char *subKey, const char *valueName,
                     bool isString, const void *data, uint32_t size);
int32_t Cfg_SetDword(const char *object, const char *subKey, const char *valueName,
                     uint32_t number);
int32_t Cfg_SetString(const char *object, const char *subKey, const char *valueName,
                      const char *text);
int32_t Cfg_GetValue(const char *object, const char *subKey, const char *valueName, bool asText,
                     void *buffer, uint32_t *size);
int32_t Cfg_GetDword(const char *object, const char *subKey, const char *valueName,
                     uint32_t *number);
int32_t Cfg_GetText(const char *object, const char *subKey, const char *valueName, char *buffer,
                    uint32_t *length);
int32_t Cfg_GetTextOrNumber(const char *object, const char *subKey, const char *valueName,
                            uint32_t defaultNumber, bool useDefault, char *buffer,
                            uint32_t *length);
int32_t Cfg_GetString(const char *object, const char *subKey, const char *valueName,
                      char *buffer, uint32_t *length);
int32_t Cfg_DeleteEntry(const char *object, const char *subKey, const char *subKey2,
                        const char *valueName);
int32_t Cfg_DeleteAll(bool withObjects);

/* ---- Flags and product directories ---- */

int32_t Cfg_SetProductDir(const char16_t *directory, uint32_t length);
int32_t Cfg_GetProductDir(char16_t *buffer, uint32_t *capacity);
int32_t Cfg_ReadInstallDir(const char16_t *productKey, char16_t *buffer, uint32_t *capacity);
int32_t Cfg_GetSecondDir(char16_t *buffer, uint32_t *capacity);
int32_t Cfg_HasSiblingA(void);
int32_t Cfg_HasSiblingB(void);
int32_t Cfg_HasSiblingC(void);
int32_t Cfg_HasSiblingD(void);
/* Forgets what the sibling cache found (tests install siblings one after another). */
void Cfg_ResetSiblingCache(void);
int32_t Cfg_GetFlag1(void);
int32_t Cfg_GetFlag2(void);
int32_t Cfg_GetFlag3(void);
int32_t Cfg_GetFlag4(void);
int32_t Cfg_GetFlag5(void);
int32_t Cfg_SetFlag2(unsigned on);
int32_t Cfg_SetFlag3(unsigned on);
int32_t Cfg_SetFlag4(unsigned on);

int32_t Cmd_SetProductDir(const CmdNode *node, char *args);
int32_t Cmd_ShowProductDir(const CmdNode *node, char *args);
int32_t Cmd_ShowSecondDir(const CmdNode *node, char *args);
int32_t Cmd_SwitchFlag(const CmdNode *node, char *args);
int32_t Cmd_SwitchFlags(const CmdNode *node, char *args);

/* ---- Text and key helpers ---- */

/* Closes a registry key when it goes. */
struct CliKey {
   HKEY h = nullptr;
   CliKey() = default;
   CliKey(const CliKey &) = delete;
   CliKey &operator=(const CliKey &) = delete;
   ~CliKey()
   {
      if (h != nullptr) {
         PlatReg_CloseKey(h);
      }
   }
};

/* Narrow (UTF-8) form of wide text as a string; "" for NULL. */
std::string Cli_NarrowText(const char16_t *text);

/* Widens narrow text into out (capacity units, zero-filled first); false when it does not fit. */
bool Cli_Widen(const char *text, char16_t *out, size_t capacity);
/* Narrow (UTF-8) form of wide text; "" for NULL. A new string (free()). */
char *Cli_Narrow(const char16_t *text);
/* Units of a wide text before its terminator. */
size_t Cli_WideLength(const char16_t *text);

/* ---- Keys with the tool's access list ---- */

/* Gives an open key (WRITE_DAC) the tool's access list; the status of the change. */
int32_t Cfg_ApplyAccessList(HKEY key);

/* ---- Object addresses ---- */

int32_t Cmd_IsIPv4Address(const char *text);
int32_t Cfg_SetAddress(const char *object, const char *subKey, const char *valueName,
                       const char *address);
int32_t Obj_SetAddress(const char *object, const char *text);
int32_t Obj_SetMask(const char *object, const char *text);
int32_t Obj_SetHostAddress(const char *object, const char *text);
int32_t Obj_GetAddress(const char *object, char *buffer, uint32_t *length);
int32_t Obj_GetMask(const char *object, char *buffer, uint32_t *length);
int32_t Obj_GetHostAddress(const char *object, char *buffer, uint32_t *length);
int32_t Obj_IsHostAddressLive(const char *object);
int32_t Cmd_ObjectAddress(const CmdNode *node, char *args);
int32_t Cmd_ObjectHostAddress(const CmdNode *node, char *args);
int32_t Cmd_ShowAddresses(const CmdNode *node, char *args);
int32_t Cmd_ShowHostAddresses(const CmdNode *node, char *args);
/* The line of Cmd_ShowHostAddresses for one object, written to sink. */
void Obj_PrintHostLine(const char *object, int sink);
/* The line of Cmd_ShowAddresses for one object, written to sink. */
void Obj_PrintAddressLine(const char *object, int sink);
/* Whether a node names all objects (the word whole, case ignored). */
bool Cmd_IsAllObjects(const CmdNode *node);
/*
 * Calls fn with each object a command's node stands for: the ten built
 * names in number order for the all-objects word, else the node's name.
 */
void Cmd_ForNodeObjects(const CmdNode *node, void (*fn)(const char *object));

/* ---- Settings record (settingsRecord.h has its layout) ---- */

int32_t Rec_MarkEntries(const char *args, uint32_t bits);
int32_t Cmd_MarkEntries64(const CmdNode *node, char *args);
int32_t Cmd_MarkEntries128(const CmdNode *node, char *args);
int32_t Cmd_MarkEntries256(const CmdNode *node, char *args);
int32_t Cmd_MarkEntries512(const CmdNode *node, char *args);
int32_t Cmd_DumpRecord(const CmdNode *node, char *args);
int32_t Cmd_RefreshRecord(const CmdNode *node, char *args);

/* ---- Parameters and dumps ---- */

int32_t Par_SetA(int32_t set, const char *object, int32_t number, const char *text);
int32_t Par_SetB(int32_t set, const char *object, int32_t number, const char *text);
int32_t Cmd_SetParamA(const CmdNode *node, char *args);
int32_t Cmd_ClearParamA(const CmdNode *node, char *args);
int32_t Cmd_SetParamB(const CmdNode *node, char *args);
int32_t Cmd_ClearParamB(const CmdNode *node, char *args);
int32_t Cmd_DumpServiceA(const CmdNode *node, char *args);
int32_t Cmd_DumpServiceB(const CmdNode *node, char *args);
int32_t Cmd_ShowServiceC(const CmdNode *node, char *args);
int32_t Cmd_DumpObjectLists(const CmdNode *node, char *args);
void Dump_ServiceA(const char *object, int sink);
void Dump_ServiceB(const char *object, int sink);
int32_t Dump_AllServiceA(int sink);
int32_t Dump_AllServiceB(int sink);
void Dump_ServiceCState(int sink);
/* The text of a service state code. */
const char *Dump_StateText(uint32_t state);

/* ---- Backup, restore and copy ---- */

int32_t Reg_SaveKeyToFile(HKEY key, const char16_t *file);
int32_t Reg_RestoreKeyFromFile(HKEY key, const char16_t *file, uint32_t flags);
int32_t Reg_CopyTree(HKEY sourceRoot, const char16_t *sourcePath, HKEY destinationRoot,
                     const char16_t *destinationPath, const PlatSecurityDescriptor *security);
int32_t Reg_BackupServiceKey(const char16_t *file);
int32_t Reg_RestoreServiceKey(const char16_t *file);
int32_t Reg_ImportServiceKey(const char16_t *source);
int32_t Reg_ExportServiceKey(const char16_t *destination);
int32_t Reg_SyncLiveKey(bool toSavedCopy);
int32_t Reg_SaveServiceKeyDefault(void);
int32_t Cmd_BackupServiceKey(const CmdNode *node, char *args);
int32_t Cmd_RestoreServiceKey(const CmdNode *node, char *args);
int32_t Cmd_ExportServiceKey(const CmdNode *node, char *args);
int32_t Cmd_ImportServiceKey(const CmdNode *node, char *args);
int32_t Cmd_RepairKeySecurity(const CmdNode *node, char *args);
/* Makes the tool's data folder (CLI_DATA_DIR), for administrators only (mode 0700). */
void Cli_EnsureDataDir(void);
/*
 * Expands a path with environment variables into out (capacity units);
 * its length with the NUL, or 0 when it does not fit.
 */
uint32_t Cli_ExpandPath(const char *path, char16_t *out, uint32_t capacity);

/* ---- System facts ---- */

int32_t Sys_GetOsMajorVersion(void);
int32_t Sys_IsXpOrLater(void);
int32_t Sys_IsVistaOrLater(void);
int32_t Sys_Is64BitOs(void);
int32_t Sys_IsWow64(void);
int32_t Sys_Is64BitBuild(void);
int32_t Sys_SetFsRedirection(bool on);
int32_t Sys_GetWow64Path(const char16_t *name, bool secondPattern, char16_t *buffer,
                         uint32_t capacity);
int32_t Sys_InitCom(void);
int32_t Sys_UninitCom(void);
/* Forgets the cached facts (tests change the version record). */
void Sys_ResetCache(void);

/* ---- Companion program ---- */

int32_t Tool_RunCompanion(int32_t mode, const char16_t *first, const char16_t *second,
                          int32_t *outSuccess, int32_t *outFlag);
/* For tests: the length of one of the 31 wait steps, in ms (0: the default). */
void Tool_SetCompanionWaitStep(uint32_t milliseconds);
/* Whether the product directory holds the companion program. */
bool Tool_HasCompanion(void);

/* ---- Worker commands and the report ---- */

int32_t Cmd_WriteReport(const CmdNode *node, char *args);
int32_t Cmd_SetUpDefaults(const CmdNode *node, char *args);
int32_t Cmd_NotImplemented(const CmdNode *node, char *args);
int32_t Cmd_ShowLimitA(const CmdNode *node, char *args);
int32_t Cmd_ShowLimitB(const CmdNode *node, char *args);
int32_t Cmd_ShowIsVista(const CmdNode *node, char *args);
int32_t Cmd_ShowIsXp(const CmdNode *node, char *args);
int32_t Cmd_ShowPlatform(const CmdNode *node, char *args);

/* The worker commands' table, beside the root, and the tables of object names. */
extern const CmdNode *const cmdWorkerTable[];
extern const CmdNode *const cmdObjectTable[];
extern const CmdNode *const cmdObjectAllTable[];
