// Tests of working copies: the commit machine traced state by state with a
// test type whose slots stop and resume (the wait flag, the commit sub-job,
// the provider's asynchronous steps), the refusals, discarding with its
// VMDB transaction, and a base document that cannot be written.
#include "tamblor/ruxWorkingCopy.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamblor/ruxEvent.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxXmlDoc.h"
#include "tamblor/testHelpers/ruxEngineFixture.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

namespace {

/* What the test type's slots saw, as "slot:state" entries, and how they behave. */
struct Trace {
   // Each entry holds the slot's name and the copy's edit state at the moment of the call, such as
   // "begin:3", so one vector comparison checks the order of the calls and the states together.
   std::vector<std::string> steps;
   bool beginWaits = false;       /* slot 18 stops and resumes through the sub-job */
   bool finishStops = false;      /* slot 19 stops; the test resumes */
   RuxError prepareError = RUX_OK;
   RuxError beginError = RUX_OK;
};
// The slots are plain functions that get no pointer to the test, so they reach the current
// fixture's trace_ through this global. SetUp points it there, and TearDown clears it after the
// last record is gone.
Trace *trace = nullptr;

void
Note(const char *slot, RuxHandleRecord *copy)
{
   trace->steps.push_back(std::string(slot) + ":" + std::to_string(copy->editState));
}

// arg must arrive exactly as it was handed to RuxHandle_CreateWorkingCopy. Calls that are meant to
// reach this slot therefore pass &trace_; the calls refused earlier can pass NULL.
RuxError
TestPrepare(RuxHandleRecord *, RuxHandleRecord *copy, void *arg)
{
   Note("prepare", copy);
   EXPECT_EQ(arg, (void *)trace);
   return trace->prepareError;
}

// The copy is already in state 3 when this slot runs. To wait, it makes the sub-job before it sets
// *wait, so that the test has something to finish; finishing it resumes the commit with the
// sub-job's error.
RuxError
TestBeginCommit(RuxHandleRecord *copy, int step, bool *wait)
{
   Note("begin", copy);
   EXPECT_EQ(step, 1);
   if (trace->beginError != RUX_OK) {
      return trace->beginError;
   }
   if (trace->beginWaits) {
      EXPECT_EQ(RuxHandle_PrepareCommitSubJob(copy), RUX_OK);
      *wait = true;
   }
   return RUX_OK;
}

// This slot gets the base, not the copy, and reaches the copy through base->workingCopy. It
// therefore also checks that the link still stands in state 6; the link is cut only when the
// commit ends.
RuxError
TestBaseCommitted(RuxHandleRecord *base, bool *)
{
   EXPECT_FALSE(base->isWorkingCopy);
   EXPECT_EQ(base->workingCopy->editState, RUX_EDITSTATE_SAVING_BASE);
   trace->steps.push_back("based:" + std::to_string(base->workingCopy->editState));
   return RUX_OK;
}

// The commit stops after this slot although it returns RUX_OK, and goes on at the next
// RuxHandle_CommitStep. SetUp leaves the slot unset, so commits in the other tests run past state
// 6 without stopping here.
RuxError
TestFinishCommit(RuxHandleRecord *copy)
{
   Note("finish", copy);
   return RUX_OK;
}

// Runs while the state is still 7, hence "finished:7" in the trace; the state becomes 0 only
// afterwards.
void
TestFinished(RuxHandleRecord *copy)
{
   Note("finished", copy);
}

// Slots 39 and 40 return nothing, so an outcome can reach the commit only through
// RuxHandle_CommitStep, which the test calls itself. Slot 40 runs first, in state 5, and this one
// second, in state 4.
void
TestStepA(RuxHandleRecord *copy)
{
   Note("provider39", copy);
}

void
TestStepB(RuxHandleRecord *copy)
{
   Note("provider40", copy);
}

std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// The base is a team without a provider, so its commits skip states 5 and 4. A test that needs the
// provider's steps replaces base_ with a VM record. The slot tables are members because the
// records point to them and must not outlive them.
class RuxWorkingCopyTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(RuxTest_StartCore());
      trace = &trace_;
      provider_.commitStepA = TestStepA;
      provider_.commitStepB = TestStepB;
      ops_.prepareWorkingCopy = TestPrepare;
      ops_.beginCommit = TestBeginCommit;
      ops_.baseCommitted = TestBaseCommitted;
      ops_.workingCopyFinished = TestFinished;
      path_ = root_.path("machine.qorx");
      ASSERT_EQ(RuxXmlDoc_Create(path_.c_str(), RUX_XMLDOC_KIND_VM, &doc_), RUX_OK);
      ASSERT_EQ(RuxXmlDoc_SetString(doc_, nullptr, "name", 0, "before"), RUX_OK);
      base_ = RuxHandle_Alloc(RUX_HANDLETYPE_VMTEAM, doc_, nullptr, nullptr);
      ASSERT_NE(base_, nullptr);
      base_->ops = &ops_;
   }
   // The order matters: the base is released and pending records are destroyed before the core
   // stops, which must report 0. The database goes last because the base's contexts were allocated
   // on it. A test that replaces base_ leaves the new one to be released here.
   void TearDown() override
   {
      Rux_ReleaseHandle(base_->handle);
      RuxHandle_DestroyPending();
      RuxXmlDoc_Release(doc_);
      EXPECT_EQ(RuxTest_StopCore(), 0u);
      if (db_ != nullptr) {
         Vmdb_ReleaseDb(db_);
      }
      trace = nullptr;
   }
   // Returns a handle with a reference that the test must release. A copy that was discarded is
   // closed already; one that was committed is closed by the test first.
   RuxHandle Copy(bool shared = false)
   {
      RuxHandle copy = 0;
      EXPECT_EQ(RuxHandle_CreateWorkingCopy(base_->handle, shared, &trace_, nullptr, &copy),
                RUX_OK);
      return copy;
   }
   RuxHandleRecord *Record(RuxHandle h) { return RuxHandle_Lookup(h, 0, nullptr); }
   /* The name value of a document. */
   static std::string Name(RuxXmlDoc *doc)
   {
      char *text = nullptr;
      if (RuxXmlDoc_GetString(doc, nullptr, "name", 0, &text) != RUX_OK) {
         return "<none>";
      }
      std::string s = text;
      free(text);
      return s;
   }
   // Must run before Copy(), since a copy takes over the base's VMDB position when it is made. The
   // value "old" is written through the base's own writer, outside the copy's transaction, and is
   // what a discard has to leave in place.
   void UseVmdb()
   {
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      VmdbSchemaNode dir = {};
      dir.flags = 7;
      VmdbSchemaNode text = dir;
      text.type = VMDB_TYPE_STRING;
      ASSERT_EQ(Vmdb_AddSchemaNode(db_, "/vm/", &dir), 0);
      ASSERT_EQ(Vmdb_AddSchemaNode(db_, "/vm/value/", &text), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &base_->vmdbReadCtx), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &base_->vmdbWriteCtx), 0);
      ASSERT_EQ(Vmdb_Set(base_->vmdbWriteCtx, "/vm/value", "old"), 0);
      base_->vmdbPath = strdup("/vm/");
   }
   TempRoot root_;
   Trace trace_;
   RuxTypeOps ops_{};
   RuxProviderOps provider_{};
   std::string path_;
   RuxXmlDoc *doc_ = nullptr;
   RuxHandleRecord *base_ = nullptr;
   VmdbDb *db_ = nullptr;
};

TEST_F(RuxWorkingCopyTest, CommitRunsEveryStateAndResumesWhereASlotStopped)
{
   /* A VM record with a provider: both asynchronous provider steps run. */
   Rux_ReleaseHandle(base_->handle);
   RuxHandle_DestroyPending();
   base_ = RuxHandle_Alloc(RUX_HANDLETYPE_VM, doc_, nullptr, nullptr);
   ASSERT_NE(base_, nullptr);
   ops_.provider = &provider_;
   ops_.finishCommit = TestFinishCommit;
   base_->ops = &ops_;
   trace_.beginWaits = true;

   RuxHandle copy = Copy();
   RuxHandleRecord *c = Record(copy);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(c->editState, RUX_EDITSTATE_OPEN);
   EXPECT_EQ(base_->workingCopy, c);
   // An exclusive copy has its own document, so the change to "after" stays invisible in doc_
   // until the copy back.
   ASSERT_NE(c->xmlDoc, doc_);
   ASSERT_EQ(RuxXmlDoc_SetString(c->xmlDoc, nullptr, "name", 0, "after"), RUX_OK);
   EXPECT_EQ(Name(doc_), "before");

   RuxHandle job = RuxHandle_CommitWorkingCopy(copy, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   /* Slot 18 waits on the sub-job. */
   EXPECT_EQ(c->editState, RUX_EDITSTATE_TYPE_STEP_DONE);
   ASSERT_NE(c->commitSubJob, 0u);
   EXPECT_FALSE(RuxJob_IsComplete(job));
   // Finishing the sub-job calls back into the commit within this line: state 3 goes on to 5,
   // where slot 40 stops it. The field reads 0 afterwards because a completion uses up the
   // sub-job.
   RuxJob_FinishOperation(c->commitSubJob, 0, RUX_OK);
   /* The sub-job resumed the machine up to the provider's slot 40. */
   EXPECT_EQ(c->commitSubJob, 0u);
   EXPECT_EQ(c->editState, RUX_EDITSTATE_PROVIDER_STEP);
   // Ends the wait for slot 40: the state goes from 5 to 4 and slot 39 is called, which stops the
   // commit again. The base still reads "before", as the copy back follows only on the next
   // resume.
   RuxHandle_CommitStep(c, RUX_OK);
   EXPECT_EQ(c->editState, RUX_EDITSTATE_COPYING_BACK);
   EXPECT_EQ(Name(doc_), "before");
   RuxHandle_CommitStep(c, RUX_OK);
   /* Copied back and saved; slot 19 stopped. */
   EXPECT_EQ(c->editState, RUX_EDITSTATE_FINISHING);
   EXPECT_EQ(Name(doc_), "after");
   EXPECT_NE(ReadFile(path_).find("after"), std::string::npos);
   EXPECT_FALSE(RuxJob_IsComplete(job));
   RuxHandle_CommitStep(c, RUX_OK);

   // The states follow the run and not their numeric order: 3, 5, 4, 6, 7. State 2 leaves no
   // entry, because no slot of the test type is called in it.
   std::vector<std::string> want = {"prepare:1",    "begin:3",  "provider40:5", "provider39:4",
                                    "based:6",      "finish:7", "finished:7"};
   EXPECT_EQ(trace_.steps, want);
   EXPECT_TRUE(RuxJob_IsComplete(job));
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   EXPECT_EQ(c->editState, RUX_EDITSTATE_NONE);
   EXPECT_EQ(c->base, nullptr);
   EXPECT_EQ(base_->workingCopy, nullptr);
   /* The base is free for the next copy; the finished one cannot commit again. */
   RuxHandle again = 0;
   EXPECT_EQ(RuxHandle_CreateWorkingCopy(base_->handle, false, &trace_, nullptr, &again), RUX_OK);
   // The finished copy is in state 0 and no longer 1, so its commit is refused with a job that is
   // complete at once.
   RuxHandle second = RuxHandle_CommitWorkingCopy(copy, nullptr, nullptr);
   EXPECT_EQ(RuxJob_GetError(second), RUX_E_REQUIRES_WORKING_COPY);
   EXPECT_EQ(RuxHandle_DiscardWorkingCopy(again), RUX_OK);
   Rux_ReleaseHandle(second);
   Rux_ReleaseHandle(again);
   Rux_ReleaseHandle(job);
   RuxHandle_Close(copy);
   Rux_ReleaseHandle(copy);
}

TEST_F(RuxWorkingCopyTest, RefusalsOfCreationAndCommit)
{
   // Keeps the first commit pending in state 3, which is what lets the second commit below meet a
   // copy that is no longer open.
   trace_.beginWaits = true;
   RuxHandle copy = Copy();
   // A value other than 0, so that the check for 0 after the refusal proves that the call clears
   // the output.
   RuxHandle out = 77;
   /* A second exclusive copy; a shared one is fine. */
   EXPECT_EQ(RuxHandle_CreateWorkingCopy(base_->handle, false, &trace_, nullptr, &out),
             RUX_E_WORKING_COPY_EXISTS);
   EXPECT_EQ(out, 0u);
   RuxHandle shared = Copy(true);
   ASSERT_NE(shared, 0u);
   EXPECT_EQ(Record(shared)->xmlDoc, doc_);
   EXPECT_EQ(base_->workingCopy, Record(copy));
   /* A copy of a copy. */
   EXPECT_EQ(RuxHandle_CreateWorkingCopy(copy, false, nullptr, nullptr, &out),
             RUX_E_CANNOT_USE_WORKING_COPY);
   EXPECT_EQ(RuxHandle_CreateWorkingCopy(0, false, nullptr, nullptr, &out), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxHandle_CreateWorkingCopy(base_->handle, false, nullptr, nullptr, nullptr),
             RUX_E_INVALID_ARG);
   /* A shared copy is not committed. */
   RuxHandle sharedJob = RuxHandle_CommitWorkingCopy(shared, nullptr, nullptr);
   EXPECT_EQ(RuxJob_GetError(sharedJob), RUX_E_FAIL);
   /* A second commit while the first waits. */
   RuxHandle first = RuxHandle_CommitWorkingCopy(copy, nullptr, nullptr);
   EXPECT_FALSE(RuxJob_IsComplete(first));
   RuxHandle second = RuxHandle_CommitWorkingCopy(copy, nullptr, nullptr);
   EXPECT_TRUE(RuxJob_IsComplete(second));
   EXPECT_EQ(RuxJob_GetError(second), RUX_E_REQUIRES_WORKING_COPY);
   /* The waiting step fails: the commit ends with its error and frees the base. */
   RuxJob_FinishOperation(Record(copy)->commitSubJob, 0, RUX_E_DISK_FULL);
   EXPECT_EQ(RuxJob_GetError(first), RUX_E_DISK_FULL);
   EXPECT_EQ(base_->workingCopy, nullptr);
   EXPECT_EQ(Name(doc_), "before");
   EXPECT_EQ(RuxHandle_DiscardWorkingCopy(shared), RUX_OK);
   EXPECT_TRUE(RuxHandle_IsClosed(shared));
   for (RuxHandle h : {sharedJob, first, second, shared}) {
      Rux_ReleaseHandle(h);
   }
   RuxHandle_Close(copy);
   Rux_ReleaseHandle(copy);
}

TEST_F(RuxWorkingCopyTest, TypesWithoutCopiesAndFailedPreparation)
{
   RuxHandleRecord *job = RuxHandle_Alloc(RUX_HANDLETYPE_JOB, nullptr, nullptr, nullptr);
   RuxHandle out = 0;
   EXPECT_EQ(RuxHandle_CreateWorkingCopy(job->handle, false, nullptr, nullptr, &out),
             RUX_E_NOT_SUPPORTED_ON_HANDLE_TYPE);
   Rux_ReleaseHandle(job->handle);
   /* A prepare slot that fails leaves the base as it was and no copy behind. */
   trace_.prepareError = RUX_E_OUT_OF_MEMORY;
   // Counted while the released job record still waits for RuxHandle_DestroyPending. That call
   // removes it together with the failed copy, which is why the expected number is one lower and
   // not equal.
   uint32_t live = RuxHandleTable_LiveCount();
   EXPECT_EQ(RuxHandle_CreateWorkingCopy(base_->handle, false, &trace_, nullptr, &out),
             RUX_E_OUT_OF_MEMORY);
   EXPECT_EQ(out, 0u);
   EXPECT_EQ(base_->workingCopy, nullptr);
   RuxHandle_DestroyPending();
   EXPECT_EQ(RuxHandleTable_LiveCount(), live - 1); /* the job record went too */
   // One reference is left, the fixture's own, so the failed creation gave back what it had taken
   // on the base.
   EXPECT_EQ(base_->refCount.load(), 1);
   trace_.prepareError = RUX_OK;
   RuxHandle copy = Copy();
   EXPECT_NE(copy, 0u);
   EXPECT_EQ(RuxHandle_DiscardWorkingCopy(copy), RUX_OK);
   Rux_ReleaseHandle(copy);
}

TEST_F(RuxWorkingCopyTest, DiscardDropsTheTransactionAndUnblocksTheBase)
{
   UseVmdb();
   RuxHandle copy = Copy();
   RuxHandleRecord *c = Record(copy);
   ASSERT_NE(c->vmdbWriteCtx, nullptr);
   EXPECT_STREQ(c->vmdbPath, "/vm/");
   EXPECT_FALSE(Vmdb_NotInTransaction(c->vmdbWriteCtx));
   // Written inside the copy's open transaction. The base's reader must still find "old" after the
   // discard, which shows that the change was dropped and not committed.
   ASSERT_EQ(Vmdb_Set(c->vmdbWriteCtx, "/vm/value", "new"), 0);
   EXPECT_EQ(RuxHandle_DiscardWorkingCopy(copy), RUX_OK);
   EXPECT_TRUE(RuxHandle_IsClosed(copy));
   EXPECT_EQ(base_->workingCopy, nullptr);
   char value[16] = "";
   ASSERT_EQ(Vmdb_Get(base_->vmdbReadCtx, "/vm/value", value, sizeof value), 0);
   EXPECT_STREQ(value, "old");
   EXPECT_EQ(RuxHandle_DiscardWorkingCopy(base_->handle), RUX_E_REQUIRES_WORKING_COPY);
   /* The base takes a new exclusive copy, whose commit completes. */
   RuxHandle next = Copy();
   // With no provider, no waiting slot and no finish slot set, the commit runs through within this
   // call, so the job's error can be read at once.
   RuxHandle job = RuxHandle_CommitWorkingCopy(next, nullptr, nullptr);
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   EXPECT_EQ(base_->workingCopy, nullptr);
   Rux_ReleaseHandle(job);
   RuxHandle_Close(next);
   Rux_ReleaseHandle(next);
   Rux_ReleaseHandle(copy);
   /* A base that only reads still gives its copy a writer in a transaction. */
   Vmdb_FreeCtx(base_->vmdbWriteCtx);
   // Cleared along with the free, so that neither the next copy nor the record's destruction meets
   // the freed context.
   base_->vmdbWriteCtx = nullptr;
   RuxHandle reader = Copy();
   RuxHandleRecord *r = Record(reader);
   ASSERT_NE(r->vmdbWriteCtx, nullptr);
   EXPECT_NE(r->vmdbWriteCtx, base_->vmdbReadCtx);
   EXPECT_FALSE(Vmdb_NotInTransaction(r->vmdbWriteCtx));
   EXPECT_EQ(RuxHandle_DiscardWorkingCopy(reader), RUX_OK);
   Rux_ReleaseHandle(reader);
}

TEST_F(RuxWorkingCopyTest, UnwritableBaseDocumentEndsTheCommitWithItsPath)
{
   RuxHandle copy = Copy();
   // The file is removed after the copy was made, so creation passes the document check and the
   // commit fails it. A missing file gives RUX_E_FILE_NOT_FOUND, since existence is tested before
   // access.
   ASSERT_EQ(unlink(path_.c_str()), 0);
   RuxHandle job = RuxHandle_CommitWorkingCopy(copy, nullptr, nullptr);
   EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_NONE), RUX_E_FILE_NOT_FOUND);
   RuxHandleRecord *j = Record(job);
   char *file = nullptr;
   EXPECT_EQ(j->ops->getString(j, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, &file), RUX_OK);
   ASSERT_NE(file, nullptr);
   EXPECT_EQ(std::string(file), path_);
   free(file);
   /* Nothing ran and the copy is still open. */
   EXPECT_EQ(trace_.steps, std::vector<std::string>{"prepare:1"});
   // The check comes before the first change of state, so the copy stays in state 1 and can be
   // discarded like an untouched one.
   EXPECT_EQ(Record(copy)->editState, RUX_EDITSTATE_OPEN);
   EXPECT_EQ(RuxHandle_DiscardWorkingCopy(copy), RUX_OK);
   Rux_ReleaseHandle(job);
   Rux_ReleaseHandle(copy);
}

}  // namespace
