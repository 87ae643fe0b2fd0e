/*
 * utf8Text.h --
 *
 *    The crossing between the add-in's wide texts and the UTF-8 texts of
 *    the automation API, the replay library and the base library:
 *    CUtf8Text (a wide text with its UTF-8 form made on first request),
 *    TextFromUtf8, and CRuxHandleGuard, which releases an automation
 *    handle on every way out of its scope.
 */
#pragma once

#include <memory>
#include <string>

#include "lib/ruxWrapper/ruxWrapper.h"   /* the API (tamblor/ruxApi.h), served by the wrapper */

/* A new wide string of a UTF-8 text; empty for none. */
std::u16string TextFromUtf8(const char *text);

/*
 * A wide text and its UTF-8 form. Copies share both parts (each is freed
 * with its last user); the UTF-8 form is made at the first Utf8() of an
 * object and kept while it lives. Running out of memory while the text is
 * copied raises PlatComError(E_OUTOFMEMORY).
 */
class CUtf8Text {
public:
   /* text NULL: no text (Utf8() gives NULL). */
   explicit CUtf8Text(const char16_t *text);
   explicit CUtf8Text(const std::u16string &text) : CUtf8Text(text.c_str()) {}

   /* The UTF-8 form, owned by the object; NULL when it holds no text. */
   const char *Utf8();

private:
   struct Utf8Holder {
      char *text = nullptr;   /* from the base library, freed with free */
      ~Utf8Holder();
   };
   std::shared_ptr<const std::u16string> wide_;
   std::shared_ptr<Utf8Holder> utf8_;
};

/* Releases its automation handle (Rux_ReleaseHandle) when it goes. */
class CRuxHandleGuard {
public:
   explicit CRuxHandleGuard(RuxHandle handle) : handle_(handle) {}
   ~CRuxHandleGuard() { Rux_ReleaseHandle(handle_); }
   CRuxHandleGuard(const CRuxHandleGuard &) = delete;
   CRuxHandleGuard &operator=(const CRuxHandleGuard &) = delete;

private:
   RuxHandle handle_;
};
