/*
 * vmdbTxn_test.cpp --
 *
 *    Tests of transactions and the commit procedure: optimistic stale
 *    detection between contexts, the order of a committed change list,
 *    read-before-write marks, the ends of a transaction, mounts and
 *    distributed commits, the checks a peer's changes go through, and the
 *    security policy's say over a commit.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

/* One change of a list the policy saw. */
struct SeenChange {
   int op;
   std::string path;
   std::string value;
   int localOnly;
   int readBeforeWrite;
   uint64_t version;

   // Value and version are left out of the comparison, so expected lists can carry dummy entries
   // for them; tests that care about either check it separately.
   bool operator==(const SeenChange &o) const
   {
      return op == o.op && path == o.path && localOnly == o.localOnly &&
             readBeforeWrite == o.readBeforeWrite;
   }
};

// Lets a failed comparison print the changes in readable form. It stands in the same namespace as
// SeenChange so that the test library finds it by argument-dependent lookup.
std::ostream &
operator<<(std::ostream &os, const SeenChange &c)
{
   return os << "{" << c.op << " " << c.path << " local=" << c.localOnly
             << " rbw=" << c.readBeforeWrite << "}";
}

/*
 * A policy that records the change lists of commits and answers with
 * `answer` (1 asks for one access check per change, refused with
 * `accessAnswer` for paths equal to `refusePath`).
 */
struct RecordingPolicy {
   // Must stay the first member: the database is given the address of ops, and Recording casts
   // that address back to the whole record.
   VmdbSecPolicy ops;
   std::vector<std::vector<SeenChange>> lists;
   VmdbError answer = 0;
   std::string refusePath;
   std::vector<std::string> accessChecks;
   std::string lastUser;
};

RecordingPolicy *
Recording(VmdbSecPolicy *p)
{
   return reinterpret_cast<RecordingPolicy *>(p);
}

void
InitRecordingPolicy(RecordingPolicy *policy, bool withChangeCheck)
{
   policy->ops.attach = [](VmdbSecPolicy *) {};
   policy->ops.release = [](VmdbSecPolicy *) {};
   policy->ops.lock = [](VmdbSecPolicy *, int) { return true; };
   policy->ops.checkAccess = [](VmdbSecPolicy *self, const char *, const char *path, int32_t op,
                                const char *, uintptr_t *, uintptr_t *) -> VmdbError {
      RecordingPolicy *p = Recording(self);
      // Reads are admitted without being noted, so accessChecks lists the paths of changes alone
      // and refusePath can't get in the way of a read.
      if (op == VMDB_OP_READ) {
         return VMDB_S_OK;   /* reads through contexts */
      }
      p->accessChecks.emplace_back(path);
      return path == p->refusePath ? VMDB_E_ACCESS_DENIED : VMDB_S_OK;
   };
   // With no function here, the commit falls back to one checkAccess call per change. This is how
   // a test chooses between the two ways of asking.
   policy->ops.checkChanges = nullptr;
   if (withChangeCheck) {
      policy->ops.checkChanges = [](VmdbSecPolicy *self, const char *user, uintptr_t *cache,
                                    VmdbChange *changes) -> VmdbError {
         RecordingPolicy *p = Recording(self);
         EXPECT_NE(cache, nullptr);
         p->lastUser = user != nullptr ? user : "";
         std::vector<SeenChange> list;
         for (VmdbChange *c = changes; c != nullptr; c = c->next) {
            // Paths and values are copied into strings so that the record stays usable after the
            // commit is over, when the tests look at it.
            list.push_back({c->op, c->path, c->value != nullptr ? c->value : "", c->localOnly,
                            c->readBeforeWrite, c->version});
         }
         p->lists.push_back(list);
         return p->answer;
      };
   }
}

// Two contexts on one database stand for two independent clients, so a test can interleave their
// transactions in a single thread.
class VmdbTxnTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VmdbTestLogPath();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &a), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &b), 0);
   }
   void TearDown() override
   {
      // Both contexts go before the database, whose release must then report 0.
      Vmdb_FreeCtx(a);
      Vmdb_FreeCtx(b);
      EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
   }

   uint64_t Version(const char *path)
   {
      // The version is copied out while the lock is held, because the node lies in shared database
      // memory. A path without a node answers 0, the state in which a first commit carries version
      // 1.
      VmdbDbLock(db);
      VmdbValueNode *node = VmdbDbFindValue(db, path);
      uint64_t version = node != nullptr ? node->version : 0;
      VmdbDbUnlock(db);
      return version;
   }

   VmdbDb *db = nullptr;
   VmdbCtx *a = nullptr;
   VmdbCtx *b = nullptr;
};

} // namespace

TEST_F(VmdbTxnTest, SecondCommitOfTheSamePathIsStaleAndChangesNothing)
{
   VmdbTestDeclare(db, "/t/");
   VmdbTestDeclare(db, "/u/");
   ASSERT_EQ(Vmdb_Set(a, "/t/", "start"), 0);
   ASSERT_EQ(Version("/t/"), 1u);

   ASSERT_EQ(Vmdb_BeginTransaction(a), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(b), 0);
   EXPECT_EQ(VmdbTestGet(a, "/t/"), "start");
   EXPECT_EQ(VmdbTestGet(b, "/t/"), "start");
   // Both contexts have seen version 1, so each records its change as version 2. Whichever commits
   // first wins.
   ASSERT_EQ(Vmdb_Set(a, "/t/", "from a"), 0);
   ASSERT_EQ(Vmdb_Set(b, "/t/", "from b"), 0);
   ASSERT_EQ(Vmdb_Set(b, "/u/", "also b"), 0);
   /* Each sees its own change only. */
   EXPECT_EQ(VmdbTestGet(a, "/t/"), "from a");
   EXPECT_EQ(VmdbTestGet(b, "/t/"), "from b");

   EXPECT_EQ(Vmdb_EndTransaction(a, true), 0);
   EXPECT_EQ(Version("/t/"), 2u);
   VmdbLogCapture log;
   // A change must carry the stored version plus one. The first commit moved the node from 1 to 2,
   // so 3 would now be needed; this change still says 2, hence the [2->2] in the message.
   EXPECT_EQ(Vmdb_EndTransaction(b, true), VMDB_E_STALE);
   EXPECT_TRUE(log.Has("[Vmdb_Set] Stale data for path: /t/ (current value 'from a' -> new "
                       "value 'from b') [2->2]\n"))
      << log.Text();

   // A failed commit ends the transaction and drops its records, so the caller can begin again at
   // once without an explicit discard.
   EXPECT_TRUE(Vmdb_NotInTransaction(b));
   EXPECT_EQ(VmdbTestRecords(b), 0u);
   EXPECT_EQ(VmdbTestGet(b, "/t/"), "from a");
   // /u/ had no conflict of its own, yet it was not written either: the list is applied as a whole
   // or not at all.
   EXPECT_EQ(Vmdb_Exists(b, "/u/"), VMDB_S_FALSE);
   EXPECT_EQ(Version("/t/"), 2u);
   EXPECT_EQ(Version("/u/"), 0u);

   /* A retry reads again and succeeds. */
   ASSERT_EQ(Vmdb_BeginTransaction(b), 0);
   EXPECT_EQ(VmdbTestGet(b, "/t/"), "from a");
   ASSERT_EQ(Vmdb_Set(b, "/t/", "from b"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(b, true), 0);
   EXPECT_EQ(VmdbTestGet(a, "/t/"), "from b");
}

TEST_F(VmdbTxnTest, AReadOnlyTransactionCommitsThoughItsReadsChanged)
{
   VmdbTestDeclare(db, "/r/");
   ASSERT_EQ(Vmdb_Set(a, "/r/", "1"), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(a), 0);
   EXPECT_EQ(VmdbTestGet(a, "/r/"), "1");
   ASSERT_EQ(Vmdb_Set(b, "/r/", "2"), 0);
   // Nothing was written, so there is nothing the outdated read could have spoiled, and the commit
   // succeeds.
   EXPECT_EQ(Vmdb_EndTransaction(a, true), 0);

   /* With a write as well, the changed read makes the commit stale. */
   VmdbTestDeclare(db, "/w/");
   ASSERT_EQ(Vmdb_BeginTransaction(a), 0);
   EXPECT_EQ(VmdbTestGet(a, "/r/"), "2");
   ASSERT_EQ(Vmdb_Set(a, "/w/", "x"), 0);
   ASSERT_EQ(Vmdb_Set(b, "/r/", "3"), 0);
   VmdbLogCapture log;
   // /r/ was read at version 2 and recorded as 3, but the other context has meanwhile moved it to
   // 3. A read is held to the same version rule as a write once the transaction changes something.
   EXPECT_EQ(Vmdb_EndTransaction(a, true), VMDB_E_STALE);
   EXPECT_TRUE(log.Has("[Vmdb_Get] Stale data for path: /r/ (current value '3' -> new value "
                       "'2') [3->3]\n"))
      << log.Text();
   EXPECT_EQ(Vmdb_Exists(a, "/w/"), VMDB_S_FALSE);
}

TEST_F(VmdbTxnTest, EndsWithoutTransactionAndNesting)
{
   // Discarding without a transaction is harmless and gives a success status, so cleanup code may
   // do it freely; committing without one is an error.
   EXPECT_EQ(Vmdb_EndTransaction(a, false), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_EndTransaction(a, true), VMDB_E_NOT_IN_TRANSACTION);
   EXPECT_EQ(Vmdb_EndTransactionAsync(a, true, nullptr), VMDB_E_NOT_IN_TRANSACTION);
   EXPECT_TRUE(Vmdb_NotInTransaction(a));
   ASSERT_EQ(Vmdb_BeginTransaction(a), 0);
   EXPECT_FALSE(Vmdb_NotInTransaction(a));
   // Transactions do not nest. The second begin is refused and the first stays open, as the set
   // and the discard below rely on.
   EXPECT_EQ(Vmdb_BeginTransaction(a), VMDB_E_IN_TRANSACTION);

   VmdbTestDeclare(db, "/d/");
   ASSERT_EQ(Vmdb_Set(a, "/d/", "discarded"), 0);
   EXPECT_EQ(VmdbTestRecords(a), 1u);
   EXPECT_EQ(Vmdb_EndTransaction(a, false), 0);
   EXPECT_EQ(VmdbTestRecords(a), 0u);
   EXPECT_EQ(Version("/d/"), 0u);
   EXPECT_EQ(VmdbTestGet(b, "/d/"), "<null>");
}

TEST_F(VmdbTxnTest, ChangeListGroupsUnsetsElementsThenReadsAndSetsThenLocalOnly)
{
   // Static because the database still has the policy's address when TearDown releases it, after
   // the test body's locals are gone. The assignment below clears what an earlier run in the same
   // process may have left.
   static RecordingPolicy policy;
   policy = RecordingPolicy();
   InitRecordingPolicy(&policy, true);
   for (const char *p : {"/o/", "/o/arr/", "/o/arr/#/", "/o/loc/", "/o/loc/##/"}) {
      VmdbTestDeclare(db, p, VMDB_TYPE_DIRECTORY);
   }
   for (const char *p : {"/o/a/", "/o/b/", "/o/c/", "/o/z/", "/o/arr/#/x/"}) {
      VmdbTestDeclare(db, p);
   }
   ASSERT_EQ(Vmdb_Set(a, "/o/a/", "va"), 0);
   ASSERT_EQ(Vmdb_Set(a, "/o/z/", "vz"), 0);
   ASSERT_EQ(Vmdb_Set(a, "/o/c/", "vc"), 0);
   ASSERT_EQ(Vmdb_Set(a, "/o/arr/#2/x/", "e2"), 0);
   ASSERT_EQ(Vmdb_Set(a, "/o/loc/##1_4/", nullptr), 0);
   // Installed after the initial values are in place, so the list recorded below comes from the
   // one transaction under test.
   ASSERT_EQ(Vmdb_SetSecPolicy(db, &policy.ops), 0);

   ASSERT_EQ(Vmdb_BeginTransaction(a), 0);
   // Reading before the unset is what sets readBeforeWrite for /o/z/; /o/a/ is unset unread and
   // keeps 0.
   EXPECT_EQ(VmdbTestGet(a, "/o/z/"), "vz");         /* read, then unset */
   EXPECT_EQ(VmdbTestGet(a, "/o/c/"), "vc");         /* stays a read */
   ASSERT_EQ(Vmdb_Set(a, "/o/b/", "vb"), 0);
   ASSERT_EQ(Vmdb_Unset(a, "/o/z/"), 0);
   ASSERT_EQ(Vmdb_Unset(a, "/o/arr/#2/"), 0);        /* the element and its x */
   ASSERT_EQ(Vmdb_Unset(a, "/o/a/"), 0);
   ASSERT_EQ(Vmdb_LocalArrayUnset(a, "/o/loc/##1_4/", false), 0);
   ASSERT_EQ(Vmdb_Set(a, "/o/arr/#1/x/", "e1"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(a, true), 0);

   ASSERT_EQ(policy.lists.size(), 1u);
   // Unsets of plain nodes come first in path order, then the unset of the element itself, so x
   // goes before the #2 that contains it. Sets and reads follow in one shared path order, and the
   // change to the local array closes the list.
   std::vector<SeenChange> expected = {
      {VMDB_OP_UNSET, "/o/a/", "", 0, 0, 0},
      {VMDB_OP_UNSET, "/o/arr/#2/x/", "", 0, 0, 0},
      {VMDB_OP_UNSET, "/o/z/", "", 0, 1, 0},
      {VMDB_OP_UNSET, "/o/arr/#2/", "", 0, 0, 0},
      {VMDB_OP_SET, "/o/arr/#1/x/", "", 0, 0, 0},
      {VMDB_OP_SET, "/o/b/", "", 0, 0, 0},
      {VMDB_OP_READ, "/o/c/", "", 0, 0, 0},
      {VMDB_OP_UNSET, "/o/loc/##1_4/", "", 1, 0, 0},
   };
   EXPECT_EQ(policy.lists[0], expected);
   /* Unsets carry the value that went, so that callbacks see it; versions follow the nodes'. */
   EXPECT_EQ(policy.lists[0][0].value, "va");
   // Setting /o/a/ gave version 1, so its unset is version 2. Entry 4, /o/arr/#1/x/, is new and
   // starts at 1.
   EXPECT_EQ(policy.lists[0][0].version, 2u);
   EXPECT_EQ(policy.lists[0][4].version, 1u);

   EXPECT_EQ(Vmdb_Exists(b, "/o/arr/#2/"), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_Exists(b, "/o/arr/#1/"), 0);
   EXPECT_EQ(Vmdb_Exists(b, "/o/loc/##1_4/"), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_Exists(b, "/o/a/"), VMDB_S_FALSE);
   EXPECT_EQ(Version("/o/a/"), 2u);   /* a tombstone keeps the version */
}

TEST_F(VmdbTxnTest, ASetAfterAnUnsetOfItsAncestorSurvives)
{
   VmdbTestDeclare(db, "/p/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/p/x/");
   VmdbTestDeclare(db, "/p/y/");
   VmdbTestDeclare(db, "/v/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/v/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/v/#/x/");
   ASSERT_EQ(Vmdb_Set(a, "/p/x/", "old"), 0);
   ASSERT_EQ(Vmdb_Set(a, "/p/y/", "old"), 0);
   ASSERT_EQ(Vmdb_Set(a, "/v/#1/x/", "old"), 0);

   ASSERT_EQ(Vmdb_BeginTransaction(a), 0);
   // This covers both x and y. The later set replaces the unset for x alone, so after the commit x
   // holds the new value and y is gone.
   ASSERT_EQ(Vmdb_Unset(a, "/p/"), 0);
   ASSERT_EQ(Vmdb_Set(a, "/p/x/", "new"), 0);
   // The same with an array element, whose removal takes its node along. The set of x must be
   // applied after that removal, or the element would vanish again.
   ASSERT_EQ(Vmdb_Unset(a, "/v/#1/"), 0);
   ASSERT_EQ(Vmdb_Set(a, "/v/#1/x/", "new"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(a, true), 0);

   EXPECT_EQ(VmdbTestGet(b, "/p/x/"), "new");
   EXPECT_EQ(Vmdb_Exists(b, "/p/y/"), VMDB_S_FALSE);
   EXPECT_EQ(VmdbTestGet(b, "/v/#1/x/"), "new");
}

TEST_F(VmdbTxnTest, CreatingAPathThatWasMadeAndRemovedMeanwhileLogsTheWholeList)
{
   VmdbTestDeclare(db, "/e/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/e/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/e/#/x/");
   VmdbTestDeclare(db, "/f/");
   ASSERT_EQ(Vmdb_Set(b, "/e/#1/x/", "first"), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(a), 0);
   EXPECT_EQ(VmdbTestGet(a, "/e/#1/x/"), "first");
   ASSERT_EQ(Vmdb_Unset(b, "/e/#1/"), 0);
   EXPECT_EQ(Version("/e/#1/x/"), 0u);   /* gone with its element */
   // The earlier read saw version 1, so this set is recorded as version 2.
   ASSERT_EQ(Vmdb_Set(a, "/e/#1/x/", "z"), 0);
   ASSERT_EQ(Vmdb_Set(a, "/f/", "g"), 0);
   VmdbLogCapture log;
   // The element's removal took the node with it, so the stored version is 0 and 1 would be
   // needed; the record says 2. In the lines below, each change is logged as operation, path,
   // value and version.
   EXPECT_EQ(Vmdb_EndTransaction(a, true), VMDB_E_STALE);
   EXPECT_TRUE(log.Has("1 /e/#1/x/ = z [2]\n")) << log.Text();
   EXPECT_TRUE(log.Has("1 /f/ = g [1]\n")) << log.Text();
   EXPECT_TRUE(log.Has("[Vmdb_Set] Stale data for path: /e/#1/x/ (current value is unset -> new "
                       "value 'z') [0->2]\n"))
      << log.Text();
   EXPECT_EQ(Vmdb_Exists(b, "/f/"), VMDB_S_FALSE);
}

TEST_F(VmdbTxnTest, UnsetStaleMessagesNameTheirOperation)
{
   VmdbTestDeclare(db, "/s/");
   ASSERT_EQ(Vmdb_Set(a, "/s/", "v"), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(a), 0);
   ASSERT_EQ(Vmdb_Unset(a, "/s/"), 0);
   // The other context's unset raises the version from 1 to 2 and leaves a node without a value,
   // so the pending unset, also version 2, arrives too late.
   ASSERT_EQ(Vmdb_Unset(b, "/s/"), 0);
   VmdbLogCapture log;
   EXPECT_EQ(Vmdb_EndTransaction(a, true), VMDB_E_STALE);
   EXPECT_TRUE(log.Has("[Vmdb_Unset] Stale data for path: /s/ (current value '_UNSET_') "
                       "[2->2]\n"))
      << log.Text();
}

namespace {

VmdbCnx *
FakeCnx(VmdbDb *db, uint32_t role, bool carriesTraffic)
{
   // Zeroed memory leaves the remaining fields empty; what a commit needs is filled in by hand
   // below.
   auto *cnx = static_cast<VmdbCnx *>(calloc(1, sizeof(VmdbCnx)));
   cnx->role = role;
   /* The stand-in's test for traffic; the stream is never used. */
   cnx->stream = carriesTraffic ? reinterpret_cast<VmdbCnxStream *>(cnx) : nullptr;
   cnx->ownerHandle = static_cast<uint32_t>(db->handleId);
   cnx->refCount = 1;   /* the connection table's */
   // These locks must be usable, since a commit may take them on any connection it is given.
   for (SyncMutex *m : {&cnx->lockRun, &cnx->lockHandoff, &cnx->lockOp}) {
      SyncMutex_Init(m, nullptr);
   }
   return cnx;
}

// The stream is left alone on purpose: when set, it points at the connection itself, and releasing
// it would free the same memory twice.
void
FreeCnx(VmdbCnx *cnx)
{
   for (SyncMutex *m : {&cnx->lockRun, &cnx->lockHandoff, &cnx->lockOp}) {
      SyncMutex_Destroy(m);
   }
   free(cnx);
}

/* A heap change list of (op, path, value, version), as a peer's changes arrive. */
VmdbChange *
MakeChanges(VmdbDb *db, const std::vector<std::tuple<int, const char *, const char *, uint64_t>> &items)
{
   VmdbChange *first = nullptr;
   VmdbChange *last = nullptr;
   // Keeps the order of the items and returns null for none. Paths, values and links are stored as
   // offsets into the database's memory, and the zeroed nextOff of the last record ends the list.
   for (const auto &[op, path, value, version] : items) {
      auto *c = static_cast<VmdbChange *>(calloc(1, sizeof(VmdbChange)));
      c->op = op;
      c->pathOff = VmdbDbOff(db, VmdbDbStrDup(db, path));
      c->valueOff = VmdbDbOff(db, VmdbDbStrDup(db, value));
      c->version = version;
      if (last == nullptr) {
         first = c;
      } else {
         last->nextOff = VmdbDbOff(db, c);
      }
      last = c;
   }
   return first;
}

void
FreeChanges(VmdbDb *db, VmdbChange *c)
{
   while (c != nullptr) {
      // The link has to be read before the record is freed.
      VmdbChange *next = VmdbDbAt<VmdbChange>(db, c->nextOff);
      VmdbHeap_FreeOff(&db->allocator, c->pathOff);
      VmdbHeap_FreeOff(&db->allocator, c->valueOff);
      free(c);
      c = next;
   }
}

} // namespace

TEST_F(VmdbTxnTest, ChangesUnderTwoMountsOrAMountAndOutsideAreRefused)
{
   VmdbTestDeclare(db, "/vm/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/vm/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/vm/#/x/");
   VmdbTestDeclare(db, "/loc/");
   VmdbCnx *cnx = FakeCnx(db, VMDB_CNX_SUBSCRIBER, true);
   VmdbHeapTree mounts;
   VmdbDbMountTable(db, &mounts);
   // Maps the element #1 to the connection by offset. From here on, a commit to paths below
   // /vm/#1/ belongs to the other side.
   VmdbHeapTree_InsertPath(&mounts, "/vm/#1/", VmdbDbOff(db, cnx));

   ASSERT_EQ(Vmdb_BeginTransaction(a), 0);
   ASSERT_EQ(Vmdb_Set(a, "/vm/#1/x/", "remote"), 0);
   ASSERT_EQ(Vmdb_Set(a, "/loc/", "local"), 0);
   VmdbLogCapture log;
   // One list can't be split between the local store and a connection, so it is refused whole, and
   // neither path exists afterwards.
   EXPECT_EQ(Vmdb_EndTransaction(a, true), VMDB_E_DISTRIBUTED_COMMIT);
   EXPECT_TRUE(log.Has("Distributed commit between /loc/ and /vm/#1/x/\n")) << log.Text();
   EXPECT_EQ(Vmdb_Exists(b, "/loc/"), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_Exists(b, "/vm/#1/x/"), VMDB_S_FALSE);

   /*
    * Wholly under the mount, the list goes to the connection and nothing is
    * applied here; this connection has no mount of its own (-52), which the
    * committer sees as stale.
    */
   EXPECT_EQ(Vmdb_Set(a, "/vm/#1/x/", "remote"), VMDB_E_STALE);
   EXPECT_EQ(Vmdb_Exists(b, "/vm/#1/x/"), VMDB_S_FALSE);
   EXPECT_EQ(cnx->refCount, 1);   /* the forwarding reference was dropped */
   /* A mount of another element covers nothing here. */
   EXPECT_EQ(Vmdb_Set(a, "/vm/#10/x/", "here"), 0);
   EXPECT_EQ(VmdbTestGet(b, "/vm/#10/x/"), "here");

   // The table refers to the connection, so its entry must be gone before the connection is freed.
   VmdbHeapTree_Clear(&mounts);
   FreeCnx(cnx);
}

TEST_F(VmdbTxnTest, PeerChangesPassTrafficPermissionAndToleranceChecks)
{
   VmdbTestDeclare(db, "/pub/", VMDB_TYPE_DIRECTORY);
   VmdbSchemaNode readOnly = VmdbTestNode(VMDB_TYPE_STRING, nullptr, VMDB_PERM_READ);
   ASSERT_EQ(Vmdb_AddSchemaNode(db, "/pub/ro/", &readOnly), 0);
   VmdbTestDeclare(db, "/pub/rw/");
   bool local = false;

   VmdbCnx *down = FakeCnx(db, VMDB_CNX_PUBLISHER, false);
   VmdbChange *changes = MakeChanges(db, {{VMDB_OP_SET, "/pub/rw/", "x", 1}});
   // The check for traffic comes before anything is applied: a connection that carries none gets
   // VMDB_E_PIPE_BROKEN even for a valid change.
   EXPECT_EQ(VmdbDbCommit(db, changes, a, down, false, &local), VMDB_E_PIPE_BROKEN);
   FreeChanges(db, changes);
   FreeCnx(down);

   VmdbCnx *pub = FakeCnx(db, VMDB_CNX_PUBLISHER, true);
   changes = MakeChanges(db, {{VMDB_OP_SET, "/pub/rw/", "x", 1}, {VMDB_OP_SET, "/pub/ro/", "y", 1}});
   VmdbLogCapture log;
   // The first change is permitted, but the second targets a node that peers may only read. The
   // whole list fails, rw/ is not created and the flag for local application stays false.
   EXPECT_EQ(VmdbDbCommit(db, changes, a, pub, false, &local), VMDB_E_ACCESS_DENIED);
   EXPECT_TRUE(log.Has("Attempt to violate field protection bit: /pub/ro/\n")) << log.Text();
   EXPECT_FALSE(local);
   EXPECT_EQ(Vmdb_Exists(b, "/pub/rw/"), VMDB_S_FALSE);
   // The commit does not take over the list: the test frees it after success and failure alike.
   FreeChanges(db, changes);

   /* A publisher's peer is version-checked, an undeclared path refused even when tolerated. */
   pub->flags = VMDB_CNX_TOLERATE_UNKNOWN;
   changes = MakeChanges(db, {{VMDB_OP_SET, "/pub/rw/", "x", 1}, {VMDB_OP_SET, "/nowhere/", "y", 1}});
   EXPECT_EQ(VmdbDbCommit(db, changes, a, pub, false, &local), VMDB_E_NOT_FOUND);
   EXPECT_TRUE(log.Has("[Vmdb_Set] Setting unknown path: /nowhere/ to y\n")) << log.Text();
   FreeChanges(db, changes);
   FreeCnx(pub);

   /* A subscriber's peer checks versions itself; tolerated unknown paths are skipped. */
   VmdbCnx *sub = FakeCnx(db, VMDB_CNX_SUBSCRIBER, true);
   sub->flags = VMDB_CNX_TOLERATE_UNKNOWN;
   changes = MakeChanges(db, {{VMDB_OP_SET, "/pub/rw/", "x", 7}, {VMDB_OP_SET, "/nowhere/", "y", 1}});
   // Version 7 on a node that doesn't exist yet would be stale from a publisher's peer, where 1 is
   // needed. Here it is accepted and stored as it came.
   EXPECT_EQ(VmdbDbCommit(db, changes, a, sub, false, &local), 0);
   EXPECT_TRUE(local);
   // A tolerated unknown path stays in the list and is marked as skipped, so those who go through
   // the list later can tell that it was not applied.
   EXPECT_EQ(VmdbDbAt<VmdbChange>(db, changes->nextOff)->skip, 1);
   EXPECT_EQ(VmdbTestGet(b, "/pub/rw/"), "x");
   EXPECT_EQ(Version("/pub/rw/"), 7u);
   FreeChanges(db, changes);
   FreeCnx(sub);
}

struct PeerSecretCase {
   const char *name;
   std::vector<std::tuple<int, const char *, const char *, uint64_t>> changes;
   VmdbError status;
   // A line that must appear in the log; the values handed in must not appear anywhere in it.
   const char *line;
};

TEST_F(VmdbTxnTest, APeersRefusedChangesToSecretsAreLoggedWithoutTheirValues)
{
   /* /pw/ holds what peers hand in and never read back. */
   VmdbSchemaNode handedIn =
      VmdbTestNode(VMDB_TYPE_STRING, nullptr, VMDB_PERM_SET | VMDB_PERM_UNSET);
   ASSERT_EQ(Vmdb_AddSchemaNode(db, "/pw/", &handedIn), 0);
   VmdbTestDeclare(db, "/plain/");
   // Brings /pw/ to version 1. None of the cases is applied, so each of them meets that same
   // version.
   ASSERT_EQ(Vmdb_Set(a, "/pw/", "stored-secret-0"), 0);
   // The first case shows that the mask reaches undeclared paths below a secret. In the second, 7
   // is offered where 2 is needed. In the third, /pw/ with 2 is in order and /plain/ with 3 is
   // stale, which logs the whole list, /pw/ included but masked.
   const PeerSecretCase cases[] = {
      {"an undeclared path below a secret",
       {{VMDB_OP_SET, "/pw/more/", "peer-secret-1", 1}},
       VMDB_E_NOT_FOUND,
       "[Vmdb_Set] Setting unknown path: /pw/more/ to <secret>\n"},
      {"a stale version of a secret",
       {{VMDB_OP_SET, "/pw/", "peer-secret-2", 7}},
       VMDB_E_STALE,
       "[Vmdb_Set] Stale data for path: /pw/ (current value '<secret>' -> new value "
       "'<secret>') [1->7]\n"},
      {"the change list of a stale version, beside a secret",
       {{VMDB_OP_SET, "/pw/", "peer-secret-3", 2}, {VMDB_OP_SET, "/plain/", "shown", 3}},
       VMDB_E_STALE,
       "| 1 /pw/ = <secret> [2]\n"},
   };
   VmdbCnx *pub = FakeCnx(db, VMDB_CNX_PUBLISHER, true);
   for (const PeerSecretCase &c : cases) {
      SCOPED_TRACE(c.name);
      VmdbChange *changes = MakeChanges(db, c.changes);
      bool local = false;
      VmdbLogCapture log;
      EXPECT_EQ(VmdbDbCommit(db, changes, a, pub, false, &local), c.status);
      EXPECT_TRUE(log.Has(c.line)) << log.Text();
      // The stored value and the peers' values all contain "-secret-", while the mask "<secret>"
      // does not, so one search covers each possible leak.
      EXPECT_EQ(log.Text().find("-secret-"), std::string::npos) << log.Text();
      FreeChanges(db, changes);
   }
   FreeCnx(pub);
}

TEST_F(VmdbTxnTest, APolicyRefusesOrAsksPerChangeUnlessBypassed)
{
   VmdbTestDeclare(db, "/k/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/k/open/");
   VmdbTestDeclare(db, "/k/secret/");
   static RecordingPolicy policy;
   policy = RecordingPolicy();
   InitRecordingPolicy(&policy, false);   /* no change-list check: one check per change */
   policy.refusePath = "/k/secret/";
   ASSERT_EQ(Vmdb_SetSecPolicy(db, &policy.ops), 0);

   VmdbCtx *dave;
   ASSERT_EQ(Vmdb_AllocCtxForUser(db, "dave", &dave), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(dave), 0);
   ASSERT_EQ(Vmdb_Set(dave, "/k/open/", "1"), 0);
   ASSERT_EQ(Vmdb_Set(dave, "/k/secret/", "2"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(dave, true), VMDB_E_ACCESS_DENIED);
   // The changes are asked about one by one in list order. The first was allowed, yet it isn't
   // applied, because all answers must be in before anything is written.
   EXPECT_EQ(policy.accessChecks, (std::vector<std::string>{"/k/open/", "/k/secret/"}));
   EXPECT_EQ(Vmdb_Exists(dave, "/k/open/"), VMDB_S_FALSE);

   // With the bypass set, the same change that was refused above succeeds, and the empty record
   // shows that the policy was not asked at all.
   Vmdb_SetCtxParam(dave, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   policy.accessChecks.clear();
   EXPECT_EQ(Vmdb_Set(dave, "/k/secret/", "2"), 0);
   EXPECT_TRUE(policy.accessChecks.empty());
   Vmdb_FreeCtx(dave);
}

TEST_F(VmdbTxnTest, AChangeListCheckAcceptsRefusesOrDefersToAccessChecks)
{
   VmdbTestDeclare(db, "/k/");
   static RecordingPolicy policy;
   policy = RecordingPolicy();
   InitRecordingPolicy(&policy, true);
   ASSERT_EQ(Vmdb_SetSecPolicy(db, &policy.ops), 0);
   VmdbCtx *erin;
   ASSERT_EQ(Vmdb_AllocCtxForUser(db, "erin", &erin), 0);

   // The three answers of a list check: an error refuses the commit, 0 accepts it with no further
   // questions, and 1 hands the decision to one access check per change.
   policy.answer = VMDB_E_ACCESS_DENIED;
   EXPECT_EQ(Vmdb_Set(erin, "/k/", "no"), VMDB_E_ACCESS_DENIED);
   EXPECT_EQ(policy.lastUser, "erin");
   policy.answer = 0;
   EXPECT_EQ(Vmdb_Set(erin, "/k/", "yes"), 0);
   EXPECT_TRUE(policy.accessChecks.empty());
   policy.answer = 1;
   policy.refusePath = "/k/";
   // The list check deferred, so the refusal comes from checkAccess. The value stored by the
   // accepted commit before it remains.
   EXPECT_EQ(Vmdb_Set(erin, "/k/", "asked"), VMDB_E_ACCESS_DENIED);
   EXPECT_EQ(policy.accessChecks, (std::vector<std::string>{"/k/"}));
   EXPECT_EQ(VmdbTestGet(erin, "/k/"), "yes");
   Vmdb_FreeCtx(erin);
}

TEST_F(VmdbTxnTest, AsynchronousCommitsApplyLocallyToo)
{
   VmdbTestDeclare(db, "/m/");
   Vmdb_SetDbMode(db, 0);
   EXPECT_EQ(Vmdb_Set(a, "/m/", "async"), 0);
   // The other context sees the value as soon as the call returns, with no waiting: for a path
   // that isn't mounted, the change is applied within the call.
   EXPECT_EQ(VmdbTestGet(b, "/m/"), "async");
   int token;
   ASSERT_EQ(Vmdb_BeginTransaction(a), 0);
   ASSERT_EQ(Vmdb_Set(a, "/m/", "tokened"), 0);
   EXPECT_EQ(Vmdb_EndTransactionAsync(a, true, &token), 0);
   EXPECT_EQ(VmdbTestGet(b, "/m/"), "tokened");
}

TEST_F(VmdbTxnTest, ConcurrentIncrementsRetriedOnStaleDataLoseNothing)
{
   VmdbTestDeclare(db, "/count/", VMDB_TYPE_INTEGER, "0");
   enum { THREADS = 4, INCREMENTS = 200 };
   std::vector<std::thread> threads;
   std::vector<int> retries(THREADS, 0);
   for (int t = 0; t < THREADS; t++) {
      threads.emplace_back([this, t, &retries] {
         // Each thread allocates its own context, because a context holds a single transaction;
         // the database is what they share.
         VmdbCtx *mine;
         ASSERT_EQ(Vmdb_AllocCtx(db, &mine), 0);
         for (int i = 0; i < INCREMENTS; i++) {
            // A stale commit has already dropped the transaction, so the retry begins a new one
            // and reads the counter again. Retrying with the old n would overwrite another
            // thread's increment.
            for (;;) {
               int32_t n = 0;
               ASSERT_EQ(Vmdb_BeginTransaction(mine), 0);
               // Accepts success statuses above 0 as well: the first read finds no stored value
               // and gets the default.
               ASSERT_GE(Vmdb_GetInt(mine, "/count/", &n), 0);
               ASSERT_EQ(Vmdb_SetInt(mine, "/count/", n + 1), 0);
               VmdbError err = Vmdb_EndTransaction(mine, true);
               if (err == 0) {
                  break;
               }
               ASSERT_EQ(err, VMDB_E_STALE);
               // Each thread writes its own slot, so the vector needs no lock.
               retries[t]++;
            }
         }
         Vmdb_FreeCtx(mine);
      });
   }
   for (std::thread &t : threads) {
      // All threads must have finished before the total is read; joining also keeps the references
      // they captured valid while they run.
      t.join();
   }
   int32_t total = 0;
   EXPECT_EQ(Vmdb_GetInt(a, "/count/", &total), 0);
   EXPECT_EQ(total, THREADS * INCREMENTS);
   // Every successful commit raises the version by one and a stale one leaves it alone, so 4
   // threads with 200 increments each end at 800 for both the value and the version.
   EXPECT_EQ(Version("/count/"), (uint64_t)(THREADS * INCREMENTS));
}
