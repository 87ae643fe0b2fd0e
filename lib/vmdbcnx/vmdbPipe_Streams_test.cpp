/*
 * vmdbPipe_Streams_test.cpp --
 *
 *    Pipe streams over a socket pair: the bytes of framed messages, reads
 *    of strings and messages, the checks on malformed input, waits and
 *    their limits, a message in transit, a write failure, a pipe-to-pipe
 *    exchange between two threads, and the connection stream's armed
 *    callbacks on a poll object the test turns.
 */
#include "vmdbcnx/vmdbPipe_Streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platPipe.h"
#include "ssl/sslSock.h"
#include "vmdb/vmdbFakePoll.h"
#include "testsupport/tempRoot.h"

namespace {

// Wraps a socket descriptor in an SSLSock record and that in a pipe, then takes the first
// reference, which VmdbPipe_AllocOnStreams leaves to its caller. One release by the test therefore
// closes the descriptor too. NULL means the pipe was not made and nothing was taken over.
VmdbPipe *
PipeOn(int fd)
{
   VmdbPipe *p = VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(SSLSock_Alloc(fd, true)), true);
   if (p != nullptr) {
      p->ops->addRef(p);
   }
   return p;
}

class VmdbPipeTest : public ::testing::Test {
protected:
   // One end of the pair goes to the pipe, which owns it from then on; the other stays a plain
   // descriptor, so a test can send and see raw bytes without the framing code.
   void SetUp() override
   {
      int fds[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
      peer = fds[1];
      pipe = PipeOn(fds[0]);
      ASSERT_NE(nullptr, pipe);
      EXPECT_EQ(VMDBPIPE_WRITE_IDLE, pipe->ops->getState(pipe));
   }
   // A test that releases the pipe or closes the peer itself must set the field to nullptr or -1,
   // or it would be released or closed a second time here.
   void TearDown() override
   {
      if (pipe != nullptr) {
         pipe->ops->release(pipe);
      }
      if (peer >= 0) {
         close(peer);
      }
   }

   /* Everything the peer can read now, without waiting. */
   std::string PeerDrain()
   {
      std::string out;
      char buf[4096];
      ssize_t n;
      // Ends at the first empty read as well as at end of stream, so it sees only what has already
      // been sent; flush before calling it.
      while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
         out.append(buf, static_cast<size_t>(n));
      }
      return out;
   }
   void PeerSend(const std::string &bytes)
   {
      ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
   }
   // size is the whole buffer, terminating NUL included. Both 0 and 1 are successes of readString,
   // so only a negative status yields the marker text.
   std::string Read(VmdbError *rc, size_t size = 256)
   {
      std::vector<char> buf(size);
      *rc = pipe->ops->readString(pipe, buf.data(), buf.size());
      return *rc >= 0 ? std::string(buf.data()) : std::string("<error>");
   }

   VmdbPipe *pipe = nullptr;
   int peer = -1;
};

std::string
Nul()
{
   // A literal "\0" would become an empty std::string, since conversion from a C string stops at
   // the first NUL; the count keeps the one byte.
   return std::string(1, '\0');
}

TEST_F(VmdbPipeTest, MessageBytesOnTheWire)
{
   EXPECT_EQ(0, pipe->ops->writeString(pipe, "\n"));
   EXPECT_EQ(0, pipe->ops->writeString(pipe, "VERSION"));
   EXPECT_EQ(0, pipe->ops->writeString(pipe, nullptr));
   EXPECT_EQ(0, pipe->ops->writeString(pipe, "0123456789abcdef"));
   EXPECT_EQ(0, pipe->ops->flush(pipe, VMDBPIPE_FLUSH_SENT));
   // Nothing separates the strings: the length alone tells where each ends. NULL becomes "0 ", and
   // the 16-byte string is announced as 10, in hexadecimal. With the closing NUL the message is 3
   // + 9 + 2 + 19 + 1 = 34 bytes.
   EXPECT_EQ("1 \n7 VERSION0 10 0123456789abcdef" + Nul(), PeerDrain());
   EXPECT_TRUE(pipe->ops->getState(pipe) & VMDBPIPE_WRITE_IDLE);
   EXPECT_EQ(1024u, pipe->writeBuf->capacity);
}

TEST_F(VmdbPipeTest, EmptyFlushSendsNothingEvenForKindTwo)
{
   EXPECT_EQ(0, pipe->ops->writeString(pipe, "a"));
   EXPECT_EQ(0, pipe->ops->flush(pipe, VMDBPIPE_FLUSH_START));
   EXPECT_EQ(0, pipe->ops->flush(pipe, VMDBPIPE_FLUSH_REPLY));   /* no wait for a reply */
   // A single NUL shows that the second flush did not send an empty message, which would have
   // added another terminator.
   EXPECT_EQ("1 a" + Nul(), PeerDrain());
}

TEST_F(VmdbPipeTest, ReadsStringsAndMessages)
{
   VmdbError rc;
   // With no whole message buffered the answer is would-block, even for a NULL buffer of size 0.
   EXPECT_EQ(VMDB_E_PIPE_WOULD_BLOCK, pipe->ops->readString(pipe, nullptr, 0));
   // Two messages in one send: "one" and an empty string, then "two". Reading must keep them apart
   // although they arrive together.
   PeerSend("3 one0 " + Nul() + "3 two" + Nul());
   ASSERT_EQ(0, pipe->ops->wait(pipe, VMDBPIPE_WAIT_READ, -1));
   EXPECT_EQ("one", Read(&rc));
   EXPECT_EQ(0, rc);
   // A start value other than NULL proves that the call itself stores NULL for the empty string.
   char *s = reinterpret_cast<char *>(1);
   EXPECT_EQ(0, pipe->ops->readStringAlloc(pipe, nullptr, &s));   /* another message waits */
   EXPECT_EQ(nullptr, s);
   EXPECT_TRUE(pipe->ops->getState(pipe) & VMDBPIPE_READABLE);
   EXPECT_EQ("two", Read(&rc));
   EXPECT_EQ(1, rc);
   EXPECT_FALSE(pipe->ops->getState(pipe) & VMDBPIPE_READABLE);
}

TEST_F(VmdbPipeTest, SmallBufferKeepsTheString)
{
   PeerSend("10 0123456789abcdef" + Nul());
   ASSERT_EQ(0, pipe->ops->wait(pipe, VMDBPIPE_WAIT_READ, -1));
   VmdbError rc;
   // The string has 16 characters and needs 17 bytes with its NUL. A buffer of 16 is refused
   // without consuming anything, so the next read, with 17, still gets the whole string.
   Read(&rc, 16);
   EXPECT_EQ(VMDB_E_BUFFER_TOO_SMALL, rc);
   EXPECT_EQ("0123456789abcdef", Read(&rc, 17));
   EXPECT_EQ(1, rc);
   EXPECT_FALSE(pipe->ops->getState(pipe) & VMDBPIPE_BROKEN);
}

TEST_F(VmdbPipeTest, MalformedInputBreaksThePipe)
{
   // Each case ends in a NUL, so it counts as an arrived message and fails only when its string is
   // parsed. In the last one, the 5 announced bytes are a, b, NUL, c, d: enough bytes are
   // buffered, but the string would run across the end of its message.
   const std::string cases[] = {
      "x abc" + Nul(),          /* no digit */
      "3-abc" + Nul(),          /* no space */
      "9 abc" + Nul(),          /* a length that lies */
      "fffffff " + Nul(),       /* a huge length */
      "5 ab" + Nul() + "cd" + Nul(),   /* a string swallowing the terminator */
   };
   for (const std::string &bytes : cases) {
      // A broken pipe cannot serve the next case, so each gets a new pair; TearDown goes first
      // because the fixture, or the previous round, has left one open.
      TearDown();
      SetUp();
      PeerSend(bytes);
      ASSERT_EQ(0, pipe->ops->wait(pipe, VMDBPIPE_WAIT_READ, -1));
      char *s = nullptr;
      EXPECT_EQ(VMDB_E_PIPE_READ, pipe->ops->readStringAlloc(pipe, nullptr, &s));
      EXPECT_EQ(nullptr, s);
      EXPECT_TRUE(pipe->ops->getState(pipe) & VMDBPIPE_BROKEN);
      // The call that meets the malformed string reports the read error; later calls report that
      // the pipe is broken.
      EXPECT_EQ(VMDB_E_PIPE_BROKEN, pipe->ops->pump(pipe));
   }
}

TEST_F(VmdbPipeTest, EndlessMessageIsRefusedBeforeItIsBuffered)
{
   /* A peer that never sends the NUL: the pipe breaks at the bound, not at memory's end. */
   EXPECT_EQ(VMDB_PIPE_MAX_MESSAGE + 16, pipe->maxMessage);
   pipe->maxMessage = 1 << 20;   /* the same check, at a size a test can afford */
   // Sending needs its own thread: it blocks once the socket buffers are full, and only the wait
   // below empties them.
   std::thread feeder([fd = peer] {
      std::vector<char> chunk(1 << 16, 'a');
      size_t sent = 0;
      // Up to 2 MiB against a bound of 1 MiB, so the bound is passed well before the feeder runs
      // out.
      while (sent <= (2u << 20)) {
         // Without MSG_NOSIGNAL, sending after the pipe has closed its end would raise SIGPIPE and
         // end the test process.
         ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
         if (n <= 0) {
            break;   /* the pipe closed its end */
         }
         sent += static_cast<size_t>(n);
      }
      shutdown(fd, SHUT_WR);
   });
   VmdbError rc = pipe->ops->wait(pipe, VMDBPIPE_WAIT_READ, -1);
   EXPECT_EQ(VMDB_E_PIPE_READ, rc);
   EXPECT_TRUE(pipe->ops->getState(pipe) & VMDBPIPE_BROKEN);
   pipe->ops->release(pipe);   /* closes our end, which ends the feeder */
   // Keeps TearDown from releasing the pipe again. The peer descriptor is left for TearDown, after
   // the feeder that uses it has been joined.
   pipe = nullptr;
   feeder.join();
}

TEST_F(VmdbPipeTest, WaitLimits)
{
   // A timeout does not break the pipe: the waits and the read that follow on it succeed.
   EXPECT_EQ(VMDB_E_TIMEOUT, pipe->ops->wait(pipe, VMDBPIPE_WAIT_READ, 50));
   EXPECT_EQ(0, pipe->ops->wait(pipe, VMDBPIPE_WAIT_NONE, 0));
   EXPECT_EQ(0, pipe->ops->wait(pipe, VMDBPIPE_WAIT_WRITE, 0));
   std::thread sender([fd = peer] {
      std::string msg = "2 hi" + Nul();
      EXPECT_EQ(5, write(fd, msg.data(), msg.size()));
   });
   EXPECT_EQ(0, pipe->ops->waitUnbounded(pipe, VMDBPIPE_WAIT_READ));
   sender.join();
   VmdbError rc;
   EXPECT_EQ("hi", Read(&rc));
}

TEST_F(VmdbPipeTest, MessageInTransitBlocksWritersUntilDrained)
{
   int small = 4096;
   setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
   // 4 << 20 is 4194304 bytes, 400000 in hexadecimal, as the expected header below has it. The
   // message must outgrow what the sockets buffer, or the flush would finish at once and leave
   // nothing in transit.
   std::string big(4 << 20, 'z');
   EXPECT_EQ(0, pipe->ops->writeString(pipe, big.c_str()));
   EXPECT_EQ(0, pipe->ops->flush(pipe, VMDBPIPE_FLUSH_START));
   ASSERT_FALSE(pipe->ops->getState(pipe) & VMDBPIPE_WRITE_IDLE);
   // While a message is in transit, new text is refused rather than added to it; the comparison
   // below would show a stray "more".
   EXPECT_EQ(VMDB_E_PIPE_WOULD_BLOCK, pipe->ops->writeString(pipe, "more"));
   EXPECT_EQ(VMDB_E_PIPE_WOULD_BLOCK, pipe->ops->flush(pipe, VMDBPIPE_FLUSH_START));

   std::string expect = "400000 " + big + Nul();
   std::string got;
   // The wait below can only finish if someone drains the peer meanwhile. The loop counts bytes
   // because the pipe stays open and no end of stream comes.
   std::thread reader([&] {
      char buf[65536];
      while (got.size() < expect.size()) {
         ssize_t n = read(peer, buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         got.append(buf, static_cast<size_t>(n));
      }
   });
   EXPECT_EQ(0, pipe->ops->waitUnbounded(pipe, VMDBPIPE_WAIT_WRITE));
   reader.join();
   EXPECT_TRUE(got == expect);
   // The write buffer grew for the 4 MiB message and is back at 1024 bytes once it has been sent.
   EXPECT_EQ(1024u, pipe->writeBuf->capacity);
}

TEST_F(VmdbPipeTest, AfterAWriteFailureReceivedMessagesStayReadable)
{
   PeerSend("4 last" + Nul());
   close(peer);
   peer = -1;
   // Succeeds although the peer is gone, because writing a string only buffers it; the failure
   // shows at the flush.
   EXPECT_EQ(0, pipe->ops->writeString(pipe, "lost"));
   /* The write fails at once on a closed socket; the reads are drained first. */
   EXPECT_EQ(VMDB_E_PIPE_WRITE, pipe->ops->flush(pipe, VMDBPIPE_FLUSH_START));
   EXPECT_TRUE(pipe->ops->getState(pipe) & VMDBPIPE_BROKEN);
   EXPECT_EQ(VMDB_E_PIPE_BROKEN, pipe->ops->pump(pipe));
   VmdbError rc;
   // Being broken stops further transfers, not the reading of a message that was already received
   // whole.
   EXPECT_EQ("last", Read(&rc));
   EXPECT_EQ(1, rc);
}

TEST_F(VmdbPipeTest, PeerCloseBreaksThePipe)
{
   close(peer);
   peer = -1;
   EXPECT_EQ(VMDB_E_PIPE_READ, pipe->ops->wait(pipe, VMDBPIPE_WAIT_READ, -1));
   EXPECT_EQ(VMDB_E_PIPE_BROKEN, pipe->ops->pump(pipe));
}

TEST(VmdbPipePairTest, TwoPipesExchangeBetweenThreads)
{
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   VmdbPipe *a = PipeOn(fds[0]);
   VmdbPipe *b = PipeOn(fds[1]);
   ASSERT_TRUE(a != nullptr && b != nullptr);
   std::string big(300000, 'q');
   // Each pipe stays with one thread, b with this one and a with the test's, since pipes have no
   // locks of their own.
   std::thread echo([b] {
      /* Echoes one message back, string by string. */
      if (b->ops->waitUnbounded(b, VMDBPIPE_WAIT_READ) < 0) {
         return;
      }
      VmdbError rc;
      do {
         char *s = nullptr;
         rc = b->ops->readStringAlloc(b, nullptr, &s);
         if (rc >= 0) {
            // s is NULL for an empty string, and writeString sends NULL as the empty string, so
            // the echo keeps it.
            b->ops->writeString(b, s);
         }
         free(s);
      } while (rc == 0);
      // Waits until all is sent: this thread ends here, and nobody else would push on the rest of
      // a large message.
      b->ops->flush(b, VMDBPIPE_FLUSH_SENT);
   });
   // The second string exercises the NULL result, and the 300000 bytes span many read areas of
   // 4096.
   const char *strings[] = {"VERSION", "", "x y", big.c_str(), "END"};
   for (const char *s : strings) {
      ASSERT_EQ(0, a->ops->writeString(a, s));
   }
   // Returns once the echoed message is there, so the reads below need no wait of their own.
   ASSERT_EQ(0, a->ops->flush(a, VMDBPIPE_FLUSH_REPLY));
   for (size_t i = 0; i < 5; i++) {
      char *s = nullptr;
      VmdbError rc = a->ops->readStringAlloc(a, nullptr, &s);
      EXPECT_EQ(i == 4 ? 1 : 0, rc) << i;
      EXPECT_EQ(std::string(strings[i]), std::string(s != nullptr ? s : "")) << i;
      free(s);
   }
   echo.join();
   a->ops->release(a);
   b->ops->release(b);
}

void
Nothing(void *)
{
}

TEST_F(VmdbPipeTest, ConnectionStreamArmsAndSettles)
{
   FakePoll ap;
   VmdbCnxStream *s = VmdbCnxStream_Alloc(pipe, &ap.poll);
   ASSERT_NE(nullptr, s);
   s->ops->addRef(s);
   // One reference is the fixture's, the other the connection stream's; both counts must be back
   // at 1 after the release at the end.
   EXPECT_EQ(2, pipe->refCount);
   EXPECT_EQ(2, ap.poll.refCount);

   EXPECT_EQ(VMDB_E_INVALID_ARG, s->ops->armRead(s, nullptr, nullptr));
   EXPECT_EQ(VMDB_E_BAD_STATE, s->ops->progress(s, 1));
   EXPECT_EQ(1, s->ops->armRead(s, Nothing, &ap));
   // A read can be armed once at a time; the refused call must not add a second registration.
   EXPECT_EQ(VMDB_E_IN_PROGRESS, s->ops->armRead(s, Nothing, &ap));
   ASSERT_EQ(1u, ap.registrations.size());
   EXPECT_EQ(1, ap.registrations[0].kind);
   EXPECT_EQ(pipe->ops->getEvent(pipe, 0), static_cast<uintptr_t>(ap.registrations[0].handle));
   // The stream's state combines its own flags with those of its pipe.
   EXPECT_EQ(VMDBCNXSTREAM_READ_ARMED | VMDBPIPE_WRITE_IDLE, s->ops->getState(s));

   // Nothing has arrived, so the read stays armed and its registration stays in place.
   EXPECT_EQ(1, s->ops->progress(s, 1));
   PeerSend("2 ok" + Nul());
   EXPECT_EQ(WAIT_OBJECT_0, PlatWait_One(ap.registrations[0].handle, INFINITE));
   EXPECT_EQ(0, s->ops->progress(s, 1));
   EXPECT_TRUE(ap.registrations.empty());   /* settled: disarmed */
   char buf[8];
   EXPECT_EQ(1, s->ops->readString(s, buf, sizeof buf));
   EXPECT_STREQ("ok", buf);

   EXPECT_EQ(0, s->ops->writeString(s, "w"));
   EXPECT_TRUE(s->ops->getState(s) & VMDBCNXSTREAM_UNFLUSHED);
   EXPECT_EQ(0, s->ops->armWrite(s, Nothing, &ap));   /* sent at once */
   EXPECT_FALSE(s->ops->getState(s) & VMDBCNXSTREAM_UNFLUSHED);
   EXPECT_EQ("1 w" + Nul(), PeerDrain());
   EXPECT_EQ(0, s->ops->finishWrite(s, 1000));

   EXPECT_EQ(1, s->ops->armRead(s, Nothing, &ap));
   s->ops->release(s);   /* removes the armed registration, drops its references */
   EXPECT_TRUE(ap.registrations.empty());
   EXPECT_EQ(1, pipe->refCount);
   EXPECT_EQ(1, ap.poll.refCount);
}

}  // namespace

namespace {

TEST(VmdbPipeNamedTest, MessageOverANamedPipe)
{
   TempRoot root;
   PlatPipe *server = PlatPipe_Create("\\\\.\\pipe\\qorpipestreamtest", 1);
   ASSERT_NE(nullptr, server);
   // The client opens before the server waits for it: both run on this thread, and the unlimited
   // wait would otherwise never end.
   PlatPipe *client = PlatPipe_Open("\\\\.\\pipe\\qorpipestreamtest", PLATPIPE_SECURITY_IDENTIFICATION);
   ASSERT_NE(nullptr, client);
   ASSERT_TRUE(PlatPipe_WaitForClient(server, INFINITE));
   // From here the pipes own the two handles, so releasing them is the only close.
   VmdbPipe *a = VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(server), false);
   VmdbPipe *b = VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(client), false);
   ASSERT_TRUE(a != nullptr && b != nullptr);
   a->ops->addRef(a);
   b->ops->addRef(b);
   ASSERT_EQ(0, a->ops->writeString(a, "VERSION"));
   ASSERT_EQ(0, a->ops->writeString(a, "7"));
   ASSERT_EQ(0, a->ops->flush(a, VMDBPIPE_FLUSH_SENT));
   ASSERT_EQ(0, b->ops->wait(b, VMDBPIPE_WAIT_READ, 10000));
   char buf[16];
   EXPECT_EQ(0, b->ops->readString(b, buf, sizeof buf));
   EXPECT_STREQ("VERSION", buf);
   EXPECT_EQ(1, b->ops->readString(b, buf, sizeof buf));
   EXPECT_STREQ("7", buf);
   // Closes the client end, which the server's next wait must report as a read error instead of
   // running into its limit.
   b->ops->release(b);
   EXPECT_EQ(VMDB_E_PIPE_READ, a->ops->wait(a, VMDBPIPE_WAIT_READ, 10000));
   a->ops->release(a);
}

/* A pipe name of this process, so that parallel runs never meet. */
std::string
OwnPipeName(const char *what)
{
   return std::string("\\\\.\\pipe\\qor") + what + std::to_string(getpid());
}

// Shared by the test and its callback, so it must outlive the registration. The start value of
// progress is none of the expected results, so a callback that never ran shows up.
struct ArmedRead {
   VmdbCnxStream *stream = nullptr;
   int fired = 0;
   VmdbError progress = -99;
   std::string text;
};

void
OnReadable(void *data)
{
   auto *a = static_cast<ArmedRead *>(data);
   a->fired++;
   // Progress comes first: 0 means a whole message is buffered and the read is settled, which also
   // removes the registration during the poll turn. With any other result there is no string to
   // read.
   a->progress = a->stream->ops->progress(a->stream, 1);
   char buf[16];
   if (a->progress == 0 && a->stream->ops->readString(a->stream, buf, sizeof buf) >= 0) {
      a->text = buf;
   }
}

/*
 * A read armed on a named-pipe stream wakes the poll object when the
 * peer's message arrives: the registered handle becomes ready and the
 * callback, run from the poll turn, finds the message.
 */
TEST(VmdbPipeNamedTest, ArmedReadCallbackFiresOnANamedPipe)
{
   TempRoot root;
   std::string name = OwnPipeName("armed");
   PlatPipe *server = PlatPipe_Create(name.c_str(), 1);
   ASSERT_NE(nullptr, server);
   PlatPipe *client = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
   ASSERT_NE(nullptr, client);
   ASSERT_TRUE(PlatPipe_WaitForClient(server, INFINITE));
   // The armed read depends on this: a channel ties its event to the descriptor only when that is
   // not negative, and without the tie an arriving message would not signal the handle.
   EXPECT_GE(PlatPipe_GetFd(server), 0);
   EXPECT_EQ(-1, PlatPipe_GetFd(nullptr));
   VmdbPipe *a = VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(server), false);
   VmdbPipe *b = VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(client), false);
   ASSERT_TRUE(a != nullptr && b != nullptr);
   a->ops->addRef(a);
   b->ops->addRef(b);

   FakePoll ap;
   VmdbCnxStream *s = VmdbCnxStream_Alloc(a, &ap.poll);
   ASSERT_NE(nullptr, s);
   s->ops->addRef(s);
   ArmedRead armed;
   armed.stream = s;
   ASSERT_EQ(1, s->ops->armRead(s, OnReadable, &armed));
   ASSERT_EQ(1u, ap.registrations.size());
   EXPECT_EQ(0, ap.Turn());   /* nothing has arrived */

   ASSERT_EQ(0, b->ops->writeString(b, "hello"));
   ASSERT_EQ(0, b->ops->flush(b, VMDBPIPE_FLUSH_SENT));
   /* The limit only turns a lost wake-up into a failure instead of a hang. */
   ASSERT_EQ(WAIT_OBJECT_0, PlatWait_One(ap.registrations[0].handle, 60000));
   EXPECT_EQ(1, ap.Turn());
   EXPECT_EQ(1, armed.fired);
   EXPECT_EQ(0, armed.progress);
   EXPECT_EQ("hello", armed.text);
   EXPECT_TRUE(ap.registrations.empty());   /* settled: disarmed */

   // The stream goes first, while the poll object and the pipe it refers to still exist.
   s->ops->release(s);
   b->ops->release(b);
   a->ops->release(a);
}

}  // namespace
