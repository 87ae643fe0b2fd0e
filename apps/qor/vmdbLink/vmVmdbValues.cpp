/*
 * vmVmdbValues.cpp --
 *
 *    The values the VM process publishes for the host side beside its
 *    messages and devices: what the guest reports through the guest
 *    request channel (capability flags under "guest/caps/", the guest
 *    tools' state under "qor/guestTools/", the lists, records and blocks of
 *    window and desktop integration) and the process's own running values
 *    (streamed disk I/O, the guest memory size). Node names come from the
 *    VM tree's schema; every operation is one short run on a per-call
 *    context that logs its failed step (vmVmdbCtx.h).
 */
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "config/config.h"
#include "log/log.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbLink/vmVmdbCtx.h"
#include "string/str.h"

namespace {

// Turns calls about the guest and the running machine into reads and writes of VMDB nodes. Flags
// go through SetBoolAt and GetBoolAt and single words through SetWord, while the functions for
// lists, records and devices find or create an array element and then fill in its nodes. The
// lambdas chain their steps on rc, so a failed step skips the rest, and the public functions that
// use VMDB reduce the final status to a bool, true for zero or more. No state is kept in this
// process between calls: counters and lists live in the tree and are read back when they are
// changed.
const char kCaps[] = "guest/caps/";

// One flag's place in the tree. The path is base and node joined as they stand, so base has to end
// in a slash. Rows are found by position, so a new flag needs its row at the index of its enum
// value.
struct GuestBoolNode {
   const char *base;
   const char *node;
   bool resetAtChannelStart;   /* cleared when a guest request channel is set up */
};

/* Indexed by VmVmdbGuestBool. */
const GuestBoolNode kGuestBools[VMVMDB_GUEST_BOOL_COUNT] = {
   {kCaps, "resolutionSet", true},
   {kCaps, "displayTopologySet", true},
   {kCaps, "displayTopologyModesSet", false},
   {kCaps, "displayGlobalOffset", false},
   {kCaps, "displayAliases", false},
   {kCaps, "displayToggle", false},
   {kCaps, "colorDepthSet", true},
   {kCaps, "changeHost3DAvailabilityHint", false},
   {kCaps, "printerSet", false},
   {kCaps, "openUrl", false},
   {kCaps, "autoUpgrade", false},
   {"guest/caps/plenarFeatures/", "plenar", false},
   {"qor/guestTools/currentStatus/", "hgfsEnabled", false},
   {"qor/ghIntegration/trashFolder/", "empty", false},
};

// Maps a channel's name to the capability flag that tells whether that channel is there; the flag
// lies below kCaps.
struct ListenerNode {
   const char *listener;
   const char *node;
};
const ListenerNode kListeners[] = {
   {VMVMDB_LISTENER_SYSTEM, "resolutionServerDaemon"},
   {VMVMDB_LISTENER_SESSION, "resolutionServerUser"},
};

/* Channel flags that a new channel clears beside the capabilities above. */
const char *const kResetListenerNodes[] = {"resolutionServerDaemon", "resolutionServerUser"};

const char kTools[] = "qor/guestTools/";
// The index is the state number callers pass, so the order is part of the interface: 0 gives
// "notRunning", 2 gives "scriptExecuting". The bound in VmVmdb_SetToolsRunState has to follow the
// length.
const char *const kRunStates[] = {"notRunning", "running", "scriptExecuting"};
// Indexed by the status number, 0 to 4; the bound in VmVmdb_SetToolsVersionStatus has to follow
// the length.
const char *const kVersionStates[] = {"noTools", "oldTools", "ok", "notAvailable", "unmanaged"};

// The closing "#" stands for any element of the array. Element searches and Vmdb_NewArrayIndex
// take the pattern as it is, while UnsetElements cuts the "#" off.
const char kTextList[] = "qor/ghIntegration/launchMenu/changedFolderKeys/#";
const char kTextListCounter[] = "qor/ghIntegration/launchMenu/change";
const char kTextListNode[] = "folderKey";

const char kRecords[] = "qor/ghIntegration/trayIcons/#";
const char kUploads[] = "qor/plenar/windowContents/#";
const char kTriples[] = "qor/plenar/plenarRequestOperation/#";
/* The one word a triple of value kind 1 carries (and the keyword that stands for 1). */
const char kKeyword[] = "minimize";

const char kStreamBuffered[] = "qor/stream/buffered";
const char kStreamCached[] = "qor/stream/rcSize";
const char kStreamRate[] = "qor/stream/rcDownloadRate";
const char kRuntimeDevices[] = "qor/runtimeState/dev/#";
const char kMemoryDevice[] = "memory";

bool
SetBoolAt(const char *op, const char *base, const char *node, bool value)
{
   char path[VMDB_PATH_SIZE];
   snprintf(path, sizeof path, "%s%s", base, node);
   return VmVmdb_WithCtx(op, path, false, [&](VmdbCtx *ctx) -> VmdbError {
      return Vmdb_SetBool(ctx, path, value);
   }) >= 0;
}

bool
GetBoolAt(const char *op, const char *base, const char *node, bool *value)
{
   char path[VMDB_PATH_SIZE];
   snprintf(path, sizeof path, "%s%s", base, node);
   // Read into a local first, so that the caller's value changes only when the whole run
   // succeeded.
   bool read = false;
   VmdbError rc = VmVmdb_WithCtx(op, path, false, [&](VmdbCtx *ctx) -> VmdbError {
      return Vmdb_GetBool(ctx, path, &read);
   });
   if (rc >= 0) {
      *value = read;
   }
   return rc >= 0;
}

const char *
ListenerNodeOf(const char *op, const char *listener)
{
   // A null listener matches no row and ends in the log line below, shown as empty text.
   for (const ListenerNode &l : kListeners) {
      if (listener != nullptr && strcmp(listener, l.listener) == 0) {
         return l.node;
      }
   }
   Log_Message("VMDB: %s: no flag for the channel \"%s\".\n", op,
               listener != nullptr ? listener : "");
   return nullptr;
}

bool
SetWord(const char *op, const char *path, const char *word)
{
   return VmVmdb_WithCtx(op, path, false, [&](VmdbCtx *ctx) -> VmdbError {
      return Vmdb_Set(ctx, path, word);
   }) >= 0;
}

/* "<element>/<rel>" of an element. */
struct At {
   // Callers use a temporary At inside the call's argument list. It lives until the end of that
   // full expression, so path is valid during the call but must not be kept beyond it.
   char path[VMDB_PATH_SIZE * 2];
   At(const char *element, const char *rel) { VmVmdb_ElementPath(path, sizeof path, element, rel); }
};

/* The element of array whose node holds key: 0 with its path, 1 when none. */
VmdbError
FindElement(VmdbCtx *ctx, const char *array, const char *node, const char *key, char *element)
{
   // Given the "#" pattern, this yields the first element; the loop then steps on from the element
   // just looked at.
   VmdbError rc = Vmdb_GetNextSibling(ctx, array, element);
   while (rc == VMDB_S_OK) {
      // Emptied on each round, so that an element without a value for the node cannot match on the
      // text of the one before it.
      char found[VMDB_PATH_SIZE] = "";
      rc = Vmdb_Get(ctx, At(element, node).path, found, sizeof found);
      if (rc < 0 || strcmp(found, key) == 0) {
         // A match returns VMDB_S_OK outright, because callers take VMDB_S_FALSE to mean "not
         // found" and the read may have ended with another non-negative status.
         return rc < 0 ? rc : VMDB_S_OK;
      }
      // element is both input and output: the current path goes in and its successor's path
      // replaces it.
      rc = Vmdb_GetNextSibling(ctx, element, element);
   }
   // Here rc is either VMDB_S_FALSE, the elements having run out, or the error that stopped the
   // walk.
   return rc;
}

/* The element of array whose node holds key, or a new one. */
VmdbError
FindOrNewElement(VmdbCtx *ctx, const char *array, const char *node, const char *key,
                 char *element)
{
   VmdbError rc = FindElement(ctx, array, node, key, element);
   // Only a completed search without a match makes a new element. An error is passed on, since
   // creating one then could duplicate an element the search never reached.
   return rc == VMDB_S_FALSE ? Vmdb_NewArrayIndex(ctx, array, element) : rc;
}

/* The runtime device element of the memory, found or made, with its key and class set. */
VmdbError
MemoryDeviceElement(VmdbCtx *ctx, char *element)
{
   VmdbError rc = FindOrNewElement(ctx, kRuntimeDevices, "key", kMemoryDevice, element);
   if (rc >= 0) {
      // A new element needs its key, or the next lookup would miss it and make another one. For a
      // found element this writes the same value again.
      rc = Vmdb_Set(ctx, At(element, "key").path, kMemoryDevice);
   }
   return rc < 0 ? rc : Vmdb_Set(ctx, At(element, "class").path, kMemoryDevice);
}

/* The record element whose "iconID" is key: 0 with its path, 1 when none. */
VmdbError
FindRecord(VmdbCtx *ctx, const char *key, char *element)
{
   return FindElement(ctx, kRecords, "iconID", key, element);
}

/* Removes every element of the array whose pattern ("...#") array names. */
VmdbError
UnsetElements(VmdbCtx *ctx, const char *array)
{
   char path[VMDB_PATH_SIZE];
   Str_CopyBounded(path, array, sizeof path);
   // "qor/ghIntegration/trayIcons/#" becomes "qor/ghIntegration/trayIcons/". The last character is
   // cut without a look at it, so the argument must not be empty and must end in "#".
   path[strlen(path) - 1] = '\0';   /* the array itself, without its "#" */
   return Vmdb_Unset(ctx, path);
}

/* Writes the record's values into its element. */
VmdbError
WriteRecord(VmdbCtx *ctx, const char *element, const VmVmdbGuestRecord *r)
{
   // The key is written regardless of the flags, as later lookups depend on it. The other groups
   // are written only when their flag is set, so an update with the text flag alone leaves the
   // image nodes as they were.
   VmdbError rc = Vmdb_Set(ctx, At(element, "iconID").path, r->key);
   if (rc >= 0 && (r->flags & VMVMDB_RECORD_IMAGE) != 0) {
      rc = Vmdb_SetInt(ctx, At(element, "height").path, r->height);
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, At(element, "width").path, r->width);
      }
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, At(element, "size").path, r->size);
      }
      if (rc >= 0) {
         // A size of zero or less gives a length of 0; the cast alone would turn -1 into the
         // largest size_t.
         rc = Vmdb_SetBinary(ctx, At(element, "pngData").path, r->data,
                             r->size > 0 ? (size_t)r->size : 0);
      }
   }
   if (rc >= 0 && (r->flags & VMVMDB_RECORD_TEXT) != 0) {
      // With the flag set, a null text clears the tooltip; without the flag the old tooltip stays.
      rc = Vmdb_Set(ctx, At(element, "tooltip").path, r->text != nullptr ? r->text : "");
   }
   if (rc >= 0 && (r->flags & VMVMDB_RECORD_TEXT2) != 0) {
      rc = Vmdb_Set(ctx, At(element, "blacklistKey").path, r->text2 != nullptr ? r->text2 : "");
   }
   return rc;
}

/* Adds delta to the streamed I/O counter (read, write back in one transaction). */
bool
AddStreamIo(const char *op, int32_t delta)
{
   // The transaction holds the read and the write together. With two operations under way the
   // count is 2, and one ending brings it to 1; if the read fails, nothing is written.
   return VmVmdb_WithCtx(op, kStreamBuffered, true, [delta](VmdbCtx *ctx) -> VmdbError {
      int32_t count = 0;
      VmdbError rc = Vmdb_GetInt(ctx, kStreamBuffered, &count);
      return rc < 0 ? rc : Vmdb_SetInt(ctx, kStreamBuffered, count + delta);
   }) >= 0;
}

}  // namespace

/*
 *----------------------------------------------------------------------
 * Guest booleans
 *----------------------------------------------------------------------
 */

bool
VmVmdb_SetGuestBool(VmVmdbGuestBool which, bool value)
{
   // Checked before the table is indexed; a value outside the enum gives false without touching
   // VMDB.
   if (which < 0 || which >= VMVMDB_GUEST_BOOL_COUNT) {
      return false;
   }
   return SetBoolAt("VmVmdb_SetGuestBool", kGuestBools[which].base, kGuestBools[which].node,
                    value);
}

bool
VmVmdb_GetGuestBool(VmVmdbGuestBool which, bool *value)
{
   if (which < 0 || which >= VMVMDB_GUEST_BOOL_COUNT) {
      return false;
   }
   return GetBoolAt("VmVmdb_GetGuestBool", kGuestBools[which].base, kGuestBools[which].node,
                    value);
}

bool
VmVmdb_ResetGuestCaps(void)
{
   // One transaction for all the flags, so that clients do not see some cleared and others still
   // left from the previous channel.
   return VmVmdb_WithCtx("VmVmdb_ResetGuestCaps", "the capability flags", true,
                        [](VmdbCtx *ctx) -> VmdbError {
      VmdbError rc = VMDB_S_OK;
      char path[VMDB_PATH_SIZE];
      // Three rows of the table are marked for this, and the two listener flags follow, which
      // makes five flags set to false. After a failure the loops run on but write nothing more.
      for (const GuestBoolNode &b : kGuestBools) {
         if (b.resetAtChannelStart && rc >= 0) {
            snprintf(path, sizeof path, "%s%s", b.base, b.node);
            rc = Vmdb_SetBool(ctx, path, false);
         }
      }
      for (const char *node : kResetListenerNodes) {
         if (rc >= 0) {
            snprintf(path, sizeof path, "%s%s", kCaps, node);
            rc = Vmdb_SetBool(ctx, path, false);
         }
      }
      return rc;
   }) >= 0;
}

bool
VmVmdb_SetGuestNodeBool(const char *node, const char *basePath, bool value)
{
   // The order of the two strings is swapped on the way: callers pass the node first, SetBoolAt
   // takes the base first. basePath has to end in a slash, as no separator is added.
   return SetBoolAt("VmVmdb_SetGuestNodeBool", basePath, node, value);
}

bool
VmVmdb_GetGuestNodeBool(const char *node, const char *basePath, bool *value)
{
   return GetBoolAt("VmVmdb_GetGuestNodeBool", basePath, node, value);
}

bool
VmVmdb_SetListenerBool(const char *listener, bool value)
{
   const char *node = ListenerNodeOf("VmVmdb_SetListenerBool", listener);
   // An unknown channel gives false here before any context is opened.
   return node != nullptr && SetBoolAt("VmVmdb_SetListenerBool", kCaps, node, value);
}

bool
VmVmdb_GetListenerBool(const char *listener, bool *value)
{
   const char *node = ListenerNodeOf("VmVmdb_GetListenerBool", listener);
   // For an unknown channel the caller's value stays untouched.
   return node != nullptr && GetBoolAt("VmVmdb_GetListenerBool", kCaps, node, value);
}

bool
VmVmdb_SetGuestPair(int32_t a, int32_t b)
{
   // a is the width and b the height. They are written in one transaction, so that a client does
   // not pair a new width with an old height.
   return VmVmdb_WithCtx("VmVmdb_SetGuestPair", "the minimum resolution", true,
                        [a, b](VmdbCtx *ctx) -> VmdbError {
      VmdbError rc = Vmdb_SetInt(ctx, "guest/caps/minResolution/width", a);
      return rc < 0 ? rc : Vmdb_SetInt(ctx, "guest/caps/minResolution/height", b);
   }) >= 0;
}

bool
VmVmdb_IncrementGuestCounter(void)
{
   static const char kCounter[] = "qor/wirelessIcon/iconClicked";
   return VmVmdb_WithCtx("VmVmdb_IncrementGuestCounter", kCounter, false,
                        [](VmdbCtx *ctx) -> VmdbError {
      int32_t count = 0;
      VmdbError rc = Vmdb_GetInt(ctx, kCounter, &count);
      // A failed read ends the run, so the counter is not restarted at 1 by mistake.
      return rc < 0 ? rc : Vmdb_SetInt(ctx, kCounter, count + 1);
   }) >= 0;
}

/*
 *----------------------------------------------------------------------
 * Guest tools
 *----------------------------------------------------------------------
 */

bool
VmVmdb_SetToolsRunState(int state)
{
   // A number outside the table is still published, as "unknown", and does not make the call fail.
   const char *word = state >= 0 && state < 3 ? kRunStates[state] : "unknown";
   char path[VMDB_PATH_SIZE];
   snprintf(path, sizeof path, "%srunningStatus", kTools);
   return SetWord("VmVmdb_SetToolsRunState", path, word);
}

bool
VmVmdb_SetToolsFullCap(bool value)
{
   return SetBoolAt("VmVmdb_SetToolsFullCap", kTools, "fullCapabilities", value);
}

bool
VmVmdb_SetToolsVersionStatus(int status)
{
   // With this setting on, the call reports success but neither logs nor writes, so the node keeps
   // what it had.
   if (Config_GetBool(false, "vmdb.noToolsVersionStatus")) {
      return true;
   }
   const char *word = status >= 0 && status < 5 ? kVersionStates[status] : "unknown";
   Log_Message("VMDB: guest tools version status %d (\"%s\").\n", status, word);
   char path[VMDB_PATH_SIZE];
   snprintf(path, sizeof path, "%sversionStatus", kTools);
   return SetWord("VmVmdb_SetToolsVersionStatus", path, word);
}

bool
VmVmdb_SetToolsInstallState(int state)
{
   return VmVmdb_WithCtx("VmVmdb_SetToolsInstallState", kTools, true,
                        [state](VmdbCtx *ctx) -> VmdbError {
      char path[VMDB_PATH_SIZE];
      snprintf(path, sizeof path, "%sinstallStatus", kTools);
      // The number is stored whatever it is; only the derived "installState/val" below depends on
      // its range.
      VmdbError rc = Vmdb_SetInt(ctx, path, state);
      /* States 2 to 5: an installation was started. */
      snprintf(path, sizeof path, "%sinstallState/val", kTools);
      if (rc >= 0) {
         // State 3 writes "initiated", while 1 or 6 removes the node, so a finished or reset
         // installation does not go on looking started.
         rc = state >= 2 && state <= 5 ? Vmdb_Set(ctx, path, "initiated") : Vmdb_Unset(ctx, path);
      }
      return rc;
   }) >= 0;
}

bool
VmVmdb_SetToolsInstallError(int32_t error)
{
   char path[VMDB_PATH_SIZE];
   snprintf(path, sizeof path, "%sinstallError", kTools);
   VmdbError rc = VmVmdb_WithCtx("VmVmdb_SetToolsInstallError", path, false,
                                [&](VmdbCtx *ctx) -> VmdbError {
                                   return Vmdb_SetInt(ctx, path, error);
                                });
   return rc >= 0;
}

bool
VmVmdb_SetToolsCustomPath(const char *path)
{
   char node[VMDB_PATH_SIZE];
   snprintf(node, sizeof node, "%scustomPath", kTools);
   // path is the value to publish and node is where it goes; null is published as empty text.
   return SetWord("VmVmdb_SetToolsCustomPath", node, path != nullptr ? path : "");
}

bool
VmVmdb_SetToolsInstallerActive(bool active)
{
   return SetBoolAt("VmVmdb_SetToolsInstallerActive", kTools, "installerActive", active);
}

/*
 *----------------------------------------------------------------------
 * Lists, records and blocks of the guest
 *----------------------------------------------------------------------
 */

bool
VmVmdb_SetGuestTextList(const char *const *texts, int count)
{
   return VmVmdb_WithCtx("VmVmdb_SetGuestTextList", kTextList, true, [&](VmdbCtx *ctx) -> VmdbError {
      char element[VMDB_PATH_SIZE];
      // The list is replaced, not merged: the old elements go first, in the same transaction that
      // adds the new ones. A count of zero thus leaves an empty list.
      VmdbError rc = UnsetElements(ctx, kTextList);
      for (int i = 0; rc >= 0 && i < count; i++) {
         rc = Vmdb_NewArrayIndex(ctx, kTextList, element);
         if (rc >= 0) {
            rc = Vmdb_Set(ctx, At(element, kTextListNode).path, texts[i]);
         }
      }
      int32_t changes = 0;
      if (rc >= 0) {
         rc = Vmdb_GetInt(ctx, kTextListCounter, &changes);
      }
      // The counter goes up on each successful call, even when the new texts equal the old ones,
      // and it changes together with the list.
      return rc < 0 ? rc : Vmdb_SetInt(ctx, kTextListCounter, changes + 1);
   }) >= 0;
}

bool
VmVmdb_AddGuestRecord(const VmVmdbGuestRecord *record)
{
   return VmVmdb_WithCtx("VmVmdb_AddGuestRecord", record->key, true,
                        [record](VmdbCtx *ctx) -> VmdbError {
      int32_t count = 0;
      // Counted inside the transaction that adds the element. The limit is the number allowed, so
      // a count equal to it already refuses the new record.
      VmdbError rc = Vmdb_CountArrayEntries(ctx, kRecords, &count);
      if (rc >= 0 && count >= VMVMDB_GUEST_RECORDS_MAX) {
         Log_Message("VMDB: VmVmdb_AddGuestRecord: %d records exist already.\n", count);
         return VMDB_E_FAIL;
      }
      char element[VMDB_PATH_SIZE];
      if (rc >= 0) {
         // There is no lookup by key here: adding a key twice makes two elements, and update and
         // remove then act on the first one found.
         rc = Vmdb_NewArrayIndex(ctx, kRecords, element);
      }
      return rc < 0 ? rc : WriteRecord(ctx, element, record);
   }) >= 0;
}

bool
VmVmdb_UpdateGuestRecord(const VmVmdbGuestRecord *record)
{
   return VmVmdb_WithCtx("VmVmdb_UpdateGuestRecord", record->key, true,
                        [record](VmdbCtx *ctx) -> VmdbError {
      char element[VMDB_PATH_SIZE];
      VmdbError rc = FindRecord(ctx, record->key, element);
      // VMDB_S_FALSE is not negative and would pass the test below as success, so a missing record
      // is turned into an error. Unlike an upload, an update does not create the element.
      return rc == VMDB_S_FALSE ? VMDB_E_FAIL : rc < 0 ? rc : WriteRecord(ctx, element, record);
   }) >= 0;
}

bool
VmVmdb_RemoveGuestRecord(const VmVmdbGuestRecord *record)
{
   return VmVmdb_WithCtx("VmVmdb_RemoveGuestRecord", record->key, true,
                        [record](VmdbCtx *ctx) -> VmdbError {
      char element[VMDB_PATH_SIZE];
      VmdbError rc = FindRecord(ctx, record->key, element);
      // Unsets the element itself, not just its values, so the record no longer counts towards the
      // limit in VmVmdb_AddGuestRecord.
      return rc == VMDB_S_FALSE ? VMDB_E_FAIL : rc < 0 ? rc : Vmdb_Unset(ctx, element);
   }) >= 0;
}

bool
VmVmdb_ClearGuestList(void)
{
   return VmVmdb_WithCtx("VmVmdb_ClearGuestList", kRecords, true, [](VmdbCtx *ctx) -> VmdbError {
      return UnsetElements(ctx, kRecords);
   }) >= 0;
}

bool
VmVmdb_PublishGuestUpload(int32_t identifier, int32_t first, int32_t second, const void *buffer,
                          size_t size)
{
   return VmVmdb_WithCtx("VmVmdb_PublishGuestUpload", kUploads, true,
                        [&](VmdbCtx *ctx) -> VmdbError {
      /* The block keyed by identifier, or a new element for a new one. */
      char element[VMDB_PATH_SIZE];
      char key[16];
      // FindElement compares text, so the identifier is searched for in decimal, 42 as "42". The
      // longest int32_t takes 11 characters and the terminator, which fits in 16.
      snprintf(key, sizeof key, "%d", identifier);
      VmdbError rc = FindOrNewElement(ctx, kUploads, "windowID", key, element);
      if (rc >= 0) {
         // Gives a new element the key by which the next upload for the same identifier finds it
         // and overwrites it.
         rc = Vmdb_SetInt(ctx, At(element, "windowID").path, identifier);
      }
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, At(element, "width").path, first);
      }
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, At(element, "height").path, second);
      }
      return rc < 0 ? rc : Vmdb_SetBinary(ctx, At(element, "pngData").path, buffer, size);
   }) >= 0;
}

bool
VmVmdb_AppendGuestTriple(int32_t a, int32_t b, int32_t value)
{
   return VmVmdb_WithCtx("VmVmdb_AppendGuestTriple", kTriples, true, [=](VmdbCtx *ctx) -> VmdbError {
      // Tested before the element is made, so a refused value, 2 for instance, leaves no
      // half-filled entry in the array.
      if (value != 1) {
         return VMDB_E_INVALID_ARG;
      }
      char element[VMDB_PATH_SIZE];
      VmdbError rc = Vmdb_NewArrayIndex(ctx, kTriples, element);
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, At(element, "sequence").path, a);
      }
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, At(element, "windowId").path, b);
      }
      // The number itself is not stored: readers get the word that stands for it, the same one
      // VmVmdb_ParseKeyword turns back into 1.
      return rc < 0 ? rc : Vmdb_Set(ctx, At(element, "details").path, kKeyword);
   }) >= 0;
}

bool
VmVmdb_ParseKeyword(const char *text, int32_t *value)
{
   // The match is exact, including case; for null or another word *value stays as it was.
   if (text == nullptr || strcmp(text, kKeyword) != 0) {
      return false;
   }
   *value = 1;
   return true;
}

/*
 *----------------------------------------------------------------------
 * The running machine's values
 *----------------------------------------------------------------------
 */

bool
VmVmdb_StreamIoBegin(void)
{
   // Each begin needs one VmVmdb_StreamIoEnd, or the published count does not come back to where
   // it was.
   return AddStreamIo("VmVmdb_StreamIoBegin", 1);
}

bool
VmVmdb_StreamIoEnd(void)
{
   return AddStreamIo("VmVmdb_StreamIoEnd", -1);
}

bool
VmVmdb_SetStreamCache(uint64_t cachedBytes, uint64_t previousBytes)
{
   return VmVmdb_WithCtx("VmVmdb_SetStreamCache", kStreamCached, true,
                        [=](VmdbCtx *ctx) -> VmdbError {
      /* The low 32 bits of both: what the host side's integers hold. */
      VmdbError rc = Vmdb_SetUint(ctx, kStreamCached, (uint32_t)cachedBytes);
      // The difference is taken in 64 bits and then cut. With 5000000000 bytes now and 4999000000
      // before, the size node gets 705032704 and the rate node 1000000. If the cache shrank, the
      // unsigned difference wraps round: 100 after 300 gives 4294967096.
      return rc < 0 ? rc : Vmdb_SetUint(ctx, kStreamRate, (uint32_t)(cachedBytes - previousBytes));
   }) >= 0;
}

bool
VmVmdb_PublishMemSize(int32_t sizeMb)
{
   return VmVmdb_WithCtx("VmVmdb_PublishMemSize", kRuntimeDevices, true,
                        [sizeMb](VmdbCtx *ctx) -> VmdbError {
      char element[VMDB_PATH_SIZE];
      // Finds the element that VmVmdb_PublishMemHotAdd uses too, or makes it, so the two can be
      // called in either order and describe one device.
      VmdbError rc = MemoryDeviceElement(ctx, element);
      return rc < 0 ? rc : Vmdb_SetInt(ctx, At(element, "class/memory/sizeMb").path, sizeMb);
   }) >= 0;
}

bool
VmVmdb_PublishMemHotAdd(int32_t granularityMb, int32_t maxMb)
{
   return VmVmdb_WithCtx("VmVmdb_PublishMemHotAdd", kRuntimeDevices, true,
                        [=](VmdbCtx *ctx) -> VmdbError {
      char element[VMDB_PATH_SIZE];
      VmdbError rc = MemoryDeviceElement(ctx, element);
      if (rc >= 0) {
         // The step and the maximum are written in one transaction; a failure on the step leaves
         // the maximum unwritten.
         rc = Vmdb_SetInt(ctx, At(element, "class/memory/hotadd/growStepMb").path, granularityMb);
      }
      return rc < 0 ? rc : Vmdb_SetInt(ctx, At(element, "class/memory/hotadd/maxSizeMb").path,
                                       maxMb);
   }) >= 0;
}
