/*
 * platSocketInt.h --
 *
 *    Between the socket layer and the named pipes of the platform layer:
 *    the sockets that PlatSocket_Duplicate keeps until they are written
 *    to their process, and the sockets that arrived on a pipe until
 *    PlatSocket_FromProtocolInfo claims them.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/*
 * The kept duplicates whose protocol information lies in buffer and
 * names peerPid as its process. They leave the table; the caller sends
 * and then closes them.
 */
std::vector<int> PlatSocketHandoffTake(const void *buffer, size_t length, uint32_t peerPid);

/* Keeps a socket that arrived on the pipe tagged pipeTag (closes anything else). */
void PlatSocketHandoffDeposit(int fd, uint64_t pipeTag);

/* Closes the sockets that arrived on the pipe and were never claimed. */
void PlatSocketHandoffDropTag(uint64_t pipeTag);
