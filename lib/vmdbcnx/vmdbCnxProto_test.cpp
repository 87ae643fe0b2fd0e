/*
 * vmdbCnxProto_test.cpp --
 *
 *    The connection protocol's sections on the wire: the exact bytes of
 *    the writers, the handshake between a subscriber and a publisher
 *    (matching and differing VERSION numbers, two sections in one
 *    message), TUPLES entries with prefix-compressed paths in both
 *    directions, and malformed sections that a reader refuses.
 */
#include "vmdb/vmdbProtocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platPipe.h"
#include "ssl/sslSock.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbFakePoll.h"
#include "vmdb/vmdbTestSupport.h"
#include "vmdbcnx/vmdbPipeFrame.h"
#include "vmdbcnx/vmdbPipe_Streams.h"

namespace {

/* One end of a connection: a record whose stream runs over fd. */
struct End {
   // The stream is given the address of this member's poll object, so an End must stay where it
   // was built. The destructor's body releases the stream before the members themselves go.
   FakePoll poll;
   VmdbCnx cnx = {};
   VmdbPipe *pipe = nullptr;

   End(int fd, uint32_t role)
   {
      pipe = VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(SSLSock_Alloc(fd, true)), true);
      // A reference of End's own beside whatever the stream holds: the destructor can then release
      // the pipe last, also when the stream is already gone.
      pipe->ops->addRef(pipe);
      cnx.stream = VmdbCnxStream_Alloc(pipe, &poll.poll);
      cnx.stream->ops->addRef(cnx.stream);
      cnx.role = role;
      // A mark for "nothing received yet". It differs from the real numbers 9 and 2 and from the
      // -1 that an unreadable number leaves behind, so a test can tell the three apart.
      cnx.peerVersion[0] = cnx.peerVersion[1] = -7;
      cnx.refCount = 1;   /* as the connection table would hold it */
      for (SyncMutex *m : {&cnx.lockRun, &cnx.lockHandoff, &cnx.lockOp}) {
         SyncMutex_Init(m, nullptr);
      }
   }
   ~End()
   {
      for (SyncMutex *m : {&cnx.lockRun, &cnx.lockHandoff, &cnx.lockOp}) {
         SyncMutex_Destroy(m);
      }
      // A connection that was dropped during the test may have left the record without its stream.
      // Then just the constructor's pipe reference remains to be released.
      if (cnx.stream == nullptr) {
         pipe->ops->release(pipe);
         return;
      }
      cnx.stream->ops->release(cnx.stream);
      pipe->ops->release(pipe);
   }
   // The writers only queue their strings. Sections queued since the last flush leave together as
   // one message, which is why tests compare VERSION and STATUS inside a single Message().
   VmdbError Flush() { return cnx.stream->ops->flush(cnx.stream, -1); }
};

/* The wire form of one message made of strings. */
std::string
Message(const std::vector<std::string> &strings)
{
   // Each string is framed as its decimal length, a space and its bytes, and one NUL ends the
   // message. {"PUBLISH", "\n", "\n"} becomes "7 PUBLISH", "1 \n", "1 \n" and the NUL: 9 + 3 + 3 +
   // 1 = 16 bytes.
   return VmdbPipe_FrameMessage(strings);
}

// Puts the record under test on one end of a socket pair and keeps the other end as a raw
// descriptor, so a test can compare the exact bytes that leave and feed in messages made by hand.
// The record starts as a publisher; a test of the other side changes cnx.role before its first
// receive.
class VmdbCnxProtoTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      int fds[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
      peer = fds[1];
      end = new End(fds[0], VMDB_CNX_PUBLISHER);
   }
   void TearDown() override
   {
      delete end;
      close(peer);
   }
   // Takes what has already arrived and returns without waiting. An empty result therefore means
   // that nothing was sent, provided the test flushed the other end first.
   std::string PeerDrain()
   {
      std::string out;
      char buf[4096];
      ssize_t n;
      while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
         out.append(buf, static_cast<size_t>(n));
      }
      return out;
   }
   // One call makes one message. It is written on the thread that reads it afterwards, so it has
   // to fit in the socket's buffer; a larger one would block here with nobody reading.
   void PeerSend(const std::vector<std::string> &strings)
   {
      std::string bytes = Message(strings);
      ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
   }

   // These starting values let TearDown run after a failed socketpair: deleting null does nothing
   // and closing -1 merely fails.
   End *end = nullptr;
   int peer = -1;
};

// One tuple entry as the reader reported it. hasValue keeps a null value apart from an empty
// string, which the value member alone cannot show.
struct Entry {
   int32_t op;
   std::string path;
   uint64_t version;
   std::string value;
   bool hasValue;
};

// Copies the strings into the vector behind data, because the tests look at them after the reader
// has returned. It never refuses an entry, so a failing read gets its status from the reader
// itself.
VmdbError
Collect(void *data, int32_t op, const char *path, uint64_t version, const char *value)
{
   static_cast<std::vector<Entry> *>(data)->push_back(
      {op, path, version, value != nullptr ? value : "", value != nullptr});
   return VMDB_S_OK;
}

// Keeps the caller's pointers, so path and value must outlive the change. Its next is null, which
// makes it a list of one until the test links it to another.
VmdbChange
Change(int32_t op, const char *path, const char *value, uint64_t version)
{
   VmdbChange c = {};
   c.op = op;
   c.path = path;
   c.value = value;
   c.version = version;
   return c;
}

TEST_F(VmdbCnxProtoTest, WritersBytes)
{
   const char *paths[] = {"/a/", "/b/c/"};
   const char *keep[] = {"/k/"};
   ASSERT_EQ(0, VmdbCnxSendVersion(&end->cnx));
   ASSERT_EQ(0, VmdbCnxSendStatus(&end->cnx, VMDB_E_PIPE_BAD_VERSION));
   ASSERT_EQ(0, end->Flush());
   // A "\n" string ends a line and a further one ends the section. VERSION has an empty keyword
   // line and then a line with its two numbers, whereas STATUS carries its number on the keyword
   // line.
   EXPECT_EQ(Message({"VERSION", "\n", "9", "2", "\n", "\n", "STATUS", "-28", "\n", "\n"}),
             PeerDrain());
   ASSERT_EQ(0, VmdbCnxSendSubscribe(&end->cnx, paths, 2));
   ASSERT_EQ(0, VmdbCnxSendPublish(&end->cnx));
   ASSERT_EQ(0, VmdbCnxSendEnd(&end->cnx, paths, 1, keep, 1));
   ASSERT_EQ(0, end->Flush());
   // END writes its two path lists one after the other with no mark between them. Only "/a/"
   // appears from the first array, since the call passes a count of 1.
   EXPECT_EQ(Message({"SUBSCRIBE", "\n", "/a/", "\n", "/b/c/", "\n", "\n", "PUBLISH", "\n",
                      "\n", "END", "\n", "/a/", "\n", "/k/", "\n", "\n"}),
             PeerDrain());

   // A record without a stream must fail in both directions with the broken-pipe status and not
   // follow the null pointer.
   VmdbCnx none = {};
   EXPECT_EQ(VMDB_E_PIPE_BROKEN, VmdbCnxSendVersion(&none));
   uint32_t kind;
   EXPECT_EQ(VMDB_E_PIPE_BROKEN, VmdbCnxRecvSection(&none, 0xFF, &kind));
}

TEST_F(VmdbCnxProtoTest, TuplesArePrefixCompressedBelowTheSectionPath)
{
   VmdbChange c[5] = {Change(VMDB_OP_SET, "/a/b/c/", "x", 0x1f),
                      Change(VMDB_OP_UNSET, "/a/b/d/", nullptr, 2),
                      Change(VMDB_OP_UNSET, "/a/req/##5/", nullptr, 3),   /* never sent */
                      Change(VMDB_OP_READ, "/a/r/", nullptr, 4),          /* not a change */
                      Change(VMDB_OP_SET, "/a/", "", 0x123456789abcull)};
   for (int i = 0; i < 4; i++) {
      c[i].next = &c[i + 1];
   }
   ASSERT_EQ(0, VmdbCnxSendChanges(&end->cnx, "/a/", c));
   ASSERT_EQ(0, end->Flush());
   // An entry is operation, count of characters shared with the previous path, the rest of the
   // path, version in hexadecimal, value and line end. Paths are taken below "/a/": after "b/c/",
   // the path "b/d/" shares the 2 characters "b/" and sends "d/", and "/a/" itself becomes an
   // empty rest. Version 0x1f goes out as "1f".
   EXPECT_EQ(Message({"TUPLES", "/a/", "\n",                          //
                      "1", "0", "b/c/", "1f", "x", "\n",              //
                      "2", "2", "d/", "2", "", "\n",                  //
                      "1", "0", "", "123456789abc", "", "\n", "\n"}),
             PeerDrain());

   VmdbChange outside = Change(VMDB_OP_SET, "/b/", "x", 1);
   EXPECT_EQ(VMDB_E_BAD_PATH, VmdbCnxSendChanges(&end->cnx, "/a/", &outside));
   ASSERT_EQ(0, end->Flush());
   EXPECT_EQ("", PeerDrain());   /* a refused list writes nothing */
}

TEST(VmdbCnxProtoPairTest, TuplesRoundTripAndHandshake)
{
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   // Both ends run on this one thread, so the sending side has to flush before the other side
   // receives; in the opposite order the receive would have no bytes to work on.
   End sub(fds[0], VMDB_CNX_SUBSCRIBER);
   End pub(fds[1], VMDB_CNX_PUBLISHER);

   /* Handshake: VERSION; the publisher answers VERSION and STATUS in one message. */
   ASSERT_EQ(0, VmdbCnxSendVersion(&sub.cnx));
   ASSERT_EQ(0, sub.Flush());
   uint32_t kind = 0;
   EXPECT_EQ(0, VmdbCnxRecvSection(&pub.cnx, VMDB_ACCEPT_PUBLISHER, &kind));
   EXPECT_EQ(VMDB_SECTION_VERSION, kind);
   EXPECT_EQ(VMDB_CNX_VERSION_FIRST, pub.cnx.peerVersion[0]);
   EXPECT_EQ(VMDB_CNX_VERSION_SECOND, pub.cnx.peerVersion[1]);
   // Receiving VERSION made the publisher queue its answer, but nothing leaves until this flush.
   // The subscriber then needs two receives, one for each section of the single message.
   ASSERT_EQ(0, pub.Flush());
   EXPECT_EQ(0, VmdbCnxRecvSection(&sub.cnx, VMDB_ACCEPT_HANDSHAKE, &kind));
   EXPECT_EQ(VMDB_SECTION_VERSION, kind);
   EXPECT_EQ(VMDB_CNX_VERSION_FIRST, sub.cnx.peerVersion[0]);
   EXPECT_EQ(0, VmdbCnxRecvSection(&sub.cnx, VMDB_ACCEPT_HANDSHAKE, &kind));
   EXPECT_EQ(VMDB_SECTION_STATUS, kind);

   /* Changes travel and come back out as absolute paths. */
   std::string big(200, 'v');
   VmdbChange c[3] = {Change(VMDB_OP_SET, "/vm/x/aa/", big.c_str(), 7),
                      Change(VMDB_OP_SET, "/vm/x/ab/", "", 8),
                      Change(VMDB_OP_UNSET, "/vm/x/", nullptr, 9)};
   c[0].next = &c[1];
   c[1].next = &c[2];
   ASSERT_EQ(0, VmdbCnxSendChanges(&sub.cnx, "/vm/x/", c));
   ASSERT_EQ(0, VmdbCnxSendStatus(&sub.cnx, VMDB_E_NOT_FOUND));
   ASSERT_EQ(0, sub.Flush());
   char keyword[16];
   char path[256];
   ASSERT_EQ(0, pub.cnx.stream->ops->waitReadable(pub.cnx.stream, -1));
   // The header line is taken off by hand as keyword, path and line end, because
   // VmdbCnxReadTupleEntries starts at the first entry and is told the section's path by its
   // caller.
   ASSERT_EQ(0, pub.cnx.stream->ops->readString(pub.cnx.stream, keyword, sizeof keyword));
   EXPECT_STREQ("TUPLES", keyword);
   ASSERT_EQ(0, pub.cnx.stream->ops->readString(pub.cnx.stream, path, sizeof path));
   ASSERT_EQ(0, pub.cnx.stream->ops->readString(pub.cnx.stream, keyword, sizeof keyword));
   std::vector<Entry> got;
   ASSERT_EQ(0, VmdbCnxReadTupleEntries(&pub.cnx, path, Collect, &got));
   ASSERT_EQ(3u, got.size());
   EXPECT_EQ("/vm/x/aa/", got[0].path);
   EXPECT_EQ(big, got[0].value);
   EXPECT_EQ(7u, got[0].version);
   EXPECT_EQ("/vm/x/ab/", got[1].path);
   EXPECT_FALSE(got[1].hasValue);   /* an empty value is no value */
   EXPECT_EQ(VMDB_OP_UNSET, got[2].op);
   EXPECT_EQ("/vm/x/", got[2].path);
   /* A received failure status is the section's result. */
   EXPECT_EQ(VMDB_E_NOT_FOUND, VmdbCnxRecvSection(&pub.cnx, 0xFF, &kind));
   EXPECT_EQ(VMDB_SECTION_STATUS, kind);
}

TEST_F(VmdbCnxProtoTest, PublisherRefusesAnotherVersion)
{
   PeerSend({"VERSION", "\n", "1", "2", "\n", "\n"});
   uint32_t kind = 0;
   EXPECT_EQ(VMDB_E_PIPE_BAD_VERSION, VmdbCnxRecvSection(&end->cnx, VMDB_ACCEPT_PUBLISHER, &kind));
   // The number is stored although it is refused, so the record still tells which version the peer
   // offered.
   EXPECT_EQ(1, end->cnx.peerVersion[0]);
   ASSERT_EQ(0, end->Flush());
   EXPECT_EQ(Message({"VERSION", "\n", "9", "2", "\n", "\n", "STATUS", "-28", "\n", "\n"}),
             PeerDrain());
}

TEST_F(VmdbCnxProtoTest, SubscriberRefusesAnUnreadableVersion)
{
   end->cnx.role = VMDB_CNX_SUBSCRIBER;
   PeerSend({"VERSION", "\n", "9", "2x", "\n", "\n"});
   uint32_t kind = 0;
   // "2x" starts with the right digit but is not a number as a whole. It is stored as -1, while
   // the 9 before it was readable and is kept.
   EXPECT_EQ(VMDB_E_PIPE_BAD_VERSION, VmdbCnxRecvSection(&end->cnx, VMDB_ACCEPT_HANDSHAKE, &kind));
   EXPECT_EQ(9, end->cnx.peerVersion[0]);
   EXPECT_EQ(-1, end->cnx.peerVersion[1]);
   // Forty digits are far beyond an int32_t. The result must be the same -1 as for text that is no
   // number, and not a wrapped or shortened value.
   PeerSend({"VERSION", "\n", std::string(40, '9'), "2", "\n", "\n"});
   EXPECT_EQ(VMDB_E_PIPE_BAD_VERSION, VmdbCnxRecvSection(&end->cnx, VMDB_ACCEPT_HANDSHAKE, &kind));
   EXPECT_EQ(-1, end->cnx.peerVersion[0]);
}

// One row of a table of bad input. The accepted mask matters just to the section test; the other
// tables fix the mask or call an entry reader directly and leave it 0.
struct BadCase {
   const char *name;
   uint32_t accepted;
   std::vector<std::string> strings;
   VmdbError expected;
};

TEST_F(VmdbCnxProtoTest, MalformedSectionsAreRefused)
{
   const std::string tooLong(300, 'k');
   // Each row is wrong in one respect. A keyword of 300 characters counts as a bad token, unlike
   // an overlong path in a tuple entry, which is reported as a buffer that is too small.
   const BadCase cases[] = {
      {"unknown keyword", 0xFF, {"HELLO", "\n"}, VMDB_E_PIPE_BAD_TOKEN},
      {"keyword not accepted here", VMDB_ACCEPT_HANDSHAKE, {"PUBLISH", "\n", "\n"},
       VMDB_E_PIPE_BAD_TOKEN},
      {"keyword over its buffer", 0xFF, {tooLong, "\n"}, VMDB_E_PIPE_BAD_TOKEN},
      {"STATUS without its line", 0xFF, {"STATUS", "0", "\n", "x"}, VMDB_E_PIPE_BAD_TOKEN},
      {"STATUS not a number", 0xFF, {"STATUS", "0x", "\n", "\n"}, VMDB_E_PIPE_BAD_TOKEN},
      {"PUBLISH with a body", 0xFF, {"PUBLISH", "\n", "junk"}, VMDB_E_PIPE_BAD_TOKEN},
   };
   for (const BadCase &c : cases) {
      PeerSend(c.strings);
      uint32_t kind = 0;
      EXPECT_EQ(c.expected, VmdbCnxRecvSection(&end->cnx, c.accepted, &kind)) << c.name;
      /* Drop what is left of the message before the next case. */
      char buf[512];
      // The rows share one stream, so strings left over from a refused message would be read as
      // the start of the next one. The loop ends when readString has no more to give; 512 bytes
      // hold the longest string here, 300 characters.
      while (end->cnx.stream->ops->readString(end->cnx.stream, buf, sizeof buf) == 0) {
      }
   }
}

TEST_F(VmdbCnxProtoTest, MalformedTupleEntriesAreRefused)
{
   // The first entry has no previous path, so a count of 3 is a bad token. A count of 300 is just
   // as wrong in that respect but is reported as a buffer that is too small, so the buffer's limit
   // is checked first. A rest of 252 characters fits the buffer, yet with the 3 of "/s/" it makes
   // 255, over the limit of 253.
   const BadCase cases[] = {
      {"operation not a number", 0, {"x", "0", "a/", "1", "", "\n"}, VMDB_E_PIPE_BAD_TOKEN},
      {"operation 3", 0, {"3", "0", "a/", "1", "", "\n"}, VMDB_E_PIPE_BAD_TOKEN},
      {"count not a number", 0, {"1", "1a", "a/", "1", "", "\n"}, VMDB_E_PIPE_BAD_TOKEN},
      {"negative count", 0, {"1", "-1", "a/", "1", "", "\n"}, VMDB_E_PIPE_BAD_TOKEN},
      {"count beyond the previous path", 0, {"1", "3", "a/", "1", "", "\n"},
       VMDB_E_PIPE_BAD_TOKEN},
      {"count beyond the buffer", 0, {"1", "300", "a/", "1", "", "\n"}, VMDB_E_BUFFER_TOO_SMALL},
      {"rest beyond the buffer", 0, {"1", "0", std::string(260, 'r'), "1", "", "\n"},
       VMDB_E_BUFFER_TOO_SMALL},
      {"path beyond 253 characters", 0, {"1", "0", std::string(252, 'r'), "1", "", "\n"},
       VMDB_E_BAD_PATH},
      {"version not hexadecimal", 0, {"1", "0", "a/", "1g", "", "\n"}, VMDB_E_PIPE_BAD_TOKEN},
      {"entry without its line", 0, {"1", "0", "a/", "1", "", "y"}, VMDB_E_PIPE_BAD_TOKEN},
   };
   for (const BadCase &c : cases) {
      PeerSend(c.strings);
      std::vector<Entry> got;
      EXPECT_EQ(c.expected, VmdbCnxReadTupleEntries(&end->cnx, "/s/", Collect, &got)) << c.name;
      // An entry may reach the callback only after its line end has been read. The last row is
      // good up to that point and must still deliver nothing.
      EXPECT_TRUE(got.empty()) << c.name;
      char buf[512];
      while (end->cnx.stream->ops->readString(end->cnx.stream, buf, sizeof buf) == 0) {
      }
   }
}

TEST_F(VmdbCnxProtoTest, ASectionSpanningMessagesIsReadWhole)
{
   // The end of a message is not the end of a section. The entry's line end and the closing "\n"
   // arrive in a second message, and the reader has to go on into it.
   PeerSend({"1", "0", "a/", "1", "v"});
   PeerSend({"\n", "\n"});
   std::vector<Entry> got;
   // The section path is given without its final slash here; the entry must still come out as
   // "/s/a/" and not as "/sa/".
   EXPECT_EQ(0, VmdbCnxReadTupleEntries(&end->cnx, "/s", Collect, &got));
   ASSERT_EQ(1u, got.size());
   EXPECT_EQ("/s/a/", got[0].path);
   EXPECT_EQ("v", got[0].value);
   close(peer);
   // TearDown closes peer again, and by then the old number could belong to another descriptor.
   peer = -1;
   EXPECT_GT(0, VmdbCnxReadTupleEntries(&end->cnx, "/s/", Collect, &got));   /* no hang */
}

// One schema entry as it was read. hasTarget records whether the string was there, whereas an
// absent default is folded into an empty one and cannot be told from it.
struct SchemaSeen {
   std::string path;
   uint32_t flags;
   uint32_t type;
   std::string defaultValue;
   bool hasTarget;
   std::vector<std::string> oneOf;
};

// Copies the node's strings and its one-of list, since the node belongs to the reader and is
// examined only after the read.
VmdbError
CollectSchema(void *data, const char *path, const VmdbSchemaNode *n)
{
   SchemaSeen seen{path, n->flags, n->type, n->defaultValue != nullptr ? n->defaultValue : "",
                   n->target != nullptr, {}};
   for (uint32_t i = 0; i < n->oneOfCount; i++) {
      seen.oneOf.push_back(n->oneOf[i]);
   }
   static_cast<std::vector<SchemaSeen> *>(data)->push_back(seen);
   return VMDB_S_OK;
}

TEST_F(VmdbCnxProtoTest, SchemaEntriesOnTheWireAndBack)
{
   const char *values[] = {"on", ""};
   VmdbSchemaNode nodes[2] = {};
   nodes[0].flags = 3;
   nodes[0].type = 1;
   nodes[0].defaultValue = "d";
   nodes[1].type = 4;
   nodes[1].oneOf = values;
   nodes[1].oneOfCount = 2;
   const char *paths[] = {"/vm/", "/vm/power/"};
   ASSERT_EQ(0, VmdbCnxSendSchemaEntries(&end->cnx, "/vm/", paths, nodes, 2));
   ASSERT_EQ(0, end->Flush());
   std::string wire = PeerDrain();
   // A schema entry is a 0, the shared count, the rest of the path, flags, type, the default and
   // three more strings, the number of one-of values, those values and the line end. Strings that
   // are null go out empty. Because the values are counted, the empty one after "on" is a real
   // value and not padding.
   EXPECT_EQ(Message({"SCHEMA", "/vm/", "\n",                                        //
                      "0", "0", "", "3", "1", "d", "", "", "", "0", "\n",              //
                      "0", "0", "power/", "0", "4", "", "", "", "", "2", "on", "", "\n", //
                      "\n"}),
             wire);

   /* Back in: the section header, then the entries. */
   ASSERT_EQ(static_cast<ssize_t>(wire.size()), write(peer, wire.data(), wire.size()));
   char buf[64];
   ASSERT_EQ(0, end->cnx.stream->ops->waitReadable(end->cnx.stream, -1));
   // Skips the three strings of the header line, which are the keyword, the path and the line end,
   // to reach the first entry.
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(0, end->cnx.stream->ops->readString(end->cnx.stream, buf, sizeof buf));
   }
   std::vector<SchemaSeen> got;
   ASSERT_EQ(0, VmdbCnxReadSchemaEntries(&end->cnx, "/vm/", CollectSchema, &got));
   ASSERT_EQ(2u, got.size());
   EXPECT_EQ("/vm/", got[0].path);
   EXPECT_EQ(3u, got[0].flags);
   EXPECT_EQ("d", got[0].defaultValue);
   EXPECT_FALSE(got[0].hasTarget);   /* absent strings stay absent */
   EXPECT_EQ("/vm/power/", got[1].path);
   EXPECT_EQ(4u, got[1].type);
   EXPECT_EQ((std::vector<std::string>{"on", ""}), got[1].oneOf);
}

TEST_F(VmdbCnxProtoTest, MalformedSchemaEntriesAreRefused)
{
   // Flags are decimal, so "f" is refused here although a tuple's version may contain it. The row
   // with the count 99999999 has no values behind it and must be refused for the count, without
   // waiting for them.
   const BadCase cases[] = {
      {"marker not 0", 0, {"1", "0", "a/", "0", "1", "", "", "", "", "0", "\n"},
       VMDB_E_PIPE_BAD_TOKEN},
      {"flags not a number", 0, {"0", "0", "a/", "f", "1", "", "", "", "", "0", "\n"},
       VMDB_E_PIPE_BAD_TOKEN},
      {"huge one-of count", 0, {"0", "0", "a/", "0", "4", "", "", "", "", "99999999", "\n"},
       VMDB_E_PIPE_BAD_TOKEN},
      {"entry without its line", 0, {"0", "0", "a/", "0", "1", "", "", "", "", "0", "z"},
       VMDB_E_PIPE_BAD_TOKEN},
   };
   for (const BadCase &c : cases) {
      PeerSend(c.strings);
      std::vector<SchemaSeen> got;
      EXPECT_EQ(c.expected, VmdbCnxReadSchemaEntries(&end->cnx, "/s/", CollectSchema, &got))
         << c.name;
      EXPECT_TRUE(got.empty()) << c.name;
      char buf[512];
      while (end->cnx.stream->ops->readString(end->cnx.stream, buf, sizeof buf) == 0) {
      }
   }
}

/* A publisher's database behind the test's connection record. */
class VmdbCnxRecvTuplesTest : public VmdbCnxProtoTest {
protected:
   void SetUp() override
   {
      VmdbCnxProtoTest::SetUp();
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      // The schema names an element by "#" and a connection's local element by "##", so
      // "/p/req/##/v/" covers the concrete path "/p/req/##1_5/v/" used by the tests.
      VmdbTestDeclare(db, "/p/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/p/x/");
      VmdbTestDeclare(db, "/p/req/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/p/req/#/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/p/req/#/v/");
      VmdbTestDeclare(db, "/p/req/##/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/p/req/##/v/");
      // Readable but not writable, so that a peer's change to this path is refused with -37.
      VmdbSchemaNode ro = VmdbTestNode(VMDB_TYPE_STRING, nullptr, VMDB_PERM_READ);
      ASSERT_GE(Vmdb_AddSchemaNode(db, "/p/ro/", &ro), 0);
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
      end->cnx.ctx = ctx;
      // The prefix is spliced in after "##" when a peer's local element comes in and taken out
      // when it leaves: "##5" on the wire is "##1_5" in this database. It is a heap copy, which
      // TearDown frees.
      end->cnx.prefix = VmdbDbOff(db, VmdbDbStrDup(db, "1_"));
   }
   void TearDown() override
   {
      // The prefix and the context go while their database still exists, and the base class comes
      // last because it deletes the record that holds both.
      VmdbHeap_FreeOff(&db->allocator, end->cnx.prefix);
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
      VmdbCnxProtoTest::TearDown();
   }
   VmdbError Recv()
   {
      uint32_t kind = 0;
      return VmdbCnxRecvSection(&end->cnx, VMDB_ACCEPT_PUBLISHER, &kind);
   }

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
};

TEST_F(VmdbCnxRecvTuplesTest, PublisherCommitsAndAnswersWithStatus)
{
   /* Each version is the one the commit expects: a new node's first. */
   PeerSend({"TUPLES", "/p/", "\n", "1", "0", "x/", "1", "hello", "\n", "1", "0", "req/##5/",
             "1", "", "\n", "1", "8", "v/", "1", "deep", "\n", "\n"});
   EXPECT_EQ(0, Recv());
   EXPECT_EQ("hello", VmdbTestGet(ctx, "/p/x/"));
   /* The subscriber's local element is named after this connection. */
   EXPECT_EQ("deep", VmdbTestGet(ctx, "/p/req/##1_5/v/"));
   ASSERT_EQ(0, end->Flush());
   EXPECT_EQ(Message({"STATUS", "0", "\n", "\n"}), PeerDrain());

   /* A version that does not follow the current one is stale. */
   PeerSend({"TUPLES", "/p/", "\n", "1", "0", "x/", "1", "again", "\n", "\n"});
   VmdbLogCapture log;
   EXPECT_EQ(0, Recv());   /* answered: the connection goes on */
   EXPECT_TRUE(log.Has("VmdbCnxRecvTuples failed: (-20) Stale data\n")) << log.Text();
   EXPECT_EQ("hello", VmdbTestGet(ctx, "/p/x/"));
   ASSERT_EQ(0, end->Flush());
   EXPECT_EQ(Message({"STATUS", "-20", "\n", "\n"}), PeerDrain());
}

TEST_F(VmdbCnxRecvTuplesTest, RefusedPermissionIsAnsweredButKeepsTheConnection)
{
   PeerSend({"TUPLES", "/p/", "\n", "1", "0", "ro/", "1", "no", "\n", "\n"});
   EXPECT_EQ(0, Recv());   /* -37 is not the connection's failure */
   ASSERT_EQ(0, end->Flush());
   EXPECT_EQ(Message({"STATUS", "-37", "\n", "\n"}), PeerDrain());
   VmdbError status;
   VmdbTestGet(ctx, "/p/ro/", &status);
   EXPECT_NE(0, status);

   // A path without a declaration is treated the same way: the peer gets -2 in a STATUS, and the
   // receive itself returns 0.
   PeerSend({"TUPLES", "/p/", "\n", "1", "0", "nope/", "1", "v", "\n", "\n"});
   EXPECT_EQ(0, Recv());
   ASSERT_EQ(0, end->Flush());
   EXPECT_EQ(Message({"STATUS", "-2", "\n", "\n"}), PeerDrain());
}

/* A subscriber that mounts /r1/ at /m/#1/ and /r2/ at /m/#2/. */
class VmdbCnxSubscriberRecvTest : public VmdbCnxProtoTest {
protected:
   void SetUp() override
   {
      VmdbCnxProtoTest::SetUp();
      end->cnx.role = VMDB_CNX_SUBSCRIBER;
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      VmdbTestDeclare(db, "/m/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/m/#/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/m/#/v/");
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
      VmdbCnx &cnx = end->cnx;
      cnx.ctx = ctx;
      const char *local[] = {"/m/#1/", "/m/#2/"};
      const char *remote[] = {"/r1/", "/r2/"};
      // Two parallel arrays of offsets describe the mounts: the element at index i of localPaths
      // is where the remote path at index i appears. Both the arrays and the strings lie in the
      // database heap.
      auto *l = static_cast<VmdbOffset *>(VmdbHeap_Calloc(&db->allocator, 2, sizeof(VmdbOffset)));
      auto *r = static_cast<VmdbOffset *>(VmdbHeap_Calloc(&db->allocator, 2, sizeof(VmdbOffset)));
      for (int i = 0; i < 2; i++) {
         l[i] = VmdbDbOff(db, VmdbDbStrDup(db, local[i]));
         r[i] = VmdbDbOff(db, VmdbDbStrDup(db, remote[i]));
      }
      cnx.localPaths = VmdbDbOff(db, l);
      cnx.remotePaths = VmdbDbOff(db, r);
      cnx.mountCount = 2;
      // The record's arrays translate paths, while this table leads from a local path to the
      // connection that serves it. Commits and mount queries under /m/#1/ need the entry here as
      // well.
      VmdbDbMountTable(db, &mounts);
      for (const char *m : local) {
         VmdbHeapTree_InsertPath(&mounts, m, VmdbDbOff(db, &cnx));
      }
   }
   void TearDown() override
   {
      VmdbCnx &cnx = end->cnx;
      auto *l = VmdbDbAt<VmdbOffset>(db, cnx.localPaths);
      auto *r = VmdbDbAt<VmdbOffset>(db, cnx.remotePaths);
      // mountCount decides how many pairs are freed. A test that lowers it by hand has to put it
      // back, or the strings of the last mount are leaked.
      for (uint32_t i = 0; i < cnx.mountCount; i++) {
         VmdbHeap_FreeOff(&db->allocator, l[i]);
         VmdbHeap_FreeOff(&db->allocator, r[i]);
      }
      VmdbHeap_Free(&db->allocator, l);
      VmdbHeap_Free(&db->allocator, r);
      VmdbHeapTree_Clear(&mounts);
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
      VmdbCnxProtoTest::TearDown();
   }
   VmdbError Recv()
   {
      uint32_t kind = 0;
      return VmdbCnxRecvSection(&end->cnx, VMDB_ACCEPT_SUBSCRIBER, &kind);
   }

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbHeapTree mounts;
};

TEST_F(VmdbCnxSubscriberRecvTest, TuplesLandUnderTheMountAndEndUnmounts)
{
   PeerSend({"TUPLES", "/r1/", "\n", "1", "0", "v/", "1", "one", "\n", "\n"});
   EXPECT_EQ(0, Recv());
   EXPECT_EQ("one", VmdbTestGet(ctx, "/m/#1/v/"));
   PeerSend({"TUPLES", "/r2/", "\n", "1", "0", "v/", "1", "two", "\n", "\n"});
   EXPECT_EQ(0, Recv());
   EXPECT_EQ("two", VmdbTestGet(ctx, "/m/#2/v/"));
   ASSERT_EQ(0, end->Flush());
   EXPECT_EQ("", PeerDrain());   /* a subscriber does not answer TUPLES */

   /* An unknown remote path is read whole and ignored; the next section still parses. */
   PeerSend({"TUPLES", "/zz/", "\n", "1", "0", "v/", "1", "x", "\n", "\n", "END", "\n", "/r1/",
             "\n", "/unknown/", "\n", "\n"});
   EXPECT_EQ(0, Recv());
   EXPECT_EQ(0, Recv());
   EXPECT_EQ(1u, end->cnx.mountCount);
   char name[VMDB_PATH_SIZE];
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_GetMountName(db, "/m/#1/v/", name));
   EXPECT_EQ(0, Vmdb_GetMountName(db, "/m/#2/v/", name));
   VmdbError status;
   VmdbTestGet(ctx, "/m/#1/v/", &status);
   EXPECT_NE(0, status);   /* unmounted with unset: no value of its own */
   EXPECT_EQ("two", VmdbTestGet(ctx, "/m/#2/v/"));
}

/* A policy that refuses every change list (and nothing else) without a word. */
VmdbSecPolicy refuseChanges = {
   [](VmdbSecPolicy *) {},
   [](VmdbSecPolicy *) {},
   [](VmdbSecPolicy *, int) { return true; },
   [](VmdbSecPolicy *, const char *, const char *, int32_t, const char *, uintptr_t *,
      uintptr_t *) -> VmdbError { return VMDB_S_OK; },
   [](VmdbSecPolicy *, const char *, uintptr_t *, VmdbChange *) -> VmdbError {
      // The one callback here that fails. The others let their calls through, so a change list
      // that does not arrive was stopped at this point.
      return VMDB_E_ACCESS_DENIED;
   },
};

TEST_F(VmdbCnxSubscriberRecvTest, RefusedTuplesAreDroppedWithALogLine)
{
   // Set after SetUp, so the declarations and mounts of the fixture were made without the policy.
   ASSERT_EQ(0, Vmdb_SetSecPolicy(db, &refuseChanges));
   VmdbLogCapture log;
   PeerSend({"TUPLES", "/r1/", "\n", "1", "0", "v/", "1", "one", "\n", "\n"});
   EXPECT_EQ(0, Recv());   /* the connection goes on */
   VmdbError status;
   VmdbTestGet(ctx, "/m/#1/v/", &status);
   EXPECT_NE(0, status);
   EXPECT_TRUE(log.Has("VmdbCnxRecvTuples dropped the tuples of /r1/ at /m/#1/: (-37) "
                       "No permission to perform this operation\n"))
      << log.Text();
   ASSERT_EQ(0, end->Flush());
   EXPECT_EQ("", PeerDrain());
}

TEST_F(VmdbCnxSubscriberRecvTest, SchemaIsDeclaredUnderTheMountsSchemaPath)
{
   // The mount /m/#1/ has the schema path /m/#/, so the entry "w/" of /r1/ is declared as /m/#/w/.
   // Its type 4 is the enumeration, with "on" as default and two counted values.
   PeerSend({"SCHEMA", "/r1/", "\n",                                              //
             "0", "0", "", "7", "0", "", "", "", "", "0", "\n",                     //
             "0", "0", "w/", "7", "4", "on", "", "", "", "2", "on", "off", "\n",    //
             "\n"});
   EXPECT_EQ(0, Recv());
   VmdbSchemaNode got = {};
   ASSERT_EQ(0, Vmdb_GetSchemaNode(db, "/m/#/w/", &got));
   EXPECT_EQ(static_cast<uint32_t>(VMDB_TYPE_ENUM), got.type);
   EXPECT_EQ(2u, got.oneOfCount);
   Vmdb_FreeSchemaNode(db, &got);

   // A SCHEMA for a remote path that is not mounted fails the receive, whereas TUPLES for such a
   // path are read and ignored.
   PeerSend({"SCHEMA", "/r9/", "\n", "\n"});
   EXPECT_EQ(VMDB_E_BAD_PATH, Recv());
}

TEST_F(VmdbCnxRecvTuplesTest, APublisherRefusesSchema)
{
   // The path is declared and the section well formed, so the refusal comes from the record's role
   // alone.
   PeerSend({"SCHEMA", "/p/", "\n", "\n"});
   EXPECT_EQ(VMDB_E_BAD_PATH, Recv());
}

/*
 * Writes the bytes of one end's sections to the file that
 * testTools/wireFraming.py names in PQ_WIRE_CAPTURE; the script decodes
 * them with its own parser. Skipped when run alone.
 */
TEST(VmdbCnxProtoWire, CaptureForTheFramingParser)
{
   const char *capture = getenv("PQ_WIRE_CAPTURE");
   if (capture == nullptr) {
      GTEST_SKIP() << "run through wireFraming.py";
   }
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   End pub(fds[0], VMDB_CNX_PUBLISHER);
   std::string bytes;
   // Turns what was queued since the last call into one message and appends it to bytes. There are
   // four calls, so the file holds four messages, each ended by its NUL.
   auto drain = [&] {
      ASSERT_EQ(0, pub.Flush());
      char buf[4096];
      ssize_t n;
      while ((n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
         bytes.append(buf, static_cast<size_t>(n));
      }
   };
   ASSERT_EQ(0, VmdbCnxSendVersion(&pub.cnx));
   ASSERT_EQ(0, VmdbCnxSendStatus(&pub.cnx, VMDB_S_OK));
   drain();
   const char *paths[] = {"/vm/", "/vm/#3/"};
   ASSERT_EQ(0, VmdbCnxSendSubscribe(&pub.cnx, paths, 2));
   ASSERT_EQ(0, VmdbCnxSendPublish(&pub.cnx));
   drain();
   const char *values[] = {"on", "off"};
   VmdbSchemaNode nodes[2] = {};
   nodes[0].flags = 7;
   nodes[1].flags = 3;
   nodes[1].type = VMDB_TYPE_ENUM;
   nodes[1].defaultValue = "off";
   nodes[1].oneOf = values;
   nodes[1].oneOfCount = 2;
   const char *nodePaths[] = {"/vm/", "/vm/power/"};
   ASSERT_EQ(0, VmdbCnxSendSchemaEntries(&pub.cnx, "/vm/", nodePaths, nodes, 2));
   drain();
   VmdbChange c[3] = {Change(VMDB_OP_SET, "/vm/a/b/c/", "x", 0x1f),
                      Change(VMDB_OP_UNSET, "/vm/a/b/d/", nullptr, 2),
                      Change(VMDB_OP_SET, "/vm/a/", nullptr, 0x123456789abull)};
   c[0].next = &c[1];
   c[1].next = &c[2];
   ASSERT_EQ(0, VmdbCnxSendChanges(&pub.cnx, "/vm/", c));
   const char *keep[] = {"/keep/"};
   ASSERT_EQ(0, VmdbCnxSendEnd(&pub.cnx, paths, 1, keep, 1));
   drain();
   close(fds[1]);
   FILE *f = fopen(capture, "wb");
   ASSERT_NE(nullptr, f);
   EXPECT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
   fclose(f);
}

TEST_F(VmdbCnxRecvTuplesTest, PublishedValuesTravelWithTheirOwnersNames)
{
   // Permission bits of 0 make the value unreadable for the peer, so it has to be left out of what
   // is sent.
   VmdbSchemaNode hidden = VmdbTestNode(VMDB_TYPE_STRING, nullptr, 0);
   ASSERT_GE(Vmdb_AddSchemaNode(db, "/p/hidden/", &hidden), 0);
   ASSERT_GE(VmdbTestSet(db, "/p/x/", "hello"), 0);
   ASSERT_GE(VmdbTestSet(db, "/p/hidden/", "secret"), 0);
   ASSERT_GE(VmdbTestSet(db, "/p/req/##1_5/v/", "mine"), 0);
   ASSERT_GE(VmdbTestSet(db, "/p/req/##2_7/v/", "theirs"), 0);
   const char *paths[] = {"/p/"};
   ASSERT_EQ(0, VmdbCnxSendTuples(&end->cnx, paths, 1));
   ASSERT_EQ(0, end->Flush());
   std::string wire = PeerDrain();
   // Plays the publisher's own output back into the same record, so the reader can decode it and
   // the test can compare whole paths without undoing the prefix compression itself.
   ASSERT_EQ(static_cast<ssize_t>(wire.size()), write(peer, wire.data(), wire.size()));
   char buf[64];
   ASSERT_EQ(0, end->cnx.stream->ops->waitReadable(end->cnx.stream, -1));
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(0, end->cnx.stream->ops->readString(end->cnx.stream, buf, sizeof buf));
   }
   std::vector<Entry> got;
   ASSERT_EQ(0, VmdbCnxReadTupleEntries(&end->cnx, "/p/", Collect, &got));
   std::vector<std::string> seen;
   for (const Entry &e : got) {
      seen.push_back(e.path + "=" + e.value);
   }
   EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), "/p/x/=hello"));
   EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), "/p/req/##5/v/=mine"));
   // Besides the value that may not be read, this guards against another connection's local
   // elements: "##2_7" lacks this connection's prefix "1_", so neither its name nor its value may
   // appear.
   for (const std::string &e : seen) {
      EXPECT_EQ(std::string::npos, e.find("secret")) << e;
      EXPECT_EQ(std::string::npos, e.find("theirs")) << e;
      EXPECT_EQ(std::string::npos, e.find("##2")) << e;
   }
}

/* What a publisher sends for a mounted element is declared by the subscriber under its mount. */
TEST_F(VmdbCnxSubscriberRecvTest, PublishersSchemaLandsUnderTheMount)
{
   VmdbDb *pubDb = nullptr;
   ASSERT_EQ(0, Vmdb_AllocDb(&pubDb));
   VmdbTestDeclare(pubDb, "/r1/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(pubDb, "/r1/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(pubDb, "/r1/#/n/", VMDB_TYPE_INTEGER, "4");
   VmdbCtx *pubCtx = nullptr;
   ASSERT_EQ(0, Vmdb_AllocCtx(pubDb, &pubCtx));
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   End pub(fds[0], VMDB_CNX_PUBLISHER);
   pub.cnx.ctx = pubCtx;
   const char *paths[] = {"/r1/"};
   ASSERT_EQ(0, VmdbCnxSendSchema(&pub.cnx, paths, 1));
   ASSERT_EQ(0, pub.Flush());
   char buf[4096];
   // Moves the message from the publisher's socket pair to this fixture's peer, which joins two
   // records that have no connection to each other. A single recv has to take it whole.
   ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
   ASSERT_GT(n, 0);
   ASSERT_EQ(n, write(peer, buf, static_cast<size_t>(n)));
   close(fds[1]);
   EXPECT_EQ(0, Recv());
   VmdbSchemaNode got = {};
   // The remote path /r1/ becomes /m/#/ and the rest is appended, so /r1/#/n/ ends up with two "#"
   // components, one for the mount and one for the element.
   ASSERT_EQ(0, Vmdb_GetSchemaNode(db, "/m/#/#/n/", &got));
   EXPECT_EQ(static_cast<uint32_t>(VMDB_TYPE_INTEGER), got.type);
   EXPECT_STREQ("4", got.defaultValue);
   Vmdb_FreeSchemaNode(db, &got);
   Vmdb_FreeCtx(pubCtx);
   Vmdb_ReleaseDb(pubDb);
}

TEST_F(VmdbCnxRecvTuplesTest, SubscribeIsAnsweredWithSchemaTuplesAndPublish)
{
   ASSERT_GE(VmdbTestSet(db, "/p/x/", "hello"), 0);
   PeerSend({"SUBSCRIBE", "\n", "/p/", "\n", "\n"});
   EXPECT_EQ(0, Recv());
   EXPECT_EQ(1u, end->cnx.mountCount);
   ASSERT_EQ(0, end->Flush());
   std::string wire = PeerDrain();
   size_t schema = wire.find("6 SCHEMA3 /p/1 \n");
   size_t tuples = wire.find("6 TUPLES3 /p/1 \n");
   size_t publish = wire.find("7 PUBLISH1 \n1 \n");
   EXPECT_EQ(0u, schema);
   EXPECT_LT(schema, tuples);
   EXPECT_LT(tuples, publish);
   EXPECT_NE(std::string::npos, wire.find("5 hello"));
   // PUBLISH with its two line ends is 15 framed bytes, and the closing NUL is the sixteenth. The
   // single NUL counted below confirms that the three sections left as one message.
   EXPECT_EQ(wire.size(), publish + 16);   /* all in one message, nothing after PUBLISH */
   EXPECT_EQ(1, std::count(wire.begin(), wire.end(), '\0'));

   /* A path already published is not added twice. */
   PeerSend({"SUBSCRIBE", "\n", "/p/", "\n", "\n"});
   EXPECT_EQ(0, Recv());
   EXPECT_EQ(1u, end->cnx.mountCount);
   ASSERT_EQ(0, end->Flush());
   PeerDrain();
   // The subscription stored the published path in the record. This fixture's TearDown frees only
   // the prefix, so the array and its one string are freed here while the database is still open.
   auto *l = VmdbDbAt<VmdbOffset>(db, end->cnx.localPaths);
   VmdbHeap_FreeOff(&db->allocator, l[0]);
   VmdbHeap_Free(&db->allocator, l);
}

TEST_F(VmdbCnxRecvTuplesTest, BadSubscriptionsAreAnsweredWithStatus)
{
   const BadCase cases[] = {
      {"bare # component", 0, {"SUBSCRIBE", "\n", "/p/req/#/", "\n", "\n"}, VMDB_E_BAD_PATH},
      {"undeclared path", 0, {"SUBSCRIBE", "\n", "/p/", "\n", "/q/", "\n", "\n"},
       VMDB_E_NOT_FOUND},
   };
   for (const BadCase &c : cases) {
      PeerSend(c.strings);
      // Unlike a refused commit, a bad subscription is returned to the caller as well as sent to
      // the peer. It is taken as a whole or not at all: "/p/" in the second row is valid, yet
      // nothing is published.
      EXPECT_EQ(c.expected, Recv()) << c.name;
      EXPECT_EQ(0u, end->cnx.mountCount) << c.name;
      ASSERT_EQ(0, end->Flush());
      EXPECT_EQ(Message({"STATUS", std::to_string(c.expected), "\n", "\n"}), PeerDrain())
         << c.name;
   }
}

/*
 * A commit under the mount travels to the publisher with remote paths and
 * completes with the publisher's STATUS: applied locally on success, not
 * at all when the publisher found it stale.
 */
TEST_F(VmdbCnxSubscriberRecvTest, SynchronousCommitThroughTheMount)
{
   // The order of the rounds matters. The accepted one sets the value and brings the node to
   // version 1, so the refused one has to send version 2 and leave "new" untouched.
   for (VmdbError answer : {VMDB_S_OK, VMDB_E_STALE}) {
      std::string sent;
      // The commit below waits for the publisher's STATUS, so the answer has to come from another
      // thread. That thread writes sent, which is read only after the join.
      std::thread publisher([&] {
         /* Reads one whole message, then answers it. */
         char c;
         while (recv(peer, &c, 1, 0) == 1) {
            sent += c;
            if (c == '\0') {
               break;
            }
         }
         std::string reply = Message({"STATUS", std::to_string(answer), "\n", "\n"});
         ASSERT_EQ(static_cast<ssize_t>(reply.size()), write(peer, reply.data(), reply.size()));
      });
      const char *value = answer == VMDB_S_OK ? "new" : "stale";
      ASSERT_EQ(0, Vmdb_BeginTransaction(ctx));
      ASSERT_GE(Vmdb_Set(ctx, "/m/#1/v/", value), 0);
      EXPECT_EQ(answer, Vmdb_EndTransaction(ctx, true));
      publisher.join();
      /* The version each change expects: the next after the local one. */
      const char *version = answer == VMDB_S_OK ? "1" : "2";
      EXPECT_EQ(Message({"TUPLES", "/r1/", "\n", "1", "0", "v/", version, value, "\n", "\n"}),
                sent);
      EXPECT_EQ("new", VmdbTestGet(ctx, "/m/#1/v/"));
   }
   /* A path that is mounted no more: -52 from the connection, stale to the committer. */
   end->cnx.mountCount = 1;
   ASSERT_EQ(0, Vmdb_BeginTransaction(ctx));
   ASSERT_GE(Vmdb_Set(ctx, "/m/#2/v/", "x"), 0);
   EXPECT_EQ(VMDB_E_STALE, Vmdb_EndTransaction(ctx, true));
   end->cnx.mountCount = 2;
}

/* A publisher that answers and then goes: the answer stands, the connection is dropped. */
TEST_F(VmdbCnxSubscriberRecvTest, AnAnswerStandsWhenThePeerLeavesRightAfter)
{
   std::thread publisher([&] {
      char c;
      while (recv(peer, &c, 1, 0) == 1 && c != '\0') {
      }
      std::string reply = Message({"STATUS", "0", "\n", "\n"});
      ASSERT_EQ(static_cast<ssize_t>(reply.size()), write(peer, reply.data(), reply.size()));
      // Bytes already written can still be read after a shutdown, so the subscriber sees the
      // STATUS first and the end of the stream after it. The descriptor itself stays open for
      // TearDown to close.
      shutdown(peer, SHUT_RDWR);
   });
   ASSERT_EQ(0, Vmdb_BeginTransaction(ctx));
   ASSERT_GE(Vmdb_Set(ctx, "/m/#1/v/", "kept"), 0);
   VmdbError rc = Vmdb_EndTransaction(ctx, true);
   publisher.join();
   EXPECT_EQ(0, rc);
   EXPECT_EQ("kept", VmdbTestGet(ctx, "/m/#1/v/"));
}

TEST_F(VmdbCnxRecvTuplesTest, PublishedChangesCarryOnlyWhatThePeerMaySee)
{
   VmdbSchemaNode hidden = VmdbTestNode(VMDB_TYPE_STRING, nullptr, 0);
   ASSERT_GE(Vmdb_AddSchemaNode(db, "/p/hidden/", &hidden), 0);
   // Two of these five changes may travel. The element of another connection and the unreadable
   // value are withheld, and so is the removal of the local element itself, although the value
   // below that element is sent as "req/##5/v/".
   VmdbChange c[5] = {Change(VMDB_OP_SET, "/p/x/", "a", 3),
                      Change(VMDB_OP_SET, "/p/req/##1_5/v/", "mine", 1),
                      Change(VMDB_OP_SET, "/p/req/##2_7/v/", "theirs", 1),
                      Change(VMDB_OP_SET, "/p/hidden/", "secret", 1),
                      Change(VMDB_OP_UNSET, "/p/req/##1_5/", nullptr, 2)};
   for (int i = 0; i < 4; i++) {
      c[i].next = &c[i + 1];
   }
   ASSERT_EQ(0, VmdbCnxPublishChanges(&end->cnx, "/p/", c));
   ASSERT_EQ(0, end->Flush());
   EXPECT_EQ(Message({"TUPLES", "/p/", "\n", "1", "0", "x/", "3", "a", "\n", "1", "0",
                      "req/##5/v/", "1", "mine", "\n", "\n"}),
             PeerDrain());
}

/* The handshake between a subscriber and a publisher over a real named pipe. */
TEST(VmdbCnxHandshakeTest, OverANamedPipe)
{
   TempRoot root;
   VmdbStream_ModuleInit();
   std::string name = "\\\\.\\pipe\\qorhandshake" + std::to_string(getpid());
   PlatPipe *server = PlatPipe_Create(name.c_str(), 1);
   ASSERT_NE(nullptr, server);
   PlatPipe *client = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
   ASSERT_NE(nullptr, client);
   ASSERT_TRUE(PlatPipe_WaitForClient(server, INFINITE));
   struct Side {
      FakePoll poll;
      VmdbCnx cnx = {};
      VmdbPipe *pipe;
   } sides[2];
   // Index 0 is the client end and acts as the subscriber; index 1 is the server end and acts as
   // the publisher.
   PlatPipe *handles[2] = {client, server};
   for (int i = 0; i < 2; i++) {
      sides[i].pipe = VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(handles[i]), false);
      ASSERT_NE(nullptr, sides[i].pipe);
      sides[i].pipe->ops->addRef(sides[i].pipe);
      sides[i].cnx.stream = VmdbCnxStream_Alloc(sides[i].pipe, &sides[i].poll.poll);
      sides[i].cnx.stream->ops->addRef(sides[i].cnx.stream);
      sides[i].cnx.role = i == 0 ? VMDB_CNX_SUBSCRIBER : VMDB_CNX_PUBLISHER;
   }
   // A value the handshake does not return on success, so a result that was never stored cannot
   // pass for 0. It is read only after the join.
   VmdbError pubResult = -99;
   // Each side waits for a section from the other, so the two handshakes have to run at the same
   // time.
   std::thread publisher([&] { pubResult = VmdbCnxHandshake(&sides[1].cnx); });
   EXPECT_EQ(0, VmdbCnxHandshake(&sides[0].cnx));
   publisher.join();
   EXPECT_EQ(0, pubResult);
   for (Side &side : sides) {
      EXPECT_EQ(VMDB_CNX_VERSION_FIRST, side.cnx.peerVersion[0]);
      EXPECT_EQ(VMDB_CNX_VERSION_SECOND, side.cnx.peerVersion[1]);
      side.cnx.stream->ops->release(side.cnx.stream);
      side.pipe->ops->release(side.pipe);
   }
}

/* A publisher that hears other numbers answers -28, and the subscriber fails with it. */
TEST_F(VmdbCnxProtoTest, HandshakeWithAnotherVersionFails)
{
   PeerSend({"VERSION", "\n", "8", "2", "\n", "\n"});
   EXPECT_EQ(VMDB_E_PIPE_BAD_VERSION, VmdbCnxHandshake(&end->cnx));
   // The test does not flush here: the handshake itself has to send the refusal before it returns,
   // or the peer would never learn why it failed.
   EXPECT_EQ(Message({"VERSION", "\n", "9", "2", "\n", "\n", "STATUS", "-28", "\n", "\n"}),
             PeerDrain());

   end->cnx.role = VMDB_CNX_SUBSCRIBER;
   PeerSend({"VERSION", "\n", "8", "2", "\n", "\n", "STATUS", "-28", "\n", "\n"});
   EXPECT_EQ(VMDB_E_PIPE_BAD_VERSION, VmdbCnxHandshake(&end->cnx));
   // A subscriber sends only its VERSION. The STATUS belongs to the publisher's answer, so none
   // may appear here.
   EXPECT_EQ(Message({"VERSION", "\n", "9", "2", "\n", "\n"}), PeerDrain());
}

/* Without a prefix a peer's "##" element has no name here: it is passed over. */
TEST_F(VmdbCnxRecvTuplesTest, LocalElementsNeedTheConnectionsPrefix)
{
   VmdbHeap_FreeOff(&db->allocator, end->cnx.prefix);
   // Cleared along with the free, because TearDown passes this offset to the heap again.
   end->cnx.prefix = 0;
   // The entry that cannot be named is dropped alone: "x/" after it in the same section must still
   // be committed.
   PeerSend({"TUPLES", "/p/", "\n", "1", "0", "req/##5/v/", "1", "x", "\n", "1", "0", "x/", "1",
             "y", "\n", "\n"});
   EXPECT_EQ(0, Recv());
   EXPECT_EQ("y", VmdbTestGet(ctx, "/p/x/"));
   VmdbError status;
   VmdbTestGet(ctx, "/p/req/##5/v/", &status);
   EXPECT_NE(0, status);
}

}  // namespace
