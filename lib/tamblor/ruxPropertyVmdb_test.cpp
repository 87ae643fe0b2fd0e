// Tests of handle properties that live in the machine's VMDB tree: reads
// and writes of every value type through a tree declared by the machine's
// own schema, the pending integers of an open edit, the element selection
// of write paths, and the configuration fallback of an unreachable tree.
#include "tamblor/ruxProperty.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchemaDecls.h"

namespace {

enum : int32_t {
   P_INT = 9200,
   P_BOOL = 9201,
   P_STRING = 9202,
   P_BLOB = 9203,
   P_INT64 = 9204,
   P_CHOICE = 9205,
   P_ONE_OF = 9206,
   P_NO_PATH = 9207,
   P_FROM_CONFIG = 9208,
   P_POINTER = 9209,
};

#define V(id, type, flags, path) {id, type, RUX_PROPLOC_VMDB, flags, path, path, #id}
const RuxPropertyDesc kVmdbTable[] = {
   V(P_INT, RUX_PROPERTYTYPE_INTEGER, 0, "qor/cfgState/val/generationNo"),
   V(P_BOOL, RUX_PROPERTYTYPE_BOOL, 0, "qor/cfgState/val/cleanPowerOff"),
   V(P_STRING, RUX_PROPERTYTYPE_STRING, 0, "qor/cfgState/val/annotation"),
   V(P_BLOB, RUX_PROPERTYTYPE_BLOB, 0, "qor/cfgState/val/guestOSAltName"),
   V(P_INT64, RUX_PROPERTYTYPE_INT64, 0, "qor/cfgState/val/configUpdateNo"),
   V(P_CHOICE, RUX_PROPERTYTYPE_STRING, 0, "qor/cfgState/val/dev/#1/class/scsiCtlr/virtualDev"),
   /* Below a second choice that no write selects. */
   V(P_ONE_OF, RUX_PROPERTYTYPE_STRING, 0,
     "qor/cfgState/val/dev/#1/class/scsiDev/subclass/disk/file"),
   V(P_NO_PATH, RUX_PROPERTYTYPE_INTEGER, 0, nullptr),
   V(P_FROM_CONFIG, RUX_PROPERTYTYPE_INTEGER, RUX_PROPERTYFLAG_FROM_CONFIG, "qor/x"),
   V(P_POINTER, RUX_PROPERTYTYPE_POINTER, 0, "qor/cfgState/val/name"),
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};

RuxError
ConfigGetInt(RuxHandleRecord *record, int32_t, int32_t *out)
{
   *out = record->configDict != nullptr ? 77 : -1;
   return RUX_OK;
}

class RuxPropertyVmdbTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_EQ(RuxClient_InitTypes(), RUX_OK);
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      ASSERT_GE(VmdbSchema_DeclareQorDb(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &peer_), 0);
      record_ = RuxHandle_Alloc(RUX_HANDLETYPE_VM, nullptr, nullptr, nullptr);
      ASSERT_NE(record_, nullptr);
      record_->propertyDescs = kVmdbTable;
      ops_.getInt = ConfigGetInt;
      record_->ops = &ops_;
      record_->vmdbPath = strdup("/vm/#1/");
      ASSERT_EQ(Vmdb_AllocCtx(db_, &record_->vmdbReadCtx), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(record_->vmdbReadCtx);
      Vmdb_FreeCtx(record_->vmdbWriteCtx);
      record_->vmdbReadCtx = record_->vmdbWriteCtx = nullptr;
      record_->ops = nullptr;
      Rux_ReleaseHandle(record_->handle);
      RuxHandle_DestroyPending();
      Vmdb_FreeCtx(peer_);
      Vmdb_ReleaseDb(db_);
   }
   /* An open edit: a write context in a transaction, positioned at the machine. */
   void Edit()
   {
      record_->isWorkingCopy = 1;
      ASSERT_EQ(Vmdb_AllocCtx(db_, &record_->vmdbWriteCtx), 0);
      ASSERT_EQ(Vmdb_BeginTransaction(record_->vmdbWriteCtx), 0);
      record_->typeText = strdup("/vm/#1/");
   }
   std::string Peer(const char *path)
   {
      char value[256] = "";
      EXPECT_GE(Vmdb_Get(peer_, (std::string("/vm/#1/") + path).c_str(), value, sizeof value), 0);
      return value;
   }
   TempRoot root_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *peer_ = nullptr;
   RuxHandleRecord *record_ = nullptr;
   RuxTypeOps ops_{};
};

TEST_F(RuxPropertyVmdbTest, EveryTypeIsWrittenAndReadBack)
{
   Edit();
   uint8_t bytes[] = {0, 1, 2, 0xFF, '<'};
   ASSERT_EQ(Rux_SetProperties(record_->handle, P_INT, 41, P_BOOL, 0, P_STRING, "note",
                               P_BLOB, (int32_t)sizeof bytes, bytes, P_INT64,
                               (int64_t)0x1FFFFFFFEll, RUX_PROPERTY_NONE),
             RUX_OK);
   ASSERT_EQ(Vmdb_EndTransaction(record_->vmdbWriteCtx, true), 0);
   /* What another context of the database sees. */
   EXPECT_EQ(Peer("qor/cfgState/val/generationNo"), "41");
   EXPECT_EQ(Peer("qor/cfgState/val/cleanPowerOff"), "0");
   EXPECT_EQ(Peer("qor/cfgState/val/annotation"), "note");
   EXPECT_EQ(Peer("qor/cfgState/val/guestOSAltName"), "AAEC/zw=");
   EXPECT_EQ(Peer("qor/cfgState/val/configUpdateNo"), "-2");
   /* The edit's own integer comes from the pending writes, the rest from the tree. */
   ASSERT_EQ(Vmdb_SetInt(peer_, "/vm/#1/qor/cfgState/val/generationNo", 5), 0);
   int32_t i = 0, size = 0;
   bool b = true;
   char *s = nullptr;
   uint8_t *blob = nullptr;
   int64_t big = 0;
   ASSERT_EQ(Rux_GetProperties(record_->handle, P_INT, &i, P_BOOL, &b, P_STRING, &s, P_BLOB,
                               &size, &blob, P_INT64, &big, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(i, 41);
   EXPECT_FALSE(b);
   EXPECT_STREQ(s, "note");
   ASSERT_EQ(size, (int32_t)sizeof bytes);
   EXPECT_EQ(memcmp(blob, bytes, sizeof bytes), 0);
   EXPECT_EQ(big, -2);
   free(s);
   free(blob);
}

TEST_F(RuxPropertyVmdbTest, TheSecondWriteOfAnEditIsWhatReadsBack)
{
   Edit();
   ASSERT_EQ(Rux_SetProperties(record_->handle, P_INT, 1, P_INT, 2, RUX_PROPERTY_NONE), RUX_OK);
   int32_t i = 0;
   /* Still uncommitted: the tree has the old value, the read the newest write. */
   EXPECT_EQ(Peer("qor/cfgState/val/generationNo"), "0");
   ASSERT_EQ(Rux_GetProperties(record_->handle, P_INT, &i, RUX_PROPERTY_NONE), RUX_OK);
   EXPECT_EQ(i, 2);
   EXPECT_EQ(record_->pendingIntIds.buf.size, sizeof(int32_t));
}

TEST_F(RuxPropertyVmdbTest, AWritePathSelectsItsElementFirst)
{
   Edit();
   ASSERT_EQ(Rux_SetProperties(record_->handle, P_CHOICE, "lsilogic", RUX_PROPERTY_NONE), RUX_OK);
   ASSERT_EQ(Vmdb_EndTransaction(record_->vmdbWriteCtx, true), 0);
   EXPECT_EQ(Peer("qor/cfgState/val/dev/#1/class"), "scsiCtlr");
   EXPECT_EQ(Peer("qor/cfgState/val/dev/#1/class/scsiCtlr/virtualDev"), "lsilogic");
}

TEST_F(RuxPropertyVmdbTest, ErrorsAndRefusals)
{
   int32_t i = 5;
   void *p = nullptr;
   /* Without an edit nothing is written. */
   EXPECT_EQ(Rux_SetProperties(record_->handle, P_INT, 1, RUX_PROPERTY_NONE),
             RUX_E_REQUIRES_WORKING_COPY);
   EXPECT_EQ(Rux_GetProperties(record_->handle, P_NO_PATH, &i, RUX_PROPERTY_NONE),
             RUX_E_NOT_FOUND);
   EXPECT_EQ(Rux_GetProperties(record_->handle, P_POINTER, &p, RUX_PROPERTY_NONE), RUX_E_FAIL);
   Edit();
   /* An element that is not the selected one (-19). */
   EXPECT_EQ(Rux_SetProperties(record_->handle, P_ONE_OF, "/disks/a.pqdk", RUX_PROPERTY_NONE),
             RUX_E_NOT_FOUND);
   EXPECT_EQ(Rux_SetProperties(record_->handle, P_NO_PATH, 1, RUX_PROPERTY_NONE),
             RUX_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(Rux_SetProperties(record_->handle, P_POINTER, (void *)this, RUX_PROPERTY_NONE),
             RUX_E_FAIL);
   /* Positioned nowhere: the edit lost its write position. */
   free(record_->typeText);
   record_->typeText = nullptr;
   EXPECT_EQ(Rux_SetProperties(record_->handle, P_INT, 1, RUX_PROPERTY_NONE),
             RUX_E_REQUIRES_WORKING_COPY);
}

TEST_F(RuxPropertyVmdbTest, AnUnreachableTreeFallsBackToTheConfiguration)
{
   Vmdb_FreeCtx(record_->vmdbReadCtx);
   record_->vmdbReadCtx = nullptr;
   int32_t i = 0;
   uint8_t *blob = nullptr;
   int32_t size = 0;
   /* Computable from the configuration, which must load. */
   EXPECT_EQ(Rux_GetProperties(record_->handle, P_FROM_CONFIG, &i, RUX_PROPERTY_NONE), RUX_E_FAIL);
   std::string cfg = root_.path("vm.qor");
   FILE *f = fopen(cfg.c_str(), "w");
   ASSERT_NE(f, nullptr);
   fputs("config.version = \"8\"\n", f);
   fclose(f);
   record_->configPath = strdup(cfg.c_str());
   ASSERT_EQ(Rux_GetProperties(record_->handle, P_FROM_CONFIG, &i, RUX_PROPERTY_NONE), RUX_OK);
   EXPECT_EQ(i, 77);
   EXPECT_EQ(Rux_GetProperties(record_->handle, P_INT, &i, RUX_PROPERTY_NONE),
             RUX_E_VMDB_NOT_MOUNTED);
   EXPECT_EQ(Rux_GetProperties(record_->handle, P_BLOB, &size, &blob, RUX_PROPERTY_NONE),
             RUX_E_VMDB_NOT_MOUNTED);
}

}  // namespace
