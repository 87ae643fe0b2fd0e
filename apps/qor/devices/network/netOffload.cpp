/*
 * netOffload.cpp --
 *
 *    Software checksum and TCP segmentation offload (contract in
 *    netOffload.h). Every length read from the frame is checked against
 *    the frame's own length first.
 */
#include "qor/devices/network/netOffload.h"

#include <cstdlib>
#include <cstring>

namespace {

const uint32_t kEthHeader = 14;
const uint32_t kMinSegment = 1;
const uint32_t kMaxFrame = 65536 + 14;

uint16_t
Be16(const uint8_t *p)
{
   return (uint16_t)(p[0] << 8 | p[1]);
}

void
PutBe16(uint8_t *p, uint16_t v)
{
   p[0] = (uint8_t)(v >> 8);
   p[1] = (uint8_t)v;
}

uint32_t
Be32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void
PutBe32(uint8_t *p, uint32_t v)
{
   PutBe16(p, (uint16_t)(v >> 16));
   PutBe16(p + 2, (uint16_t)v);
}

uint16_t
Fold(uint32_t sum)
{
   while (sum >> 16) {
      sum = (sum & 0xFFFF) + (sum >> 16);
   }
   return (uint16_t)sum;
}

/* Fills the IP header checksum and the L4 checksum of one finished frame. */
void
Finish(uint8_t *f, const NetOffloadPlan *plan, uint32_t frameLength)
{
   uint8_t *ip = f + plan->ipOffset;
   uint32_t ipLength = frameLength - plan->ipOffset;
   PutBe16(ip + 2, (uint16_t)ipLength);
   ip[10] = ip[11] = 0;
   PutBe16(ip + 10, (uint16_t)~Fold(NetOffload_Sum(ip, plan->ipHeaderLength, 0)));
   uint8_t *l4 = f + plan->l4Offset;
   uint32_t l4Length = frameLength - plan->l4Offset;
   uint32_t csumAt = plan->protocol == 6 ? 16 : 6;
   if (plan->protocol == 17) {
      PutBe16(l4 + 4, (uint16_t)l4Length);
   }
   l4[csumAt] = l4[csumAt + 1] = 0;
   uint32_t sum = NetOffload_Sum(ip + 12, 8, 0);
   sum += plan->protocol;
   sum += l4Length;
   sum = NetOffload_Sum(l4, l4Length, sum);
   uint16_t c = (uint16_t)~Fold(sum);
   if (plan->protocol == 17 && c == 0) {
      c = 0xFFFF;
   }
   PutBe16(l4 + csumAt, c);
}

NetOffloadBuffer *
NewBuffer(uint32_t length)
{
   NetOffloadBuffer *b =
      static_cast<NetOffloadBuffer *>(malloc(sizeof(NetOffloadBuffer) + length));
   if (b != nullptr) {
      b->next = nullptr;
      b->length = length;
   }
   return b;
}

}  // namespace

uint32_t
NetOffload_Sum(const uint8_t *p, uint32_t length, uint32_t sum)
{
   uint64_t s = sum;
   uint32_t i = 0;
   for (; i + 1 < length; i += 2) {
      s += Be16(p + i);
   }
   if (i < length) {
      s += (uint32_t)p[i] << 8;
   }
   while (s >> 16) {
      s = (s & 0xFFFF) + (s >> 16);
   }
   return (uint32_t)s;
}

bool
NetOffload_Prepare(const uint8_t *frame, uint32_t length, const NetOffloadRequest *request,
                   NetOffloadPlan *plan)
{
   memset(plan, 0, sizeof *plan);
   plan->request = *request;
   if (length < kEthHeader + 20 || length > kMaxFrame || Be16(frame + 12) != 0x0800) {
      return false;
   }
   const uint8_t *ip = frame + kEthHeader;
   uint32_t ihl = (uint32_t)(ip[0] & 0xF) * 4;
   if ((ip[0] >> 4) != 4 || ihl < 20 || kEthHeader + ihl > length) {
      return false;
   }
   uint32_t total = Be16(ip + 2);
   if (total < ihl || kEthHeader + total > length) {
      return false;
   }
   /* A fragment cannot be offloaded. */
   if ((Be16(ip + 6) & 0x3FFF) != 0) {
      return false;
   }
   plan->ipOffset = kEthHeader;
   plan->ipHeaderLength = ihl;
   plan->l4Offset = kEthHeader + ihl;
   plan->protocol = ip[9];
   plan->length = kEthHeader + total;
   uint32_t l4Length = total - ihl;
   if (plan->protocol == 6) {
      if (l4Length < 20) {
         return false;
      }
      uint32_t thl = (uint32_t)(frame[plan->l4Offset + 12] >> 4) * 4;
      if (thl < 20 || thl > l4Length) {
         return false;
      }
      plan->l4HeaderLength = thl;
   } else if (plan->protocol == 17) {
      if (l4Length < 8 || request->segment) {
         return false;
      }
      plan->l4HeaderLength = 8;
   } else {
      return false;
   }
   if (request->segment && request->segmentSize < kMinSegment) {
      return false;
   }
   return true;
}

NetOffloadBuffer *
NetOffload_Segment(const uint8_t *frame, const NetOffloadPlan *plan)
{
   uint32_t headers = plan->l4Offset + plan->l4HeaderLength;
   uint32_t payload = plan->length - headers;
   if (!plan->request.segment || payload <= plan->request.segmentSize) {
      NetOffloadBuffer *b = NewBuffer(plan->length);
      if (b == nullptr) {
         return nullptr;
      }
      memcpy(b->bytes, frame, plan->length);
      Finish(b->bytes, plan, plan->length);
      return b;
   }
   uint32_t mss = plan->request.segmentSize;
   const uint8_t *tcp = frame + plan->l4Offset;
   uint32_t seq = Be32(tcp + 4);
   uint16_t id = Be16(frame + plan->ipOffset + 4);
   uint8_t flags = tcp[13];
   NetOffloadBuffer *head = nullptr;
   NetOffloadBuffer **tail = &head;
   for (uint32_t done = 0, i = 0; done < payload; i++) {
      uint32_t n = payload - done < mss ? payload - done : mss;
      NetOffloadBuffer *b = NewBuffer(headers + n);
      if (b == nullptr) {
         NetOffload_Free(head);
         return nullptr;
      }
      memcpy(b->bytes, frame, headers);
      memcpy(b->bytes + headers, frame + headers + done, n);
      PutBe16(b->bytes + plan->ipOffset + 4, (uint16_t)(id + i));
      uint8_t *t = b->bytes + plan->l4Offset;
      PutBe32(t + 4, seq + done);
      bool last = done + n == payload;
      /* FIN and PSH only on the last segment; CWR only on the first. */
      t[13] = (uint8_t)(last ? flags : flags & ~0x09);
      if (i > 0) {
         t[13] &= (uint8_t)~0x80;
      }
      Finish(b->bytes, plan, headers + n);
      *tail = b;
      tail = &b->next;
      done += n;
   }
   return head;
}

void
NetOffload_Free(NetOffloadBuffer *list)
{
   while (list != nullptr) {
      NetOffloadBuffer *next = list->next;
      free(list);
      list = next;
   }
}
