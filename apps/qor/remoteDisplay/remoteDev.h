/*
 * remoteDev.h --
 *
 *    Remote device endpoints: a remote client attaches one of the
 *    machine's connectable devices to a connection of its own, and the
 *    device's backing is served by the remote side from then on. A
 *    connection attempt's result depends on the outside world, so it is
 *    logged while the execution is recorded and read back while it is
 *    replayed; while recording, connect and disconnect requests are
 *    queued and run when the record/replay layer delivers their event;
 *    while replaying, remote requests are refused (202).
 *
 *    An endpoint lives from RemoteDev_CreateEndpoint until a disconnect
 *    without device, or a successful disconnect, frees it. While a device
 *    is attached its run-time record points back at the endpoint. Main
 *    (device) thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct DeviceDesc;
struct SockConn;

/* Result codes. */
enum {
   REMOTEDEV_OK = 0,
   REMOTEDEV_DISCONNECTED_AT_ONCE = 2,
   REMOTEDEV_NO_DEVICE = 5,
   REMOTEDEV_ALREADY_CONNECTED = 6,
   REMOTEDEV_NOT_ATTACHED = 8,
   REMOTEDEV_FAILED = 9,
   REMOTEDEV_DONE = 200,
   REMOTEDEV_REFUSED = 202,
   REMOTEDEV_DECLINED = 203,
};

enum {
   REMOTEDEV_MAGIC = 0xFEEDF00D,
   REMOTEDEV_VERSION = 1,
   REMOTEDEV_MSG_TYPE = 3,
   REMOTEDEV_MSG_HEADER = 20,
};

struct RemoteDevEndpoint {
   int32_t kind;            /* 4 or another: which socket operation RemoteDev_SocketOp uses */
   uint32_t identifier;
   DeviceDesc *device;
   int32_t pending;         /* 1 while a queued request waits */
   SockConn *conn;
};

/*
 * What the automation server's connection code supplies (tests a double); entries may be NULL.
 *
 * Filled by nobody: RemoteDev_SetOps, which nothing calls, is where the
 * automation server's connection code would set it; unset, every entry is taken
 * as NULL.
 */
struct RemoteDevOps {
   int (*socketOp4)(SockConn *conn, uint32_t identifier, uintptr_t a, uintptr_t b);
   int (*socketOp)(SockConn *conn, uint32_t identifier, uintptr_t a, uintptr_t b);
   int (*deviceRequest)(DeviceDesc *device, uint32_t identifier, uintptr_t a, uintptr_t b);
};
/* Installs the table (NULL: none) and returns the one it replaced. */
const RemoteDevOps *RemoteDev_SetOps(const RemoteDevOps *ops);

RemoteDevEndpoint *RemoteDev_CreateEndpoint(int32_t kind, uint32_t identifier, SockConn *conn);

int RemoteDev_Connect(RemoteDevEndpoint *e, char *name, size_t length);
int RemoteDev_Disconnect(RemoteDevEndpoint *e);
int RemoteDev_DisconnectQuery(RemoteDevEndpoint *e);
/* Sends the message; the payload (malloc'ed) is the callee's and freed: the send's result. */
int RemoteDev_SendMessage(RemoteDevEndpoint *e, uint32_t value, void *payload, uint32_t length);
bool RemoteDev_Flush(DeviceDesc *device, int timeoutMs);
int RemoteDev_SocketOp(RemoteDevEndpoint *e, uintptr_t a, uintptr_t b);
int RemoteDev_DeviceRequest(RemoteDevEndpoint *e, uintptr_t a, uintptr_t b);
int RemoteDev_Unsupported(void);
/* The steps a request runs at once, or when its queued event is delivered. */
int RemoteDev_ConnectNow(RemoteDevEndpoint *e);
int RemoteDev_DisconnectNow(RemoteDevEndpoint *e);

/* The record/replay stream and event are made on first use; these forget them (power-off). */
void RemoteDev_Reset(void);
/* The stream's name, for tests that read the log. */
#define REMOTEDEV_STREAM "remoteDev.result"
