/*
 * toolsVersionStatus.cpp --
 *
 *    The installed guest tools version and what follows from it: the
 *    cached version (else the disks' one), the version status the machine
 *    publishes, the manifest information group, the clients' counter that
 *    lifts an earlier refusal of the automatic upgrade, whether the tools
 *    can and may be upgraded, and the version request handlers.
 */
#include "qor/tools/toolsVersion.h"

#include "qor/disk/diskSlots.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/guestos/guestOS.h"
#include "qor/guestrpc/guestState.h"
#include "qor/monitor/monitor.h"
#include "qor/qorState.h"
#include "qor/guestrpc/guestCmdDeferred.h"
#include "qor/tools/fileXfer.h"
#include "qor/tools/toolsInstall.h"
#include "qor/tools/toolsInt.h"
#include "qor/tools/toolsServices.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "config/preference.h"
#include "file/file.h"
#include "log/log.h"
#include "unicode/unicode.h"
#include "user/util.h"
#include "vmdb/vmdb.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

/* The version status words (published as fixed texts). */
enum {
   // The numbers are what Tools_VersionStatusFor returns; clients see them as the words noTools,
   // oldTools, ok, notAvailable and unmanaged, in this order.
   VERSION_NONE = 0,
   VERSION_OLD = 1,
   VERSION_CURRENT = 2,
   VERSION_NO_IMAGE = 3,
   VERSION_UNMANAGED = 4,
};

bool gHasImage;
bool gLogMissingImage = true;   /* slot 66 says once why nothing is offered */

/* The cached version; false when none is set. */
bool
GetCached(int32_t *version)
{
   // Starting at -1 lets a negative stored value and a failed read both count as "not set". Zero
   // is a real cached value and means that no tools are installed.
   int32_t v = -1;
   if (!GuestState_GetInt(GUESTSTATE_TOOLS_VERSION, &v) || v < 0) {
      return false;
   }
   *version = v;
   return true;
}

// Skips leading blanks and reads decimal digits up to the first other character, so " 8321 x"
// gives 8321. "x12", "-5" and an argument of blanks alone are refused, and *out is written only on
// success.
bool
FirstWordIsUnsigned(const char *arg, size_t length, uint32_t *out)
{
   size_t i = 0;
   while (i < length && (arg[i] == ' ' || arg[i] == '\t')) {
      i++;
   }
   if (i == length || arg[i] < '0' || arg[i] > '9') {
      return false;
   }
   uint64_t v = 0;
   for (; i < length && arg[i] >= '0' && arg[i] <= '9'; i++) {
      v = v * 10 + (uint64_t)(arg[i] - '0');
      // Checking after each digit keeps the 64-bit sum far from its own overflow: 4294967295
      // passes, 4294967296 is refused at its last digit.
      if (v > UINT32_MAX) {
         return false;
      }
   }
   *out = (uint32_t)v;
   return true;
}

}  // namespace

// The cached version wins. Without one the disks are asked and their answer goes through
// Tools_ReportVersion, so that once it is applied later calls find it in the cache.
int32_t
Tools_GetVersion(void)
{
   int32_t version = 0;
   if (GetCached(&version)) {
      return version;
   }
   version = Disk_GetMaxToolsVersion();
   if (version < 0) {
      Log_Message("TOOLS: the disks hold no tools version (%d).\n", version);
      // A negative answer is turned into version 0 and reported with updateDisks set, so applying
      // it also writes 0 to open disks, publishes the empty manifest and clears the capability
      // flags.
      Tools_ReportVersion(true, 0);
      return 0;
   }
   // The number came from the disks, so they need no update.
   Tools_ReportVersion(false, version);
   return version;
}

// The way a version takes effect depends on the monitor. While recording it is posted to the
// version stream, while replaying this call does nothing because the version has to come from the
// recorded event, and otherwise it is applied at once.
void
Tools_ReportVersion(bool updateDisks, int32_t version)
{
   if (Monitor_IsRecording()) {
      // Going through uint32_t keeps a negative version from being sign-extended: -1 is carried as
      // 4294967295, and Tools_OnVersionEvent casts it back to -1. The event's flag carries
      // updateDisks.
      ReplayEvent event = {(uint64_t)(uint32_t)version, updateDisks ? 1u : 0u};
      Replay_Post(Tools_GetState()->versionStream, &event);
   } else if (!Monitor_IsReplaying()) {
      Tools_ApplyVersion(updateDisks, version);
   }
}

// Counterpart of the post in Tools_ReportVersion. While recording the event is only handed back;
// in other cases its flag and value are unpacked and applied.
void
Tools_OnVersionEvent(void *, ReplayEvent *event)
{
   if (Monitor_IsRecording()) {
      Replay_HandBack(event);
      return;
   }
   Tools_ApplyVersion(event->flag != 0, (int32_t)(uint32_t)event->value);
}

// Puts a version into effect: cache first, then the disks if asked, then the published status.
// Version 0 also withdraws what the tools had announced. Negative versions change nothing.
void
Tools_ApplyVersion(bool updateDisks, int32_t version)
{
   ToolsState *t = Tools_GetState();
   if (version < 0) {
      Log_Message("TOOLS: the tools version %d is not valid.\n", version);
      return;
   }
   int32_t cached = 0;
   // A repeat ends here, before the disks and the published status are touched. A caller that
   // changed only toolsStatus therefore gets no new status published through this path.
   if (GetCached(&cached) && cached == version) {
      Log_Message("TOOLS: the tools version %d is known already.\n", version);
      return;
   }
   Log_Message("TOOLS: tools version %d (tools status %d).\n", version, t->toolsStatus);
   // A failed store is only logged; the disks and the clients are still told the version.
   if (!GuestState_SetInt(GUESTSTATE_TOOLS_VERSION, version)) {
      Log_Message("TOOLS: the tools version could not be kept.\n");
   }
   if (updateDisks) {
      /* The machine's disks are open only while it powers on or runs. */
      int s = Main_GetStateSlot(0);
      if (s == MAIN_STATE_POWERING_ON || s == MAIN_STATE_POWERED_ON) {
         Disk_SetToolsVersionAll(version);
      } else {
         Log_Message("TOOLS: no open disks to record the tools version on.\n");
      }
   }
   // The status is worked out from toolsStatus as it stands now, so callers must set toolsStatus
   // before they report the version.
   Tools_PublishVersionStatus(version);
   if (version == 0) {
      if (updateDisks) {
         char *config = Config_GetFileNameCopy();
         // The size less one leaves out the terminating zero byte, because the length is published
         // along with the text.
         Tools_PublishManifestInfo(TOOLS_MANIFEST_NONE, sizeof TOOLS_MANIFEST_NONE - 1,
                                   config != nullptr ? config : "", TOOLS_STATUS_NOT_INSTALLED,
                                   true);
         free(config);
      }
      // Without tools no capability can hold, so these flags go even when the disks were not to be
      // updated.
      Tools_SetFlags(Tools_GetState()->flags &
                     ~(uint32_t)(TOOLS_BASIC_CAP | TOOLS_FULL_CAP | TOOLS_REPORT_ALL));
   }
}

// With the hiding setting on, nothing is written and an earlier published status stays as it is.
// Otherwise a guest for which no image path is known gets VERSION_NO_IMAGE, whatever status was
// passed in. Only the path counts here; Tools_HasImage also looks for the file.
void
Tools_SetVersionStatus(int32_t status)
{
   if (Config_GetBool(false, "%s", TOOLS_SETTING_HIDE_VERSION_STATUS)) {
      return;
   }
   (void)VmVmdb_SetToolsVersionStatus(GuestOS_GetDataFilePath(nullptr) == nullptr
                                         ? VERSION_NO_IMAGE
                                         : status);
}

// Maps the tools status and the version to a status word without touching any state. The version
// number decides only under TOOLS_STATUS_UNKNOWN: there 8321 gives VERSION_OLD and 8322
// VERSION_CURRENT. Under the other statuses it matters at most whether it is 0, so
// TOOLS_STATUS_UPGRADE gives VERSION_OLD even for 8322.
int32_t
Tools_VersionStatusFor(int toolsStatus, int32_t version)
{
   switch (toolsStatus) {
   case TOOLS_STATUS_UNKNOWN:
      if (version == 0) {
         return VERSION_NONE;
      }
      // This has to come before the threshold test, which would take the marker for an ordinary
      // version number.
      if (version == TOOLS_VERSION_UNMANAGED) {
         return VERSION_UNMANAGED;
      }
      return version < TOOLS_VERSION_THRESHOLD ? VERSION_OLD : VERSION_CURRENT;
   case TOOLS_STATUS_NOT_INSTALLED:
      return VERSION_NONE;
   case TOOLS_STATUS_NOT_MANAGED:
      return VERSION_UNMANAGED;
   case TOOLS_STATUS_UPGRADE:
      return VERSION_OLD;
   default:
      /* Before any status is known a guest without tools is not current. */
      return version == 0 ? VERSION_NONE : VERSION_CURRENT;
   }
}

void
Tools_PublishVersionStatus(int32_t version)
{
   Tools_SetVersionStatus(Tools_VersionStatusFor(Tools_GetState()->toolsStatus, version));
}

// Writes the manifest's text, length, configuration path, status and notify value for the clients.
// Without a context it quietly does nothing, and text that is null or not valid in the default
// encoding leaves the earlier values in place.
void
Tools_PublishManifestInfo(const char *text, size_t length, const char *path, int status,
                          bool notify)
{
   VmdbCtx *ctx = Tools_GetState()->ctx;
   if (ctx == nullptr) {
      return;
   }
   if (text == nullptr || !Unicode_IsBufferValid(text, (UnicodeIndex)length,
                                                 STRING_ENCODING_DEFAULT)) {
      Log_Message("TOOLS: the manifest is not valid text.\n");
      return;
   }
   // The text comes with a length and need not end in a zero byte, but Vmdb_Set is given a C
   // string, hence the copy.
   std::string value(text, length);
   struct Step {
      const char *node;
      VmdbError rc;
   };
   // The writes happen while this array is initialised, in the order of its rows, with the notify
   // value last. A failed write does not stop the later ones; the loop below only reports the
   // failures.
   const Step steps[] = {
      {TOOLS_PATH_MANIFEST_TEXT, Vmdb_Set(ctx, TOOLS_PATH_MANIFEST_TEXT, value.c_str())},
      {TOOLS_PATH_MANIFEST_LENGTH, Vmdb_SetInt(ctx, TOOLS_PATH_MANIFEST_LENGTH, (int32_t)length)},
      {TOOLS_PATH_MANIFEST_CONFIG, Vmdb_Set(ctx, TOOLS_PATH_MANIFEST_CONFIG, path ? path : "")},
      {TOOLS_PATH_MANIFEST_STATUS, Vmdb_SetInt(ctx, TOOLS_PATH_MANIFEST_STATUS, status)},
      {TOOLS_PATH_MANIFEST_NOTIFY, Vmdb_SetBool(ctx, TOOLS_PATH_MANIFEST_NOTIFY, notify)},
   };
   for (const Step &s : steps) {
      if (s.rc < 0) {
         Log_Message("TOOLS: %s: %s (%d).\n", s.node, Vmdb_GetErrorText(s.rc), s.rc);
      }
   }
}

// Compares the clients' counter with the last one seen and returns true only when it fell between
// two nonzero values, which also clears TOOLS_UPGRADE_SUPPRESSED. With 5 remembered, 7 changes
// nothing but the memory, and a following 3 lifts the refusal.
bool
Tools_CheckCounter(void)
{
   ToolsState *t = Tools_GetState();
   if (t->ctx == nullptr) {
      Log_Message("TOOLS: no context for the counter.\n");
      return false;
   }
   int64_t value = 0;
   VmdbError rc = Vmdb_GetInt64(t->ctx, TOOLS_PATH_COUNTER, &value);
   if (rc < 0) {
      Log_Message("TOOLS: the counter: %s (%d).\n", Vmdb_GetErrorText(rc), rc);
      return false;
   }
   bool dropped = false;
   // A zero on either side means there is nothing to compare, as on the first reading.
   if (t->counter != 0 && value != 0 && (uint64_t)value < t->counter) {
      Log_Message("TOOLS: the counter fell from %" PRIu64 " to %" PRId64 ".\n", t->counter,
                  value);
      Log_Message("TOOLS: the automatic upgrade may be offered again.\n");
      Tools_SetFlags(t->flags & ~(uint32_t)TOOLS_UPGRADE_SUPPRESSED);
      dropped = true;
   }
   // The value is remembered even when it is 0, so the reading after a 0 cannot count as a fall
   // either.
   t->counter = (uint64_t)value;
   if (Monitor_IsRecording()) {
      ReplayEvent event = {(uint64_t)value, 0};
      Replay_Post(t->counterStream, &event);
   }
   return dropped;
}

// Takes over only the recorded counter value; the suppressed flag is not touched here. While
// recording, the event is handed back, since Tools_CheckCounter has already stored the value.
void
Tools_OnCounterEvent(void *, ReplayEvent *event)
{
   if (Monitor_IsRecording()) {
      Replay_HandBack(event);
      return;
   }
   Tools_GetState()->counter = event->value;
}

void
Tools_SetUpgradeSuppressed(bool on)
{
   Log_Message("TOOLS: automatic upgrade suppressed: %s.\n", on ? "TRUE" : "FALSE");
   uint32_t flags = Tools_GetState()->flags;
   Tools_SetFlags(on ? flags | TOOLS_UPGRADE_SUPPRESSED
                     : flags & ~(uint32_t)TOOLS_UPGRADE_SUPPRESSED);
}

// Looks at the file system anew on each call, so an image that is added or removed counts from the
// next call on.
bool
Tools_HasImage(void)
{
   const char *path = GuestOS_GetDataFilePath(nullptr);
   gHasImage = path != nullptr && File_PathExists(path);
   return gHasImage;
}

// Finds the first reason against an upgrade, in a fixed order: too old, not applicable, no image,
// not supported. *reason, if wanted, is set on every path. Asking for the version may itself
// report one, through Tools_GetVersion.
bool
Tools_CanUpgrade(int *reason)
{
   ToolsState *t = Tools_GetState();
   int32_t version = Tools_GetVersion();
   Log_Message("TOOLS: installed tools version %d, offered %d, tools status %d.\n", version,
               (int)TOOLS_VERSION_THRESHOLD, t->toolsStatus);
   int why = TOOLS_UPGRADE_POSSIBLE;
   int status = t->toolsStatus;
   // In these two states no comparison has settled the matter, so the version number decides.
   // Version 8000 goes on to the image check, 8322 is not applicable. In other states only
   // TOOLS_STATUS_UPGRADE goes on.
   bool pending = status == TOOLS_STATUS_NOT_INSTALLED || status == TOOLS_STATUS_UNKNOWN;
   if (version < TOOLS_VERSION_AUTO_MIN) {
      why = TOOLS_UPGRADE_UNSUPPORTED;
   } else if ((pending && version >= TOOLS_VERSION_THRESHOLD) ||
              (!pending && status != TOOLS_STATUS_UPGRADE)) {
      why = TOOLS_UPGRADE_NOT_APPLICABLE;
   } else if (!Tools_HasImage()) {
      Log_Message("TOOLS: no tools image: %s.\n", strerror(errno));
      why = TOOLS_UPGRADE_NO_IMAGE;
   } else if (version < 7232 && !Tools_IsUpgradeSupported()) {
      Log_Message("TOOLS: the upgrade does not support these tools.\n");
      why = TOOLS_UPGRADE_UNSUPPORTED;
   }
   Log_Message("TOOLS: upgrade possible: %s (%d).\n", why == 0 ? "yes" : "no", why);
   if (reason != nullptr) {
      *reason = why;
   }
   return why == TOOLS_UPGRADE_POSSIBLE;
}

// Reads the machine's policy and, when that leaves the choice to the user, replaces it with the
// user's preference, which defaults to manual. Only the two power-on policies count as automatic,
// and a policy that cannot be read does not.
bool
Tools_IsPolicyAutomatic(void)
{
   char policy[255];
   if (!GuestState_GetText(GUESTSTATE_UPGRADE_POLICY, policy, sizeof policy)) {
      Log_Message("TOOLS: the upgrade policy cannot be read.\n");
      return false;
   }
   Log_Message("TOOLS: upgrade policy \"%s\".\n", policy);
   // The comparisons look at no more than 10, 14 and 20 characters, so whatever follows in the
   // text has no influence.
   if (strncmp(policy, TOOLS_POLICY_USER, 10) == 0) {
      char *pref = Preference_GetStringValue(TOOLS_PREF_UPGRADE_POLICY, TOOLS_POLICY_MANUAL);
      snprintf(policy, sizeof policy, "%s", pref != nullptr ? pref : "");
      free(pref);
      Log_Message("TOOLS: the user's upgrade policy \"%s\".\n", policy);
   }
   bool automatic = strncmp(policy, TOOLS_POLICY_AT_POWER_ON, 14) == 0 ||
                    strncmp(policy, TOOLS_POLICY_AT_POWER_CYCLE, 20) == 0;
   Log_Message("TOOLS: automatic upgrade policy: %s.\n", automatic ? "TRUE" : "FALSE");
   return automatic;
}

// An earlier refusal outweighs the policy. The policy is still read first, so its log lines appear
// in both cases.
bool
Tools_AutoUpgradeAllowed(void)
{
   bool automatic = Tools_IsPolicyAutomatic();
   if ((Tools_GetState()->flags & TOOLS_UPGRADE_SUPPRESSED) != 0) {
      Log_Message("TOOLS: the automatic upgrade was refused earlier.\n");
      return false;
   }
   Log_Message("TOOLS: automatic upgrade allowed: %s.\n", automatic ? "TRUE" : "FALSE");
   return automatic;
}

// Starts the automatic upgrade if it is possible, allowed and no install drive is in the way.
// Otherwise it sets TOOLS_UPGRADE_SUPPRESSED, which holds until Tools_CheckCounter sees the
// counter fall or Tools_SetUpgradeSuppressed clears it.
void
Tools_TryAutoUpgrade(void)
{
   int32_t version = Tools_GetVersion();
   // Versions up to and including 6527 need this guest flag set first. If that fails the attempt
   // ends without setting the suppressed flag, so a later call can try again.
   if (version >= TOOLS_VERSION_AUTO_MIN && version <= 6527 &&
       !GuestState_SetBool(GUESTSTATE_DISPLAY_OFF_SEEN, true)) {
      Log_Message("TOOLS: the guest's flag for old tools could not be set.\n");
      return;
   }
   if (Tools_CanUpgrade(nullptr) && Tools_AutoUpgradeAllowed() &&
       !ToolsInstall_IsInstallDrive(nullptr)) {
      // Read for the log line only; the upgrade starts whatever the answer is.
      bool own = false;
      bool known = VmVmdb_GetGuestBool(VMVMDB_GUEST_AUTO_UPGRADE, &own);
      Log_Message("TOOLS: starting the automatic tools upgrade (the guest's own upgrader: %s).\n",
                  !known ? "unknown" : own ? "TRUE" : "FALSE");
      (void)ToolsInstall_StartAutomatic();
      return;
   }
   Log_Message("TOOLS: automatic upgrade suppressed: TRUE.\n");
   Tools_SetFlags(Tools_GetState()->flags | TOOLS_UPGRADE_SUPPRESSED);
}

namespace {

/* A manifest fetch in flight: the transfer's data until its completion. */
struct ManifestFetch {
   std::string hostPath;
   bool notify;
   bool retry;
   GuestCmdStatus status;  /* the listener record the transfer sends through */
};

// The status goes out before the upgrade is tried, and toolsStatus must be final by then because
// both steps read it.
void
PublishAfterFetch(const ManifestFetch *f, int32_t version)
{
   Tools_PublishVersionStatus(version);
   if (f->retry) {
      Tools_TryAutoUpgrade();
   }
}

/* The manifest a guest of group C has none of: only the tools version. */
bool
WriteVersionManifest(const char *path, int32_t version)
{
   int32_t major, minor, patch;
   Tools_VersionParts(version, &major, &minor, &patch);
   char text[96];
   int length = snprintf(text, sizeof text, "%s = \"%d.%d.%d\"\n", TOOLS_MANIFEST_VERSION, major,
                         minor, patch);
   FILE *out = fopen(path, "w");
   if (out == nullptr) {
      Log_Message("TOOLS: cannot write %s: %s.\n", path, strerror(errno));
      return false;
   }
   bool ok = fwrite(text, 1, (size_t)length, out) == (size_t)length;
   // Buffered data may reach the disk only at the close, so its result counts too. fclose stands
   // first in the expression so that the file is closed even after a failed write.
   ok = fclose(out) == 0 && ok;
   if (!ok) {
      Log_Message("TOOLS: the version manifest %s could not be written.\n", path);
      unlink(path);
   }
   return ok;
}

}  // namespace

// Starts copying the guest's manifest to a temporary file on the host. True means only that the
// transfer was handed over; the outcome arrives in Tools_OnManifestFetched. With retry set, the
// completion also tries the automatic upgrade.
bool
Tools_FetchGuestManifest(bool notify, bool retry)
{
   ToolsState *t = Tools_GetState();
   // The old status is dropped first, so after any early return the version number decides until a
   // later comparison succeeds.
   t->toolsStatus = TOOLS_STATUS_UNKNOWN;
   if (!Tools_HasImage()) {
      t->checkDue = false;
      Log_Message("TOOLS: no tools image to compare the guest's manifest with: %s.\n",
                  strerror(errno));
      return false;
   }
   char *tmp = Util_GetSafeTmpDir(true);
   if (tmp == nullptr) {
      Log_Message("TOOLS: no temporary directory for the guest's manifest.\n");
      return false;
   }
   char guestDir[255] = "";
   if (!GuestState_GetText(GUESTSTATE_TEMP_DIR, guestDir, sizeof guestDir) ||
       guestDir[0] == '\0') {
      Log_Message("TOOLS: the guest's tools directory is not known.\n");
      free(tmp);
      return false;
   }
   bool windows = GuestOS_InGroupN((uint32_t)GuestOS_GetConfigured());
   auto *f = new ManifestFetch;
   // The process id keeps two processes that share the temporary directory from using the same
   // file.
   f->hostPath = std::string(tmp) + "/" + TOOLS_MANIFEST_NAME + "-" + std::to_string(getpid());
   free(tmp);
   std::string guestPath = std::string(guestDir) + (windows ? "\\" : "/") + TOOLS_MANIFEST_NAME;
   f->notify = notify;
   f->retry = retry;
   bool flag = false;
   // The session listener is preferred; the system one serves only when the first is not flagged.
   if (GuestState_GetListenerFlag(TOOLS_LISTENER_SESSION, &flag) && flag) {
      f->status.listener = TOOLS_LISTENER_SESSION;
   } else if (GuestState_GetListenerFlag(TOOLS_LISTENER_SYSTEM, &flag) && flag) {
      f->status.listener = TOOLS_LISTENER_SYSTEM;
   } else {
      f->status.listener = nullptr;  // the transfer cannot send: it ends at once
   }
   Log_Message("TOOLS: fetching the guest's manifest into %s.\n", f->hostPath.c_str());
   uint32_t mode = FILEXFER_QUIET | FILEXFER_ROLLBACK_ALL | FILEXFER_OVERWRITE |
                   (windows ? (uint32_t)FILEXFER_WINDOWS_GUEST : 0u);
   // f must not be used after this call, because the transfer may already have ended and the
   // completion deleted it.
   FileXfer_GuestToHost(f->hostPath.c_str(), guestPath.c_str(), GuestCmd_SendDeferrable,
                        &f->status, Tools_OnManifestFetched, f, nullptr, mode);
   return true;
}

// Completion of the fetch: compares the manifest, publishes it and the resulting status, then
// removes the file and frees the fetch data. It releases both on the failure path as well.
bool
Tools_OnManifestFetched(bool success, int error, void *data, void *data2)
{
   (void)data2;
   auto *f = static_cast<ManifestFetch *>(data);
   int32_t version = Tools_GetVersion();
   // A written version manifest turns the transfer's failure into success, and the comparison
   // below then runs on that file.
   if (GuestOS_InGroupC((uint32_t)GuestOS_GetConfigured()) &&
       WriteVersionManifest(f->hostPath.c_str(), version)) {
      success = true;
      error = 0;
   }
   if (!success || error != 0) {
      Log_Message("TOOLS: the guest's manifest was not fetched (%d, %d).\n", success, error);
      // A transfer that failed without an error code publishes nothing and tries no upgrade. With
      // an error code, the status is published from the version alone.
      if (success || error != 0) {
         PublishAfterFetch(f, version);
      }
      unlink(f->hostPath.c_str());
      delete f;
      return true;
   }
   char *configPath = Config_GetFileNameCopy();
   ToolsState *t = Tools_GetState();
   // This must precede the two publishing steps below, which pass on or read toolsStatus.
   t->toolsStatus = Tools_GetStatus(configPath, f->hostPath.c_str(), version);
   Log_Message("TOOLS: tools status %d from the guest's manifest.\n", t->toolsStatus);
   FILE *in = fopen(f->hostPath.c_str(), "rb");
   std::string text;
   if (in != nullptr) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
         text.append(buffer, n);
      }
      // fread returns 0 at the end and on an error alike. Only ferror tells them apart, and it has
      // to be asked before the file is closed.
      bool failed = ferror(in) != 0;
      fclose(in);
      if (failed) {
         Log_Message("TOOLS: the guest's manifest could not be read.\n");
      } else {
         Tools_PublishManifestInfo(text.data(), text.size(), configPath, t->toolsStatus,
                                   f->notify);
      }
   } else {
      Log_Message("TOOLS: cannot open the guest's manifest %s: %s.\n", f->hostPath.c_str(),
                  strerror(errno));
   }
   free(configPath);
   if (unlink(f->hostPath.c_str()) != 0) {
      Log_Message("TOOLS: cannot remove %s: %s.\n", f->hostPath.c_str(), strerror(errno));
   }
   PublishAfterFetch(f, version);
   delete f;
   return true;
}

/* ---- the version request handlers ---- */

TOOLS_HANDLER(ToolsCmd_SetVersion)
{
   (void)data, (void)channel;
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   uint32_t version = 0;
   if (!FirstWordIsUnsigned(arg, argLength, &version)) {
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_BAD_VERSION, false);
   }
   ToolsState *t = Tools_GetState();
   // toolsStatus is settled before the version is reported, because the published status is
   // derived from both. A real version that follows "none" or "unmanaged" makes the status unknown
   // again and a manifest check due.
   if (version == 0) {
      t->toolsStatus = TOOLS_STATUS_NOT_INSTALLED;
   } else if (version == (uint32_t)TOOLS_VERSION_UNMANAGED) {
      t->toolsStatus = TOOLS_STATUS_NOT_MANAGED;
   } else if (t->toolsStatus == TOOLS_STATUS_NOT_INSTALLED ||
              t->toolsStatus == TOOLS_STATUS_NOT_MANAGED) {
      t->toolsStatus = TOOLS_STATUS_UNKNOWN;
      t->checkDue = true;
   }
   Tools_ReportVersion(true, (int32_t)version);
   // Tools_CheckCounter stands first so that the counter is read on each request, also for guests
   // of group C, whose manifest is always due.
   if (Tools_CheckCounter() || GuestOS_InGroupC((uint32_t)GuestOS_GetConfigured())) {
      t->checkDue = true;
   }
   if (t->toolsStatus != TOOLS_STATUS_NOT_INSTALLED &&
       t->toolsStatus != TOOLS_STATUS_NOT_MANAGED && t->checkDue) {
      (void)Tools_FetchGuestManifest(true, false);
      // Cleared whether or not the fetch could start, so a failed one is not repeated until
      // something makes a check due again.
      t->checkDue = false;
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_QueryOfferedVersion)
{
   (void)data, (void)channel, (void)arg;
   if (ToolsRefuseArgs(argLength, reply, replyLength)) {
      return false;
   }
   // Formatted on the first request and kept; an empty first byte marks it as not yet filled. The
   // image is still checked on each request, and without one the answer is "0".
   static char offered[16];
   if (offered[0] == '\0' &&
       snprintf(offered, sizeof offered, "%d", (int)TOOLS_VERSION_THRESHOLD) <= 0) {
      offered[0] = '\0';
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_NO_MEMORY, false);
   }
   return Tools_SetReply(reply, replyLength, Tools_HasImage() ? offered : "0", true);
}

TOOLS_HANDLER(ToolsCmd_QueryUpgradeOffered)
{
   (void)data, (void)channel, (void)arg;
   if (ToolsRefuseArgs(argLength, reply, replyLength)) {
      return false;
   }
   int status = Tools_GetState()->toolsStatus;
   bool offered = false;
   if (Tools_HasImage()) {
      // TOOLS_STATUS_UPGRADE is enough by itself; the two undecided states also need a version
      // below 8322. The lower limit of Tools_CanUpgrade is not applied, so a guest with version 0
      // and an image present is answered "1".
      offered = status == TOOLS_STATUS_UPGRADE ||
                ((status == TOOLS_STATUS_NOT_INSTALLED || status == TOOLS_STATUS_UNKNOWN) &&
                 Tools_GetVersion() < TOOLS_VERSION_THRESHOLD);
   } else if (gLogMissingImage) {
      gLogMissingImage = false;
      Log_Message("TOOLS: no upgrade offered: the guest has no tools image.\n");
   }
   return Tools_SetReply(reply, replyLength, offered ? "1" : "0", true);
}
