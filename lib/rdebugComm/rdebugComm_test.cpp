/*
 * rdebugComm_test.cpp --
 *
 *    The rdebugComm reader against message fixtures written by an encoder
 *    of its own (testdata/makeFixtures.py, struct.pack), and the narrowing
 *    into the native 32-bit debug event. Each message is read from a heap
 *    buffer of exactly its size, so that AddressSanitizer sees any read
 *    past its end, and every proper prefix of a valid message is rejected.
 */

#include "rdebugComm/rdebugComm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/logCapture.h"

namespace {

// Loads a whole fixture file in binary mode, so no byte is translated. A missing file is a
// non-fatal failure here and yields an empty vector, which the reader then rejects.
std::vector<uint8_t>
Fixture(const std::string &name)
{
   std::ifstream in(std::string(RDEBUGCOMM_FIXTURES) + "/" + name + ".bin", std::ios::binary);
   EXPECT_TRUE(in.good()) << name;
   return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/* Unmarshals len bytes of data from a heap block of exactly that size. */
RDebugCommEvent *
Read(const std::vector<uint8_t> &data, size_t len)
{
   // Allocates at least one byte, but the extra byte is never handed to the reader: an empty
   // message is passed as NULL below.
   std::unique_ptr<uint8_t[]> exact(new uint8_t[len > 0 ? len : 1]);
   if (len > 0) {
      memcpy(exact.get(), data.data(), len);
   }
   RDebugCommEvent *event = nullptr;
   // With length 0 the message pointer is NULL, so this also checks that the reader tests the
   // length before it touches the data.
   if (!RDebugComm_UnmarshalDebugEvent(len > 0 ? exact.get() : nullptr, len, &event)) {
      return nullptr;
   }
   return event;
}

// Ties events to unique_ptr, so a test that leaves early through an ASSERT still frees the event
// together with its nested records.
struct EventDeleter {
   void operator()(RDebugCommEvent *e) const { RDebugComm_FreeEvent(e); }
};
using EventPtr = std::unique_ptr<RDebugCommEvent, EventDeleter>;

// Result is NULL when the message was rejected, so a test has to check it before looking at
// fields.
EventPtr
ReadFixture(const std::string &name)
{
   std::vector<uint8_t> data = Fixture(name);
   return EventPtr(Read(data, data.size()));
}

// A fixture listed here must end with its last field. With spare bytes at the end, a prefix that
// lost just those would still be readable and the prefix test would fail.
const char *const kValid[] = {
   "exception_nested2", "create_thread", "create_process", "exit_thread",
   "exit_process", "load_dll", "unload_dll", "output_debug_string", "rip",
   "absent_unload_dll", "absent_exception", "absent_load_dll",
};

TEST(RDebugCommTest, ValidMessagesReadAndEveryPrefixIsRejected)
{
   for (const char *name : kValid) {
      std::vector<uint8_t> data = Fixture(name);
      EventPtr whole(Read(data, data.size()));
      ASSERT_NE(whole, nullptr) << name;
      // Starts at 0 and stops one short of the full size, so cuts fall inside size words, inside
      // field data and exactly between fields.
      for (size_t len = 0; len < data.size(); len++) {
         EventPtr cut(Read(data, len));
         EXPECT_EQ(cut, nullptr) << name << " cut to " << len;
      }
   }
}

// Follows one message through common fields, a chain of three records and the watchpoint hits.
// Several values exceed 32 bits, so a reader that narrowed too early would be noticed.
TEST(RDebugCommTest, ExceptionWithTwoNestedRecords)
{
   EventPtr e = ReadFixture("exception_nested2");
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->debugEventCode, 1u);
   EXPECT_EQ(e->processId, 42u);
   EXPECT_EQ(e->threadId, 7u);
   EXPECT_EQ(e->xip, 0x401000u);
   EXPECT_EQ(e->branchCount, 12u);
   EXPECT_EQ(e->fake, 0);
   const RDebugCommExceptionRecord &r = e->u.exception.record;
   EXPECT_EQ(r.exceptionCode, 0x80000003u);
   EXPECT_EQ(r.exceptionAddress, 0x100401000u);
   // An ASSERT, because the next line reads slot 2, which means something only if at least three
   // parameters arrived.
   ASSERT_EQ(r.numberParameters, 3u);
   EXPECT_EQ(r.exceptionInformation[2], 0x123456789u);
   ASSERT_NE(r.nested, nullptr);
   EXPECT_EQ(r.nested->exceptionCode, 0xC0000005u);
   EXPECT_EQ(r.nested->numberParameters, 1u);
   EXPECT_EQ(r.nested->exceptionInformation[0], 7u);
   ASSERT_NE(r.nested->nested, nullptr);
   EXPECT_EQ(r.nested->nested->exceptionCode, 0x80000004u);
   // The innermost record must end the chain, which shows that the end marker was recognised and
   // not read as a further record.
   EXPECT_EQ(r.nested->nested->nested, nullptr);
   EXPECT_EQ(e->u.exception.firstChance, 1u);
   ASSERT_EQ(e->numWptHits, 2u);
   EXPECT_EQ(e->extra.wptHits[0], 0x404000u);
   EXPECT_EQ(e->extra.wptHits[1], 0x100000008u);
   /* Freed with the event (LeakSanitizer would report them otherwise). */
}

// Gives neighbouring fields different values, so two reads in the wrong order show up even where
// both fields have the same width.
TEST(RDebugCommTest, BodiesReadInTableOrder)
{
   EventPtr p = ReadFixture("create_process");
   ASSERT_NE(p, nullptr);
   EXPECT_EQ(p->u.createProcess.file, 0x11u);
   EXPECT_EQ(p->u.createProcess.process, 0x22u);
   EXPECT_EQ(p->u.createProcess.thread, 0x33u);
   EXPECT_EQ(p->u.createProcess.baseOfImage, 0x100400000u);
   EXPECT_EQ(p->u.createProcess.debugInfoFileOffset, 0x100u);
   EXPECT_EQ(p->u.createProcess.debugInfoSize, 0x200u);
   EXPECT_EQ(p->u.createProcess.imageName, 0x5000u);
   EXPECT_EQ(p->u.createProcess.unicode, 1);

   EventPtr d = ReadFixture("load_dll");
   ASSERT_NE(d, nullptr);
   EXPECT_EQ(d->u.loadDll.baseOfDll, 0x17c800000u);
   EXPECT_EQ(d->extra.dll.timeStampSize, 4u);
   // Compares the 4 bytes that the size field announces; the rest of the 32-byte array is not
   // examined.
   EXPECT_EQ(memcmp(d->extra.dll.timeStamp, "\x01\x02\x03\x04", 4), 0);

   EventPtr s = ReadFixture("output_debug_string");
   ASSERT_NE(s, nullptr);
   EXPECT_EQ(s->u.debugString.debugStringData, 0x100009000u);
   EXPECT_EQ(s->u.debugString.unicode, 1);
   EXPECT_EQ(s->u.debugString.debugStringLength, 17);

   EventPtr rip = ReadFixture("rip");
   ASSERT_NE(rip, nullptr);
   EXPECT_EQ(rip->u.rip.error, 5u);
   EXPECT_EQ(rip->u.rip.type, 2u);
}

// The event code is not among the fields checked for zero: a zero code matches no event type, so
// such a message would be rejected.
TEST(RDebugCommTest, AbsentFieldsReadAsZero)
{
   for (const char *name : {"absent_unload_dll", "absent_exception", "absent_load_dll"}) {
      EventPtr e = ReadFixture(name);
      ASSERT_NE(e, nullptr) << name;
      EXPECT_EQ(e->xip, 0u);
      EXPECT_EQ(e->branchCount, 0u);
      EXPECT_EQ(e->processId, 0u);
      EXPECT_EQ(e->threadId, 0u);
      // Holds for the DLL events as well, although their messages carry no hit count: the event
      // starts zeroed and their readers leave this field alone.
      EXPECT_EQ(e->numWptHits, 0u);
   }
   EventPtr x = ReadFixture("absent_exception");
   EXPECT_EQ(x->u.exception.record.nested, nullptr);
   EXPECT_EQ(x->u.exception.record.numberParameters, 0u);
}

// Pairs each malformed fixture with the log text it must cause, so that a message rejected for
// some other reason does not pass. The cases cover the header, the event code, counts just beyond
// the limits, and sizes that disagree.
TEST(RDebugCommTest, RejectedMessages)
{
   struct Case {
      const char *name;
      const char *logged;
   } cases[] = {
      {"bad_type_absent", "message is of the wrong type."},
      {"bad_type_two", "message is of the wrong type."},
      {"bad_type_size", "Expected data size (1) != data size in buffer (2)."},
      {"bad_code_10", "Unknown event type."},
      {"bad_params_16_bytes_count_3", "Expected size of ExceptionInformation != actual size."},
      {"bad_params_16", "exceeds the record's 15."},
      {"bad_wpt_hits_9", "exceeds 8."},
      {"bad_wpt_count_beyond_message", "Problem unmarshalling a WPT."},
      {"bad_timestamp_33", "Problem unmarshalling load dll extra info."},
      {"bad_timestamp_size_absent",
       "The timeStampSize field (0) != dataSize for the timeStamp field (4)."},
      {"bad_fixed_size", "Expected data size (4) != data size in buffer (2)."},
      {"bad_blob_beyond_message", "Problem unmarshalling ExceptionInformation."},
   };
   for (const Case &c : cases) {
      // Constructed before the read and anew in every round, so the log is already being captured
      // when the reader fails.
      LogCapture log;
      EventPtr e = ReadFixture(c.name);
      EXPECT_EQ(e, nullptr) << c.name;
      EXPECT_TRUE(log.Has(c.logged)) << c.name << ":\n" << log.Text();
      // Checks the prefix that RDC_LOG adds in the unmarshalling file, which differs from the one
      // used by the narrowing code.
      EXPECT_TRUE(log.Has("lib/rdebugComm/rdebugCommUnmarshal, ")) << c.name;
   }
}

TEST(RDebugCommTest, PeekMessageType)
{
   // Starts at a value that neither successful peek returns, so the 1 and the 0 expected below
   // must have been written by the call.
   uint8_t type = 9;
   const uint8_t one[] = {1, 0, 1};
   EXPECT_TRUE(RDebugComm_PeekMessageType(one, sizeof one, &type));
   EXPECT_EQ(type, 1);
   const uint8_t absent[] = {0xff, 0xff};
   EXPECT_TRUE(RDebugComm_PeekMessageType(absent, sizeof absent, &type));
   EXPECT_EQ(type, 0);
   // The two data bytes are all there; it is the size word of 2 that makes this invalid as a type
   // field.
   const uint8_t two[] = {2, 0, 1, 0};
   EXPECT_FALSE(RDebugComm_PeekMessageType(two, sizeof two, &type));
   // Two bytes hold the size word but not the type, so the failure comes from the field reader.
   // With length 0, on the next line, even the size word is missing.
   EXPECT_FALSE(RDebugComm_PeekMessageType(one, 2, &type));
   EXPECT_FALSE(RDebugComm_PeekMessageType(one, 0, &type));
}

TEST(RDebugCommTest, NativeExceptionEventNarrowsAndDropsTheNestedPointer)
{
   EventPtr e = ReadFixture("exception_nested2");
   ASSERT_NE(e, nullptr);
   DEBUG_EVENT n;
   // Fills the record with a pattern, so a field the conversion forgot would show 0xcccccccc. That
   // makes the zero expected in ExceptionRecord proof of an explicit write.
   memset(&n, 0xcc, sizeof n);
   RDebugComm_VM64ToNativeEvent(e.get(), &n);
   EXPECT_EQ(n.dwDebugEventCode, 1u);
   EXPECT_EQ(n.dwProcessId, 42u);
   EXPECT_EQ(n.dwThreadId, 7u);
   const EXCEPTION_RECORD &r = n.u.Exception.ExceptionRecord;
   EXPECT_EQ(r.ExceptionCode, 0x80000003u);
   EXPECT_EQ(r.ExceptionAddress, 0x00401000u);
   EXPECT_EQ(r.ExceptionRecord, 0u);
   ASSERT_EQ(r.NumberParameters, 3u);
   EXPECT_EQ(r.ExceptionInformation[0], 1u);
   // The 64-bit parameter 0x123456789 loses its leading 1, just as the address 0x100401000 becomes
   // 0x00401000 above.
   EXPECT_EQ(r.ExceptionInformation[2], 0x23456789u);
   EXPECT_EQ(n.u.Exception.dwFirstChance, 1u);
}

TEST(RDebugCommTest, NativeConversionTruncations)
{
   EventPtr p = ReadFixture("create_process");
   // Reused for all conversions in this test. Each known event overwrites the common fields and
   // its own union member, so the checks after a call look at that member alone.
   DEBUG_EVENT n{};
   RDebugComm_VM64ToNativeEvent(p.get(), &n);
   EXPECT_EQ(n.u.CreateProcessInfo.lpBaseOfImage, 0x00400000u);
   EXPECT_EQ(n.u.CreateProcessInfo.hProcess, 0x22u);
   EXPECT_EQ(n.u.CreateProcessInfo.lpStartAddress, 0x401000u);
   EXPECT_EQ(n.u.CreateProcessInfo.lpImageName, 0x5000u);
   EXPECT_EQ(n.u.CreateProcessInfo.fUnicode, 1);

   EventPtr d = ReadFixture("load_dll");
   RDebugComm_VM64ToNativeEvent(d.get(), &n);
   // The source value is 0x17c800000; dropping bit 32 leaves 0x7c800000.
   EXPECT_EQ(n.u.LoadDll.lpBaseOfDll, 0x7c800000u);
   EXPECT_EQ(n.u.LoadDll.nDebugInfoSize, 0x20u);

   EventPtr t = ReadFixture("create_thread");
   RDebugComm_VM64ToNativeEvent(t.get(), &n);
   EXPECT_EQ(n.u.CreateThread.hThread, 0x10u);

   /* A hand-made event beyond the record's limit: 15 parameters copied. */
   RDebugCommEvent wide{};
   wide.debugEventCode = EXCEPTION_DEBUG_EVENT;
   // The unmarshaller would refuse a count of 40, so the event is built by hand to reach the clamp
   // in the conversion.
   wide.u.exception.record.numberParameters = 40;
   for (uint32_t i = 0; i < RDEBUGCOMM_MAX_PARAMS; i++) {
      // Bit 32 is set in every value, so entry i narrows to i and the last copied entry, 14, must
      // read 14.
      wide.u.exception.record.exceptionInformation[i] = 0x100000000ull + i;
   }
   LogCapture log;
   RDebugComm_VM64ToNativeEvent(&wide, &n);
   EXPECT_EQ(n.u.Exception.ExceptionRecord.NumberParameters, 15u);
   EXPECT_EQ(n.u.Exception.ExceptionRecord.ExceptionInformation[14], 14u);
   EXPECT_TRUE(log.Has("Number of params in exception record is incorrect"));

   RDebugCommEvent unknown{};
   // No case handles 12, yet the code is still expected in the native event because it is copied
   // before the switch.
   unknown.debugEventCode = 12;
   RDebugComm_VM64ToNativeEvent(&unknown, &n);
   EXPECT_EQ(n.dwDebugEventCode, 12u);
   EXPECT_TRUE(log.Has("lib/rdebugComm/rdebugCommMarshal, "));
}

} // namespace
