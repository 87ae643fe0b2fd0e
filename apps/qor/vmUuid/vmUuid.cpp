/*
 * vmUuid.cpp --
 *
 *    The machine's identity UUIDs: parsing, the power-on check of the
 *    location and the cached machine UUID (contract in vmUuid.h).
 */
#include "qor/vmUuid/vmUuid.h"

#include <cctype>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/config.h"
#include "dict/policyPath.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceRegistry/device.h"
#include "qor/vmUuid/vmUuidConsts.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/startup.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"
#include "uuid/uuid.h"

namespace {

int
HexValue(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   c = (char)tolower((unsigned char)c);
   return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

bool
VmUuid_Parse(const char *text, uint8_t out[16])
{
   int count = 0;
   const char *p = text;
   while (*p != '\0') {
      if (*p == ' ' || *p == '-') {
         p++;
         continue;
      }
      int hi = HexValue(p[0]);
      int lo = hi < 0 ? -1 : HexValue(p[1]);
      if (lo < 0 || count == 16) {
         return false;
      }
      out[count++] = (uint8_t)(hi * 16 + lo);
      p += 2;
   }
   return count == 16;
}

namespace {

uint8_t vmUuidCache[16];
bool vmUuidValid = false;
bool vmUuidRestored = false;

/* A setting parsed: 1 parsed, 0 not set, -1 set but not a UUID (logged). */
int
ReadSetting(const char *name, uint8_t out[16])
{
   char *text = Config_GetStringOrNull(nullptr, "%s", name);
   if (text == nullptr) {
      return 0;
   }
   int rc = VmUuid_Parse(text, out) ? 1 : -1;
   if (rc < 0) {
      Log_Warning("VmUuid: \"%s\" of %s is not a UUID.\n", text, name);
   }
   free(text);
   return rc;
}

/* The location UUID of path under scheme, parsed; false when it cannot be made. */
bool
Location(const char *path, int scheme, uint8_t out[16])
{
   char *text = UUID_Create(path, scheme);
   bool ok = text != nullptr && VmUuid_Parse(text, out);
   free(text);
   return ok;
}

/*
 * The new location and the previous match for the stored location (NULL:
 * none stored); false when the current scheme cannot be computed.
 */
bool
NewLocation(const char *path, const uint8_t *stored, uint8_t newLoc[16], uint8_t prev[16])
{
   uint8_t s0[16], s1[16], s2[16], s3[16];
   bool have0 = Location(path, 0, s0);
   if (stored != nullptr && have0 && memcmp(stored, s0, 16) == 0) {
      memcpy(newLoc, s0, 16);
      memcpy(prev, s0, 16);
      return true;
   }
   if (!Location(path, 3, s3)) {
      return false;
   }
   if (stored != nullptr) {
      for (int scheme : {1, 2}) {
         uint8_t *older = scheme == 1 ? s1 : s2;
         if (Location(path, scheme, older) && memcmp(stored, older, 16) == 0) {
            memcpy(newLoc, s3, 16);
            memcpy(prev, older, 16);
            return true;
         }
      }
      if (memcmp(stored, s3, 16) == 0) {
         memcpy(newLoc, s3, 16);
         memcpy(prev, s3, 16);
         return true;
      }
   }
   bool current = Config_IsDevicePresent(VMUUID_SETTING_NEW_SCHEME) ||
                  PolicyPath_IsManagedVM(nullptr) || !have0;
   memcpy(newLoc, current ? s3 : s0, 16);
   memcpy(prev, newLoc, 16);
   return true;
}

/* Formats, logs and stores uuid under setting; the text (free()), NULL when memory ran out. */
char *
Store(const char *setting, const uint8_t uuid[16])
{
   char *text = Uuid_FormatHost(uuid);
   if (text != nullptr) {
      Log_Message("VmUuid: %s is now %s.\n", setting, text);
      Config_SetString(text, "%s", setting);
   }
   return text;
}

enum Action { ACTION_KEEP, ACTION_CREATE, ACTION_FAIL };

/* What to do with a moved or copied machine: the setting's word, else the user's answer. */
Action
MovedAction(const char *path)
{
   char *word = Config_GetStringOrNull(nullptr, "%s", VMUUID_SETTING_ACTION);
   Action action = ACTION_FAIL;
   bool ask = true;
   if (word != nullptr && strcasecmp(word, VMUUID_ACTION_KEEP) == 0) {
      action = ACTION_KEEP;
      ask = false;
   } else if (word != nullptr && strcasecmp(word, VMUUID_ACTION_CREATE) == 0) {
      action = ACTION_CREATE;
      ask = false;
   } else if (word != nullptr && strcasecmp(word, VMUUID_ACTION_ASK) != 0) {
      Log_Warning("VmUuid: unknown %s \"%s\"; the user is asked.\n", VMUUID_SETTING_ACTION, word);
   }
   free(word);
   if (!ask) {
      return action;
   }
   static const char *const answers[] = {"@&!*@*@(msg.uuid.cancel)_Cancel",
                                         "@&!*@*@(msg.uuid.moved.keep)I _moved it",
                                         "@&!*@*@(msg.uuid.copied.create)I _copied it", nullptr};
   int answer = Msg_QuestionF(answers, 1, VMUUID_MSG_MOVED, path);
   switch (answer) {
   case 1:
      return ACTION_KEEP;
   case 2:
      return ACTION_CREATE;
   case 0:
   case -1:
      Log_Message("VmUuid: the moved-or-copied question was not answered.\n");
      return ACTION_FAIL;
   default:
      Panic("VmUuid: answer %d to a question of two answers.\n", answer);
   }
}

int
VmUuidCheckpoint(CheckpointCtx *ctx, void *)
{
   bool saving = ctx->phase == CHECKPOINT_PHASE_SAVING;
   bool ok = Checkpoint_Block(ctx, VMUUID_ITEM, -1, -1, vmUuidCache, sizeof vmUuidCache, -1);
   if (!saving && ok) {
      vmUuidValid = true;
      vmUuidRestored = true;
   }
   return 1;
}

void
VmUuidRemove(DeviceDesc *desc)
{
   vmUuidValid = false;
   vmUuidRestored = false;
   Device_Free(desc);
}

void
RegisterDevice(void)
{
   if (Device_FindByName(VMUUID_DEVICE_NAME) != nullptr) {
      return;
   }
   auto *desc = static_cast<DeviceDesc *>(calloc(1, sizeof(DeviceDesc)));
   if (desc == nullptr) {
      Log_Warning("VmUuid: no device for the machine UUID.\n");
      return;
   }
   desc->name = VMUUID_DEVICE_NAME;
   desc->remove = VmUuidRemove;
   desc->checkpoint.checkpoint = VmUuidCheckpoint;
   Device_Register(desc);
}

}  // namespace

bool
VmUuid_Get(uint8_t out[16])
{
   if (vmUuidValid) {
      memcpy(out, vmUuidCache, 16);
      return true;
   }
   int rc = ReadSetting(VMUUID_SETTING_MACHINE, out);
   if (rc == 0) {
      rc = ReadSetting(VMUUID_SETTING_LOCATION, out);
   }
   if (rc == 0) {
      Log_Warning("VmUuid: the machine has no UUID.\n");
   }
   return rc > 0;
}

bool
VmUuid_IsRestored(void)
{
   return vmUuidRestored;
}

bool
VmUuid_Check(void)
{
   uint8_t machine[16], stored[16], newLoc[16], prev[16];
   bool haveMachine = ReadSetting(VMUUID_SETTING_MACHINE, machine) > 0;
   bool haveStored = ReadSetting(VMUUID_SETTING_LOCATION, stored) > 0;
   char *path = Config_GetFileNameCopy();
   if (path == nullptr || !NewLocation(path, haveStored ? stored : nullptr, newLoc, prev)) {
      Log_Warning("VmUuid: the location UUIDs of the configuration cannot be computed.\n");
      free(path);
      return false;
   }
   bool writeMachine = false;
   bool writeLocation = false;
   if (!haveMachine) {
      memcpy(machine, newLoc, 16);
      writeMachine = writeLocation = true;
   } else if (!haveStored) {
      writeLocation = true;
   } else if (memcmp(stored, newLoc, 16) == 0) {
      // Not moved: nothing changes.
   } else if (memcmp(stored, prev, 16) == 0) {
      writeLocation = true;   // the same place under an older scheme
   } else {
      Action action = MovedAction(path);
      if (action == ACTION_FAIL) {
         free(path);
         return false;
      }
      writeLocation = true;
      if (action == ACTION_CREATE) {
         memcpy(machine, newLoc, 16);
         writeMachine = true;
      }
   }
   free(path);
   if (writeMachine) {
      char *text = Store(VMUUID_SETTING_MACHINE, machine);
      if (text != nullptr) {
         (void)VmVmdb_PublishMachineUuid(text);
      }
      free(text);
   }
   if (writeLocation) {
      char *text = Store(VMUUID_SETTING_LOCATION, newLoc);
      if (!Config_Save()) {
         Log_Warning("VmUuid: the configuration could not be saved.\n");
      }
      if (text != nullptr) {
         (void)VmVmdb_PublishLocationUuid(text);
      }
      free(text);
   }
   memcpy(vmUuidCache, machine, 16);
   vmUuidValid = true;
   vmUuidRestored = Main_GetRunPhase() != CHECKPOINT_PHASE_RESTORING;
   RegisterDevice();
   return true;
}
