/*
 * vmdbTestSupport.h --
 *
 *    Helpers shared by the VMDB tests: a process log written to a file in
 *    a private temporary root (so tests can read the lines VMDB logs), and
 *    small builders for schema nodes and values. Values normally go
 *    through contexts (Vmdb_Set, Vmdb_GetAlloc); VmdbTestApply and
 *    VmdbTestSet write the value store directly where a test needs exact
 *    versions or a state no context would leave.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log/log.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdbInt.h"

/* The log file every VMDB test program writes to, set up on first use. */
inline const std::string &
VmdbTestLogPath(void)
{
   static TestLogRootPlace place;
   static TempRoot root;   /* removed when the process exits */
   static std::string path = [] {
      place.Restore(root.path());
      std::string p = root.path("vmdb-test.log");
      Log_Init(p.c_str(), nullptr, nullptr, "vmdbtest", "1");
      Log_DisableThrottling();
      return p;
   }();
   return path;
}

/* The text logged since construction. */
class VmdbLogCapture {
public:
   VmdbLogCapture() : mark_(TestSupport_ReadFile(VmdbTestLogPath()).size()) {}
   std::string Text() const { return TestSupport_ReadFile(VmdbTestLogPath()).substr(mark_); }
   bool Has(const std::string &text) const { return Text().find(text) != std::string::npos; }

private:
   size_t mark_;
};

/* A node definition of the given type (and default). */
inline VmdbSchemaNode
VmdbTestNode(uint32_t type, const char *defaultValue = nullptr, uint32_t flags = 7)
{
   VmdbSchemaNode node = {};
   node.flags = flags;
   node.type = type;
   node.defaultValue = defaultValue;
   return node;
}

/* Declares path with the given type; fails the test when the status is negative. */
inline void
VmdbTestDeclare(VmdbDb *db, const char *path, uint32_t type = VMDB_TYPE_STRING,
                const char *defaultValue = nullptr)
{
   VmdbSchemaNode node = VmdbTestNode(type, defaultValue);
   ASSERT_GE(Vmdb_AddSchemaNode(db, path, &node), 0) << path;
}

inline void
VmdbTestDeclareRef(VmdbDb *db, const char *path, const char *target,
                   const char *defaultValue = nullptr)
{
   VmdbSchemaNode node = VmdbTestNode(VMDB_TYPE_REFERENCE, defaultValue);
   node.target = target;
   ASSERT_GE(Vmdb_AddSchemaNode(db, path, &node), 0) << path;
}

/*
 * Applies one change to the value store as a commit would, bypassing
 * contexts, schema and version checks (for tests that need exact versions).
 */
inline VmdbError
VmdbTestApply(VmdbDb *db, int32_t op, const char *path, uint64_t version, const char *value)
{
   VmdbDbLock(db);
   VmdbError err = VmdbDbApplyUpdate(db, op, path, version, value);
   VmdbDbUnlock(db);
   return err;
}

/* Sets path to value with the next version. */
inline VmdbError
VmdbTestSet(VmdbDb *db, const char *path, const char *value)
{
   VmdbDbLock(db);
   VmdbValueNode *node = VmdbDbFindValue(db, path);
   VmdbError err = VmdbDbApplyUpdate(db, VMDB_OP_SET, path, node != nullptr ? node->version + 1 : 1,
                                     value);
   VmdbDbUnlock(db);
   return err;
}

/* The value a context reads (status in *status); "<null>" for no value. */
inline std::string
VmdbTestGet(VmdbCtx *ctx, const char *path, VmdbError *status = nullptr)
{
   char *copy = nullptr;
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, path, &copy);
   if (status != nullptr) {
      *status = err;
   }
   std::string result = copy != nullptr ? copy : "<null>";
   free(copy);
   return result;
}

/* The number of records in the context's transaction. */
inline size_t
VmdbTestRecords(VmdbCtx *ctx)
{
   VmdbHeapTree updates;
   VmdbCtxUpdateTree(ctx, &updates);
   return VmdbHeapTree_Count(&updates);
}

/* A database on the run-time heap with one context, both released after the test. */
class VmdbCtxFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      VmdbTestLogPath();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
   }

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
};
