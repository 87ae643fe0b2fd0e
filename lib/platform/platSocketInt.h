/*
 * platSocketInt.h --
 *
 *    Between the socket layer and the named pipes of the platform layer:
 *    the sockets that PlatSocket_Duplicate keeps until they are written
 *    to their process, and the sockets (and files) that arrived on a pipe
 *    until PlatSocket_FromProtocolInfo (PlatPipe_TakeFile) claims them.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

/*
 * The kept duplicates whose protocol information lies in buffer and
 * names peerPid as its process. They leave the table; the caller sends
 * and then closes them.
 */
std::vector<int> PlatSocketHandoffTake(const void *buffer, size_t length, uint32_t peerPid);

/* A tag for the sockets that arrive on one handle or connection (never 0). */
uint64_t PlatSocketHandoffNewTag(void);

/*
 * Keeps a socket or a file that arrived on the pipe tagged pipeTag
 * (closes anything else).
 */
void PlatSocketHandoffDeposit(int fd, uint64_t pipeTag);

/* The oldest file kept for pipeTag, now the caller's; -1 when none. */
int PlatSocketHandoffTakeFile(uint64_t pipeTag);

/* Closes the sockets that arrived on the pipe and were never claimed. */
void PlatSocketHandoffDropTag(uint64_t pipeTag);

/*
 * sendmsg of the bytes with up to 16 descriptors as SCM_RIGHTS (none
 * when count is 0); flags go to sendmsg. Results and errno as sendmsg.
 */
ssize_t PlatSocketSendWithFds(int fd, const void *buffer, size_t length, const int *fds,
                              size_t count, int flags);

/*
 * recvmsg (close-on-exec descriptors, flags as given) that keeps every
 * socket arriving with the bytes under tag. Results and errno as recvmsg.
 */
ssize_t PlatSocketRecvDepositing(int fd, void *buffer, size_t length, int flags, uint64_t tag);

/*
 * Tells the network-event records (platSocketEvent.cpp) that PlatSocket_Close
 * is closing socket: its record, if any, is checked against the socket's
 * inode again at its next read of the events.
 */
void PlatSocketEventClosing(int socket);
