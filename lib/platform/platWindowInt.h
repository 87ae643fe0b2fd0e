/*
 * platWindowInt.h --
 *
 *    Between the window model (platWindow.cpp) and its publication to
 *    other processes (platWindowPeer.cpp): a window with a class and a
 *    title is a Unix-domain socket under "$PELQAR_ROOT/windows/" that other
 *    processes of the same user find and send WM_COPYDATA to.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/platWindow.h"

struct PlatWndPublication;

/*
 * Publishes the window of the calling thread; NULL when it cannot be (no
 * root, or a live window of the same class and title is published
 * already). Connections are served on threads of their own, which hand
 * each message to the window's thread with PlatWnd_Send.
 */
PlatWndPublication *PlatWndPublish(PlatHwnd hwnd, const char *className, const char *title);

/* Removes the socket and stops serving; waits for the listening thread. */
void PlatWndUnpublish(PlatWndPublication *pub);

/* A window of another process as found by PlatWndFindPublished. */
struct PlatWndRemote {
   std::string path;    /* its socket */
   uint32_t processId;  /* from SO_PEERCRED */
   uint32_t threadId;   /* as its owner reported it */
};

/* Whether a live window of this user is published under the class and title. */
bool PlatWndFindPublished(const char *className, const char *title, PlatWndRemote *out);

/*
 * SendMessage to a published window: only WM_COPYDATA is carried (its
 * block travels, the receiver's procedure result comes back); other
 * messages fail with 5. 0 with the error when the window cannot be
 * reached (1400).
 */
intptr_t PlatWndSendPublished(const PlatWndRemote &remote, uint32_t message, uintptr_t wParam,
                              intptr_t lParam);
