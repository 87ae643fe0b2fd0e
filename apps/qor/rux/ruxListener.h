/*
 * ruxListener.h --
 *
 *    The automation server's listener endpoints, and the per-user
 *    registry entry of the running VM.
 *
 *    A listener endpoint is described by a RuxEndpoint (TCP port or pipe
 *    base name) and opened into a listening Endpoint record
 *    (qor/endpoint/endpoint.h): kind 1 is a TCP listener on every local
 *    address whose accept event selects FD_ACCEPT, kind 2 the socket
 *    hand-off pipe of the base name. Either way the owner watches the
 *    record's connect event and calls its accept function with a fresh
 *    record for the connection.
 *
 *    While the server runs, the current user's volatile registry holds a
 *    value named after the VM's configuration file whose data is the
 *    VM's display name (RUX_RUNNING_VM_KEY).
 */
#pragma once

#include <cstdint>

#include "qor/endpoint/endpoint.h"
#include "tamblor/ruxMsg.h"

enum {
   RUX_ENDPOINT_TCP = 1,
   RUX_ENDPOINT_PIPE = 2,
};

/* Error kind a listener failure records. */
enum { RUX_LISTENER_ERROR = 2 };

/* What a listener endpoint is; the pipe's base name is owned (free()). */
struct RuxEndpoint {
   int32_t kind;            /* RUX_ENDPOINT_* */
   uint32_t flags;
   uint16_t port;           /* kind 1 */
   char *pipeBaseName;      /* kind 2 */
   uint32_t accessFlags;    /* kind 2: ENDPOINT_ACCESS_* */
};

/* The key under HKEY_CURRENT_USER that is made first, and the volatile key of the values. */
#define RUX_PRODUCT_KEY "Software\\Pelqar"
#define RUX_RUNNING_VM_KEY "Software\\Pelqar\\Running VMs"

/* The pipe name a kind-2 endpoint's base name is formatted into (RUX_PIPE_WORD_SIZE bytes). */
#define RUX_LISTENER_PIPE_FORMAT RUX_PIPE_WORD_FORMAT

/* True; a kind other than 1 or 2 is an internal error (the process stops). */
bool RuxListener_Describe(const RuxEndpoint *endpoint);

/* Opens the endpoint into listener; false with the failure recorded there. */
bool RuxListener_Open(const RuxEndpoint *endpoint, Endpoint *listener);

/*
 * A TCP listener on every local address at port (0: one the kernel
 * picks): listening socket, accept event and RuxListener_Accept. A
 * failure records RUX_LISTENER_ERROR and a message naming the port, and
 * leaves no socket open.
 */
bool RuxListener_OpenTcp(uint16_t port, Endpoint *listener);

/*
 * Accepts one connection into accepted: its socket, no pipe and the
 * peer's address text. Without a record the socket is closed and the
 * result is false; a failed accept records the error in the listener.
 */
bool RuxListener_Accept(Endpoint *listener, Endpoint *accepted);

/* Closes a TCP listener's socket and event. */
void RuxListener_Close(Endpoint *listener);

/*
 * Writes the running-VM value valueName (data: the "displayName"
 * setting); false (one warning) without the setting or on a registry
 * failure. Removing it when the key is missing does nothing, silently.
 */
bool HostReg_AddRunningVm(const char *valueName);
void HostReg_RemoveRunningVm(const char *valueName);
