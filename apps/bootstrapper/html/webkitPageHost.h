/*
 * webkitPageHost.h --
 *
 *    The installer's page host over the WebKitGTK engine: a GtkWindow with
 *    a WebKitWebView on the X display, driven from the UI thread alone
 *    (GTK is set up there on first use, and every GTK call runs there).
 *
 *    Pages are loaded from file URLs; every navigation, the dialog's own
 *    loads included, is put to CHtmlDialog::AllowNavigation first. The
 *    bridge: a user script injected at the start of every top-level
 *    document catches clicks on the eight "DEX_" element ids and hands
 *    the element's attributes to the host through prompt(); the view's
 *    "script-dialog" signal runs the dialog's handler on the UI thread
 *    while the page waits, and the answer's attributes are written into
 *    the element before click() returns. Page functions are called by
 *    evaluating the call with its arguments as string literals, waiting
 *    for the result while the main context is iterated (bounded). The
 *    page's own alert, confirm and prompt boxes are answered as dismissed.
 *
 *    Without a display (no DISPLAY, or one that cannot be opened) Open
 *    fails, and the UI thread ends at once.
 */
#pragma once

#include <memory>

#include "bootstrapper/htmlPageHost.h"

/* The factory the installer's program installs (SetHtmlPageHostFactory). */
std::unique_ptr<IHtmlPageHost> CreateWebKitPageHost(CHtmlDialog &dialog);
