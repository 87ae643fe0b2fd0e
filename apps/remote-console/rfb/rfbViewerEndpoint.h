/*
 * rfbViewerEndpoint.h --
 *
 *    Where remote viewers reach the console: when
 *    "remoteConsole.viewer.socket" names a path, a Unix-domain stream
 *    socket there (mode 0600). A peer of another user is refused before
 *    anything is read from it (the kernel's SO_PEERCRED); every other
 *    peer goes through the opening RFB handshake and is then served by
 *    an RfbServerConnection. Nothing listens on a network port.
 *
 *    The handshake of one peer (each step completes from the poll loop):
 *
 *       VERSION: "RFB 003.008\n" sent, 12 bytes read (3.3, 3.7, 3.8)
 *       3.3: security None as a word --> INIT
 *       3.7, 3.8: the list {None} --> CHOICE (1 byte, must be None)
 *                 --> 3.8: result 0 --> INIT
 *       INIT: the client's shared byte --> ServerInit sent --> served
 *       any failure or socket error --> closed
 *
 *    ServerInit gives the current mode's size, 32 bits per pixel of
 *    depth 24 (little-endian, red at 16, green at 8, blue at 0) and the
 *    name "remote-console". Main thread.
 */
#pragma once

#include <cstddef>

/* Listens when the setting names a path; true also when it names none. */
bool RfbViewerEndpoint_Start(void);
/* Stops listening and removes the socket file; viewers already served stay. */
void RfbViewerEndpoint_Stop(void);
bool RfbViewerEndpoint_Listening(void);
/* The handshake for an accepted socket of the socket layer; the endpoint's accept uses it. */
void RfbViewerEndpoint_Handshake(void *socket);
/* Viewers served since the start, and peers refused (tests and log lines). */
size_t RfbViewerEndpoint_Served(void);
size_t RfbViewerEndpoint_Refused(void);
