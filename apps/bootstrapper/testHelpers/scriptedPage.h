/*
 * scriptedPage.h --
 *
 *    Test support of the installer's tests: a page host whose pages are
 *    C++ functions, installed as the dialogs' factory. A load completes at
 *    the UI thread's next pass unless loads are held; a page function is
 *    the test's function of that name (every document has the same ones);
 *    a click hands a map of attributes to the dialog's bridge and returns
 *    the map as the handler left it; a link is a navigation the dialog may
 *    refuse. Gates (manual-reset events, open unless closed) stall the
 *    window's opening and the UI thread's passes, to play an unresponsive
 *    UI thread. What the UI thread did is recorded under the lock.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrapper/CHtmlDialog.h"
#include "bootstrapper/htmlPageHost.h"
#include "platform/platEvent.h"

class ScriptedPage;

struct ScriptedPageState {
   using Function = std::function<void(ScriptedPage &page, const std::vector<std::string> &args)>;

   ScriptedPageState()
   {
      openGate = PlatEvent_Create(true, true, nullptr);
      pumpGate = PlatEvent_Create(true, true, nullptr);
      stalled = PlatEvent_Create(true, false, nullptr);
   }
   ~ScriptedPageState()
   {
      PlatHandle_Close(openGate);
      PlatHandle_Close(pumpGate);
      PlatHandle_Close(stalled);
   }

   /* Stops the UI thread's passes; true once it stands still. */
   bool Stall()
   {
      PlatEvent_Reset(stalled);
      PlatEvent_Reset(pumpGate);
      return PlatWait_One(stalled, 60000) == WAIT_OBJECT_0;
   }
   void Resume() { PlatEvent_Set(pumpGate); }

   std::mutex lock;
   std::map<std::string, Function> functions;
   std::vector<std::string> calls;      /* "name(arg, ...)" in order */
   std::vector<std::string> loads;      /* addresses loaded, the built-in page as "html:" + base */
   bool holdLoads = false;
   bool failOpen = false;
   PlatHandle openGate;
   PlatHandle pumpGate;
   PlatHandle stalled;                  /* set while a pass waits at the closed pump gate */
   int opens = 0;
   int closes = 0;                      /* pages destroyed */
   int redraws = 0;
   int raises = 0;
   bool visible = false;
   std::string title;
};

/* The one state the factory's pages use; a test sets it and clears it. */
inline ScriptedPageState *&
ScriptedState()
{
   static ScriptedPageState *state = nullptr;
   return state;
}

class ScriptedPage : public IHtmlPageHost {
public:
   using Attributes = std::map<std::string, std::string>;

   explicit ScriptedPage(CHtmlDialog &dialog) : dialog_(dialog) {}
   ~ScriptedPage() override
   {
      std::lock_guard<std::mutex> guard(ScriptedState()->lock);
      ScriptedState()->closes++;
   }
   ScriptedPage(const ScriptedPage &) = delete;
   ScriptedPage &operator=(const ScriptedPage &) = delete;

   static std::unique_ptr<IHtmlPageHost> Make(CHtmlDialog &dialog)
   {
      return std::make_unique<ScriptedPage>(dialog);
   }

   bool Open(const CString &caption, int, int) override
   {
      ScriptedPageState &s = *ScriptedState();
      PlatWait_One(s.openGate, INFINITE);
      std::lock_guard<std::mutex> guard(s.lock);
      s.opens++;
      s.title = CStr::ToUtf8(caption);
      return !s.failOpen;
   }
   void LoadHtml(const CString &, const CString &base) override
   {
      Load(u"file://" + base + u"/");
      std::lock_guard<std::mutex> guard(ScriptedState()->lock);
      ScriptedState()->loads.back() = "html:" + CStr::ToUtf8(base);
   }
   void LoadFile(const CString &address) override
   {
      if (dialog_.AllowNavigation(address)) {
         Load(address);
      }
   }
   CString GetAddress() override { return address_; }
   bool HasFunction(const CString &function) override
   {
      std::lock_guard<std::mutex> guard(ScriptedState()->lock);
      return ScriptedState()->functions.count(CStr::ToUtf8(function)) != 0;
   }
   bool Call(const CString &function, const std::vector<CString> &arguments, int32_t &) override
   {
      ScriptedPageState &s = *ScriptedState();
      std::vector<std::string> args;
      std::string call = CStr::ToUtf8(function) + "(";
      for (const CString &a : arguments) {
         args.push_back(CStr::ToUtf8(a));
         call += (args.size() > 1 ? ", " : "") + args.back();
      }
      ScriptedPageState::Function fn;
      {
         std::lock_guard<std::mutex> guard(s.lock);
         s.calls.push_back(call + ")");
         fn = s.functions[CStr::ToUtf8(function)];
      }
      if (fn) {
         fn(*this, args);
      }
      return true;
   }
   void SetVisible(bool visible) override
   {
      std::lock_guard<std::mutex> guard(ScriptedState()->lock);
      ScriptedState()->visible = visible;
   }
   void SetTitle(const CString &title) override
   {
      std::lock_guard<std::mutex> guard(ScriptedState()->lock);
      ScriptedState()->title = CStr::ToUtf8(title);
   }
   void Raise() override
   {
      std::lock_guard<std::mutex> guard(ScriptedState()->lock);
      ScriptedState()->raises++;
   }
   void Redraw() override
   {
      std::lock_guard<std::mutex> guard(ScriptedState()->lock);
      ScriptedState()->redraws++;
   }
   void Pump() override
   {
      if (PlatWait_One(ScriptedState()->pumpGate, 0) != WAIT_OBJECT_0) {
         PlatEvent_Set(ScriptedState()->stalled);
         PlatWait_One(ScriptedState()->pumpGate, INFINITE);
      }
      bool hold;
      {
         std::lock_guard<std::mutex> guard(ScriptedState()->lock);
         hold = ScriptedState()->holdLoads;
      }
      if (!pending_.empty() && !hold) {
         address_ = pending_;
         pending_.clear();
         dialog_.OnDocumentComplete(address_);
      }
   }

   /* The page clicks the element with these attributes; what they are
    * when click() returns. */
   Attributes Click(const std::string &id, Attributes attributes)
   {
      Element element(attributes);
      dialog_.OnClick(CStr::FromUtf8(id), element);
      return attributes;
   }
   /* The page follows a link; whether the dialog let it. */
   bool FollowLink(const std::string &address)
   {
      CString target = CStr::FromUtf8(address);
      if (!dialog_.AllowNavigation(target)) {
         return false;
      }
      Load(target);
      return true;
   }
   CHtmlDialog &Dialog() { return dialog_; }

private:
   class Element : public IHtmlElement {
   public:
      explicit Element(Attributes &attributes) : attributes_(attributes) {}
      CString GetAttribute(const CString &name) override
      {
         auto it = attributes_.find(CStr::ToUtf8(name));
         return it != attributes_.end() ? CStr::FromUtf8(it->second) : CString();
      }
      void SetAttribute(const CString &name, const CString &value) override
      {
         attributes_[CStr::ToUtf8(name)] = CStr::ToUtf8(value);
      }

   private:
      Attributes &attributes_;
   };

   void Load(const CString &address)
   {
      dialog_.OnNavigationStarted();
      pending_ = address;
      std::lock_guard<std::mutex> guard(ScriptedState()->lock);
      ScriptedState()->loads.push_back(CStr::ToUtf8(address));
   }

   CHtmlDialog &dialog_;
   CString address_;
   CString pending_;
};
