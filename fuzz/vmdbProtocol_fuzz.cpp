// Fuzz target: bytes from a peer read as the body of a TUPLES or SCHEMA
// section, as a path list, or as whole sections (SUBSCRIBE, TUPLES, END)
// received by a publisher over a fresh database, by a connection whose
// stream runs over a socket pair. The first input byte picks the reader;
// the rest is sent and the peer's end closed, so that readers waiting for
// more end at once.
#include "vmdb/vmdbProtocol.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ssl/sslSock.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbFakePoll.h"
#include "vmdb/vmdbInt.h"
#include "vmdbcnx/vmdbPipe_Streams.h"

namespace {

VmdbError
OnTuple(void *, int32_t, const char *, uint64_t, const char *)
{
   return VMDB_S_OK;
}

VmdbError
OnSchema(void *, const char *, const VmdbSchemaNode *)
{
   return VMDB_S_OK;
}

VmdbError
OnPath(void *, const char *)
{
   return VMDB_S_OK;
}

void
Declare(VmdbDb *db, const char *path, uint32_t type)
{
   VmdbSchemaNode node = {};
   node.flags = 7;
   node.type = type;
   (void)Vmdb_AddSchemaNode(db, path, &node);
}

/* Whole sections into a publisher's fresh database. */
void
RecvIntoDb(VmdbCnx *cnx)
{
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   if (Vmdb_AllocDb(&db) != 0) {
      return;
   }
   Declare(db, "/p/", VMDB_TYPE_DIRECTORY);
   Declare(db, "/p/x/", VMDB_TYPE_STRING);
   Declare(db, "/p/req/", VMDB_TYPE_DIRECTORY);
   Declare(db, "/p/req/#/", VMDB_TYPE_DIRECTORY);
   Declare(db, "/p/req/#/v/", VMDB_TYPE_STRING);
   Declare(db, "/p/req/##/", VMDB_TYPE_DIRECTORY);
   Declare(db, "/p/req/##/v/", VMDB_TYPE_STRING);
   if (Vmdb_AllocCtx(db, &ctx) == 0) {
      cnx->role = VMDB_CNX_PUBLISHER;
      cnx->ctx = ctx;
      cnx->prefix = VmdbDbOff(db, VmdbDbStrDup(db, "1"));
      uint32_t kind = 0;
      for (int i = 0; i < 8; i++) {
         if (VmdbCnxRecvSection(cnx, VMDB_SECTION_TUPLES | VMDB_SECTION_SUBSCRIBE |
                                        VMDB_SECTION_END, &kind) < 0) {
            break;
         }
      }
      // What the connection record's teardown frees: the published paths.
      auto *local = VmdbDbAt<VmdbOffset>(db, cnx->localPaths);
      for (uint32_t i = 0; local != nullptr && i < cnx->mountCount; i++) {
         VmdbHeap_FreeOff(&db->allocator, local[i]);
      }
      VmdbHeap_FreeOff(&db->allocator, cnx->localPaths);
      VmdbHeap_FreeOff(&db->allocator, cnx->prefix);
      cnx->ctx = nullptr;
      Vmdb_FreeCtx(ctx);
   }
   Vmdb_ReleaseDb(db);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
   // Answers to a peer that has closed must fail, not end the process.
   signal(SIGPIPE, SIG_IGN);
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The whole input must fit the socket buffer, since nobody reads yet.
   if (size < 1 || size > 65536) {
      return 0;
   }
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      return 0;
   }
   int sndbuf = 1 << 20;
   setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
   if (write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
      close(fds[0]);
      close(fds[1]);
      return 0;
   }
   close(fds[1]);

   FakePoll poll;
   VmdbCnx cnx = {};
   VmdbPipe *pipe =
      VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(SSLSock_Alloc(fds[0], true)), true);
   pipe->ops->addRef(pipe);
   cnx.stream = VmdbCnxStream_Alloc(pipe, &poll.poll);
   cnx.stream->ops->addRef(cnx.stream);
   cnx.role = (data[0] & 0x80) != 0 ? VMDB_CNX_PUBLISHER : VMDB_CNX_SUBSCRIBER;
   cnx.peerVersion[0] = cnx.peerVersion[1] = -7;

   switch (data[0] % 4) {
   case 0:
      (void)VmdbCnxReadTupleEntries(&cnx, "/a/b/", OnTuple, nullptr);
      break;
   case 1:
      (void)VmdbCnxReadSchemaEntries(&cnx, "/a/b/", OnSchema, nullptr);
      break;
   case 2:
      (void)VmdbCnxReadPathList(&cnx, OnPath, nullptr);
      break;
   default:
      RecvIntoDb(&cnx);
      break;
   }
   cnx.stream->ops->release(cnx.stream);
   pipe->ops->release(pipe);
   return 0;
}
