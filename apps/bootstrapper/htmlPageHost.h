/*
 * htmlPageHost.h --
 *
 *    What the HTML dialog needs of the engine that shows its pages: a
 *    page host, one per dialog, made by the factory the program installs
 *    (the browser-engine library's, or a test's scripted page). Every call
 *    runs on the UI thread that owns the dialog, and the host calls the
 *    dialog back on that thread only:
 *
 *      - CHtmlDialog::AllowNavigation before it follows any navigation
 *        (its own loads included); false leaves the current page as it is;
 *      - CHtmlDialog::OnNavigationStarted when a document starts loading;
 *      - CHtmlDialog::OnDocumentComplete once a document has loaded;
 *      - CHtmlDialog::OnClick when the page clicks one of the bridge's
 *        elements; the element's attributes are read and written through
 *        IHtmlElement while the page waits in its click().
 */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bootstrapper/CString.h"

class CHtmlDialog;

/* One element of the page as the bridge's handlers see it. */
class IHtmlElement {
public:
   virtual ~IHtmlElement() = default;
   /* The attribute's text ("" when it is absent). */
   virtual CString GetAttribute(const CString &name) = 0;
   virtual void SetAttribute(const CString &name, const CString &value) = 0;
};

class IHtmlPageHost {
public:
   virtual ~IHtmlPageHost() = default;
   /* Makes the top-level window (caption, client size in pixels, centred,
    * not resizable, hidden); false when there is no usable display. */
   virtual bool Open(const CString &caption, int width, int height) = 0;
   /* After a failed Open: why, in words for the user ("" when the host
    * gives no reason). */
   virtual CString GetOpenFailure() { return CString(); }
   /* Loads html as the document, with baseDirectory as its base. */
   virtual void LoadHtml(const CString &html, const CString &baseDirectory) = 0;
   /* Loads a page file; address is its full path, a query may follow. */
   virtual void LoadFile(const CString &address) = 0;
   /* The current document's address. */
   virtual CString GetAddress() = 0;
   /* Whether the current document defines a function of that name. */
   virtual bool HasFunction(const CString &function) = 0;
   /* Calls the page function with the texts as its arguments, in order,
    * and waits (bounded) for it to return; false with a code of the
    * failure in error when it threw or did not return in time. */
   virtual bool Call(const CString &function, const std::vector<CString> &arguments,
                     int32_t &error) = 0;
   /* The window follows these. */
   virtual void SetVisible(bool visible) = 0;
   virtual void SetTitle(const CString &title) = 0;
   virtual void Raise() = 0;
   virtual void Redraw() = 0;
   /* One pass of the engine's event loop that does not block. */
   virtual void Pump() = 0;
};

/* Makes the page host of a dialog; null when none can be had. */
using HtmlPageHostFactory = std::unique_ptr<IHtmlPageHost> (*)(CHtmlDialog &dialog);

/* The factory new dialogs use (null: none, and no dialog can be made). */
void SetHtmlPageHostFactory(HtmlPageHostFactory factory);
HtmlPageHostFactory GetHtmlPageHostFactory();
