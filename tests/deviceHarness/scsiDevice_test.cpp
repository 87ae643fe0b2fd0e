/*
 * scsiDevice_test.cpp --
 *
 *    The SCSI device layer's targets over a small adapter double: common
 *    commands whose answers are decoded by sg3-utils (sg_inq,
 *    sg_decode_sense on hex input), the opcode tables, abort of pending and
 *    executing requests, resets with and without abort-all, the request
 *    hold-back setting, and a target's sense state through a real
 *    checkpoint file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/devices/storage/scsiDevice.h"
#include "qor/devices/storage/scsiDeviceInt.h"
#include "testsupport/tempRoot.h"

namespace {

// base must remain first, because the adapter callbacks cast a ScsiRequest pointer back to DevReq.
// data starts empty and grows as AdCopy writes to it, so its size is the length of the answer.
struct DevReq {
   ScsiRequest base{};
   uint8_t cdb[16] = {};
   std::vector<uint8_t> data;
};

struct DevAdapter {
   ScsiDevAdapterOps ops{};
   ScsiDevAdapter rec{};
   std::vector<DevReq *> done;
   int reserves = 0;
   // Keeps dispatched requests pending instead of completing them at once; the abort test needs
   // that.
   bool holdDispatch = false;
};

void
AdComplete(void *a, ScsiRequest *r)
{
   static_cast<DevAdapter *>(a)->done.push_back(reinterpret_cast<DevReq *>(r));
}

// By default completes the request within the dispatch call, which lets a test read the result
// right after Exec.
void
AdDispatch(void *a, ScsiDevTarget *t, ScsiRequest *r)
{
   if (!static_cast<DevAdapter *>(a)->holdDispatch) {
      Scsi_CompleteRequest(r, t->adapter);
   }
}

void AdReserve(void *a) { static_cast<DevAdapter *>(a)->reserves++; }

// Stands in for guest memory. The vector grows to offset + length on demand, so 36 bytes written
// at offset 0 leave a size of 36; reading from a part never written gives zeros. It always reports
// the full length as copied.
uint64_t
AdCopy(void *, ScsiRequest *r, uint64_t offset, void *buffer, uint64_t length, bool toRequest)
{
   auto *q = reinterpret_cast<DevReq *>(r);
   if (offset + length > q->data.size()) {
      q->data.resize(offset + length);
   }
   if (toRequest) {
      memcpy(q->data.data() + offset, buffer, length);
   } else {
      memcpy(buffer, q->data.data() + offset, length);
   }
   return length;
}

std::string
Hex(const uint8_t *b, size_t n)
{
   std::string s;
   // Two hex digits, a space and the terminating null fill the four bytes exactly.
   char t[4];
   for (size_t i = 0; i < n; i++) {
      snprintf(t, sizeof t, "%02x ", b[i]);
      s += t;
   }
   return s;
}

class ScsiDeviceTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      // Positional, in the order the members of ScsiDevAdapterOps are declared.
      ad_.ops = {AdComplete, AdDispatch, AdReserve, AdCopy};
      ad_.rec.ops = &ad_.ops;
      // The pointer the callbacks receive as their first argument and cast to DevAdapter.
      ad_.rec.adapter = &ad_;
      // The hold-back setting is kept outside the target, so it is reset before and after each
      // test to keep one test's value from reaching the next.
      ScsiDev_ResetFaultSetting();
      target_ = Scsi_CreateTarget("t0", &ad_.rec, 0, SCSI_TYPE_DISK, 0);
      ASSERT_NE(nullptr, target_);
   }
   void TearDown() override
   {
      Scsi_FreeTarget(target_);
      ScsiDev_ResetFaultSetting();
      DeviceHarness::TearDown();
   }

   // Each request is allocated separately, so its address and the cdb pointer inside it stay valid
   // while reqs_ grows. length is the transfer length the adapter announces; it is separate from
   // the allocation length in the command bytes.
   DevReq *Make(std::vector<uint8_t> cdb, uint64_t length = 255, uint32_t lun = 0,
                uint64_t context = 0)
   {
      reqs_.emplace_back(new DevReq);
      DevReq *q = reqs_.back().get();
      memcpy(q->cdb, cdb.data(), cdb.size());
      q->base.cdb = q->cdb;
      q->base.cdbLength = (uint32_t)cdb.size();
      q->base.lun = lun;
      q->base.context = context;
      q->base.dev.transferLength = length;
      return q;
   }
   DevReq *Exec(std::vector<uint8_t> cdb, uint64_t length = 255, uint32_t lun = 0)
   {
      DevReq *q = Make(std::move(cdb), length, lun);
      Scsi_StartRequest(target_, &q->base);
      return q;
   }

   DevAdapter ad_;
   ScsiDevTarget *target_ = nullptr;
   std::vector<std::unique_ptr<DevReq>> reqs_;
};

TEST_F(ScsiDeviceTest, InquiryDecodedBySgInq)
{
   DevReq *q = Exec({0x12, 0, 0, 0, 96, 0});
   ASSERT_EQ(1u, ad_.done.size());
   EXPECT_EQ(SCSI_STATUS_GOOD, q->base.targetStatus);
   // The allocation length of 96 is only an upper limit; the standard answer is 36 bytes.
   ASSERT_EQ(36u, q->data.size());
   std::string path = root_.path("inq.hex");
   FILE *f = fopen(path.c_str(), "w");
   fprintf(f, "%s\n", Hex(q->data.data(), q->data.size()).c_str());
   fclose(f);
   std::string out = TestSupport_RunCommand("sg_inq --page=sinq --inhex=" + path + " 2>&1");
   EXPECT_NE(std::string::npos, out.find("PQual=0  PDT=0")) << out;
   EXPECT_NE(std::string::npos, out.find("Product revision level: " SCSI_REVISION)) << out;

   DevReq *lun1 = Exec({0x12, 0, 0, 0, 96, 0}, 255, 1);
   EXPECT_EQ(0x7F, lun1->data[0]);   // qualifier 3, type 31
   f = fopen(path.c_str(), "w");
   fprintf(f, "%s\n", Hex(lun1->data.data(), lun1->data.size()).c_str());
   fclose(f);
   out = TestSupport_RunCommand("sg_inq --page=sinq --inhex=" + path + " 2>&1");
   EXPECT_NE(std::string::npos, out.find("PQual=3  PDT=31")) << out;

   // An allocation length below 36 cuts the answer short instead of failing the command.
   EXPECT_EQ(5u, Exec({0x12, 0, 0, 0, 5, 0})->data.size());
}

/* Check conditions: the sense bytes and sg_decode_sense's reading of them. */
TEST_F(ScsiDeviceTest, CheckConditionsDecodedBySgDecodeSense)
{
   struct Case {
      std::vector<uint8_t> cdb;
      uint8_t asc;
      int field;          // -1: no field pointer
      const char *decoded;
   } cases[] = {
      {{0x12, 1, 0, 0, 36, 0}, 0x24, 1, "byte 1"},          // EVPD
      {{0x12, 0, 0x80, 0, 36, 0}, 0x24, 2, "byte 2"},       // a page code
      {{0x00, 0, 0, 0, 0, 0x01}, 0x24, 5, "byte 5"},        // control byte: CDB length - 1
      {{0x00, 0, 0, 3, 0, 0}, 0x24, 3, "byte 3"},
      {{0x1A, 0, 0xFF, 0, 255, 0}, 0x39, -1, "Saving parameters not supported"},
      {{0x1A, 0, 0x05, 0, 255, 0}, 0x24, 2, "byte 2"},      // unsupported page
      {{0x1D, 0, 0, 0, 0, 0}, 0x24, 1, "byte 1"},           // no self-test
      {{0x15, 0, 0, 0, 0, 0}, 0x24, 0, "byte 0"},
      {{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x24, 0, "byte 0"},
      {{0x16, 1, 0, 0, 0, 0}, 0x24, 1, "byte 1"},           // extent reservation
      {{0xC1, 0, 0, 0, 0, 0}, 0x20, -1, "Invalid command operation code"},
   };
   // Every row expects key 5, ILLEGAL REQUEST. The rows with a field pointer also name the command
   // byte that was refused.
   for (const Case &c : cases) {
      DevReq *q = Exec(c.cdb);
      SCOPED_TRACE(Scsi_OpcodeName(c.cdb[0]));
      ASSERT_EQ(SCSI_STATUS_CHECK, q->base.targetStatus);
      // Fixed-format sense: 8 bytes of header and 10 additional bytes.
      ASSERT_EQ(18u, q->base.senseLength);
      EXPECT_EQ(0x70, q->base.sense[0]);
      EXPECT_EQ(5, q->base.sense[2]);
      EXPECT_EQ(c.asc, q->base.sense[12]);
      if (c.field >= 0) {
         // The top two bits say that the field pointer is valid and that it refers to the command
         // block, not to parameter data.
         EXPECT_EQ(0xC0, q->base.sense[15]);
         // The pointer is a big-endian byte index: for the bad control byte of a six-byte command,
         // bytes 16 and 17 are 0 and 5.
         EXPECT_EQ(c.field, q->base.sense[16] << 8 | q->base.sense[17]);
      }
      std::string out = TestSupport_RunCommand("sg_decode_sense " + Hex(q->base.sense, 18) + " 2>&1");
      EXPECT_NE(std::string::npos, out.find(c.decoded)) << out;
   }
}

TEST_F(ScsiDeviceTest, GoodAnswers)
{
   EXPECT_EQ(SCSI_STATUS_GOOD, Exec({0x00, 0, 0, 0, 0, 0})->base.targetStatus);
   EXPECT_EQ(SCSI_STATUS_GOOD, Exec({0x1D, 0x04, 0, 0, 0, 0})->base.targetStatus);
   EXPECT_EQ(SCSI_STATUS_GOOD, Exec({0x16, 0, 0, 0, 0, 0})->base.targetStatus);
   EXPECT_EQ(SCSI_STATUS_GOOD, Exec({0x57, 0x10, 0, 0, 0, 0, 0, 0, 0, 0})->base.targetStatus);
   // The count comes from the RESERVE(6) above.
   EXPECT_EQ(1, ad_.reserves);   // the third-party release does not reach the adapter

   /* REQUEST SENSE without a pending sense: the default sense. */
   DevReq *rs = Exec({0x03, 0, 0, 0, 252, 0});
   uint8_t def[18];
   Scsi_DefaultSense(def);
   ASSERT_EQ(18u, rs->data.size());
   EXPECT_EQ(0, memcmp(def, rs->data.data(), 18));
   EXPECT_EQ(0xF0, rs->data[0]);
   // The allocation length also cuts sense data, here to its first 8 bytes.
   EXPECT_EQ(8u, Exec({0x03, 0, 0, 0, 8, 0})->data.size());

   /* A pending sense is answered once, and only a REQUEST SENSE keeps it. */
   uint8_t s[20] = {0x70, 0, 6, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0x29};
   Scsi_SetPendingSense(target_, s, 20);
   DevReq *p = Exec({0x03, 0, 0, 0, 252, 0});
   ASSERT_EQ(20u, p->data.size());
   EXPECT_EQ(0x29, p->data[12]);
   // The pending sense was used up by the request before, so this one gets the default, recognised
   // by its 0xF0.
   EXPECT_EQ(0xF0, Exec({0x03, 0, 0, 0, 252, 0})->data[0]);
   Scsi_SetPendingSense(target_, s, 20);
   // Any sense still pending is dropped by a different command, here TEST UNIT READY.
   Exec({0x00, 0, 0, 0, 0, 0});
   EXPECT_EQ(0u, target_->senseLength);
}

TEST_F(ScsiDeviceTest, ModeSensePages)
{
   DevReq *q = Exec({0x1A, 0, 0x3F, 0, 255, 0});
   ASSERT_EQ(SCSI_STATUS_GOOD, q->base.targetStatus);
   // Page code 0x3F asks for all pages: a 4-byte header, then pages of 14, 10 and 10 bytes.
   ASSERT_EQ(4u + 14 + 10 + 10, q->data.size());
   // The length byte does not count itself: 38 bytes in all, so 37.
   EXPECT_EQ(3 + 34, q->data[0]);
   EXPECT_EQ(2, q->data[4]);
   EXPECT_EQ(12, q->data[5]);
   // The second page starts at 4 + 14 = 18 and the third at 28; each begins with its page code.
   EXPECT_EQ(9, q->data[18]);
   EXPECT_EQ(10, q->data[28]);

   DevReq *ten = Exec({0x5A, 0, 0x0A, 0, 0, 0, 0, 0, 255, 0});
   ASSERT_EQ(8u + 10, ten->data.size());
   EXPECT_EQ(0, ten->data[0]);
   // The ten-byte form has an 8-byte header with a two-byte length that leaves out its own two
   // bytes: 18 - 2 = 16.
   EXPECT_EQ(10 + 6, ten->data[1]);
   EXPECT_EQ(10, ten->data[8]);

   /* The allocation length cuts header and pages. */
   EXPECT_EQ(6u, Exec({0x1A, 0, 0x3F, 0, 6, 0})->data.size());
}

// The last row is an opcode without a name: it has no data direction, is not a common command, and
// its name is built from the number.
TEST_F(ScsiDeviceTest, OpcodeTables)
{
   struct Case {
      uint8_t op;
      uint8_t direction;
      int common;
      const char *name;
   } cases[] = {
      {0x00, SCSI_DIR_NONE, 1, "TEST UNIT READY"}, {0x03, SCSI_DIR_IN, 1, "REQUEST SENSE"},
      {0x12, SCSI_DIR_IN, 1, "INQUIRY"},           {0x15, SCSI_DIR_OUT, 1, "MODE SELECT(6)"},
      {0x1A, SCSI_DIR_IN, 1, "MODE SENSE(6)"},     {0x1B, SCSI_DIR_NONE, 0, "START STOP UNIT"},
      {0x1D, SCSI_DIR_OUT, 1, "SEND DIAGNOSTIC"},  {0x25, SCSI_DIR_IN, 0, "READ CAPACITY(10)"},
      {0x40, SCSI_DIR_NONE, 1, "CHANGE DEFINITION"}, {0x4C, SCSI_DIR_OUT, 0, "LOG SELECT"},
      {0x56, SCSI_DIR_NONE, 1, "RESERVE(10)"},     {0x5A, SCSI_DIR_IN, 1, "MODE SENSE(10)"},
      {0xA0, SCSI_DIR_IN, 0, "REPORT LUNS"},       {0xA7, SCSI_DIR_NONE, 0, "MOVE MEDIUM"},
      {0xB8, SCSI_DIR_NONE, 0, "READ ELEMENT STATUS"}, {0xEE, SCSI_DIR_NONE, 0, "opcode 0xee"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.op);
      EXPECT_EQ(c.direction, Scsi_CommandDirection(target_, c.op));
      EXPECT_EQ(c.common, Scsi_IsCommonCommand(c.op));
      EXPECT_STREQ(c.name, Scsi_OpcodeName(c.op));
   }
}

/* An execute operation that leaves the request executing until the test queues it. */
int
SlowExecute(ScsiDevTarget *, ScsiRequest *, ScsiDevQueueFn, void *)
{
   return 0;
}

TEST_F(ScsiDeviceTest, AbortAndReset)
{
   ad_.holdDispatch = true;
   // The context is a 64-bit value whose halves are passed separately to the abort, low half
   // first: 0x22, then 0x11.
   DevReq *a = Make({0x00, 0, 0, 0, 0, 0}, 0, 0, 0x1100000022ull);
   DevReq *b = Make({0x00, 0, 0, 0, 0, 0}, 0, 0, 0x33ull);
   Scsi_StartRequest(target_, &a->base);
   Scsi_StartRequest(target_, &b->base);
   EXPECT_EQ(2u, target_->pending.count);
   // No request carries this context, so nothing is ended and the call reports false.
   EXPECT_FALSE(Scsi_AbortRequest(target_, 0x99, 0));
   EXPECT_TRUE(Scsi_AbortRequest(target_, 0x22, 0x11));
   ASSERT_EQ(1u, ad_.done.size());
   EXPECT_EQ(a, ad_.done[0]);
   EXPECT_EQ(SCSI_RESULT_ABORTED, a->base.dev.result);

   /* A reset without abort-all leaves nothing pending either: the reset operation ends it. */
   Scsi_ResetTarget(target_, false, 1);   // flags bit 0: nothing
   EXPECT_EQ(1u, target_->pending.count);
   Scsi_ResetTarget(target_, true, 0);
   EXPECT_EQ(0u, target_->pending.count);
   ASSERT_EQ(2u, ad_.done.size());
   EXPECT_EQ(SCSI_RESULT_ABORTED, b->base.dev.result);
   // The log prints the context as high half, colon, low half.
   EXPECT_NE(std::string::npos, LogText().find("reset aborts request 00000000:00000033"));

   /* An executing request: its abort resets the target, whose reset operation ends it. */
   ScsiDevOps slow{};
   slow.execute = SlowExecute;
   ScsiDevOps chain{};
   // Puts SlowExecute in as the target's execute operation. chain starts out empty, so its execute
   // pointer being set afterwards shows that this call filled it.
   Scsi_InheritOps(&target_->ops, &slow, &chain);
   EXPECT_NE(nullptr, chain.execute);
   DevReq *c = Make({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 0, 0x44);
   Scsi_StartRequest(target_, &c->base);
   EXPECT_EQ(1u, target_->executing.count);
   // False although the request does end: the abort cannot take an executing request off by
   // itself, and the target reset it triggers reports the request as aborted.
   EXPECT_FALSE(Scsi_AbortRequest(target_, 0x44, 0));
   EXPECT_EQ(0u, target_->executing.count);
   ASSERT_EQ(3u, ad_.done.size());
   EXPECT_EQ(SCSI_RESULT_ABORTED, c->base.dev.result);
}

TEST_F(ScsiDeviceTest, HoldBackEveryThirdRequest)
{
   LoadSettings("scsiDevice.holdBackEvery = \"3\"\n");
   // Needed after loading the settings, so that the new value takes effect for the requests below.
   ScsiDev_ResetFaultSetting();
   for (int i = 0; i < 6; i++) {
      Exec({0x00, 0, 0, 0, 0, 0});
   }
   /* The third is held back; the sixth finds the slot taken and goes through. */
   EXPECT_EQ(5u, ad_.done.size());
   ASSERT_NE(nullptr, target_->deferred);
   // Index 2 is the third request, which shows that counting starts at one.
   EXPECT_EQ(reqs_[2].get(), reinterpret_cast<DevReq *>(target_->deferred));
   /* A reset of a machine that is not running ends the held request. */
   Scsi_ResetTarget(target_, false, 0);
   EXPECT_EQ(nullptr, target_->deferred);
   EXPECT_EQ(6u, ad_.done.size());
}

TEST_F(ScsiDeviceTest, CpuQueuesDrainAtReset)
{
   DevReq *a = Make({0x00, 0, 0, 0, 0, 0});
   // The request goes straight into the queue of CPU 1 without Scsi_StartRequest. The reset that
   // follows completes it normally instead of aborting it.
   Scsi_QueueForCpu(target_, 1, &a->base);
   Scsi_ResetTarget(target_, false, 0);
   ASSERT_EQ(1u, ad_.done.size());
   EXPECT_EQ(SCSI_RESULT_COMPLETED, a->base.dev.result);
}

/* A long sense survives a checkpoint file byte for byte, and a plain one reads as none. */
TEST_F(ScsiDeviceTest, SenseStateThroughCheckpointFile)
{
   struct Case {
      uint32_t length;
      uint8_t key;
      uint32_t restored;
   } cases[] = {{100, 6, 100}, {18, 5, 18}, {0, 0, 0}, {256, 3, 256}};
   // The lengths cover no sense, the usual 18 bytes, a longer one and the full 256-byte buffer.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.length);
      uint8_t s[256];
      for (int i = 0; i < 256; i++) {
         // Multiplying by 7 modulo 256 gives 256 different values, so a shifted or cut copy would
         // not compare equal. Bytes 0, 2 and 7 are then overwritten to form a valid header.
         s[i] = (uint8_t)(i * 7 + 1);
      }
      s[0] = 0x70;
      s[2] = c.key;
      // The additional length fits one byte even for the longest case: 256 - 8 = 248. Lengths up
      // to 8 give 0, which avoids an unsigned wrap for the empty row.
      s[7] = (uint8_t)(c.length > 8 ? c.length - 8 : 0);
      Scsi_SetPendingSense(target_, s, c.length);
      std::string path = root_.path("sense.ckpt");
      ASSERT_TRUE(SaveCheckpoint(path, "scsiDev", [&](CheckpointCtx *ctx) {
         return Scsi_CheckpointTarget(target_, ctx);
      }));
      // Wipes the target between save and restore, so a match can only come from the file.
      target_->senseLength = 0;
      memset(target_->sense, 0, sizeof target_->sense);
      ASSERT_TRUE(RestoreCheckpoint(path, "scsiDev", [&](CheckpointCtx *ctx) {
         return Scsi_CheckpointTarget(target_, ctx);
      }));
      EXPECT_EQ(c.restored, target_->senseLength);
      // With no sense restored only the length is checked.
      if (c.restored > 0) {
         EXPECT_EQ(0, memcmp(s, target_->sense, c.restored));
      }
      remove(path.c_str());
   }
}

}  // namespace
