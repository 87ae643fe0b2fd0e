/*
 * netOffload.h --
 *
 *    Transmit offloads done in software for the adapters that let the
 *    guest ask for them: the TCP or UDP checksum of an IPv4 frame, and the
 *    segmentation of an IPv4 TCP frame into frames whose payload is at
 *    most the segment size, each with its own IP header checksum, IP
 *    identification, sequence number and TCP checksum. Any other frame
 *    asked for offload is refused.
 *
 *    The frame is read only; the finished frames are new host buffers in
 *    a list that the caller frees with NetOffload_Free.
 */
#pragma once

#include <cstdint>

struct NetOffloadRequest {
   bool checksum;
   bool segment;
   uint32_t segmentSize;
};

/* What NetOffload_Prepare found in the frame. */
struct NetOffloadPlan {
   NetOffloadRequest request;
   uint32_t ipOffset;
   uint32_t ipHeaderLength;
   uint32_t l4Offset;
   uint32_t l4HeaderLength;
   uint8_t protocol;            // 6 TCP, 17 UDP
   uint32_t length;             // of the frame, up to the end of the IP datagram
};

struct NetOffloadBuffer {
   NetOffloadBuffer *next;
   uint32_t length;
   uint8_t bytes[];
};

/* Whether the frame can be offloaded as asked; fills plan. */
bool NetOffload_Prepare(const uint8_t *frame, uint32_t length, const NetOffloadRequest *request,
                        NetOffloadPlan *plan);
/* The finished frames (NULL when out of memory). */
NetOffloadBuffer *NetOffload_Segment(const uint8_t *frame, const NetOffloadPlan *plan);
void NetOffload_Free(NetOffloadBuffer *list);

/* The Internet checksum of a buffer, folded, not complemented, over an initial sum. */
uint32_t NetOffload_Sum(const uint8_t *p, uint32_t length, uint32_t sum);
