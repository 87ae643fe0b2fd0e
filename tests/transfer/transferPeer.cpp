/*
 * transferPeer.cpp --
 *
 *    One side of the VM state transfer channel over the VM process's
 *    library, for the channel's tests (run inside a network namespace of
 *    their own, so port 8000 is theirs):
 *
 *       transferPeer receive PAGES CHECKPOINT   listens, waits for the end
 *                                               message, applies the memory
 *       transferPeer send PAGES CHECKPOINT      connects, sends a checkpoint
 *                                               of CHECKPOINT bytes, the
 *                                               guest memory, the end message
 *       transferPeer raw VERSION TYPE           connects and sends one raw
 *                                               header; exit 0 when the
 *                                               receiver closes the connection
 *
 *    Both ends print "checkpoint SHA" and "memory SHA" (SHA-256 in hex) of
 *    what they sent or received, with the results of their steps. The
 *    sender's guest memory and checkpoint are a fixed pseudo-random fill.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "misc/hostinfo.h"
#include "pollDefault/poll.h"
#include "qor/vmSnapshot/transfer.h"
#include "qor/guestRam/vmMem.h"
#include "qor/roaming/roamingMode.h"
#include "ssl/sockConn.h"

static std::string
Sha256(const void *data, size_t length)
{
   const CryptoHash *hash = nullptr;
   uint8_t digest[32];
   if (CryptoHash_FromString("SHA-256", &hash) != CRYPTO_ERROR_SUCCESS ||
       CryptoHash_Compute(hash, data, length, digest, sizeof digest) != CRYPTO_ERROR_SUCCESS) {
      return "none";
   }
   char text[65];
   for (int i = 0; i < 32; i++) {
      snprintf(text + 2 * i, 3, "%02x", digest[i]);
   }
   return text;
}

static void
Fill(uint8_t *p, size_t length, uint32_t seed)
{
   uint32_t x = seed;
   for (size_t i = 0; i < length; i++) {
      x = x * 1103515245u + 12345u;
      p[i] = (uint8_t)(x >> 16);
   }
}

static void
Session(int mode)
{
   RoamingVM_SetMode(mode);
   RoamingSessionRecord *s = RoamingVM_GetSession();
   s->words[0] = 0x11;
   s->words[1] = 0x22;
   s->words[2] = 0x33;
   s->word4 = 0x44;
   snprintf(s->peerHost, sizeof s->peerHost, "127.0.0.1");
}

/* Opens the sending side, the receiver perhaps not listening yet: within 20 s. */
static bool
OpenSending(void)
{
   uint64_t end = Hostinfo_SystemTimerUs() + 20000000;
   while (Transfer_Open() != 0) {
      if (Hostinfo_SystemTimerUs() > end) {
         return false;
      }
      usleep(20000);
   }
   return true;
}

static int
Receive(uint32_t pages, size_t checkpoint)
{
   Session(ROAMINGVM_MODE_DEST_FIRST);
   if (!VmMem_Reserve((uint64_t)pages * 4096)) {
      return 1;
   }
   if (Transfer_Open() != 0) {
      printf("open failed\n");
      return 1;
   }
   bool done = false;
   int rc = Transfer_WaitForEnd(&done);
   printf("wait %d %d\n", rc, done ? 1 : 0);
   std::vector<uint8_t> bytes(checkpoint);
   printf("read %d\n", Transfer_ReadCheckpoint(0, bytes.data(), (int32_t)checkpoint));
   printf("checkpoint %s\n", Sha256(bytes.data(), bytes.size()).c_str());
   printf("capacity %llu\n", (unsigned long long)Transfer_CheckpointCapacity());
   printf("apply %d\n", Transfer_ApplyMemory());
   printf("memory %s\n", Sha256(VmMem_GetImage(), VmMem_GetImageSize()).c_str());
   Transfer_Close();
   return rc == 0 ? 0 : 1;
}

static int
Send(uint32_t pages, size_t checkpoint)
{
   Session(ROAMINGVM_MODE_SOURCE_FIRST);
   if (!VmMem_Reserve((uint64_t)pages * 4096)) {
      return 1;
   }
   Fill(VmMem_GetImage(), VmMem_GetImageSize(), 7);
   std::vector<uint8_t> bytes(checkpoint);
   Fill(bytes.data(), bytes.size(), 11);
   if (!OpenSending()) {
      printf("open failed\n");
      return 1;
   }
   /* The checkpoint in pieces of 1 MiB less 3 bytes, so the pieces straddle the growth. */
   const size_t piece = (1 << 20) - 3;
   for (size_t at = 0; at < checkpoint; at += piece) {
      int32_t n = (int32_t)(checkpoint - at < piece ? checkpoint - at : piece);
      if (Transfer_WriteCheckpoint((int32_t)at, bytes.data() + at, n) != n) {
         printf("checkpoint write failed\n");
         return 1;
      }
   }
   int memory = Transfer_SendMemory();
   bool end = Transfer_Call(TRANSFER_MSG_END, nullptr, 0, 0, nullptr, 0, -1);
   printf("send %d end %d\n", memory, end ? 1 : 0);
   printf("checkpoint %s\n", Sha256(bytes.data(), bytes.size()).c_str());
   printf("memory %s\n", Sha256(VmMem_GetImage(), VmMem_GetImageSize()).c_str());
   /* Refused before anything is sent: the connection stays. */
   printf("type12 %d\n", Transfer_Call(12, nullptr, 0, 0, nullptr, 0, -1) ? 1 : 0);
   Transfer_Close();
   return memory == 0 && end ? 0 : 1;
}

/* One raw header; 0 when the receiver closes the connection after it. */
static int
Raw(uint32_t version, uint32_t type)
{
   uint64_t end = Hostinfo_SystemTimerUs() + 20000000;
   int s = -1;
   for (;;) {
      s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(TRANSFER_PORT);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, (sockaddr *)&a, sizeof a) == 0) {
         break;
      }
      close(s);
      if (Hostinfo_SystemTimerUs() > end) {
         return 2;
      }
      usleep(20000);
   }
   TransferHeader h = {type, version, 0, 0, 0, {0, 0, 0, 0}};
   uint8_t header[TRANSFER_HEADER_SIZE];
   Transfer_EncodeHeader(&h, header);
   if (send(s, header, sizeof header, 0) != (ssize_t)sizeof header) {
      return 2;
   }
   timeval limit = {20, 0};
   setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
   char byte;
   ssize_t n = recv(s, &byte, 1, 0);
   printf("raw %zd\n", n);
   /* A second peer finds no listener. */
   int second = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons(TRANSFER_PORT);
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   printf("second %d\n", connect(second, (sockaddr *)&a, sizeof a) == 0 ? 1 : 0);
   close(second);
   close(s);
   return n == 0 ? 0 : 1;
}

/* A fresh network namespace starts with its loopback down: up it (nothing when it is). */
static void
LoopbackUp(void)
{
   int s = socket(AF_INET, SOCK_DGRAM, 0);
   ifreq r = {};
   snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
   if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0 && !(r.ifr_flags & IFF_UP)) {
      r.ifr_flags |= IFF_UP;
      (void)ioctl(s, SIOCSIFFLAGS, &r);
   }
   if (s >= 0) {
      close(s);
   }
}

int
main(int argc, char **argv)
{
   if (argc != 4) {
      fprintf(stderr, "usage: transferPeer receive|send|raw A B\n");
      return 2;
   }
   setvbuf(stdout, nullptr, _IOLBF, 0);
   LoopbackUp();
   Poll_InitDefault();
   Sock_Init();
   std::string mode = argv[1];
   uint32_t a = (uint32_t)strtoul(argv[2], nullptr, 0);
   uint32_t b = (uint32_t)strtoul(argv[3], nullptr, 0);
   int rc = mode == "receive" ? Receive(a, b) : mode == "send" ? Send(a, b) : Raw(a, b);
   VmMem_Release();
   return rc;
}
