/*
 * platPipe.h --
 *
 *    Named pipes "\\.\pipe\NAME" (the prefix compared without regard to
 *    case): CreateNamedPipe, ConnectNamedPipe, DisconnectNamedPipe, the
 *    client's CreateFile, WaitNamedPipe, overlapped reads and writes with
 *    a time-out, PeekNamedPipe, the identities of the two ends
 *    (GetNamedPipeServerProcessId and the server's account, and what
 *    ImpersonateNamedPipeClient lets a server learn of its client) and
 *    CloseHandle.
 *
 *    A pipe is a Unix-domain stream socket "$PELQAR_ROOT/pipes/<name>"
 *    (the name lower-cased, as Windows compares pipe names without regard
 *    to case). The identities come from the operating system (the peer
 *    credentials of the socket), never from what a peer writes. The
 *    client states its security quality of service when it opens the
 *    pipe (anonymous, identification, impersonation, delegation); a
 *    server learns its client's account only at identification level or
 *    above.
 *
 *    Instances: the instances one process creates under a name share one
 *    listening socket; a client that connects waits in its queue until an
 *    instance takes it (PlatPipe_WaitForClient). The queue holds as many
 *    clients as the pipe has instances; a client that finds it full is
 *    told the pipe is busy (231). A poll loop waits for clients on the
 *    instance's connect event (PlatPipe_GetConnectEvent) instead of
 *    asking again and again.
 *
 *    Failures return NULL / false and leave the Windows error as the
 *    thread's last error: 2 no such pipe, 5 access denied, 109 the other
 *    end has closed (broken pipe), 121 a time-out, 123 a name that is not
 *    a pipe name, 231 all instances busy, 1368 a client that did not
 *    allow identification.
 */
#pragma once

#include <cstdint>

#include "platform/platEvent.h"

struct PlatPipe;
struct PlatSecurityDescriptor;
typedef struct PlatFile PlatFile;

/* Security quality of service of a client (SECURITY_ANONYMOUS ...). */
enum : uint32_t {
   PLATPIPE_SECURITY_ANONYMOUS = 0,
   PLATPIPE_SECURITY_IDENTIFICATION = 1,
   PLATPIPE_SECURITY_IMPERSONATION = 2,
   PLATPIPE_SECURITY_DELEGATION = 3,
};

enum : uint32_t {
   PLATPIPE_UNLIMITED_INSTANCES = 255,
   ERROR_CANNOT_IMPERSONATE = 1368,
};

/*
 * CreateNamedPipe: a new unconnected instance of the pipe, duplex and in
 * byte mode. maxInstances (1..255) bounds the instances of this process;
 * one more gives 231. Another process's live pipe of the same name gives
 * 5 (ERROR_ACCESS_DENIED).
 */
PlatPipe *PlatPipe_Create(const char *pipeName, uint32_t maxInstances);

/* Security descriptors a pipe can be created with. */
enum : uint32_t {
   PLATPIPE_SD_DEFAULT = 0,        /* none given: the socket file gets the process's umask */
   PLATPIPE_SD_CURRENT_USER = 1,   /* the current user's: its owner and LocalSystem only */
   PLATPIPE_SD_GRANTS = 2,         /* a descriptor's grants (PlatPipe_CreateWithDescriptor) */
};

/*
 * CreateNamedPipe with a security descriptor. With the current user's
 * (the first instance of the name decides) the socket file is mode 0600,
 * so another user's connect is refused with 5, and a client whose peer
 * credentials name neither this process's uid nor PlatPipe_SystemUid is
 * dropped before an instance takes it.
 */
PlatPipe *PlatPipe_CreateEx(const char *pipeName, uint32_t maxInstances, uint32_t security);

/*
 * CreateNamedPipe with a security descriptor of grants (the first
 * instance of the name decides): the accounts its DACL's entries name,
 * read in order, may connect when an allowing entry gives them read and
 * write access (GENERIC_ALL, or both generic or file read and write)
 * before a denying entry takes either away. An entry names a user
 * "S-1-22-1-<uid>", a group "S-1-22-2-<gid>", the Administrators
 * "S-1-5-32-544" (root and the administrators' group,
 * platform/platSecurity.h) or everyone (Everyone, Authenticated Users,
 * Users); entries for other SIDs are passed over. A descriptor without a
 * DACL grants everyone, as on Windows.
 *
 * The kernel's peer credentials of a client (its uid, gid and
 * supplementary groups) decide: a client they do not grant is dropped
 * before an instance takes it. The socket file carries the same grants
 * as its mode and POSIX access list (the owner and the allowed users and
 * groups may write to it), so the open of a client that the file refuses
 * fails with 5; where the file system keeps no access list the file is
 * its owner's alone (mode 0600). 87 for a NULL descriptor.
 */
PlatPipe *PlatPipe_CreateWithDescriptor(const char *pipeName, uint32_t maxInstances,
                                        const PlatSecurityDescriptor *descriptor);

/*
 * ConnectNamedPipe with an overlapped wait: connects the next client to
 * this instance within ms milliseconds (INFINITE: no limit). false with
 * 535 when the instance is already connected, 121 on time-out.
 */
bool PlatPipe_WaitForClient(PlatPipe *pipe, uint32_t ms);

/* DisconnectNamedPipe: drops the client; the instance can wait again. */
bool PlatPipe_Disconnect(PlatPipe *pipe);

/*
 * CreateFile on the pipe (read and write, existing only, overlapped,
 * SECURITY_SQOS_PRESENT with the given level). 2 when there is no such
 * pipe, 231 when all its instances are busy.
 */
PlatPipe *PlatPipe_Open(const char *pipeName, uint32_t securityLevel);

/*
 * WaitNamedPipe: true when an instance of the pipe can be opened within
 * ms milliseconds (the instance is not taken); false with 2 when the pipe
 * does not exist, 121 on time-out. When an instance is waiting for a
 * client, the wait returns only after that instance has dropped its probe
 * (at most 500 ms more, within ms), so an open that follows at once finds
 * the instance free.
 */
bool PlatPipe_WaitNamed(const char *pipeName, uint32_t ms);

/*
 * An overlapped ReadFile and its wait: reads what has arrived, at least
 * one byte and at most size, within ms milliseconds. false with 109 when
 * the other end has closed, 121 on time-out.
 */
bool PlatPipe_Read(PlatPipe *pipe, void *buffer, uint32_t size, uint32_t *got, uint32_t ms);

/*
 * An overlapped WriteFile and its wait: writes all size bytes within ms
 * milliseconds; *written (optional) tells how many went out. false with
 * 109 when the other end has closed, 121 on time-out (part may be out).
 * Socket protocol information (platform/platSocket.h) in the bytes
 * carries its socket along when the peer is the process it names.
 */
bool PlatPipe_Write(PlatPipe *pipe, const void *buffer, uint32_t size, uint32_t *written,
                    uint32_t ms);

/*
 * DuplicateHandle of an open file into the peer's process, with the
 * reply that names it: writes the size (at least 1) bytes as
 * PlatPipe_Write does, a duplicate of the file travelling with them; the
 * caller keeps its handle. 50 for a handle without a host file (a
 * driver's device).
 */
bool PlatPipe_WriteWithFile(PlatPipe *pipe, const void *buffer, uint32_t size, PlatFile *file,
                            uint32_t ms);

/*
 * The oldest file that came with the bytes read on this end so far, as a
 * new handle the caller closes (with the access it was opened with); NULL
 * with 2 when none came. Files nobody takes are closed when the
 * connection ends.
 */
PlatFile *PlatPipe_TakeFile(PlatPipe *pipe);

/* PeekNamedPipe: the bytes that can be read now without waiting. */
bool PlatPipe_Peek(PlatPipe *pipe, uint32_t *available);

/*
 * The server's process id and account (uid) on a client's handle, and
 * the client's on a connected server instance, from the operating
 * system. For the client's identity the client must have opened at
 * identification level or above (else 1368); *securityLevel (optional)
 * is the level it gave.
 */
bool PlatPipe_GetServerIdentity(PlatPipe *pipe, uint32_t *uid, uint32_t *pid);
bool PlatPipe_GetClientIdentity(PlatPipe *pipe, uint32_t *uid, uint32_t *pid,
                                uint32_t *securityLevel);

/*
 * The account that stands for LocalSystem, which system services run as:
 * the decimal uid in the environment variable PELQAR_SYSTEM_UID, else 0.
 */
uint32_t PlatPipe_SystemUid(void);

/*
 * The descriptor of a connected end, for waiting on its readiness
 * (poll(2)) beside the handle's own operations: the socket that carries
 * the pipe's bytes. -1 while the end is not connected (a server instance
 * before PlatPipe_WaitForClient or after PlatPipe_Disconnect) and for
 * NULL. The handle keeps owning it: never read, write or close it.
 */
int PlatPipe_GetFd(PlatPipe *pipe);

/*
 * The event of an overlapped ConnectNamedPipe on a server instance: it is
 * signalled while PlatPipe_WaitForClient(pipe, 0) has a client to take
 * (one waits in the queue, or a client this instance took is ready), and
 * never while the instance is connected. The wait does not take it and
 * nothing sets or resets it: a poll loop waits on it and then calls
 * PlatPipe_WaitForClient with a time-out of 0, which may still find
 * nobody (121) when another instance was faster or the client was a
 * WaitNamedPipe probe. Made on the first call; the instance owns it
 * (never close it). 0 with 6 for a client end or NULL.
 */
PlatHandle PlatPipe_GetConnectEvent(PlatPipe *pipe);

/* CloseHandle on either end. NULL is ignored. */
bool PlatPipe_Close(PlatPipe *pipe);
