/*
 * guestCmds.cpp --
 *
 *    The guest channel's built-in commands (contract in guestCmds.h).
 *    Everything runs on the virtual-CPU side under the global device
 *    lock; command 47's completion and its replay callback run later and
 *    touch only command 47's two cells.
 */
#include "qor/guestrpc/guestCmds.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/config.h"
#include "log/log.h"
#include "misc/textUtil.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include <initializer_list>
#include "qor/deviceCore/guestCpu.h"
#include "qor/disk/storageDev.h"
#include "qor/guestos/guestOS.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/state/startup.h"
#include "qor/state/vmFileEntry.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmUuid/vmUuid.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"
#include "uuid/uuid.h"
#include "vmdb/vmdb.h"

namespace {

const uint32_t kNoAnswer = 0xFFFFFFFFu;

/* Command 47's cells. */
uint8_t snapshotDone = 0;
uint32_t snapshotValue = 0;

/* A boot list of command 50 and the setting text it was built from. */
struct BootList {
   uint32_t entries[8];
   uint32_t count;
   char *text;
};
BootList bootListA;
BootList bootListB;

/* What the guest tools service and the device bus registered. */
const GuestCmdsToolsInstallOps *toolsInstall = nullptr;
GuestCmdsAddressFn deviceAddress = nullptr;

int32_t
DeviceAddress(const char *name)
{
   return deviceAddress != nullptr ? deviceAddress(name) : -1;
}

struct DeviceClass {
   uint32_t bits;
   const char *word;
};
const DeviceClass deviceClasses[] = {
   {0x01, GUESTCMD_CLASS_WORD_1}, {0x02, GUESTCMD_CLASS_WORD_2}, {0x04, GUESTCMD_CLASS_WORD_3},
   {0x08, "net"},                 {0x10, "usb"},                 {0, nullptr},
};

uint32_t
ModeWord(void)
{
   return Monitor_Get()->modeWord();
}

/* A VMDB context at the VM's tree root (and then at path, when given); NULL on failure. */
VmdbCtx *
OpenTree(const char *path)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return nullptr;
   }
   if (Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot()) < 0 ||
       (path != nullptr && Vmdb_SetCurrentPath(ctx, path) < 0)) {
      Vmdb_FreeCtx(ctx);
      return nullptr;
   }
   return ctx;
}

uint32_t
DescTable(int which)
{
   uint32_t base = 0;
   uint16_t limit = 0;
   GuestCpu_GetDescTableReg(which, &base, &limit);
   GuestCpu_SetReg(GUESTREG_EBX, GUESTCHAN_MAGIC);
   GuestCpu_SetReg(GUESTREG_EAX, base);
   GuestCpu_SetReg(GUESTREG_ECX, limit);
   return base;
}

/* The tools installation's storage step around work on the special guests. */
void
StorageAround(void (*work)(void))
{
   StorageDev_SetFlag(0);
   work();
   StorageDev_SetFlag(1);
}

void
SnapshotTaken(void *, SnapshotError err, uint32_t uid)
{
   if (err == 0) {
      snapshotDone = 1;
      snapshotValue = uid;
   }
}

void
ClearSnapshotDone(void)
{
   snapshotDone = 0;
}

/* Command 50/0: the device-class bits of T0 (allow or deny prefix). */
uint32_t
ClassBits(const char *text)
{
   size_t pos = 0;
   bool inverted = false;
   if (strncasecmp(text, GUESTCMD_ALLOW_PREFIX, strlen(GUESTCMD_ALLOW_PREFIX)) == 0) {
      pos = strlen(GUESTCMD_ALLOW_PREFIX);
   } else if (strncasecmp(text, GUESTCMD_DENY_PREFIX, strlen(GUESTCMD_DENY_PREFIX)) == 0) {
      pos = strlen(GUESTCMD_DENY_PREFIX);
      inverted = true;
   }
   uint32_t bits = 0;
   while (char *token = TextUtil_GetNextToken(&pos, text, GUESTCMD_LIST_DELIMITERS)) {
      const DeviceClass *c = deviceClasses;
      while (c->word != nullptr && strcasecmp(c->word, token) != 0) {
         c++;
      }
      bits |= c->bits;
      free(token);
   }
   return inverted ? ~bits : bits;
}

/* An entry of boot list A for token; false to skip it. */
bool
EntryA(const char *token, uint32_t *entry)
{
   static const char *const words[] = {GUESTCMD_CLASS_WORD_1, GUESTCMD_CLASS_WORD_2,
                                       GUESTCMD_CLASS_WORD_3};
   for (uint32_t i = 0; i < 3; i++) {
      if (strcasecmp(token, words[i]) == 0) {
         *entry = 0x80000001u + i;
         return true;
      }
   }
   int32_t address = DeviceAddress(token);
   if (address < 0) {
      return false;
   }
   *entry = (uint32_t)address;
   return true;
}

/* An entry of boot list B for token; false to skip it. */
bool
EntryB(const char *token, uint32_t *entry)
{
   size_t p3 = strlen(GUESTCMD_ORDER_B_PREFIX_3);
   if (strncasecmp(token, GUESTCMD_ORDER_B_PREFIX_3, p3) == 0) {
      size_t pos = 0;
      uint32_t a = 0, b = 0;
      const char *rest = token + p3;
      if (TextUtil_GetIntToken(&a, &pos, rest, GUESTCMD_ENTRY_DELIMITERS) &&
          TextUtil_GetIntToken(&b, &pos, rest, GUESTCMD_ENTRY_DELIMITERS) && a < 2 && b < 2) {
         *entry = 0x40000000u | (2 * a + b);
         return true;
      }
      return false;
   }
   if (strncasecmp(token, GUESTCMD_ORDER_B_PREFIX_4, strlen(GUESTCMD_ORDER_B_PREFIX_4)) == 0) {
      size_t pos = 0;
      char *name = TextUtil_GetNextToken(&pos, token, GUESTCMD_ENTRY_DELIMITERS);
      uint32_t unit = 0;
      bool ok = name != nullptr && TextUtil_GetIntToken(&unit, &pos, token,
                                                        GUESTCMD_ENTRY_DELIMITERS);
      int32_t address = ok ? DeviceAddress(name) : -1;
      free(name);
      if (address < 0) {
         return false;
      }
      *entry = (uint32_t)address | ((unit | 0x2000u) << 16);
      return true;
   }
   return false;
}

/*
 * Brings list up to date with text (owned, or NULL when the setting is
 * missing): an unchanged text (without case) keeps the list.
 */
void
UpdateList(BootList *list, char *text, bool (*entryFor)(const char *, uint32_t *))
{
   if (text == nullptr) {
      free(list->text);
      list->text = nullptr;
      list->count = 0;
      return;
   }
   if (list->text != nullptr && strcasecmp(list->text, text) == 0) {
      free(text);
      return;
   }
   uint32_t n = 0;
   size_t pos = 0;
   while (n < 8) {
      char *token = TextUtil_GetNextToken(&pos, text, GUESTCMD_LIST_DELIMITERS);
      if (token == nullptr) {
         break;
      }
      if (entryFor(token, &list->entries[n])) {
         n++;
      }
      free(token);
   }
   list->count = n;
   Log_Message("GuestCmds: the boot list \"%s\" gives %u entries.\n", text, n);
   free(list->text);
   list->text = text;
}

/* A text value under the context's path: owned, or NULL when missing. */
char *
ReadText(VmdbCtx *ctx, const char *name)
{
   char *text = nullptr;
   if (Vmdb_GetAlloc(ctx, nullptr, name, &text) < 0) {
      return nullptr;
   }
   return text;
}


void
BeginInstall(void)
{
   if (toolsInstall != nullptr) {
      toolsInstall->begin();
   }
}

void
CancelInstall(void)
{
   if (toolsInstall != nullptr) {
      toolsInstall->cancel();
   }
}

}  // namespace

void
GuestCmds_SetToolsInstall(const GuestCmdsToolsInstallOps *ops)
{
   toolsInstall = ops;
}

void
GuestCmds_SetDeviceAddressLookup(GuestCmdsAddressFn fn)
{
   deviceAddress = fn;
}

bool
GuestOS_InSpecialGroup(void)
{
   const VMMain *vm = Main_GetVMMain();
   int32_t id = vm != nullptr && vm->guestOS >= 0 ? vm->guestOS : GuestOS_GetConfigured();
   return id >= 0 && GuestOS_InGroupR((uint32_t)id);
}

uint32_t
GuestCmds_DevicePresent(void *)
{
   return Config_IsDevicePresent(GUESTCMD_DEVICE_17) ? 4 : 3;
}

uint32_t
GuestCmds_OsNotFound(void *)
{
   uint32_t eax = GuestCpu_GetReg(GUESTREG_EAX);
   if (!GuestChan_CheckCaller()) {
      return kNoAnswer;
   }
   const char *names[100];
   bool connected[100];
   int n = Device_ListConnectable(100, names, connected);
   bool locked = false;
   for (int i = 0; i < n && !locked; i++) {
      locked = VmFile_IsEntryLocked(names[i]) && VmFile_IsEntryInUse(names[i]);
   }
   Msg_PostFmt(MSG_WARNING, locked ? GUESTCMD_MSG_OS_NOT_FOUND_LOCKED : GUESTCMD_MSG_OS_NOT_FOUND);
   if (VmdbCtx *ctx = OpenTree(nullptr)) {
      (void)Vmdb_Set(ctx, GUESTCMD_VMDB_OS_NOT_FOUND, GUESTCMD_VMDB_OS_NOT_FOUND_TEXT);
      Vmdb_FreeCtx(ctx);
   }
   return eax;
}

uint32_t
GuestCmds_GetUuid(void *)
{
   uint8_t uuid[16];
   if (!VmUuid_Get(uuid)) {
      Log_Message("GuestChan: the machine has no UUID to give the guest.\n");
      for (int r : {GUESTREG_EAX, GUESTREG_EBX, GUESTREG_ECX, GUESTREG_EDX}) {
         GuestCpu_SetReg(r, 0);
      }
      return 0;
   }
   char *text = Uuid_FormatHost(uuid);
   Log_Message("GuestChan: the guest reads the machine's UUID %s.\n", text != nullptr ? text : "");
   free(text);
   uint32_t words[4];
   for (int w = 0; w < 4; w++) {
      words[w] = (uint32_t)uuid[4 * w] | (uint32_t)uuid[4 * w + 1] << 8 |
                 (uint32_t)uuid[4 * w + 2] << 16 | (uint32_t)uuid[4 * w + 3] << 24;
   }
   GuestCpu_SetReg(GUESTREG_EAX, words[0]);
   GuestCpu_SetReg(GUESTREG_EBX, words[1]);
   GuestCpu_SetReg(GUESTREG_ECX, words[2]);
   GuestCpu_SetReg(GUESTREG_EDX, words[3]);
   return words[0];
}

uint32_t
GuestCmds_DebugChar(void *)
{
   Log_Warning("GuestChan: guest debug character 0x%02x.\n", GuestCpu_GetReg(GUESTREG_EBX) & 0xFF);
   return GuestCpu_GetReg(GUESTREG_EAX);
}

uint32_t
GuestCmds_GetGdtr(void *)
{
   return DescTable(GUESTCPU_GDTR);
}

uint32_t
GuestCmds_GetIdtr(void *)
{
   return DescTable(GUESTCPU_IDTR);
}

uint32_t
GuestCmds_GetSelectors(void *)
{
   uint32_t first = GuestCpu_GetSegSelector(6);
   GuestCpu_SetReg(GUESTREG_EBX, GUESTCHAN_MAGIC);
   GuestCpu_SetReg(GUESTREG_EAX, first);
   GuestCpu_SetReg(GUESTREG_ECX, GuestCpu_GetSegSelector(7));
   return first;
}

uint32_t
GuestCmds_IdleHint(void *)
{
   const VMMain *vm = Main_GetVMMain();
   bool on = Config_GetBoolGuestDefault(vm, GUESTCMD_SETTING_IDLE_HINT);
   if (on && vm != nullptr && vm->numVCpus > 1) {
      on = Config_GetBool(true, "%s", GUESTCMD_SETTING_IDLE_HINT_SMP);
   }
   return on ? 0 : 1;
}

uint32_t
GuestCmds_Snapshot(void *)
{
   uint32_t mode = ModeWord();
   bool recording = (mode & MONITOR_MODE_RECORDING) != 0;
   switch (GuestCpu_GetReg(GUESTREG_EBX)) {
   case 0: {
      bool value = false;
      VmdbCtx *ctx = OpenTree(nullptr);
      if (ctx != nullptr) {
         if (Vmdb_GetBool(ctx, GUESTCMD_VMDB_SNAPSHOT_ALLOWED, &value) < 0) {
            value = false;
         }
         Vmdb_FreeCtx(ctx);
      }
      return value ? 1 : 0;
   }
   case 1:
      if ((mode & (MONITOR_MODE_RECORDING | MONITOR_MODE_REPLAYING)) != 0) {
         return 0;
      }
      Snapshot_BeginTake(GUESTCMD_SNAPSHOT_NAME, GUESTCMD_SNAPSHOT_DESCRIPTION,
                         VMSNAP_TAKE_MEMORY | 0x4, 0, SnapshotTaken, nullptr);
      return 1;
   case 2:
      if (recording && snapshotDone) {
         Replay_RegisterCallback(ClearSnapshotDone);
         return 1;
      }
      return 0;
   case 3:
      return recording && snapshotDone ? snapshotValue : 0;
   case 4:
      return recording ? Replay_GetState() : 0;
   default:
      return 0;
   }
}

uint32_t
GuestCmds_FirmwareValue(void *)
{
   if (!GuestChan_CheckCaller()) {
      return kNoAnswer;
   }
   VmdbCtx *ctx = OpenTree(GUESTCMD_VMDB_FIRMWARE);
   if (ctx == nullptr) {
      return kNoAnswer;
   }
   uint32_t answer = kNoAnswer;
   bool once = false;
   int32_t number = 0;
   if (Vmdb_GetBool(ctx, GUESTCMD_VMDB_ONE_SHOT, &once) >= 0 && once) {
      (void)Vmdb_SetBool(ctx, GUESTCMD_VMDB_ONE_SHOT, false);
      answer = 0;
   } else if (Vmdb_GetInt(ctx, GUESTCMD_VMDB_NUMBER, &number) >= 0 && number != 0) {
      answer = (uint32_t)number;
   }
   Vmdb_FreeCtx(ctx);
   return answer;
}

uint32_t
GuestCmds_FirmwareLists(void *)
{
   uint32_t answer = kNoAnswer;
   if (!GuestChan_CheckCaller()) {
      return answer;
   }
   uint32_t s = GuestCpu_GetReg(GUESTREG_EBX);
   uint32_t i = GuestCpu_GetReg(GUESTREG_ECX) >> 16;
   StorageDev_ApplyPending();
   if (s == 0 && GuestOS_InSpecialGroup()) {
      StorageAround(BeginInstall);
      StorageDev_ApplyPending();
      Main_SetGuestPhase(0);
      answer = 8;
   }
   VmdbCtx *ctx = OpenTree(GUESTCMD_VMDB_FIRMWARE);
   if (ctx == nullptr || s > 3) {
      Vmdb_FreeCtx(ctx);
      return answer;
   }
   if (s == 0) {
      char *text = ReadText(ctx, GUESTCMD_VMDB_CLASSES);
      if (text != nullptr && text[0] != '\0') {
         answer = ClassBits(text);
      }
      free(text);
   } else if (s == 1 || s == 2) {
      BootList *list = s == 1 ? &bootListA : &bootListB;
      UpdateList(list, ReadText(ctx, s == 1 ? GUESTCMD_VMDB_ORDER_A : GUESTCMD_VMDB_ORDER_B),
                 s == 1 ? EntryA : EntryB);
      if (i < list->count) {
         answer = list->entries[i];
      }
   } else {
      int32_t n = 0;
      if (Vmdb_GetInt(ctx, GUESTCMD_VMDB_NUMBER_3, &n) >= 0 && n != 0) {
         answer = (uint32_t)n;
      }
   }
   Vmdb_FreeCtx(ctx);
   return answer;
}

uint32_t
GuestCmds_SpecialGuest(void *)
{
   return GuestOS_InSpecialGroup() ? 1 : kNoAnswer;
}

uint32_t
GuestCmds_FirmwareStarted(void *)
{
   if (!GuestChan_CheckCaller()) {
      return kNoAnswer;
   }
   Main_SetGuestPhase(1);
   return 0;
}

uint32_t
GuestCmds_ToolsStep(void *)
{
   if (!GuestChan_CheckCaller()) {
      return kNoAnswer;
   }
   StorageDev_ApplyPending();
   if (GuestOS_InSpecialGroup()) {
      StorageAround(CancelInstall);
      Main_SetGuestPhase(0);
   }
   return kNoAnswer;
}

void
GuestCmds_Register(void)
{
   struct Entry {
      int cmd;
      const char *setting;
      GuestChanCmdFn fn;
   };
   static const Entry entries[] = {
      {18, GUESTCMD_DISABLE_18, GuestCmds_OsNotFound},
      {54, GUESTCMD_DISABLE_54, GuestCmds_FirmwareStarted},
      {31, GUESTCMD_DISABLE_31, GuestCmds_GetGdtr},
      {32, GUESTCMD_DISABLE_32, GuestCmds_GetIdtr},
      {33, GUESTCMD_DISABLE_33, GuestCmds_GetSelectors},
      {19, GUESTCMD_DISABLE_19, GuestCmds_GetUuid},
      {34, GUESTCMD_DISABLE_34, GuestCmds_IdleHint},
      {17, GUESTCMD_DISABLE_17, GuestCmds_DevicePresent},
      {48, GUESTCMD_DISABLE_48, GuestCmds_FirmwareValue},
      {50, GUESTCMD_DISABLE_50, GuestCmds_FirmwareLists},
      {64, GUESTCMD_DISABLE_64, GuestCmds_ToolsStep},
      {52, GUESTCMD_DISABLE_52, GuestCmds_SpecialGuest},
      {47, GUESTCMD_DISABLE_47, GuestCmds_Snapshot},
   };
   UserRecMutex *global = Main_GetPollLock();
   for (const Entry &e : entries) {
      if (e.cmd == 47) {
         snapshotDone = 0;
      }
      GuestChan_RegisterCmd(e.cmd, e.setting, e.fn, nullptr, global, 0);
   }
}

void
GuestCmds_RegisterDebug(void)
{
   if (Config_GetBool(false, "%s", GUESTCMD_SETTING_DEBUG_CHAR)) {
      GuestChan_RegisterCmd(25, GUESTCMD_DISABLE_25, GuestCmds_DebugChar, nullptr,
                            Main_GetPollLock(), GUESTCHAN_FLAG_MASK);
   }
}
