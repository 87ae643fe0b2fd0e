/*
 * platSocketPathInt.h --
 *
 *    Between the named pipes and the devices of the platform layer: both
 *    are Unix-domain stream sockets under the machine root, named by the
 *    same rule, and reached through the directory's descriptor when the
 *    socket path is longer than the kernel takes.
 */
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

/*
 * The socket file name of an object name (the part after "\\.\pipe\" or
 * "\\.\"): lower-cased, bytes other than letters, digits, '-', '_' and a
 * non-leading '.' written "%XX"; a name whose file name would pass 100
 * bytes keeps a prefix and two 64-bit hashes.
 */
std::string PlatSocketFileName(const char *name);

/*
 * Writes (send, without SIGPIPE) or reads all of length bytes on a stream
 * socket, going on after EINTR; false on an error or an early end.
 */
bool PlatSocketWriteAll(int fd, const void *buffer, size_t length);
bool PlatSocketReadAll(int fd, void *buffer, size_t length);

/*
 * The wait of a serving thread: blocks until fd can be read or stopFd (an
 * eventfd or a pipe's read end) is signalled, going on after EINTR. True
 * when fd is ready; false when the thread is to stop (stopFd signalled or
 * the wait failed).
 */
bool PlatWaitReadableUnlessStopped(int fd, int stopFd);

/*
 * Runs op(address, length) with a socket address for path: the path
 * itself when it fits, else the path through its directory's descriptor
 * ("/proc/self/fd/N/<file>"). op's result, or -1 with errno.
 */
int PlatSocketWithAddress(const std::string &path, int (*op)(void *ctx, struct sockaddr *, socklen_t),
                          void *ctx);

template <typename Op>
int
WithSocketAddress(const std::string &path, Op op)
{
   return PlatSocketWithAddress(
      path,
      [](void *ctx, struct sockaddr *a, socklen_t l) { return (*static_cast<Op *>(ctx))(a, l); },
      &op);
}
