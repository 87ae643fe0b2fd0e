/*
 * vmSnapshotFixture.h --
 *
 *    The fixture of the running machine's snapshot tests: a machine with
 *    two flat disks whose settings live in the layered configuration, the
 *    snapshot library started for the VM process, the checkpoint handle
 *    and one counting test participant whose hooks break a step.
 */
#pragma once

#include "qor/vmSnapshot/vmSnapshot.h"

#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "qor/stateSlots.h"
#include "qor/state/testHelpers/stateFixture.h"

#include "config/config.h"
#include "pollDefault/pollDefault.h"
#include "file/file.h"
#include "snapshot/snapshotConfig.h"
#include "snapshot/snapshotTestDisks.h"
#include "snapshot/snapshotVM.h"
#include "thread/vthread.h"
#include "user/msg.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vmSnapshotTest {

struct Done {
   int calls = 0;
   SnapshotError err = ~0ull;
   uint32_t uid = ~0u;
};

inline void
RecordDone(void *data, SnapshotError err, uint32_t uid)
{
   auto *d = static_cast<Done *>(data);
   d->calls++;
   d->err = err;
   d->uid = uid;
}

/* The test participant: counts its calls; hooks let a test break a step. */
struct Participant {
   int saves = 0;
   int prepareResult = 1;
   int finishResult = 1;
   int saveResult = 1;
   std::function<void()> onSave;
   uint32_t value = 0xA5A5F00D;
};
inline Participant part;

inline int
PartCheckpoint(CheckpointCtx *ctx, void *)
{
   part.saves++;
   if (part.onSave) {
      part.onSave();
   }
   if (part.saveResult != 1) {
      return part.saveResult;
   }
   return Checkpoint_Item32(ctx, "value", -1, -1, &part.value) ? 1 : 0;
}

inline int
PartPhase(CheckpointCtx *ctx, void *)
{
   if (ctx->phase == CHECKPOINT_PHASE_PREPARE) {
      return part.prepareResult;
   }
   if (ctx->phase == CHECKPOINT_PHASE_FINISHING || ctx->phase == CHECKPOINT_PHASE_RESUMING) {
      return part.finishResult;
   }
   return 1;
}

/*
 * The poll loop with its timers of a second or more held back: they are
 * recorded with their delay, and a test runs them when it wants to.
 * Everything else goes to the default loop.
 */
struct DelayedCall {
   PollerFunction f;
   void *data;
   int64_t delayUs;
};
inline std::vector<DelayedCall> delayedCalls;

inline int
DelayedCallAdd(PollClassSet classSet, int flags, PollerFunction f, void *clientData, int type,
               intptr_t info, void *lock)
{
   if (type == POLL_REALTIME && (flags & POLL_FLAG_PERIODIC) == 0 && info >= 1000000) {
      delayedCalls.push_back({f, clientData, (int64_t)info});
      return POLL_STATUS_OK;
   }
   return pollDefaultImpl.callbackAdd(classSet, flags, f, clientData, type, info, lock);
}

/* Installs the loop above in place of the default one (Poll_Exit takes it down). */
inline void
DelayedCall_Install()
{
   static PollImpl impl = [] {
      PollImpl p = pollDefaultImpl;
      p.callbackAdd = DelayedCallAdd;
      return p;
   }();
   delayedCalls.clear();
   Poll_Exit();
   Poll_InitWithImpl(&impl);
}

/* Takes the oldest held-back call off the list and runs it; false when there is none. */
inline bool
DelayedCall_RunNext(int64_t *delayUs = nullptr)
{
   if (delayedCalls.empty()) {
      return false;
   }
   DelayedCall c = delayedCalls.front();
   delayedCalls.erase(delayedCalls.begin());
   if (delayUs != nullptr) {
      *delayUs = c.delayUs;
   }
   c.f(c.data);
   return true;
}

/* A question handler that gives the scripted answers in order, then the default ones. */
inline int questionsAsked = 0;
inline std::vector<int> scriptedAnswers;

inline int
ScriptedQuestion(const char *const *, int defaultAnswer, const char *, const char *)
{
   questionsAsked++;
   if (scriptedAnswers.empty()) {
      return defaultAnswer;
   }
   int answer = scriptedAnswers.front();
   scriptedAnswers.erase(scriptedAnswers.begin());
   return answer;
}

/* Installs ScriptedQuestion with no answers scripted yet. */
inline void
ScriptedQuestion_Install()
{
   questionsAsked = 0;
   scriptedAnswers.clear();
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   cb.question = ScriptedQuestion;
   Msg_SetHandlers(&cb);
}

/*
 * The main loop run until no take or consolidation of this process is
 * left: checkpoint steps, and the completions other threads hand over
 * (each turn waits for one at most 10 ms; bounded).
 */
inline void
RunUntilIdle()
{
   for (int i = 0; i < 3000 && (Snapshot_IsTaking() || Snapshot_IsConsolidateRunning()); i++) {
      CheckpointRun_Steps();
      Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
   }
}

class SnapshotTakeTest : public StateFixture {
public:
   void SetUp() override
   {
      VThread_Init(-1, nullptr);
      ASSERT_TRUE(Snapshot_Init(true));
      std::string dir = root_.path("vm");
      File_CreateDirHierarchy(dir.c_str());
      SnapshotTest_WriteFlatDisk(dir, "disk", 1, 0xFFFFFFFF, nullptr, "", 64);
      SnapshotTest_WriteFlatDisk(dir, "data", 2, 0xFFFFFFFF, nullptr, "", 64);
      SetUpMachine("config.version = \"8\"\nmemsize = \"16\"\n"
                   "scsi0.present = \"TRUE\"\n"
                   "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"disk.pqdk\"\n"
                   "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"data.pqdk\"\n");
      ASSERT_TRUE(Checkpoint_Init());
      part = Participant();
      static const CheckpointFuncs funcs = {PartCheckpoint, PartPhase, nullptr, nullptr, 0};
      DeviceName_Add("part", &funcs, nullptr, nullptr);
      Main_SetCoreValues(0, 0);
   }
   void TearDown() override
   {
      Main_SetCoreValues(0, 0);
      StateFixture::TearDown();
      SnapshotSetNoConfigDictAllowed(false);
      Snapshot_Exit();
   }
   std::string Dir() { return root_.path("vm"); }
   std::string Qor() const { return QorPath(); }
   /* The names of the machine directory's files. */
   std::set<std::string> Listing()
   {
      std::set<std::string> names;
      DIR *d = opendir(Dir().c_str());
      for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
         std::string n = e->d_name;
         if (n != "." && n != "..") {
            names.insert(n);
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      return names;
   }
   static bool IsStateOrMemory(const std::string &n)
   {
      auto ends = [&](const char *ext) {
         size_t l = strlen(ext);
         return n.size() >= l && n.compare(n.size() - l, l, ext) == 0;
      };
      return ends(".pqsn") || ends(".pqem") || ends(".pqss");
   }
   int StateFiles()
   {
      int n = 0;
      for (const std::string &f : Listing()) {
         n += IsStateOrMemory(f) ? 1 : 0;
      }
      return n;
   }
   int TreeSize()
   {
      SnapshotTree *tree = nullptr;
      EXPECT_EQ(Snapshot_GetTree(QorPath().c_str(), nullptr, nullptr, &tree), 0u);
      int n = tree != nullptr ? tree->numEntries : -1;
      Snapshot_FreeTree(tree);
      return n;
   }
   std::string Setting(const char *name)
   {
      char *s = Config_GetStringOrNull(nullptr, "%s", name);
      std::string r = s != nullptr ? s : "(null)";
      free(s);
      return r;
   }
   /* A take run to its end on the main loop. */
   Done Take(uint32_t flags, const char *name = "snap")
   {
      Done d;
      Snapshot_BeginTake(name, "a description", flags, 0, RecordDone, &d);
      for (int i = 0; i < 10 && d.calls == 0; i++) {
         RunSteps();
      }
      return d;
   }
};

}  // namespace vmSnapshotTest
