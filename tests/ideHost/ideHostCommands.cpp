/*
 * ideHostCommands.cpp --
 *
 *    The stand-in environment's command bars, commands, event objects and
 *    debugger (see ideHostCommands.h), and the members of the base
 *    objects that reach them.
 */
#include "ideHost/ideHost.h"

#include <algorithm>

#include "halden/haldenStrings.h"
#include "halden/utils.h"

namespace {

// Copies a BSTR by its stored length, so embedded nulls survive, and turns a null BSTR into an
// empty string, which is how automation treats it.
std::u16string
Text(BSTR text)
{
   return text != nullptr ? std::u16string(text, SysStringLen(text)) : u"";
}

bool
IsMissing(const VARIANT &v)
{
   return v.vt == VT_EMPTY || (v.vt == VT_ERROR);
}

std::mutex &
FailureLock()
{
   // Allocated on first use and not deleted, so the lock still exists for calls made while static
   // objects are being destroyed.
   static std::mutex *lock = new std::mutex();
   return *lock;
}

// Hands back the bare map of scripted results; the caller must hold FailureLock() for as long as
// it uses the map or an iterator into it.
std::map<std::string, HRESULT> &
Failures()
{
   static auto *failures = new std::map<std::string, HRESULT>();
   return *failures;
}

void
Note(const std::string &call)
{
   IdeHost_Record().Add(call);
}

}  // namespace

// Scripts hr as the result of the calls matching key, which is either a call name such as
// "Controls.Add" or a call and a caption, such as "Controls.Add:Debug". The result stays in force
// until it is replaced or cleared; it isn't used up by a call.
void
IdeHost_FailCall(const std::string &key, HRESULT hr)
{
   std::lock_guard<std::mutex> guard(FailureLock());
   // S_OK removes just this key. It can't exempt one caption from a failure scripted for the bare
   // call name, because the lookup then falls back to that name.
   if (hr == S_OK) {
      Failures().erase(key);
   } else {
      Failures()[key] = hr;
   }
}

void
IdeHost_ClearFailures(void)
{
   std::lock_guard<std::mutex> guard(FailureLock());
   Failures().clear();
}

// Returns the scripted result for a call, or S_OK if there is none. The key with the caption is
// tried first, so a failure for one object wins over one for the call in general. The match is
// exact, case included, unlike the caption lookups in the collections.
HRESULT
IdeHost_Failure(const std::string &call, const std::u16string &caption)
{
   std::lock_guard<std::mutex> guard(FailureLock());
   auto it = Failures().find(call + ":" + IdeHost_Utf8(caption));
   if (it == Failures().end()) {
      it = Failures().find(call);
   }
   return it == Failures().end() ? S_OK : it->second;
}

/* ---- Controls ---- */

#define CONTROL_CALL(call)                                                   \
   do {                                                                      \
      HRESULT scripted = IdeHost_Failure(call, data.caption);               \
      if (scripted != S_OK) {                                                \
         return scripted;                                                    \
      }                                                                      \
   } while (0)

template <class I>
HRESULT
IdeHostControlBase<I>::get_Caption(BSTR *caption)
{
   // CONTROL_CALL leaves the method here with the scripted result, if there is one, before the
   // output is written. The keys of control members carry no prefix: "get_Caption", not
   // "Control.get_Caption", and buttons and popups share them.
   CONTROL_CALL("get_Caption");
   *caption = IdeHost_Bstr(data.caption);
   return S_OK;
}

template <class I>
HRESULT
IdeHostControlBase<I>::put_Caption(BSTR caption)
{
   // The failure is looked up under the caption the control has now; the new one counts from the
   // next call on.
   CONTROL_CALL("put_Caption");
   data.caption = Text(caption);
   return S_OK;
}

template <class I>
HRESULT
IdeHostControlBase<I>::get_Enabled(VARIANT_BOOL *enabled)
{
   CONTROL_CALL("get_Enabled");
   *enabled = data.enabled ? VARIANT_TRUE : VARIANT_FALSE;
   return S_OK;
}

template <class I>
HRESULT
IdeHostControlBase<I>::put_Enabled(VARIANT_BOOL enabled)
{
   // Recorded ahead of the scripted failure, so refused attempts are visible too. Disabling
   // "Restart" in a collection owned by "Debug" is logged as Control.put_Enabled(Debug/Restart,0).
   Note("Control.put_Enabled(" + IdeHost_Utf8(data.owner != nullptr ? data.owner->owner : u"") +
        "/" + IdeHost_Utf8(data.caption) + "," + (enabled != VARIANT_FALSE ? "1" : "0") + ")");
   CONTROL_CALL("put_Enabled");
   // Anything but VARIANT_FALSE counts as true, so a caller passing 1 instead of VARIANT_TRUE
   // still enables the control.
   data.enabled = enabled != VARIANT_FALSE;
   return S_OK;
}

template <class I>
HRESULT
IdeHostControlBase<I>::put_Visible(VARIANT_BOOL visible)
{
   CONTROL_CALL("put_Visible");
   data.visible = visible != VARIANT_FALSE;
   return S_OK;
}

template <class I>
HRESULT
IdeHostControlBase<I>::put_BeginGroup(VARIANT_BOOL beginGroup)
{
   CONTROL_CALL("put_BeginGroup");
   data.beginGroup = beginGroup != VARIANT_FALSE;
   return S_OK;
}

template <class I>
HRESULT
IdeHostControlBase<I>::get_Control(IDispatch **control)
{
   CONTROL_CALL("get_Control");
   // The control is its own dispatch object. This pointer is also what
   // IdeHostEvents::ControlEvents can use as its key.
   return IdeHost_HandOut(static_cast<IDispatch *>(this), control);
}

// Takes the control out of the collection that owns it. The record entry and the scripted failure
// both read data, so they have to come before the removal, after which no member may be touched.
template <class I>
HRESULT
IdeHostControlBase<I>::Delete()
{
   Note("Control.Delete(" + IdeHost_Utf8(data.caption) + ")");
   CONTROL_CALL("Delete");
   if (data.owner != nullptr) {
      data.owner->Remove(&data);   /* may release this object last */
   }
   return S_OK;
}

// The member bodies above are visible only in this source file, so both forms are instantiated
// here for other files to link against.
template class IdeHostControlBase<_CommandBarButton>;
template class IdeHostControlBase<CommandBarPopup>;

IdeHostButton::IdeHostButton()
{
   AddIid(IID__CommandBarButton);
   // IdeHost_DumpControls reads this type to decide whether the button-only fields are printed.
   data.type = msoControlButton;
}

HRESULT
IdeHostButton::put_Picture(IDispatch *picture)
{
   CONTROL_CALL("put_Picture");
   data.picture = picture;
   return S_OK;
}

HRESULT
IdeHostButton::put_Mask(IDispatch *mask)
{
   CONTROL_CALL("put_Mask");
   data.mask = mask;
   return S_OK;
}

HRESULT
IdeHostButton::put_Style(int32_t style)
{
   CONTROL_CALL("put_Style");
   data.style = style;
   return S_OK;
}

HRESULT
IdeHostButton::put_TooltipText(BSTR text)
{
   CONTROL_CALL("put_TooltipText");
   data.tooltip = Text(text);
   return S_OK;
}

HRESULT
IdeHostButton::get_OnAction(BSTR *action)
{
   CONTROL_CALL("get_OnAction");
   *action = IdeHost_Bstr(data.onAction);
   return S_OK;
}

HRESULT
IdeHostButton::put_OnAction(BSTR action)
{
   CONTROL_CALL("put_OnAction");
   data.onAction = Text(action);
   return S_OK;
}

HRESULT
IdeHostButton::put_ShortcutText(BSTR text)
{
   CONTROL_CALL("put_ShortcutText");
   data.shortcutText = Text(text);
   return S_OK;
}

// A popup owns its child collection from the start, so children can be added before the popup is
// shown or queried.
IdeHostPopup::IdeHostPopup()
{
   AddIid(IID_CommandBarPopup);
   data.type = msoControlPopup;
   data.children = IdeHost_Make<IdeHostControls>();
}

HRESULT
IdeHostPopup::get_Controls(CommandBarControls **controls)
{
   CONTROL_CALL("get_Controls");
   // Refreshed on each query because put_Caption may have renamed the popup since; the children
   // use this name in failure keys and in the record.
   data.children->owner = data.caption;
   return IdeHost_HandOut(data.children.Get(), controls);
}

/* ---- Control collections ---- */

HRESULT
IdeHostControls::get_Count(int32_t *count)
{
   HRESULT scripted = IdeHost_Failure("Controls.get_Count", owner);
   if (scripted != S_OK) {
      return scripted;
   }
   *count = static_cast<int32_t>(controls_.size());
   return S_OK;
}

// Finds a control by 1-based number or by caption. Captions are compared without case and the
// first match wins, so a later duplicate is reachable by number only. Other variant types give
// E_INVALIDARG, and the output is null on each failing path.
HRESULT
IdeHostControls::get_Item(VARIANT index, CommandBarControl **control)
{
   *control = nullptr;
   HRESULT scripted = IdeHost_Failure("Controls.get_Item", owner);
   if (scripted != S_OK) {
      return scripted;
   }
   if (index.vt == VT_I4 || index.vt == VT_I2) {
      int32_t at = index.vt == VT_I4 ? index.lVal : index.iVal;
      if (at < 1 || static_cast<size_t>(at) > controls_.size()) {
         return E_INVALIDARG;
      }
      // The number has been checked to lie between 1 and the size, so the subtraction can't go
      // below zero.
      return IdeHost_HandOut(controls_[at - 1].control.Get(), control);
   }
   if (index.vt == VT_BSTR) {
      std::u16string caption = Text(index.bstrVal);
      for (const Entry &e : controls_) {
         if (HaldenEqualNoCase(e.data->caption, caption)) {
            return IdeHost_HandOut(e.control.Get(), control);
         }
      }
   }
   return E_INVALIDARG;
}

// Creates the control and places it at a zero-based position; a type other than msoControlPopup
// makes a button. The returned data lives inside the control object, so the pointer is good only
// while something, normally this collection, holds the control.
IdeHostControlData *
IdeHostControls::Insert(int32_t type, size_t at, CommandBarControl **out)
{
   IdeHostControlData *data;
   PlatComPtr<CommandBarControl> control;
   if (type == msoControlPopup) {
      auto popup = IdeHost_Make<IdeHostPopup>();
      data = &popup->data;
      control = popup.Get();
   } else {
      auto button = IdeHost_Make<IdeHostButton>();
      data = &button->data;
      control = button.Get();
   }
   // The back pointer lets the control's Delete find the collection to remove itself from.
   data->owner = this;
   // A position past the end means append; without the clamp the iterator below would be out of
   // range.
   at = std::min(at, controls_.size());
   controls_.insert(controls_.begin() + static_cast<ptrdiff_t>(at), Entry{control, data});
   // AddButton and AddPopup pass null here, since they need the data and not an interface
   // reference.
   if (out != nullptr) {
      IdeHost_HandOut(control.Get(), out);
   }
   return data;
}

HRESULT
IdeHostControls::Add(VARIANT type, VARIANT, VARIANT, VARIANT before, VARIANT temporary,
                     CommandBarControl **control)
{
   *control = nullptr;
   HRESULT scripted = IdeHost_Failure("Controls.Add", owner);
   if (scripted != S_OK) {
      return scripted;
   }
   // A missing type means a button. Only buttons and popups are modelled, and other kinds are
   // refused before anything is inserted.
   int32_t kind = IsMissing(type) ? msoControlButton : type.lVal;
   if (kind != msoControlButton && kind != msoControlPopup) {
      return E_INVALIDARG;
   }
   size_t at = controls_.size();
   if (!IsMissing(before)) {
      int32_t position = before.vt == VT_I2 ? before.iVal : before.lVal;
      // The position is 1-based and may be one past the last control. With three controls, 2
      // inserts at index 1, 4 appends at index 3, and 5 is refused.
      if (position < 1 || static_cast<size_t>(position) > controls_.size() + 1) {
         return E_INVALIDARG;
      }
      at = static_cast<size_t>(position - 1);
   }
   IdeHostControlData *data = Insert(kind, at, control);
   // Only a real VT_BOOL that isn't false makes the control temporary; a missing argument leaves
   // it permanent.
   data->temporary = temporary.vt == VT_BOOL && temporary.boolVal != VARIANT_FALSE;
   data->enabled = true;
   return S_OK;
}

// Direct route for building a bar: unlike Add, it consults no scripted failures and doesn't set
// the enabled or temporary fields.
IdeHostControlData *
IdeHostControls::AddButton(const std::u16string &caption)
{
   IdeHostControlData *data = Insert(msoControlButton, controls_.size(), nullptr);
   data->caption = caption;
   return data;
}

IdeHostControlData *
IdeHostControls::AddPopup(const std::u16string &caption)
{
   IdeHostControlData *data = Insert(msoControlPopup, controls_.size(), nullptr);
   data->caption = caption;
   // Set here as well as in get_Controls, because code that reaches children through the data
   // pointer doesn't go through that getter.
   data->children->owner = caption;
   return data;
}

// Zero-based, unlike get_Item, and gives null instead of an error when the index is out of range.
IdeHostControlData *
IdeHostControls::At(size_t index) const
{
   return index < controls_.size() ? controls_[index].data : nullptr;
}

IdeHostControlData *
IdeHostControls::Find(const std::u16string &caption) const
{
   for (const Entry &e : controls_) {
      if (HaldenEqualNoCase(e.data->caption, caption)) {
         return e.data;
      }
   }
   return nullptr;
}

// Matches by the address of the data, not by caption, so two controls with the same caption stay
// distinct. Data that isn't in the collection is ignored.
void
IdeHostControls::Remove(const IdeHostControlData *data)
{
   for (auto it = controls_.begin(); it != controls_.end(); ++it) {
      if (it->data == data) {
         // Keeps the control alive until the vector is consistent again, so its destructor can't
         // run in the middle of the erase.
         PlatComPtr<CommandBarControl> last = it->control;   /* released after the erase */
         controls_.erase(it);
         return;
      }
   }
}

/* ---- Command bars ---- */

IdeHostCommandBar::IdeHostCommandBar(const std::u16string &barName) : name(barName)
{
   // The bar's name stands in for the popup caption in the failure keys and record entries of its
   // top-level controls.
   controls->owner = barName;
}

// The bar counterpart of CONTROL_CALL: it returns early with a result scripted for the bar's name.
// The keys used with it do carry the "Bar." prefix.
#define BAR_CALL(call)                                                   \
   do {                                                                  \
      HRESULT scripted = IdeHost_Failure(call, name);                   \
      if (scripted != S_OK) {                                            \
         return scripted;                                                \
      }                                                                  \
   } while (0)

HRESULT
IdeHostCommandBar::get_Name(BSTR *out)
{
   *out = IdeHost_Bstr(name);
   return S_OK;
}

HRESULT
IdeHostCommandBar::get_Controls(CommandBarControls **out)
{
   BAR_CALL("Bar.get_Controls");
   return IdeHost_HandOut(controls.Get(), out);
}

HRESULT
IdeHostCommandBar::get_Protection(int32_t *out)
{
   BAR_CALL("Bar.get_Protection");
   *out = protection;
   return S_OK;
}

HRESULT
IdeHostCommandBar::put_Protection(int32_t value)
{
   // The attempt is recorded with the requested value even if the scripted failure below leaves
   // protection as it was.
   Note("Bar.put_Protection(" + IdeHost_Utf8(name) + "," + std::to_string(value) + ")");
   BAR_CALL("Bar.put_Protection");
   protection = value;
   return S_OK;
}

HRESULT
IdeHostCommandBar::get_Visible(VARIANT_BOOL *out)
{
   BAR_CALL("Bar.get_Visible");
   *out = visible ? VARIANT_TRUE : VARIANT_FALSE;
   return S_OK;
}

HRESULT
IdeHostCommandBar::put_Visible(VARIANT_BOOL value)
{
   BAR_CALL("Bar.put_Visible");
   visible = value != VARIANT_FALSE;
   return S_OK;
}

// Defines a getter and setter pair over one integer field. The failure keys come from the first
// argument, so BAR_FIELD(Left, left) answers to "Bar.get_Left" and "Bar.put_Left". Neither
// accessor writes to the record.
#define BAR_FIELD(Name, field)                           \
   HRESULT IdeHostCommandBar::get_##Name(int32_t *out)   \
   {                                                     \
      BAR_CALL("Bar.get_" #Name);                        \
      *out = field;                                      \
      return S_OK;                                       \
   }                                                     \
   HRESULT IdeHostCommandBar::put_##Name(int32_t value)  \
   {                                                     \
      BAR_CALL("Bar.put_" #Name);                        \
      field = value;                                     \
      return S_OK;                                       \
   }
BAR_FIELD(Position, position)
BAR_FIELD(RowIndex, rowIndex)
BAR_FIELD(Left, left)
BAR_FIELD(Top, top)
BAR_FIELD(Width, width)
BAR_FIELD(Height, height)

HRESULT
IdeHostCommandBar::Delete()
{
   // The name is read before the removal, which may drop the last reference to this bar.
   Note("Bar.Delete(" + IdeHost_Utf8(name) + ")");
   BAR_CALL("Bar.Delete");
   if (owner != nullptr) {
      owner->Remove(this);
   }
   return S_OK;
}

IdeHostCommandBars::IdeHostCommandBars()
{
   AddIid(IID__CommandBars);
   // The menu bar is kept apart from bars_, so get_Item finds it neither by number nor by name;
   // get_ActiveMenuBar is the way to it.
   menuBar = IdeHost_Make<IdeHostCommandBar>(u"Menu Bar");
}

HRESULT
IdeHostCommandBars::get_ActiveMenuBar(CommandBar **out)
{
   HRESULT scripted = IdeHost_Failure("Bars.get_ActiveMenuBar");
   if (scripted != S_OK) {
      return scripted;
   }
   return IdeHost_HandOut(menuBar.Get(), out);
}

// Finds a bar by 1-based number or by name without regard to case. Scripted failures apply to
// lookups by name only.
HRESULT
IdeHostCommandBars::get_Item(VARIANT index, CommandBar **out)
{
   *out = nullptr;
   if (index.vt == VT_I4 || index.vt == VT_I2) {
      int32_t at = index.vt == VT_I4 ? index.lVal : index.iVal;
      if (at < 1 || static_cast<size_t>(at) > bars_.size()) {
         return E_INVALIDARG;
      }
      return IdeHost_HandOut(bars_[at - 1].Get(), out);
   }
   if (index.vt == VT_BSTR) {
      // The key uses the name as the caller spelled it, with its case, whether or not such a bar
      // exists.
      HRESULT scripted = IdeHost_Failure("Bars.get_Item", Text(index.bstrVal));
      if (scripted != S_OK) {
         return scripted;
      }
      IdeHostCommandBar *bar = Find(Text(index.bstrVal));
      return bar != nullptr ? IdeHost_HandOut(bar, out) : E_INVALIDARG;
   }
   return E_INVALIDARG;
}

HRESULT
IdeHostCommandBars::Add(VARIANT name, VARIANT position, VARIANT, VARIANT temporary,
                        CommandBar **out)
{
   *out = nullptr;
   HRESULT scripted = IdeHost_Failure("Bars.Add");
   if (scripted != S_OK) {
      return scripted;
   }
   // A name is required. It isn't checked against existing bars, and with duplicates Find returns
   // the one added first.
   if (name.vt != VT_BSTR) {
      return E_INVALIDARG;
   }
   IdeHostCommandBar *bar = AddBar(Text(name.bstrVal));
   if (!IsMissing(position)) {
      bar->position = position.lVal;
   }
   bar->temporary = temporary.vt == VT_BOOL && temporary.boolVal != VARIANT_FALSE;
   // A bar made through the automation call starts hidden, so the caller has to show it with
   // put_Visible.
   bar->visible = false;
   return IdeHost_HandOut(bar, out);
}

// The collection keeps the owning reference; the raw pointer returned is good until the bar is
// removed.
IdeHostCommandBar *
IdeHostCommandBars::AddBar(const std::u16string &name)
{
   auto bar = IdeHost_Make<IdeHostCommandBar>(name);
   bar->owner = this;
   bars_.push_back(bar);
   return bar.Get();
}

IdeHostCommandBar *
IdeHostCommandBars::Find(const std::u16string &name) const
{
   for (const auto &bar : bars_) {
      if (HaldenEqualNoCase(bar->name, name)) {
         return bar.Get();
      }
   }
   return nullptr;
}

void
IdeHostCommandBars::Remove(const IdeHostCommandBar *bar)
{
   for (auto it = bars_.begin(); it != bars_.end(); ++it) {
      if (it->Get() == bar) {
         // Holds the bar past the erase, since the call usually comes from that bar's own Delete.
         PlatComPtr<IdeHostCommandBar> last = *it;
         bars_.erase(it);
         return;
      }
   }
}

// Fills the bars with the menus and toolbars that lookups by caption expect, using the captions
// for localeId. withoutTools leaves out the Tools menu and with it the second "attach to process"
// button; the one under Debug stays. It only adds, so it should start from an empty set of bars.
void
IdeHost_BuildCommandBars(IdeHostCommandBars *bars, uint32_t localeId, bool withoutTools)
{
   std::u16string c[CAPTION_COUNT];
   GetIDECaptions(localeId, c);
   IdeHostControls *menus = bars->menuBar->controls;
   menus->AddPopup(u"&File");
   menus->AddPopup(u"&Edit");
   menus->AddPopup(u"&View");
   // AddPopup returns the popup's data, and its children collection takes the button, which puts
   // the item inside the menu and not beside it.
   menus->AddPopup(c[CAPTION_PROJECT])->children->AddButton(c[CAPTION_SET_STARTUP_PROJECT]);
   IdeHostControls *debug = menus->AddPopup(c[CAPTION_DEBUG])->children;
   for (HaldenCaption item :
        {CAPTION_START_DEBUGGING, CAPTION_START_WITHOUT_DEBUGGING, CAPTION_ATTACH_TO_PROCESS,
         CAPTION_DETACH_ALL, CAPTION_BREAK_ALL, CAPTION_RESTART, CAPTION_STEP_INTO,
         CAPTION_STEP_OVER, CAPTION_STEP_OUT}) {
      debug->AddButton(c[item]);
   }
   if (!withoutTools) {
      menus->AddPopup(c[CAPTION_TOOLS])->children->AddButton(c[CAPTION_ATTACH_TO_PROCESS]);
   }
   menus->AddPopup(u"&Window");
   menus->AddPopup(u"&Help");

   // Nineteen filler bars, "Bar 1" to "Bar 19". In a set that was empty, the "Debug" bar therefore
   // gets number 20, and the code window bar number 21.
   for (int i = 1; i < 20; i++) {
      bars->AddBar(u"Bar " + PlatCom_Utf16FromUtf8(std::to_string(i).c_str()));
   }
   IdeHostControls *toolbar = bars->AddBar(u"Debug")->controls;
   for (HaldenCaption item : {CAPTION_START_DEBUGGING, CAPTION_START_WITHOUT_DEBUGGING,
                              CAPTION_ATTACH_TO_PROCESS, CAPTION_BREAK_ALL, CAPTION_STEP_INTO,
                              CAPTION_STEP_OVER, CAPTION_STEP_OUT}) {
      toolbar->AddButton(c[item]);
   }
   // The code window bar mixes fixed captions with localized ones, so the localized items sit
   // between unrelated neighbours.
   IdeHostCommandBar *code = bars->AddBar(STR_BAR_CODE_WINDOW);
   code->protection = 2;
   code->controls->AddButton(u"Go To Definition");
   code->controls->AddButton(c[CAPTION_RUN_TO_CURSOR]);
   code->controls->AddButton(c[CAPTION_SET_NEXT_STATEMENT]);
   code->controls->AddButton(u"Cu&t");
   IdeHostControls *processes = bars->AddBar(STR_BAR_PROCESSES_WINDOW)->controls;
   processes->AddButton(c[CAPTION_DETACH_PROCESS]);
   processes->AddButton(c[CAPTION_ATTACH_TO_PROCESS]);
   processes->AddButton(c[CAPTION_DETACH_WHEN_STOPPED]);
   IdeHostControls *threads = bars->AddBar(STR_BAR_THREADS_WINDOW)->controls;
   threads->AddButton(c[CAPTION_FREEZE]);
   threads->AddButton(c[CAPTION_SWITCH_TO_THREAD]);
   IdeHostControls *debugBar = bars->AddBar(STR_BAR_DEBUG)->controls;
   debugBar->AddButton(c[CAPTION_START_NEW_INSTANCE]);
   debugBar->AddButton(c[CAPTION_STEP_INTO_NEW_INSTANCE]);
   bars->AddBar(STR_BAR_PROJECT)->controls->AddButton(c[CAPTION_SET_STARTUP_PROJECT]);
}

// Writes one line per control in collection order, numbered from 1 as in get_Item. The third
// control, a popup "&View", begins with: 3 popup "&View" enabled=. It doesn't descend into popups;
// dump their children separately.
std::string
IdeHost_DumpControls(const IdeHostControls *controls)
{
   std::string out;
   for (size_t i = 0; i < controls->Size(); i++) {
      const IdeHostControlData *d = controls->At(i);
      out += std::to_string(i + 1) + (d->type == msoControlPopup ? " popup " : " button ") + "\"" +
             IdeHost_Utf8(d->caption) + "\"";
      // Style, tooltip, action and pictures are printed for buttons only, so popup lines are
      // shorter.
      if (d->type == msoControlButton) {
         out += " style=" + std::to_string(d->style) + " tip=\"" + IdeHost_Utf8(d->tooltip) +
                "\" action=\"" + IdeHost_Utf8(d->onAction) + "\"";
         out += std::string(" picture=") + (d->picture != nullptr ? "yes" : "no") +
                " mask=" + (d->mask != nullptr ? "yes" : "no");
      }
      out += std::string(" enabled=") + (d->enabled ? "1" : "0") +
             " visible=" + (d->visible ? "1" : "0") + " group=" + (d->beginGroup ? "1" : "0") +
             " temporary=" + (d->temporary ? "1" : "0") + "\n";
   }
   return out;
}

/* ---- Commands ---- */

IdeHostCommand::IdeHostCommand(const std::u16string &n, const std::u16string &g, int32_t i)
   : name(n), guid(g), id(i)
{
}

HRESULT
IdeHostCommand::get_Name(BSTR *out)
{
   *out = IdeHost_Bstr(name);
   return S_OK;
}

HRESULT
IdeHostCommand::get_Guid(BSTR *out)
{
   HRESULT scripted = IdeHost_Failure("Command.get_Guid", name);
   if (scripted != S_OK) {
      return scripted;
   }
   *out = IdeHost_Bstr(guid);
   return S_OK;
}

HRESULT
IdeHostCommand::get_ID(int32_t *out)
{
   *out = id;
   return S_OK;
}

HRESULT
IdeHostCommand::Delete()
{
   Note("Command.Delete(" + IdeHost_Utf8(name) + ")");
   // Only marks the command. It stays in the vector, so pointers to it remain valid and the ids
   // AddCommand derives from the vector's size aren't given out twice.
   deleted = true;
   return S_OK;
}

// Returns the bindings as a zero-based array of VARIANTs holding strings. No bindings gives an
// empty array, not an empty VARIANT. The caller owns the result and must clear it.
HRESULT
IdeHostCommand::get_Bindings(VARIANT *out)
{
   Note("Command.get_Bindings(" + IdeHost_Utf8(name) + ")");
   VariantInit(out);
   SAFEARRAY *array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(bindings.size()));
   if (array == nullptr) {
      return E_OUTOFMEMORY;
   }
   for (size_t i = 0; i < bindings.size(); i++) {
      VARIANT text;
      VariantInit(&text);
      text.vt = VT_BSTR;
      text.bstrVal = SysAllocStringLen(bindings[i].data(), static_cast<uint32_t>(bindings[i].size()));
      int32_t index = static_cast<int32_t>(i);
      SafeArrayPutElement(array, &index, &text);
      // SafeArrayPutElement stores its own copy, so the local string has to be freed on each pass.
      VariantClear(&text);
   }
   out->vt = VT_ARRAY | VT_VARIANT;
   out->parray = array;
   return S_OK;
}

// Replaces all bindings with those in the array; an empty array removes them. Each element must be
// a string containing "::", so "Global::F5" is accepted and "F5" is refused.
HRESULT
IdeHostCommand::put_Bindings(VARIANT in)
{
   Note("Command.put_Bindings(" + IdeHost_Utf8(name) + ")");
   if (in.vt != (VT_ARRAY | VT_VARIANT) || in.parray == nullptr) {
      return E_INVALIDARG;
   }
   std::vector<std::u16string> texts;
   for (uint32_t i = 0; i < in.parray->count; i++) {
      const VARIANT &v = in.parray->data[i];
      if (v.vt != VT_BSTR) {
         return E_INVALIDARG;
      }
      std::u16string text(v.bstrVal != nullptr ? v.bstrVal : u"", v.bstrVal != nullptr ? SysStringLen(v.bstrVal) : 0);
      if (text.find(u"::") == std::u16string::npos) {
         return E_INVALIDARG;
      }
      texts.push_back(text);
   }
   // Assigned only after the whole array has passed, so one bad element leaves the old bindings
   // intact.
   bindings = texts;
   return S_OK;
}

HRESULT
IdeHostCommands::AddNamedCommand(IDispatch *, BSTR name, BSTR buttonText, BSTR tooltip,
                                 VARIANT_BOOL, int32_t, SAFEARRAY **, int32_t status,
                                 Command **command)
{
   *command = nullptr;
   // The command is stored under the add-in's ProgID, a dot and the short name. Item needs this
   // full name, while the failure key below uses the short one.
   std::u16string full = addInProgId + u"." + Text(name);
   Note("Commands.AddNamedCommand(" + IdeHost_Utf8(full) + ")");
   HRESULT scripted = IdeHost_Failure("Commands.AddNamedCommand", Text(name));
   if (scripted != S_OK) {
      return scripted;
   }
   // Find skips deleted commands, so a name can be added again after its command was deleted.
   if (Find(full) != nullptr) {
      return E_INVALIDARG;   /* the environment refuses a name it has */
   }
   IdeHostCommand *c = AddCommand(full);
   c->buttonText = Text(buttonText);
   c->tooltip = Text(tooltip);
   c->status = status;
   return IdeHost_HandOut(c, command);
}

HRESULT
IdeHostCommands::Item(VARIANT index, int32_t, Command **command)
{
   *command = nullptr;
   // Lookup is by name only; a numeric index is refused and leaves no record entry.
   if (index.vt != VT_BSTR) {
      return E_INVALIDARG;
   }
   Note("Commands.Item(" + IdeHost_Utf8(Text(index.bstrVal)) + ")");
   IdeHostCommand *c = Find(Text(index.bstrVal));
   return c != nullptr ? IdeHost_HandOut(c, command) : E_INVALIDARG;
}

IdeHostCommand *
IdeHostCommands::AddCommand(const std::u16string &name)
{
   char guid[64];
   // The GUID and the id both follow from the count so far: the first command ends in 000001 and
   // has id 100, the tenth ends in 00000A and has id 109. Runs that add commands in the same order
   // therefore get the same values.
   snprintf(guid, sizeof guid, "{5EFC7975-14BC-11CF-9B2B-00AA00%06zX}", commands.size() + 1);
   auto c = IdeHost_Make<IdeHostCommand>(name, PlatCom_Utf16FromUtf8(guid),
                                         static_cast<int32_t>(100 + commands.size()));
   commands.push_back(c);
   return c.Get();
}

IdeHostCommand *
IdeHostCommands::Find(const std::u16string &name) const
{
   for (const auto &c : commands) {
      if (!c->deleted && HaldenEqualNoCase(c->name, name)) {
         return c.Get();
      }
   }
   return nullptr;
}

/* ---- Events ---- */

namespace {

// The connection point for one event interface. It keeps no sinks of its own: they live in the
// source, tagged with the interface, where Fire picks them out.
class EventPoint final : public IdeHostUnknown<IConnectionPoint> {
public:
   EventPoint(IdeHostEventSource *source, const IID &iid) : source_(source), iid_(iid)
   {
      AddIid(IID_IConnectionPoint);
   }
   HRESULT GetConnectionInterface(IID *iid) override
   {
      *iid = iid_;
      return S_OK;
   }
   HRESULT GetConnectionPointContainer(IConnectionPointContainer **) override { return E_NOTIMPL; }
   HRESULT Advise(IUnknown *sink, uint32_t *cookie) override
   {
      IDispatch *dispatch = nullptr;
      // The sink must answer for the event interface itself; support for IDispatch alone isn't
      // enough.
      if (sink == nullptr ||
          FAILED(sink->QueryInterface(iid_, reinterpret_cast<void **>(&dispatch)))) {
         return E_NOINTERFACE;
      }
      PlatComPtr<IDispatch> held(dispatch);
      // QueryInterface already added a reference and held has its own, so the first is given back
      // here.
      dispatch->Release();
      *cookie = source_->nextCookie++;
      source_->sinks.push_back({iid_, *cookie, held});
      Note("Events.Advise");
      return S_OK;
   }
   HRESULT Unadvise(uint32_t cookie) override
   {
      // Cookies are numbered per source, so the cookie alone identifies the sink. Erasing the
      // entry drops the reference to it, and an unknown cookie is reported as not connected.
      for (auto it = source_->sinks.begin(); it != source_->sinks.end(); ++it) {
         if (it->cookie == cookie) {
            source_->sinks.erase(it);
            Note("Events.Unadvise");
            return S_OK;
         }
      }
      return CONNECT_E_NOCONNECTION;
   }

private:
   // An owning reference, so a client that keeps only the connection point can still call Unadvise
   // later.
   PlatComPtr<IdeHostEventSource> source_;
   IID iid_;
};

class EventContainer final : public IdeHostUnknown<IConnectionPointContainer> {
public:
   EventContainer(IdeHostEventSource *source, const std::vector<IID> &iids)
      : source_(source), iids_(iids)
   {
      AddIid(IID_IConnectionPointContainer);
   }
   HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint **point) override
   {
      *point = nullptr;
      // Only the interfaces given to the source are offered; any other gets E_NOINTERFACE and a
      // null point.
      for (const IID &known : iids_) {
         if (known == iid) {
            *point = new EventPoint(source_, iid);
            (*point)->AddRef();
            return S_OK;
         }
      }
      return E_NOINTERFACE;
   }

private:
   IdeHostEventSource *source_;   /* the source holds this container */
   // The event interfaces this source raises; the sources made by IdeHostEvents pass one each.
   std::vector<IID> iids_;
};

}  // namespace

IdeHostEventSource::IdeHostEventSource(const std::vector<IID> &iids)
{
   container_ = static_cast<IUnknown *>(new EventContainer(this, iids));
}

size_t
IdeHostEventSource::Sinks() const
{
   return sinks.size();
}

// Delivers one event to the sinks advised for iid, in the order they were advised. Returns the
// first result that isn't S_OK and skips the sinks after it; no sinks at all gives S_OK.
HRESULT
IdeHostEventSource::Fire(REFIID iid, DISPID dispId, std::vector<VARIANT> args)
{
   // IDispatch::Invoke expects arguments last to first. Callers pass them in natural order, so {a,
   // b, c} arrives with c at index 0.
   std::reverse(args.begin(), args.end());
   DISPPARAMS params{args.data(), nullptr, static_cast<uint32_t>(args.size()), 0};
   // A handler may advise or unadvise while it runs, which would invalidate an iterator over
   // sinks. The copy also holds references, so a sink removed halfway still gets this event.
   std::vector<PlatComPtr<IDispatch>> targets;
   for (const Sink &s : sinks) {
      if (s.iid == iid) {
         targets.push_back(s.sink);
      }
   }
   for (const auto &sink : targets) {
      HRESULT hr = sink->Invoke(dispId, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr);
      if (hr != S_OK) {
         return hr;
      }
   }
   return S_OK;
}

/* The container is a separate object, handed out for IConnectionPointContainer. */
HRESULT
IdeHostEventSource::QueryInterface(REFIID iid, void **object)
{
   if (object != nullptr && iid == IID_IConnectionPointContainer) {
      // The caller's reference, as QueryInterface requires, on top of the one the source holds.
      container_->AddRef();
      *object = container_.Get();
      return S_OK;
   }
   return IdeHostObject<IDispatch>::QueryInterface(iid, object);
}

HRESULT
IdeHostEvents::get_CommandBarEvents(IDispatch *control, IDispatch **handler)
{
   HRESULT scripted = IdeHost_Failure("Events.get_CommandBarEvents");
   if (scripted != S_OK) {
      return scripted;
   }
   return IdeHost_HandOut(static_cast<IDispatch *>(ControlEvents(control)), handler);
}

HRESULT
IdeHostEvents::get_CommandEvents(BSTR guid, int32_t id, IDispatch **handler)
{
   HRESULT scripted = IdeHost_Failure("Events.get_CommandEvents");
   if (scripted != S_OK) {
      return scripted;
   }
   return IdeHost_HandOut(static_cast<IDispatch *>(CommandEvents(Text(guid), id)), handler);
}

// The source is made on first request and then reused, so sinks advised through one request are
// seen by later ones.
HRESULT
IdeHostEvents::get_DebuggerEvents(IDispatch **handler)
{
   if (debuggerEvents == nullptr) {
      debuggerEvents = IdeHost_Make<IdeHostEventSource>(std::vector<IID>{DIID__dispDebuggerEvents});
   }
   return IdeHost_HandOut(static_cast<IDispatch *>(debuggerEvents.Get()), handler);
}

HRESULT
IdeHostEvents::get_SolutionEvents(IDispatch **handler)
{
   if (solutionEvents == nullptr) {
      solutionEvents = IdeHost_Make<IdeHostEventSource>(std::vector<IID>{DIID__dispSolutionEvents});
   }
   return IdeHost_HandOut(static_cast<IDispatch *>(solutionEvents.Get()), handler);
}

// Keyed by the pointer value, so a test must pass the same interface pointer the client used to
// reach the sinks it advised. An unseen control gets a new source.
IdeHostEventSource *
IdeHostEvents::ControlEvents(IDispatch *control)
{
   auto &source = controlEvents[control];
   if (source == nullptr) {
      source = IdeHost_Make<IdeHostEventSource>(std::vector<IID>{DIID__dispCommandBarControlEvents});
   }
   return source.Get();
}

IdeHostEventSource *
IdeHostEvents::CommandEvents(const std::u16string &guid, int32_t id)
{
   // The key joins GUID and id, so two commands in the same group keep separate sinks. The GUID
   // text is compared as spelled, case included.
   auto &source = commandEvents[guid + u":" + PlatCom_Utf16FromUtf8(std::to_string(id).c_str())];
   if (source == nullptr) {
      source = IdeHost_Make<IdeHostEventSource>(std::vector<IID>{DIID__dispCommandEvents});
   }
   return source.Get();
}

/* ---- Debugger ---- */

HRESULT
IdeHostDebugger::get_CurrentMode(int32_t *out)
{
   Note("Debugger.get_CurrentMode");
   // A scripted mode failure returns without writing the output.
   if (modeResult != S_OK) {
      return modeResult;
   }
   *out = mode;
   return S_OK;
}

HRESULT
IdeHostDebugger::Go(VARIANT_BOOL)
{
   Note("Debugger.Go");
   // Runs before the result is picked, so the callback can fire events in the middle of the call
   // or queue the result this very call returns.
   if (onGo) {
      onGo();
   }
   if (goResults.empty()) {
      return S_OK;
   }
   // Results are used up in order. With {E_FAIL, S_OK} queued, the first Go fails, the second
   // succeeds, and later ones find the queue empty and succeed too.
   HRESULT hr = goResults.front();
   goResults.erase(goResults.begin());
   return hr;
}

HRESULT
IdeHostDebugger::RunToCursor(VARIANT_BOOL)
{
   Note("Debugger.RunToCursor");
   return runToCursorResult;
}

HRESULT
IdeHostDebugger::Stop(VARIANT_BOOL wait)
{
   Note("Debugger.Stop");
   // Keeps the wait flag of each call, in call order, since the record entry doesn't show it.
   stopWaits.push_back(wait != VARIANT_FALSE);
   return S_OK;
}

HRESULT
IdeHostDebugger::TerminateAll()
{
   Note("Debugger.TerminateAll");
   return S_OK;
}

/* ---- The base objects' members that reach these ---- */

HRESULT
IdeHostDte::get_CommandBars(IDispatch **out)
{
   Note("DTE.get_CommandBars");
   // Leaving commandBars null is how a test presents an environment that has no command bars to
   // give.
   if (commandBars == nullptr) {
      *out = nullptr;
      return E_FAIL;
   }
   return IdeHost_HandOut(static_cast<IDispatch *>(commandBars.Get()), out);
}

HRESULT
IdeHostDte::get_Commands(Commands **out)
{
   return IdeHost_HandOut(commands.Get(), out);
}

HRESULT
IdeHostDte::get_Events(Events **out)
{
   return IdeHost_HandOut(events.Get(), out);
}

HRESULT
IdeHostDte::get_Debugger(Debugger **out)
{
   // Scripted under the bare call name, so the failure is the same for each request until it is
   // cleared.
   HRESULT scripted = IdeHost_Failure("DTE.get_Debugger");
   if (scripted != S_OK) {
      *out = nullptr;
      return scripted;
   }
   return IdeHost_HandOut(debugger.Get(), out);
}

HRESULT
IdeHostConfiguration::get_IsRunable(VARIANT_BOOL *out)
{
   *out = runnable ? VARIANT_TRUE : VARIANT_FALSE;
   return S_OK;
}

HRESULT
IdeHostProject::get_Properties(Properties **out)
{
   return IdeHost_HandOut(properties.Get(), out);
}

HRESULT
IdeHostProject::get_Collection(Projects **out)
{
   return IdeHost_HandOut(collection, out);
}

HRESULT
IdeHostProjects::get_Count(int32_t *count)
{
   Note("Projects.get_Count");
   *count = static_cast<int32_t>(items.size());
   return S_OK;
}

HRESULT
IdeHostProjects::Item(VARIANT index, Project **project)
{
   *project = nullptr;
   if (index.vt != VT_I4 || index.lVal < 1 || static_cast<size_t>(index.lVal) > items.size()) {
      return E_INVALIDARG;
   }
   // QueryInterface both selects the Project interface and adds the caller's reference; if the
   // item refuses, its error is returned as it is.
   return items[index.lVal - 1]->QueryInterface(IID_Project, reinterpret_cast<void **>(project));
}

HRESULT
IdeHostVCDebugSettings::get_DebuggerFlavor(int32_t *out)
{
   Note("VCDebugSettings.get_DebuggerFlavor");
   // The read was recorded above, so a scripted failure still counts as an attempt, and the output
   // isn't written.
   if (flavorGetResult != S_OK) {
      return flavorGetResult;
   }
   *out = flavor;
   return S_OK;
}

HRESULT
IdeHostVCDebugSettings::put_DebuggerFlavor(int32_t value)
{
   Note("VCDebugSettings.put_DebuggerFlavor(" + std::to_string(value) + ")");
   // On a scripted failure the old flavor stays in place, although the record shows the value that
   // was asked for.
   if (flavorPutResult != S_OK) {
      return flavorPutResult;
   }
   flavor = value;
   return S_OK;
}
