/*
 * vmVmdbDevice.cpp --
 *
 *    The connectable devices of the VM process mirrored in its VMDB tree:
 *    one element of "qor/remDev/#" per registered device with its name
 *    ("key"), its connection state ("connectState/val", the words a client
 *    writes into a connection-state request) and the status of its last
 *    connect ("status"). Names compare without regard to case. Beside them
 *    the removable-device slots, one element per slot number, and the
 *    question whether a device connects at power-on.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/textUtil.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbLink/vmVmdbCtx.h"
#include "qor/vmdbLink/vmVmdbInt.h"
#include "user/msg.h"

namespace {

// Turns device names and slot numbers into nodes of the VMDB tree. A call that names a device
// opens a per-call context, walks the elements below kDevices until the published name matches,
// works on the element path found, logs a failure and frees the context. Slot calls need no
// search, since their path follows from the slot number, and leave the context to VmVmdb_WithCtx.
// Names pass through PublishedName both when stored and when looked up, so the two stay in step.
// VmVmdb_PublishDevState runs VmVmdb_SyncDevice over the machine's connectable devices to bring
// the list up to date.
const char kDevices[] = "qor/remDev/#";
/* A device name with this prefix is published with its first letter a lower-case 'e'. */
const char kRenamedPrefix[] = "Ethernet";
/* The connection-state words, those a client writes into a connection-state request. */
const char kConnected[] = "connected";
const char kDisconnected[] = "disconnected";

void
LogFailure(const char *op, const char *name, VmdbError rc)
{
   Log_Message("VMDB: %s(\"%s\") failed: %s (%d).\n", op, name, Vmdb_GetErrorText(rc), rc);
}

/* The name a device is published under. */
void
PublishedName(const char *name, char *out, size_t size)
{
   snprintf(out, size, "%s", name);
   // The prefix test counts case: "Ethernet0" is stored as "ethernet0", while "ETHERNET0" stays as
   // it is and is still found, because VmVmdb_FindDevice ignores case. The test of out[0] keeps
   // the terminator of an empty result from being overwritten.
   if (strncmp(name, kRenamedPrefix, sizeof kRenamedPrefix - 1) == 0 && out[0] != '\0') {
      out[0] = 'e';
   }
}

/* A per-call context and the named device's element in it: 0 found, 1 not listed. */
VmdbError
OpenDevice(const char *name, VmdbCtx **ctx, char *element)
{
   // Callers preset *ctx to nullptr and hand it to Vmdb_FreeCtx whatever this returns.
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, ctx);
   return rc < 0 ? rc : VmVmdb_FindDevice(name, *ctx, element);
}

/* A new element of the array for the named device, its path in element. */
VmdbError
NewDevice(const char *name, VmdbCtx *ctx, char *element)
{
   // No check for a duplicate is made here. Both callers come only after OpenDevice has answered
   // VMDB_S_FALSE.
   VmdbError rc = Vmdb_NewArrayIndex(ctx, kDevices, element);
   if (rc >= 0) {
      char path[VMDB_PATH_SIZE * 2];
      VmVmdb_ElementPath(path, sizeof path, element, "key");
      rc = VmVmdb_SetDeviceName(ctx, path, name);
   }
   return rc;
}

/* Runs op on the element of the named device in a per-call context. */
template <typename Op>
VmdbError
WithDevice(const char *opName, const char *name, Op op)
{
   VmdbCtx *ctx = nullptr;
   char element[VMDB_PATH_SIZE];
   VmdbError rc = OpenDevice(name, &ctx, element);
   // VMDB_S_FALSE is not negative, so it must be caught before the rc >= 0 branch; otherwise op
   // would run on an element path that was never found. Turning it into VMDB_E_FAIL makes an
   // unlisted device a failure for the caller.
   if (rc == VMDB_S_FALSE) {
      Log_Message("VMDB: %s: the device \"%s\" is not listed.\n", opName, name);
      rc = VMDB_E_FAIL;
   } else if (rc >= 0) {
      rc = op(ctx, element);
   }
   if (rc < 0) {
      LogFailure(opName, name, rc);
   }
   Vmdb_FreeCtx(ctx);
   return rc;
}

}  // namespace

VmdbError
VmVmdb_FindDevice(const char *name, VmdbCtx *ctx, char *element)
{
   // Given the array path, Vmdb_GetNextSibling yields the first element, and given an element the
   // one after it. The result that ends the walk is returned as it is: VMDB_S_FALSE for a name not
   // listed, negative for an error. On VMDB_S_OK, element holds the path of the match.
   VmdbError rc = Vmdb_GetNextSibling(ctx, kDevices, element);
   while (rc == VMDB_S_OK) {
      char path[VMDB_PATH_SIZE * 2];
      char key[VMDB_PATH_SIZE] = "";
      VmVmdb_ElementPath(path, sizeof path, element, "key");
      rc = Vmdb_Get(ctx, path, key, sizeof key);
      // A failed read ends the search as an error, not as "not listed"; otherwise VmVmdb_AddDevice
      // could make a second element for a device that is there already.
      if (rc < 0) {
         return rc;
      }
      char published[VMDB_PATH_SIZE];
      PublishedName(name, published, sizeof published);
      if (strcasecmp(key, published) == 0) {
         return VMDB_S_OK;
      }
      rc = Vmdb_GetNextSibling(ctx, element, element);
   }
   return rc;
}

VmdbError
VmVmdb_SetDeviceName(VmdbCtx *ctx, const char *path, const char *name)
{
   char published[VMDB_PATH_SIZE];
   PublishedName(name, published, sizeof published);
   return Vmdb_Set(ctx, path, published);
}

// Adding a listed name again succeeds and changes nothing: "floppy0" followed by "Floppy0" leaves
// one element.
VmdbError
VmVmdb_AddDevice(const char *name)
{
   VmdbCtx *ctx = nullptr;
   char element[VMDB_PATH_SIZE];
   VmdbError rc = OpenDevice(name, &ctx, element);
   if (rc == VMDB_S_OK) {
      Log_Message("VMDB: the device \"%s\" is listed already.\n", name);
   } else if (rc == VMDB_S_FALSE) {
      rc = NewDevice(name, ctx, element);
   }
   if (rc < 0) {
      LogFailure("VmVmdb_AddDevice", name, rc);
   }
   Vmdb_FreeCtx(ctx);
   return rc < 0 ? rc : VMDB_S_OK;
}

VmdbError
VmVmdb_RemoveDevice(const char *name)
{
   return WithDevice("VmVmdb_RemoveDevice", name,
                     [](VmdbCtx *ctx, const char *element) { return Vmdb_Unset(ctx, element); });
}

VmdbError
VmVmdb_SetDeviceConnected(const char *name, bool connected)
{
   return WithDevice("VmVmdb_SetDeviceConnected", name,
                     [connected](VmdbCtx *ctx, const char *element) {
                        char path[VMDB_PATH_SIZE * 2];
                        VmVmdb_ElementPath(path, sizeof path, element, "connectState/val");
                        return Vmdb_Set(ctx, path, connected ? kConnected : kDisconnected);
                     });
}

// Unlike VmVmdb_SetDeviceConnected, this adds an element that is missing and writes the state only
// where it differs.
VmdbError
VmVmdb_SyncDevice(const char *name, bool connected)
{
   VmdbCtx *ctx = nullptr;
   char element[VMDB_PATH_SIZE];
   VmdbError rc = OpenDevice(name, &ctx, element);
   if (rc == VMDB_S_FALSE) {
      /* Registered while the tree could not take it. */
      rc = NewDevice(name, ctx, element);
   }
   if (rc >= 0) {
      char path[VMDB_PATH_SIZE * 2];
      const char *word = connected ? kConnected : kDisconnected;
      VmVmdb_ElementPath(path, sizeof path, element, "connectState/val");
      // VMDB_S_FALSE means that the stored word is another one, so it is written. An equal word
      // costs no write, and a negative result goes on to the log.
      rc = Vmdb_TestEqual(ctx, path, word);
      if (rc == VMDB_S_FALSE) {
         rc = Vmdb_Set(ctx, path, word);
      }
   }
   if (rc < 0) {
      LogFailure("VmVmdb_SyncDevice", name, rc);
   }
   Vmdb_FreeCtx(ctx);
   return rc < 0 ? rc : VMDB_S_OK;
}

VmdbError
VmVmdb_SetDeviceConnectResult(const char *name, int result)
{
   const char *word = result == 200   ? "present"
                      : result == 201 ? "recoverableError"
                      : result == 202 || result == 203 ? "unrecoverableError"
                                                       : nullptr;
   // A result outside 200 to 203 ends in Panic before the device is looked up.
   if (word == nullptr) {
      Panic("VmVmdb_SetDeviceConnectResult: connect result %d\n", result);
   }
   return WithDevice("VmVmdb_SetDeviceConnectResult", name,
                     [word](VmdbCtx *ctx, const char *element) {
                        char path[VMDB_PATH_SIZE * 2];
                        VmVmdb_ElementPath(path, sizeof path, element, "status");
                        return Vmdb_Set(ctx, path, word);
                     });
}

/*
 *----------------------------------------------------------------------
 * Removable-device slots ("qor/slotDev/#<slot>/")
 *----------------------------------------------------------------------
 */

namespace {

// The order is the numbering: kind 1 is the first word and kind 10 the last.
const char *const kSlotKinds[] = {"floppy", "cdrom", "disk", "serial", "parallel",
                                  "nic",    "usb",   "sound", "scsi",  "smartCard"};
const char kSlotKindDefault[] = "generic";
const char *const kSlotStates[] = {"connected", "connecting", "disconnected"};

/* "qor/slotDev/#<slot>/<rel>". */
void
SlotPath(char *out, size_t size, int32_t slot, const char *rel)
{
   char index[32];
   // The cast through uint32_t keeps a negative slot within 32 bits: -1 becomes 4294967295 instead
   // of a sign-extended 64-bit number.
   Vmdb_FormatIndex(index, sizeof index, (uint64_t)(uint32_t)slot);
   snprintf(out, size, "qor/slotDev/#%s/%s", index, rel);
}

}  // namespace

VmdbError
VmVmdb_PublishSlotDevice(int32_t slot, const char *name, int kind)
{
   const char *type = kind >= 1 && kind <= 10 ? kSlotKinds[kind - 1] : kSlotKindDefault;
   return VmVmdb_WithCtx("VmVmdb_PublishSlotDevice", name, true, [&](VmdbCtx *ctx) -> VmdbError {
      char path[VMDB_PATH_SIZE];
      SlotPath(path, sizeof path, slot, "key");
      VmdbError rc = VmVmdb_SetDeviceName(ctx, path, name);
      SlotPath(path, sizeof path, slot, "type");
      return rc < 0 ? rc : Vmdb_Set(ctx, path, type);
   });
}

VmdbError
VmVmdb_SetSlotState(int32_t slot, int state)
{
   // A state without a word is ignored and reported as success, so the last word stays: state 3
   // after state 0 leaves "connected".
   if (state < 0 || state > 2) {
      return VMDB_S_OK;
   }
   char path[VMDB_PATH_SIZE];
   SlotPath(path, sizeof path, slot, "state");
   return VmVmdb_WithCtx("VmVmdb_SetSlotState", path, false,
                        [&](VmdbCtx *ctx) -> VmdbError {
                           return Vmdb_Set(ctx, path, kSlotStates[state]);
                        });
}

VmdbError
VmVmdb_RemoveSlotDevice(int32_t slot)
{
   char path[VMDB_PATH_SIZE];
   // The empty rel yields the path of the element itself, so unsetting it takes key, type and
   // state away together.
   SlotPath(path, sizeof path, slot, "");
   return VmVmdb_WithCtx("VmVmdb_RemoveSlotDevice", path, false,
                        [&](VmdbCtx *ctx) -> VmdbError { return Vmdb_Unset(ctx, path); });
}

/*
 *----------------------------------------------------------------------
 * The question about a device
 *----------------------------------------------------------------------
 */

char *
VmVmdb_ReadDeviceQuestion(const char *name)
{
   // A non-null result is a kept answer, which the caller must free. A null result means that no
   // answer was kept and that the user's choice went into the setting. A device that is not
   // listed, or a failed read, also leads to the question.
   char *answer = nullptr;
   VmdbCtx *ctx = nullptr;
   char element[VMDB_PATH_SIZE];
   VmdbError rc = OpenDevice(name, &ctx, element);
   if (rc == VMDB_S_OK) {
      char path[VMDB_PATH_SIZE * 2];
      VmVmdb_ElementPath(path, sizeof path, element, "answer");
      rc = Vmdb_GetAlloc(ctx, nullptr, path, &answer);
   }
   if (rc < 0) {
      LogFailure("VmVmdb_ReadDeviceQuestion", name, rc);
   }
   Vmdb_FreeCtx(ctx);
   if (answer != nullptr && answer[0] != '\0') {
      return answer;
   }
   free(answer);
   /* No answer kept for the host side: the user chooses, and the choice is kept as the setting. */
   static const char *const buttons[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No",
                                         nullptr};
   // The setting picks the default button: true gives 0, the "Yes" button, and false gives 1. It
   // counts as true when absent. A choice equal to the setting writes nothing; "No" against a true
   // setting stores false, publishes the configuration and saves it.
   bool connect = Config_GetBool(true, "%s.startConnected", name);
   int choice = Msg_QuestionF(buttons, connect ? 0 : 1,
                              "@&!*@*@(qor.device.connectQuestion)Connect the device \"%s\" "
                              "when the virtual machine powers on?\n",
                              name);
   bool wanted = choice == 0;
   if (wanted != connect) {
      Config_SetBool(wanted, "%s.startConnected", name);
      VmVmdb_PublishConfig();
      (void)Config_Save();
   }
   return nullptr;
}

VmdbError
VmVmdb_PublishDevState(void)
{
   VmdbError first = VMDB_S_OK;
   VmVmdb_ForEachMachineDevice(
      [](const char *name, bool connected, void *data) {
         VmdbError *firstRc = static_cast<VmdbError *>(data);
         VmdbError rc = VmVmdb_SyncDevice(name, connected);
         // Only the first failure is kept, and the devices after it are still synchronised.
         if (rc < 0 && *firstRc >= 0) {
            *firstRc = rc;
         }
      },
      &first);
   return first;
}
