/*
 * snapshotRoamingSpace.cpp --
 *
 *    The free-space guard of a roaming session (snapshotRoamingSpace.h):
 *    the estimate of a session's need from the history ring of the shadow
 *    configuration, the start check with its offers to commit or discard,
 *    the periodic check with its warning and question, and the recording
 *    of the session's figures.
 *
 *    History entry i holds four plain 64-bit values (start-up consumption,
 *    running rate in bytes per second, end consumption of a power-off and
 *    of a suspend); an entry whose four values are 0 is unused. A session
 *    writes one of the two end values of its entry and leaves the other.
 */
#include "snapshot/snapshotRoamingSpace.h"

#include "snapshot/snapshotRoamingInt.h"

#include <cinttypes>
#include <cstdlib>
#include <string>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "file/fileVolume.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "user/msg.h"

namespace {

// The samples form three pairs of free bytes and time: the reference, the previous one and the
// latest one. Rates run from the reference or the previous pair to a later one, so the previous
// pair must be moved up before a new sample is stored. creationFree stands apart and is not
// renewed, because the start-up consumption is its distance from the reference. The paths are
// copies, so the guard does not depend on the RoamingVMInfo it was made from.
struct RoamingVMSpaceGuard {
   std::string masterPath;
   std::string shadowPath;
   std::string watchedDir;      /* its volume is the one measured */
   int exitBehavior;
   uint64_t creationFree;
   uint64_t referenceFree;
   // 0 until the first reset, which makes a rate measured against it practically zero.
   uint64_t referenceTime;
   uint64_t previousFree;
   uint64_t previousTime;
   uint64_t latestFree;
   uint64_t latestTime;
   uint64_t startupFigure;      /* bytes used between creation and reset */
   uint64_t rateFigure;         /* bytes per second while running */
   uint64_t endReserve;         /* bytes a power-off or a suspend writes */
   uint64_t fixedReserve;
};

// Null means unguarded: the reset and the check then return without reading the volume, and
// finishing succeeds without recording.
RoamingVMSpaceGuard *gGuard = nullptr;
RoamingVMFreeSpaceFunc gFreeSpace = nullptr;

// The order matches the sums in RoamingVMSpaceGuard_Start: 0 start-up, 1 rate, 2 power-off end, 3
// suspend end. Another order here would mix up the averages.
const char *const kHistoryPatterns[4] = {
   ROAMINGVM_SPACE_HISTORY_STARTUP,
   ROAMINGVM_SPACE_HISTORY_RATE,
   ROAMINGVM_SPACE_HISTORY_POWEROFF,
   ROAMINGVM_SPACE_HISTORY_SUSPEND,
};

// StartShort ends the session only on index 0, so No or a closed question leaves it as it is.
const char *const kYesNo[] = {
   "@&!*@*@(button.yes)_Yes",
   "@&!*@*@(button.no)_No",
   nullptr,
};

uint64_t
FreeSpace(const std::string &path)
{
   return gFreeSpace != nullptr ? gFreeSpace(path.c_str()) : File_GetFreeSpace(path.c_str());
}

uint64_t
NowSeconds(void)
{
   return (uint64_t)Hostinfo_GetTimeOfDayUs() / 1000000;
}

/* a - b, 0 when that is not positive. */
uint64_t
Drop(uint64_t a, uint64_t b)
{
   // The operands are unsigned and a plain subtraction would wrap: 5 and 8 give 0 here, not a
   // number near 2^64. Free space can grow while the machine runs, so this does happen.
   return a > b ? a - b : 0;
}

/* Bytes per second from one sample to a later one; 0 when the space did not drop or no time passed. */
uint64_t
Rate(uint64_t fromFree, uint64_t fromTime, uint64_t toFree, uint64_t toTime)
{
   // Both tests must come first, because the differences are unsigned and the time is a divisor. A
   // clock that was set back, or two samples within one second, give 0.
   if (toFree >= fromFree || toTime <= fromTime) {
      return 0;
   }
   // Rounded down to whole bytes: a fall from 1,000,000 to 940,000 in 30 seconds is 2000 a second,
   // and a fall of 29 bytes in 30 seconds is 0.
   return (fromFree - toFree) / (toTime - fromTime);
}

/* The suspend state file beside the shadow configuration. */
std::string
SuspendFile(const std::string &shadowPath)
{
   // For vm.qor this gives vm.pqss in the same directory. The returned C string is owned here, so
   // it is copied before it is freed.
   char *path = File_ReplaceExtension(shadowPath.c_str(), ".pqss", 2, ".qor", ".cfg");
   std::string result = path;
   free(path);
   return result;
}

std::string
SizeText(uint64_t bytes)
{
   char *text = Msg_FormatSizeInBytes(bytes);
   std::string result = text;
   free(text);
   return result;
}

// All samples start from one figure at time 0. Until a reset, a drop is therefore divided by the
// seconds since 1970: 1,000,000 bytes come to 0 a second, and the prediction rests on a third of
// the history's rate.
void
MakeGuard(const RoamingVMInfo *info, int exitBehavior, uint64_t freeBytes, uint64_t startup,
          uint64_t rate, uint64_t endReserve)
{
   RoamingVMSpaceGuard_Free();
   RoamingVMSpaceGuard *g = new RoamingVMSpaceGuard();
   g->masterPath = info->masterPath;
   g->shadowPath = info->shadowPath;
   g->watchedDir = info->cacheRoot;
   g->exitBehavior = exitBehavior;
   g->creationFree = g->referenceFree = g->previousFree = g->latestFree = freeBytes;
   g->referenceTime = g->previousTime = g->latestTime = 0;
   g->startupFigure = startup;
   g->rateFigure = rate;
   g->endReserve = endReserve;
   g->fixedReserve = ROAMINGVM_SPACE_FIXED_RESERVE;
   gGuard = g;
}

/* The space is short at power-on: say so, or offer to end the session now. Always kind 2. */
SnapshotError
StartShort(RoamingVMInfo *info, int exitBehavior, uint64_t freeBytes, uint64_t need)
{
   std::string have = SizeText(freeBytes);
   std::string want = SizeText(need);
   switch (exitBehavior) {
   case 0:
   case 1:
      if (Msg_QuestionF(kYesNo, 0,
                        "@&!*@*@(msg.snapshot.roamingVM.diskSpace.startCommit)The volume that "
                        "holds the roaming cache \"%s\" has %s free, but this session needs "
                        "about %s. Do you want to commit the session to the master copy now?",
                        info->cacheRoot.c_str(), have.c_str(), want.c_str()) == 0) {
         // The callback is called directly with -1 and 101, which it clamps to 0 and 100, so the
         // user sees a start and an end whatever the commit reports between them. The power-on is
         // refused whether or not the commit succeeds.
         RoamingVMCommitProgress(nullptr, -1);
         Snapshot_SessionCommit(info, RoamingVMCommitProgress, nullptr);
         RoamingVMCommitProgress(nullptr, 101);
      }
      break;
   case 2:
      // No question here: a session that is to be kept is neither committed nor discarded, so the
      // user is told to make room and try again.
      Msg_PostFmt(MSG_ERROR,
                  "@&!*@*@(msg.snapshot.roamingVM.diskSpace.startKeep)The volume that holds "
                  "the roaming cache \"%s\" has %s free, but this session needs about %s. "
                  "Free some space and power on the virtual machine again.",
                  info->cacheRoot.c_str(), have.c_str(), want.c_str());
      break;
   case 3:
      if (Msg_QuestionF(kYesNo, 0,
                        "@&!*@*@(msg.snapshot.roamingVM.diskSpace.startDiscard)The volume that "
                        "holds the roaming cache \"%s\" has %s free, but this session needs "
                        "about %s. Do you want to discard the session now?",
                        info->cacheRoot.c_str(), have.c_str(), want.c_str()) == 0) {
         Snapshot_SessionDiscard(info);
      }
      break;
   default:
      NOT_REACHED();
   }
   return SnapshotMakeError(SNAPSHOT_MEM);
}

// Said again at each periodic check that finds the space between the two levels, since no earlier
// warning is remembered. It shows latestFree, so the new sample must be stored before the call.
void
PostLowWarning(const RoamingVMSpaceGuard *g)
{
   std::string left = SizeText(g->latestFree);
   switch (g->exitBehavior) {
   case 0:
   case 1:
      Msg_PostFmt(MSG_ERROR,
                  "@&!*@*@(msg.snapshot.roamingVM.diskSpace.lowCommit)The volume that holds "
                  "the roaming cache \"%s\" is running out of space (%s left). Shut down the "
                  "virtual machine soon so that the session can be committed.",
                  g->watchedDir.c_str(), left.c_str());
      break;
   case 2:
      Msg_PostFmt(MSG_ERROR,
                  "@&!*@*@(msg.snapshot.roamingVM.diskSpace.lowKeep)The volume that holds "
                  "the roaming cache \"%s\" is running out of space (%s left). Suspend the "
                  "virtual machine soon.",
                  g->watchedDir.c_str(), left.c_str());
      break;
   case 3:
      Msg_PostFmt(MSG_ERROR,
                  "@&!*@*@(msg.snapshot.roamingVM.diskSpace.lowDiscard)The volume that holds "
                  "the roaming cache \"%s\" is running out of space (%s left). Shut down the "
                  "virtual machine soon.",
                  g->watchedDir.c_str(), left.c_str());
      break;
   default:
      NOT_REACHED();
   }
}

// Ties a question to its buttons and to the way of stopping they offer. The text takes two strings
// in this order: the watched directory and the space left.
struct SafeLimitQuestion {
   const char *id;              /* the question's message text */
   const char *const *buttons;
   bool powerOff;               /* the flag that button 0 stands for */
};

// RoamingVMSpaceGuard_Check takes index 0 as stop and index 1 as go on, so the three button lists
// must keep this order.
const char *const kCommitButtons[] = {
   "@&!*@*@(button.snapshot.roamingVM.diskSpace.safeLimitCommitShutdown)Shut Down",
   "@&!*@*@(button.snapshot.roamingVM.diskSpace.safeLimitCommitContinue)Continue",
   nullptr,
};
const char *const kKeepButtons[] = {
   "@&!*@*@(button.snapshot.roamingVM.diskSpace.safeLimitKeepSuspend)Suspend",
   "@&!*@*@(button.snapshot.roamingVM.diskSpace.safeLimitKeepContinue)Continue",
   nullptr,
};
const char *const kDiscardButtons[] = {
   "@&!*@*@(button.snapshot.roamingVM.diskSpace.safeLimitDiscardShutdown)Shut Down",
   "@&!*@*@(button.snapshot.roamingVM.diskSpace.safeLimitDiscardContinue)Continue",
   nullptr,
};

// Behaviour 2 keeps the session, so stopping it means a suspend and powerOff is false. Behaviours
// 0, 1 and 3 stop it by a shutdown.
SafeLimitQuestion
SafeLimitFor(int exitBehavior)
{
   switch (exitBehavior) {
   case 0:
   case 1:
      return {"@&!*@*@(msg.snapshot.roamingVM.diskSpace.safeLimitCommit)The volume that holds "
              "the roaming cache \"%s\" is almost full (%s left). Shut down the virtual "
              "machine now so that the session can be committed?",
              kCommitButtons, true};
   case 2:
      return {"@&!*@*@(msg.snapshot.roamingVM.diskSpace.safeLimitKeep)The volume that holds "
              "the roaming cache \"%s\" is almost full (%s left). Suspend the virtual "
              "machine now?",
              kKeepButtons, false};
   case 3:
      return {"@&!*@*@(msg.snapshot.roamingVM.diskSpace.safeLimitDiscard)The volume that "
              "holds the roaming cache \"%s\" is almost full (%s left). Shut down the "
              "virtual machine now?",
              kDiscardButtons, true};
   default:
      NOT_REACHED();
   }
}

}  // namespace

void
RoamingVMSpaceGuard_SetFreeSpaceFunc(RoamingVMFreeSpaceFunc fn)
{
   gFreeSpace = fn;
}

// Returns true whatever the percentage, and ignores its data pointer, so callers may pass null.
bool
RoamingVMCommitProgress(void *, int percent)
{
   int clamped = percent < 0 ? 0 : percent > 100 ? 100 : percent;
   Msg_Progress(clamped, false,
                "@&!*@*@(msg.snapshot.roamingVM.diskSpace.committing)Committing the roaming "
                "session to the master copy");
   return true;
}

SnapshotError
RoamingVMSpaceGuard_Start(RoamingVMInfo *info, int exitBehavior)
{
   Dictionary *master = Dictionary_Create();
   Dictionary *shadow = nullptr;
   SnapshotError result = SnapshotMakeError(SNAPSHOT_SUCCESS);

   // A null info or a machine that is not roaming is no error: the start succeeds without a guard.
   if (info == nullptr || !Snapshot_IsRoamingVM(info->masterPath.c_str())) {
      Dictionary_Destroy(master);
      return result;
   }
   if (!Dictionary_Load(master, info->masterPath.c_str(), 0)) {
      Dictionary_Destroy(master);
      return SnapshotMakeError(SNAPSHOT_MASTERCORRUPT);
   }
   // The ring comes from the master as long as there is no shadow configuration. Values that are
   // absent read as 0, so a master without them counts as having no history.
   Dictionary *history = master;
   if (File_PathExists(info->shadowPath.c_str())) {
      shadow = Dictionary_Create();
      if (!Dictionary_Load(shadow, info->shadowPath.c_str(), 0)) {
         Dictionary_Destroy(shadow);
         Dictionary_Destroy(master);
         return SnapshotMakeError(SNAPSHOT_SHADOWCORRUPT);
      }
      history = shadow;
   }

   uint64_t sums[4] = {0, 0, 0, 0};
   uint64_t count = 0;
   for (int i = 0; i < ROAMINGVM_SPACE_HISTORY_ENTRIES; i++) {
      uint64_t values[4];
      bool used = false;
      for (int v = 0; v < 4; v++) {
         values[v] = (uint64_t)Dictionary_GetPlainInt64(history, 0, kHistoryPatterns[v], i);
         used = used || values[v] != 0;
      }
      // Unused entries must stay out of the divisor: a rate of 1000 beside an unused entry
      // averages 1000, not 500.
      if (used) {
         for (int v = 0; v < 4; v++) {
            sums[v] += values[v];
         }
         count++;
      }
   }
   // Without history the sums are 0, so a divisor of 1 avoids a division by zero and leaves the
   // need at the fixed reserve.
   if (count == 0) {
      count = 1;
   }
   uint64_t startup = sums[0] / count;
   uint64_t rate = sums[1] / count;
   uint64_t powerOffEnd = sums[2] / count;
   uint64_t suspendEnd = sums[3] / count;
   // The session may end either way, so the larger average is reserved: power-off ends of 500 and
   // 100 average 300, suspend ends of 0 and 800 average 400, and 400 is taken.
   uint64_t endReserve = powerOffEnd > suspendEnd ? powerOffEnd : suspendEnd;
   // Includes one minute of running. With a start-up of 2000, a rate of 200 and an end reserve of
   // 400 it is 2000 + 400 + 12,000 + 52,428,800 = 52,443,200 bytes.
   uint64_t need = startup + endReserve + 60 * rate + ROAMINGVM_SPACE_FIXED_RESERVE;

   uint64_t freeBytes = FreeSpace(info->cacheRoot);
   if (freeBytes >= need) {
      MakeGuard(info, exitBehavior, freeBytes, startup, rate, endReserve);
   } else if (Dictionary_GetLongPlainF(master, 0, "roamingVM.session.count") == 0) {
      // This branch comes before the look at the suspend file, so with a session count of 0 in the
      // master even a suspended session is refused, and nothing is asked.
      Msg_PostFmt(MSG_ERROR,
                  "@&!*@*@(msg.snapshot.roamingVM.diskSpace.startInsufficient)The volume that "
                  "holds the roaming cache \"%s\" has %s free, but a session of this virtual "
                  "machine needs about %s. Free some space and try again.",
                  info->cacheRoot.c_str(), SizeText(freeBytes).c_str(), SizeText(need).c_str());
      result = SnapshotMakeError(SNAPSHOT_MEM);
   } else if (File_PathExists(SuspendFile(info->shadowPath).c_str())) {
      /* A suspended session is always allowed to resume. */
      MakeGuard(info, exitBehavior, freeBytes, startup, rate, endReserve);
   } else {
      result = StartShort(info, exitBehavior, freeBytes, need);
   }
   Dictionary_Destroy(shadow);
   Dictionary_Destroy(master);
   return result;
}

void
RoamingVMSpaceGuard_Reset(void)
{
   RoamingVMSpaceGuard *g = gGuard;
   if (g == nullptr) {
      return;
   }
   // What was used up to this call becomes the start-up figure at the end and stays out of the
   // running rate. The three samples are made equal, so at the first check that follows the
   // overall and the recent rate are the same.
   uint64_t freeBytes = FreeSpace(g->watchedDir);
   uint64_t now = NowSeconds();
   g->referenceFree = g->previousFree = g->latestFree = freeBytes;
   g->referenceTime = g->previousTime = g->latestTime = now;
}

bool
RoamingVMSpaceGuard_Check(bool *powerOff)
{
   *powerOff = false;
   RoamingVMSpaceGuard *g = gGuard;
   if (g == nullptr) {
      return false;
   }
   // Must precede the new reading, or the last sample would be lost and the recent rate would be
   // 0.
   g->previousFree = g->latestFree;
   g->previousTime = g->latestTime;
   g->latestFree = FreeSpace(g->watchedDir);
   g->latestTime = NowSeconds();

   uint64_t overall = Rate(g->referenceFree, g->referenceTime, g->latestFree, g->latestTime);
   uint64_t recent = Rate(g->previousFree, g->previousTime, g->latestFree, g->latestTime);
   // The last interval, the history and the average since the reset weigh the same: rates of 0,
   // 3000 and 0 predict 1000 bytes a second.
   uint64_t predicted = (recent + g->rateFigure + overall) / 3;
   // At 1000 bytes a second and no end reserve the two levels are 52,488,800 and 53,028,800 bytes.
   // At a predicted rate of 0 they are equal, and the warning cannot occur.
   uint64_t oneMinute = 60 * predicted + g->endReserve + g->fixedReserve;
   uint64_t tenMinutes = 600 * predicted + g->endReserve + g->fixedReserve;

   if (g->latestFree >= oneMinute) {
      if (g->latestFree < tenMinutes) {
         PostLowWarning(g);
      }
      return false;
   }

   SafeLimitQuestion q = SafeLimitFor(g->exitBehavior);
   uint64_t freeBytes = g->latestFree;
   // The one-minute level stays as computed while the loop runs; only the free space is read
   // again.
   for (bool asked = false;; asked = true) {
      /*
       * Asking again is for a person who chose to go on: an answer the
       * configuration stores would only repeat itself, so the next
       * periodic check asks instead.
       */
      if (asked) {
         char id[MSG_MAX_ID];
         int stored;
         Msg_LocalizeFormat(id, q.id, true);
         if (MsgIsQuestionAnswered(q.buttons, 0, id, &stored) != 0) {
            return false;
         }
      }
      // The temporary string lives until this whole statement ends, so its pointer is valid
      // throughout the call.
      int answer = Msg_QuestionF(q.buttons, 0, q.id, g->watchedDir.c_str(),
                                 SizeText(freeBytes).c_str());
      if (answer == 0) {
         *powerOff = q.powerOff;
         return true;
      }
      // An answer that is neither button, such as -1 for a closed question, ends the check without
      // a stop.
      if (answer != 1) {
         return false;
      }
      // After Continue, room made in the meantime counts at once: at the one-minute level or above
      // the machine runs on, below it the question returns with the new figure.
      freeBytes = FreeSpace(g->watchedDir);
      g->latestFree = freeBytes;
      if (freeBytes >= oneMinute) {
         return false;
      }
   }
}

// The guard is freed on each path, also when the shadow configuration cannot be loaded or written.
SnapshotError
RoamingVMSpaceGuard_Finish(void)
{
   const char *function = "RoamingVMSpaceGuard_Finish";
   RoamingVMSpaceGuard *g = gGuard;
   if (g == nullptr || !Snapshot_IsRoamingVM(g->masterPath.c_str())) {
      RoamingVMSpaceGuard_Free();
      return SnapshotMakeError(SNAPSHOT_SUCCESS);
   }
   g->latestFree = FreeSpace(g->watchedDir);
   // The three figures cover successive stretches. With 10,000 bytes free at creation, 9000 at the
   // reset, 7000 at the previous sample 100 seconds later and 6500 now, the start-up is 1000, the
   // rate 20 and the end 500.
   uint64_t startup = Drop(g->creationFree, g->referenceFree);
   uint64_t rate = Rate(g->referenceFree, g->referenceTime, g->previousFree, g->previousTime);
   uint64_t end = Drop(g->previousFree, g->latestFree);

   SnapshotError result = SnapshotMakeError(SNAPSHOT_SUCCESS);
   Dictionary *shadow = Dictionary_Create();
   if (!Dictionary_Load(shadow, g->shadowPath.c_str(), 0)) {
      result = SnapshotMakeError(SNAPSHOT_SHADOWCORRUPT);
   } else {
      int32_t next = Dictionary_GetLongPlainF(shadow, 0, ROAMINGVM_SPACE_HISTORY_NEXT);
      if (next < 0 || next >= ROAMINGVM_SPACE_HISTORY_ENTRIES) {
         next = 0;   /* a hand-edited index still lands inside the ring */
      }
      Dictionary_SetPlainInt64(shadow, (int64_t)startup, ROAMINGVM_SPACE_HISTORY_STARTUP, next);
      Dictionary_SetPlainInt64(shadow, (int64_t)rate, ROAMINGVM_SPACE_HISTORY_RATE, next);
      // The suspend file alone tells how the session ended, so it must already be in its final
      // state, present or gone, when this runs.
      bool suspended = File_PathExists(SuspendFile(g->shadowPath).c_str());
      Dictionary_SetPlainInt64(shadow, (int64_t)end,
                               suspended ? ROAMINGVM_SPACE_HISTORY_SUSPEND
                                         : ROAMINGVM_SPACE_HISTORY_POWEROFF,
                               next);
      // Entry 4 is followed by entry 0. The index goes out in the same write as the figures it
      // belongs to.
      Dictionary_SetLongPlainF(shadow, (next + 1) % ROAMINGVM_SPACE_HISTORY_ENTRIES,
                               ROAMINGVM_SPACE_HISTORY_NEXT);
      if (!Dictionary_Write(shadow, g->shadowPath.c_str())) {
         RoamingVMLog(function, "Unable to update shadow config file");
         result = SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
      }
   }
   Dictionary_Destroy(shadow);
   RoamingVMSpaceGuard_Free();
   return result;
}

void
RoamingVMSpaceGuard_Free(void)
{
   // Deleting null does nothing, and clearing the pointer lets a further call pass without effect.
   delete gGuard;
   gGuard = nullptr;
}
