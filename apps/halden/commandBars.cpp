/*
 * commandBars.cpp --
 *
 *    The add-in's places in the environment's command bars: its popup
 *    menu after the Tools menu, its permanent toolbar, its entry in the
 *    code editor's context menu, and their removal; and the switching of
 *    the environment's own debug items while a session runs, with their
 *    keyboard commands blocked through command-event subscriptions.
 *
 *    The environment's menus are found by their captions in its locale
 *    (m_captions, filled by SetCaptions). m_cmdEventHooks holds an entry
 *    exactly while the add-in keeps an environment command switched off.
 *    UI thread only.
 */
#include <algorithm>
#include <functional>

#include "halden/commands.h"
#include "halden/connect.h"
#include "halden/connectInt.h"
#include "halden/haldenResource.h"
#include "halden/prefMgr.h"
#include "halden/utils.h"

// These identifiers have to agree with the environment's own interfaces to the digit. A wrong one
// still compiles and shows up when QueryInterface or FindConnectionPoint fails at run time.
const IID IID__CommandBars = {0x000C0302, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID__CommandBarButton = {0x000C030E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_CommandBarPopup = {0x000C030A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDTCommandTarget = {0x7EF39A3E, 0x590D, 0x4879, {0x88, 0xD4, 0xC9, 0xBE, 0x5B, 0xCF, 0xD9, 0x2E}};
const IID DIID__dispCommandBarControlEvents = {0x987FB893, 0xF96D, 0x11D0, {0xBB, 0xBB, 0x00, 0xA0, 0xC9, 0x0F, 0x27, 0x44}};
const IID DIID__dispDebuggerEvents = {0x46209330, 0x0FBA, 0x11D3, {0xB8, 0x80, 0x00, 0xC0, 0x4F, 0x79, 0xE4, 0x79}};
const IID DIID__dispSolutionEvents = {0xFBCFF1C2, 0x261C, 0x11D1, {0xAE, 0x5E, 0x00, 0xA0, 0xC9, 0x0F, 0x26, 0xF4}};
const IID DIID__dispCommandEvents = {0xFF2D5C12, 0xFEEA, 0x11D0, {0xBB, 0xC8, 0x00, 0xA0, 0xC9, 0x0F, 0x27, 0x44}};

namespace {

/* The Debug toolbar's position among the environment's command bars. */
const int32_t VS_DEBUG_TOOLBAR_INDEX = 20;

// Names for error reports, looked up with the index that AddButtons uses for m_Btns. The order has
// to follow the BTN_ values, and an entry left out would leave a null pointer at the end.
const char *const btnConstants[BTN_COUNT] = {
   "BTN_STARTDEBUG", "BTN_REPLAY", "BTN_ATTACHDEBUG", "BTN_REPLAYATTACH", "BTN_RESTARTDEBUG",
   "BTN_STARTNODEBUG", "BTN_RECORD", "BTN_REVERSECONTINUE", "BTN_REVERSERUNTOCURSOR",
   "BTN_TAKESNAPSHOT", "BTN_CANCELDEBUG", "BTN_CONFIGURE", "BTN_HELP", "BTN_ABOUT",
};

// An empty variant, passed to Add in the places of arguments that the add-in does not set.
VARIANT
Missing()
{
   VARIANT v;
   VariantInit(&v);
   return v;
}

/* The environment's command bars interface. */
HRESULT
GetCommandBars(_CommandBars **pCommandBars)
{
   PlatComPtr<_DTE> pDTE = HeldDTE();
   if (!HALDEN_CHECK(pDTE != nullptr)) {
      return E_FAIL;
   }
   PlatComPtr<IDispatch> pDispCmdBars;
   HRESULT hr = HALDEN_CALL(pDTE->get_CommandBars(&pDispCmdBars));
   if (hr != S_OK) {
      return hr;
   }
   // A call that succeeds without delivering an object is turned into E_FAIL here, so both cases
   // are reported under the one text and callers can rely on the pointer after S_OK.
   hr = HALDEN_CALL_AS(pDispCmdBars != nullptr
                          ? pDispCmdBars.QueryInterface(IID__CommandBars, pCommandBars)
                          : E_FAIL,
                       "pDispCmdBars->QueryInterface<_CommandBars>(&pCommandBars)");
   return hr;
}

/*
 * The environment's command bar of that name and its controls; failures
 * reported, a missing bar as E_FAIL.
 */
HRESULT
NamedBarControls(const std::u16string &name, PlatComPtr<CommandBar> &pCommandBar,
                 PlatComPtr<CommandBarControls> &pControls)
{
   PlatComPtr<_CommandBars> pCommandBars;
   HRESULT hr = GetCommandBars(&pCommandBars);
   if (hr != S_OK) {
      return hr;
   }
   // Kept in a local so that the text lives as long as the variant made from it is in use.
   OwnedBstr barName(name);
   if ((hr = HALDEN_CALL_AS(pCommandBars->get_Item(TextVariant(barName), &pCommandBar),
                            "pCommandBars->get_Item(var, &pCommandBar)")) != S_OK) {
      return hr;
   }
   // get_Item may succeed and still deliver nothing; without this check the next call would go
   // through a null pointer.
   if (!HALDEN_CHECK(pCommandBar != nullptr)) {
      return E_FAIL;
   }
   return HALDEN_CALL(pCommandBar->get_Controls(&pControls));
}

/* The controls of the environment's active menu bar; failures reported. */
HRESULT
MenuBarControls(PlatComPtr<CommandBarControls> &pMenubarControls)
{
   // Asks afresh for the active menu bar, since it is looked up when needed and not held between
   // calls.
   PlatComPtr<_CommandBars> pCommandBars;
   HRESULT hr = GetCommandBars(&pCommandBars);
   if (hr != S_OK) {
      return hr;
   }
   PlatComPtr<CommandBar> pMenubar;
   if ((hr = HALDEN_CALL(pCommandBars->get_ActiveMenuBar(&pMenubar))) != S_OK) {
      return hr;
   }
   return HALDEN_CALL(pMenubar->get_Controls(&pMenubarControls));
}

/*
 * Runs body with the bar's protection lifted, then puts the protection
 * back: body's failure first, else the restoring one.
 */
template <typename Body>
HRESULT
Unprotected(CommandBar *pCommandBar, Body body)
{
   // Read before it is changed, because the same value is put back at the end.
   int32_t protection = 0;
   HRESULT hr;
   if ((hr = HALDEN_CALL(pCommandBar->get_Protection(&protection))) != S_OK) {
      return hr;
   }
   // When the protection can't be lifted, body is not run and nothing has to be put back.
   if ((hr = HALDEN_CALL(pCommandBar->put_Protection(msoBarNoProtection))) != S_OK) {
      return hr;
   }
   hr = body();
   // Runs whether body succeeded or not; an early return after body would leave the bar open to
   // changes.
   HRESULT restored = HALDEN_CALL(pCommandBar->put_Protection(protection));
   return hr != S_OK ? hr : restored;
}

/* A command name folded for m_cmdEventHooks. */
std::u16string
HookKey(const std::u16string &name)
{
   // Only A to Z are folded, so "Debug.StepInto" and "debug.stepinto" share one entry while
   // letters outside ASCII stay as they are. Lookup and insertion in m_cmdEventHooks must both use
   // this key.
   std::u16string key = name;
   for (char16_t &c : key) {
      if (c >= u'A' && c <= u'Z') {
         c = static_cast<char16_t>(c - u'A' + u'a');
      }
   }
   return key;
}

// Removes from text the characters that occur in drop: "Step &Into" without "& " becomes
// "StepInto". The text is taken by value, so the caller's string is unchanged.
std::u16string
Without(std::u16string text, const std::u16string &drop)
{
   text.erase(std::remove_if(text.begin(), text.end(),
                             [&](char16_t c) { return drop.find(c) != std::u16string::npos; }),
              text.end());
   return text;
}

/* The control of a caption in controls (reported as text when missing). */
HRESULT
ItemByCaption(CommandBarControls *controls, const std::u16string &caption, const char *text,
              CommandBarControl **pCtrl)
{
   OwnedBstr item(caption);
   HRESULT hr = HALDEN_CALL_AS(controls->get_Item(TextVariant(item), pCtrl), text);
   if (hr != S_OK) {
      return hr;
   }
   // Success with a null control counts as missing, so after S_OK the caller may use *pCtrl
   // unchecked.
   return HALDEN_CHECK_AS(*pCtrl != nullptr, "pCtrl") ? S_OK : E_FAIL;
}

/*
 * The number of controls, then each control at positions 1..count with
 * its caption until visit answers true. The first failing call is
 * reported with its text and returned.
 */
HRESULT
WalkControls(CommandBarControls *controls, const char *countText, const char *itemText,
             const char *captionText, int32_t *count,
             const std::function<bool(int32_t, CommandBarControl *, const std::u16string &)> &visit)
{
   // Written to *count before the walk starts, so the caller has the total even when visit stops
   // early. AddMenu and AddToContextMenu use it to place their entry when no caption matched.
   HRESULT hr = HALDEN_CALL_AS(controls->get_Count(count), countText);
   if (hr != S_OK) {
      return hr;
   }
   // Positions start at 1 and the count is read once, so visit must not add or remove controls:
   // the positions after the change would shift.
   for (int32_t index = 1; index <= *count; index++) {
      PlatComPtr<CommandBarControl> pCtrl;
      if ((hr = HALDEN_CALL_AS(controls->get_Item(IntVariant(index), &pCtrl), itemText)) != S_OK) {
         return hr;
      }
      OutBstr caption;
      if ((hr = HALDEN_CALL_AS(pCtrl->get_Caption(&caption), captionText)) != S_OK) {
         return hr;
      }
      if (visit(index, pCtrl, caption.Text())) {
         break;
      }
   }
   return S_OK;
}

/* Sets a button's picture and mask; the 32-bit picture when the mask is refused. */
HRESULT
PutPictures(_CommandBarButton *pBtn, BtnData *pBtnData, const char *pictureText,
            const char *picture32Text)
{
   // A button without its picture or mask is no error; it goes on with its caption.
   if (pBtnData->m_pBitmap == nullptr || pBtnData->m_pMask == nullptr) {
      return S_OK;
   }
   HRESULT hr = HALDEN_CALL_AS(pBtn->put_Picture(pBtnData->m_pBitmap), pictureText);
   if (hr != S_OK) {
      return hr;
   }
   // A refused mask is not reported, because the 32-bit picture can take its place. Without one
   // the first picture stays and the result is still S_OK.
   if (FAILED(pBtn->put_Mask(pBtnData->m_pMask)) && pBtnData->m_pBitmap32 != nullptr) {
      hr = HALDEN_CALL_AS(pBtn->put_Picture(pBtnData->m_pBitmap32), picture32Text);
   }
   return hr;
}

}  // namespace

/* ---- Subscriptions ---- */

HRESULT
AtlAdvise(IDispatch *pDispHandler, IUnknown *sink, REFIID iid, EventData *data)
{
   // Finds the events source's connection point for iid and subscribes sink there. The cookie goes
   // to data; m_disp is left for the caller to set after success, since callers differ in what
   // they need for the removal.
   PlatComPtr<IConnectionPointContainer> container;
   HRESULT hr = pDispHandler->QueryInterface(IID_IConnectionPointContainer,
                                             reinterpret_cast<void **>(&container));
   if (FAILED(hr)) {
      return hr;
   }
   PlatComPtr<IConnectionPoint> point;
   hr = container->FindConnectionPoint(iid, &point);
   if (FAILED(hr)) {
      return hr;
   }
   return point->Advise(sink, &data->m_dwEventCookie);
}

// Ends a subscription made by AtlAdvise. The cookie means something only to the connection point
// that gave it out, so the source and iid have to be those of the subscription.
HRESULT
AtlUnadvise(IDispatch *pDispHandler, REFIID iid, uint32_t cookie)
{
   if (pDispHandler == nullptr) {
      return E_POINTER;
   }
   PlatComPtr<IConnectionPointContainer> container;
   HRESULT hr = pDispHandler->QueryInterface(IID_IConnectionPointContainer,
                                             reinterpret_cast<void **>(&container));
   if (FAILED(hr)) {
      return hr;
   }
   PlatComPtr<IConnectionPoint> point;
   hr = container->FindConnectionPoint(iid, &point);
   return FAILED(hr) ? hr : point->Unadvise(cookie);
}

/* ---- Captions ---- */

void
CConnect::SetCaptions(uint32_t localeId)
{
   m_localeID = static_cast<int32_t>(localeId);
   // Fills m_captions first, because the two lists below copy from it. After a change of locale
   // this whole method has to run again, or the lists would keep captions that no longer match the
   // menus.
   GetIDECaptions(localeId, m_captions);
   m_sessionDisabledItems = {m_captions[CAPTION_START_DEBUGGING],
                             m_captions[CAPTION_START_WITHOUT_DEBUGGING],
                             m_captions[CAPTION_STEP_INTO], m_captions[CAPTION_STEP_OVER],
                             m_captions[CAPTION_STEP_OUT], m_captions[CAPTION_ATTACH_TO_PROCESS]};
   // These items are held apart from the session's list; Attach to Process stands in both.
   m_replayDisabledItems = {m_captions[CAPTION_ATTACH_TO_PROCESS], m_captions[CAPTION_RESTART],
                            m_captions[CAPTION_DETACH_ALL]};
   // This name identifies the add-in's toolbar: AddToolbar creates it under the name and
   // RemoveLeftoverBars looks it up by it.
   m_strAppName = OwnedBstr(LoadResourceString(IDS_PRODUCT_NAME));
}

/* ---- Construction ---- */

HRESULT
CConnect::RemoveLeftoverBars()
{
   // Clears away a toolbar and a menu that an earlier session left, so that adding them again does
   // not make doubles. Finding none is the normal case, which is why the lookups are unreported
   // and just a failing Delete is returned.
   PlatComPtr<_CommandBars> pCommandBars;
   HRESULT hr = GetCommandBars(&pCommandBars);
   if (hr != S_OK) {
      return hr;
   }
   VARIANT name = TextVariant(m_strAppName);
   PlatComPtr<CommandBar> pCommandBar;
   if (SUCCEEDED(pCommandBars->get_Item(name, &pCommandBar)) && pCommandBar != nullptr) {
      hr = HALDEN_CALL(pCommandBar->Delete());
      if (hr != S_OK) {
         return hr;
      }
   }
   PlatComPtr<CommandBar> pMenuBar;
   PlatComPtr<CommandBarControls> pMenuBarControls;
   PlatComPtr<CommandBarControl> pMenuControl;
   // Each step is tried only if the one before gave an object. A break in the chain means there is
   // no menu to remove, and hr keeps its earlier S_OK.
   if (SUCCEEDED(pCommandBars->get_ActiveMenuBar(&pMenuBar)) && pMenuBar != nullptr &&
       SUCCEEDED(pMenuBar->get_Controls(&pMenuBarControls)) && pMenuBarControls != nullptr &&
       SUCCEEDED(pMenuBarControls->get_Item(name, &pMenuControl)) && pMenuControl != nullptr) {
      hr = HALDEN_CALL(pMenuControl->Delete());
   }
   return hr;
}

/*
 * The Click sink advised on a new control's events object (the control
 * kept in the subscription, so that removal asks for the object again),
 * then the button's named command made when it has none yet. A failed
 * named command is reported and leaves *haveCommand false with S_OK.
 */
HRESULT
CConnect::AdviseClickAndCommand(CommandBarControl *pCtrl, BtnData *pBtnData, bool *haveCommand)
{
   *haveCommand = false;
   PlatComPtr<_DTE> pDTE = HeldDTE();
   if (!HALDEN_CHECK(pDTE != nullptr)) {
      return E_FAIL;
   }
   // The control's events come from an object that the environment's Events hands out for that
   // control, so this has to be fetched before the sink can be advised.
   PlatComPtr<Events> pEvents;
   HRESULT hr = HALDEN_CALL(pDTE->get_Events(&pEvents));
   if (hr != S_OK) {
      return hr;
   }
   PlatComPtr<IDispatch> pDispHandler;
   if ((hr = HALDEN_CALL(pEvents->get_CommandBarEvents(pCtrl, &pDispHandler))) != S_OK) {
      return hr;
   }
   EventData eventData;
   // The cast goes through IDispatch to name the base whose IUnknown serves as the sink. A null
   // events object counts as a failed subscription.
   hr = HALDEN_CALL_AS(pDispHandler != nullptr
                          ? AtlAdvise(pDispHandler, static_cast<IUnknown *>(
                                                       static_cast<IDispatch *>(this)),
                                      DIID__dispCommandBarControlEvents, &eventData)
                          : E_FAIL,
                       "AtlAdvise(pDispHandler, (IUnknown*)(CommandBarEvents*)this, "
                       "EnvDTE::DIID__dispCommandBarControlEvents, &eventData.m_dwEventCookie)");
   if (hr != S_OK) {
      return hr;
   }
   eventData.m_disp = pCtrl;
   // Reached only after the subscription succeeded, so an entry has a usable cookie. One button
   // can collect several entries, one for each place it was added to: menu, toolbar and context
   // menu.
   pBtnData->m_events.push_back(eventData);
   PlatComPtr<Commands> pCommands;
   if ((hr = HALDEN_CALL(pDTE->get_Commands(&pCommands))) != S_OK) {
      return hr;
   }
   // The command belongs to the button and not to the place: the first place to be filled makes it
   // and later ones reuse it. Adding the same name a second time is avoided this way.
   if (pBtnData->m_pCommand == nullptr) {
      hr = pCommands->AddNamedCommand(m_pAddInInstance, pBtnData->m_strAction,
                                      pBtnData->m_strName, pBtnData->m_strDesc, VARIANT_TRUE, 0,
                                      nullptr, vsCommandStatusSupported + vsCommandStatusEnabled,
                                      &pBtnData->m_pCommand);
      if (!HaldenCheckObject(hr, pBtnData->m_pCommand != nullptr,
                             "pCommands->AddNamedCommand(m_pAddInInstance, "
                             "pBtnData->m_strAction, pBtnData->m_strName, pBtnData->m_strDesc, "
                             "VARIANT_TRUE, 0, NULL, "
                             "EnvDTE::vsCommandStatusSupported+EnvDTE::vsCommandStatusEnabled, "
                             "&pBtnData->m_pCommand)",
                             __FILE__, __LINE__)) {
         // S_OK lets the caller go on with the remaining buttons; *haveCommand tells it that there
         // is nothing to bind a key to.
         return S_OK;
      }
   }
   *haveCommand = true;
   return S_OK;
}

HRESULT
CConnect::AddButton(CommandBarControls *pControls, BtnData *pBtnData, int32_t style,
                    void *shortcuts)
{
   // The last value marks the control as temporary, which tells the environment not to keep it
   // beyond the session.
   VARIANT varBtn = IntVariant(msoControlButton), vEmpty = Missing(), vTemp = BoolVariant(true);
   PlatComPtr<CommandBarControl> pCtrl;
   HRESULT hr = HALDEN_CALL(pControls->Add( varBtn, vEmpty, vEmpty, vEmpty, vTemp, &pCtrl));
   if (hr != S_OK) {
      return hr;
   }
   // Stays null both when Add delivered no control and when the control is no button, so the one
   // check below covers both.
   PlatComPtr<_CommandBarButton> pBtn;
   if (pCtrl != nullptr) {
      pCtrl.QueryInterface(IID__CommandBarButton, &pBtn);
   }
   if (!HALDEN_CHECK(pBtn != nullptr)) {
      return E_FAIL;
   }
   hr = PutPictures(pBtn, pBtnData, "pBtn->put_Picture((Picture*)pBtnData->m_pBitmap)",
                    "pBtn->put_Picture((Picture*)pBtnData->m_pBitmap32)");
   if (hr != S_OK) {
      return hr;
   }
   // The chain stops at the first property that is refused and hr holds its error. The control
   // added above then stays in the bar without a Click subscription.
   if ((hr = HALDEN_CALL(pBtn->put_Style(style))) != S_OK ||
       (hr = HALDEN_CALL(pBtn->put_Caption(pBtnData->m_strName))) != S_OK ||
       (hr = HALDEN_CALL(pBtn->put_TooltipText(pBtnData->m_strDesc))) != S_OK ||
       (hr = HALDEN_CALL(pBtn->put_Visible(VARIANT_TRUE))) != S_OK ||
       (hr = HALDEN_CALL(pBtn->put_Enabled(VARIANT_TRUE))) != S_OK ||
       (hr = HALDEN_CALL(pBtn->put_OnAction(pBtnData->m_strAction))) != S_OK ||
       (hr = HALDEN_CALL(pBtn->put_BeginGroup(pBtnData->m_bBeginGroup))) != S_OK) {
      return hr;
   }
   bool haveCommand = false;
   // Two ways out share this return: a failure with its code, and a missing named command with
   // S_OK, which skips the key binding but does not stop AddButtons.
   if ((hr = AdviseClickAndCommand(pCtrl, pBtnData, &haveCommand)) != S_OK || !haveCommand) {
      return hr;
   }
   // Comes last because the binding is made for the named command, which exists only from here on.
   ApplyKeyBinding(pBtnData, shortcuts, pBtn);
   return S_OK;
}

HRESULT
CConnect::AddButtons(CommandBarControls *controls, const char *controlsName, int count,
                     int32_t style, const char *styleName, void *shortcuts)
{
   // Takes the first count entries of m_Btns, so a shorter bar shows the beginning of the same
   // sequence. The first failure ends the loop; buttons added before it stay.
   for (int i = 0; i < count; i++) {
      HRESULT hr = AddButton(controls, &m_Btns[i], style, shortcuts);
      if (hr != S_OK) {
         // Builds the text of the call with its real arguments, for example "AddButton(m_toolbar,
         // &m_Btns[BTN_RECORD], msoButtonIcon, shortcuts)", so that the report shows which button
         // failed.
         HALDEN_REPORT((std::string("AddButton(") + controlsName + ", &m_Btns[" +
                        btnConstants[i] + "], " + styleName + ", shortcuts)")
                          .c_str(),
                       hr, FAILED(hr));
         return hr;
      }
   }
   return S_OK;
}

HRESULT
CConnect::AddMenu(void *shortcuts)
{
   PlatComPtr<CommandBarControls> pMenubarControls;
   HRESULT hr = MenuBarControls(pMenubarControls);
   if (hr != S_OK) {
      return hr;
   }
   int32_t count = 0, insertAt = -1;
   // One walk finds the insertion point and remembers the Debug and Tools menus for
   // EnableMenuOption. It stops at Tools, so a Debug menu to the right of it is not remembered;
   // EnableMenuOption then looks it up by caption.
   hr = WalkControls(pMenubarControls, "pMenubarControls->get_Count(&count)",
                     "pMenubarControls->get_Item(index, &pMenuCtrl)",
                     "pMenuCtrl->get_Caption(&menuName)", &count,
                     [&](int32_t index, CommandBarControl *pMenuCtrl, const std::u16string &menuName) {
                        if (menuName == m_captions[CAPTION_TOOLS]) {
                           m_pToolsMenu = pMenuCtrl;
                           // Add places a control before a position, so "after Tools" is the next
                           // one: with Tools at 7 the new menu goes before 8.
                           insertAt = index + 1;
                           return true;
                        }
                        if (menuName == m_captions[CAPTION_DEBUG]) {
                           m_pDebugMenu = pMenuCtrl;
                        }
                        return false;
                     });
   if (hr != S_OK) {
      return hr;
   }
   if (insertAt < 0) {
      insertAt = count;   /* no Tools menu: before the last menu */
   }
   VARIANT varType = IntVariant(msoControlPopup), vtEmpty = Missing();
   VARIANT vtBefore = IntVariant(insertAt), vtTemp = BoolVariant(true);
   PlatComPtr<CommandBarControl> pMenuCtrl;
   hr = HALDEN_CALL(pMenubarControls->Add( varType, vtEmpty, vtEmpty, vtBefore, vtTemp, &pMenuCtrl));
   if (hr != S_OK) {
      return hr;
   }
   PlatComPtr<IDispatch> pDispMenuPopup;
   // With no control delivered, the call is skipped and both pointers stay null, so the check
   // below reports it.
   if (pMenuCtrl != nullptr &&
       (hr = HALDEN_CALL(pMenuCtrl->get_Control(&pDispMenuPopup))) != S_OK) {
      return hr;
   }
   PlatComPtr<CommandBarPopup> pMenuPopup;
   if (pDispMenuPopup != nullptr) {
      pDispMenuPopup.QueryInterface(IID_CommandBarPopup, &pMenuPopup);
   }
   if (!HALDEN_CHECK(pMenuPopup != nullptr)) {
      return E_FAIL;
   }
   OwnedBstr caption(LoadResourceString(287));
   // The results of these two calls are not looked at; a caption or visibility that was refused
   // does not keep the buttons from being added.
   pMenuPopup->put_Caption(caption);
   pMenuPopup->put_Visible(VARIANT_TRUE);
   // Held in a member until RemoveCommandBars releases it.
   if ((hr = HALDEN_CALL(pMenuPopup->get_Controls(&m_menubar))) != S_OK) {
      return hr;
   }
   return AddButtons(m_menubar, "m_menubar", BTN_COUNT, msoButtonIconAndCaption,
                     "msoButtonIconAndCaption", shortcuts);
}

HRESULT
CConnect::AddToolbar(void *shortcuts)
{
   PlatComPtr<_CommandBars> pCommandBars;
   HRESULT hr = GetCommandBars(&pCommandBars);
   if (hr != S_OK) {
      return hr;
   }
   VARIANT name = TextVariant(m_strAppName), varPos = IntVariant(msoBarTop);
   // False for the temporary argument makes this a permanent bar, unlike the menu. The environment
   // would keep it, which is why RemoveCommandBars deletes it and RemoveLeftoverBars looks for
   // one.
   VARIANT vEmpty = Missing(), vTemp = BoolVariant(false);
   hr = HALDEN_CALL(pCommandBars->Add( name, varPos, vEmpty, vTemp, &m_commandBar));
   if (hr != S_OK) {
      return hr;
   }
   if (!HALDEN_CHECK(m_commandBar != nullptr)) {
      return E_FAIL;
   }
   m_commandBar->put_Visible(VARIANT_TRUE);
   if ((hr = HALDEN_CALL(m_commandBar->get_Controls(&m_toolbar))) != S_OK) {
      return hr;
   }
   // The count is the last index wanted plus one, so the toolbar ends with BTN_CONFIGURE, and the
   // help and about buttons are found in the menu alone.
   if ((hr = AddButtons(m_toolbar, "m_toolbar", BTN_CONFIGURE + 1, msoButtonIcon,
                        "msoButtonIcon", shortcuts)) != S_OK) {
      return hr;
   }
   CPrefMgr *prefMgr = GetPrefMgr();
   int16_t visible = 0;
   // Left without values on purpose: they are read only after GetToolbar has answered S_OK.
   int32_t position, row, left, top, width, height;
   if (prefMgr != nullptr &&
       prefMgr->GetToolbar(&visible, &position, &row, &left, &top, &width, &height) == S_OK) {
      // The stored place is put back without checking the results, so a position the environment
      // refuses does not make the toolbar fail. Without stored settings the bar stays visible at
      // the top.
      m_commandBar->put_Visible(visible != 0 ? VARIANT_TRUE : VARIANT_FALSE);
      m_commandBar->put_Position(position);
      m_commandBar->put_RowIndex(row);
      m_commandBar->put_Left(left);
      m_commandBar->put_Top(top);
      m_commandBar->put_Width(width);
      m_commandBar->put_Height(height);
   }
   // Set last, after the buttons and the place, so that the protection can't get in the way of the
   // add-in's own changes.
   return HALDEN_CALL_AS(m_commandBar->put_Protection(msoBarNoCustomize),
                         "m_commandBar->put_Protection(msoBarNoCustomize)");
}

HRESULT
CConnect::AddToContextMenu(BtnData *pBtnData)
{
   PlatComPtr<CommandBar> pCommandBar;
   PlatComPtr<CommandBarControls> pControls;
   HRESULT hr = NamedBarControls(STR_BAR_CODE_WINDOW, pCommandBar, pControls);
   if (hr != S_OK) {
      return hr;
   }
   int32_t count = 0, insertAt = -1;
   // Looks for Run To Cursor, to put the entry right after it. The count also serves as the
   // fallback position.
   hr = WalkControls(pControls, "pControls->get_Count(&count)", "pControls->get_Item(index, &pCtrl)",
                     "pCtrl->get_Caption(&menuName)", &count,
                     [&](int32_t index, CommandBarControl *, const std::u16string &menuName) {
                        if (menuName == m_captions[CAPTION_RUN_TO_CURSOR]) {
                           insertAt = index + 1;
                           return true;
                        }
                        return false;
                     });
   if (hr != S_OK) {
      return hr;
   }
   if (insertAt < 0) {
      // Without that caption the entry goes before the last one: in a menu of 12 it takes position
      // 12 and the old last entry moves to 13.
      insertAt = count;
   }
   // The bar's protection is lifted for the whole construction, from Add to the subscription; the
   // early returns inside leave just the lambda, so the protection is put back on those paths too.
   return Unprotected(pCommandBar.Get(), [&]() -> HRESULT {
      VARIANT varType = IntVariant(msoControlButton), vtEmpty = Missing();
      VARIANT vtBefore = IntVariant(insertAt), vtTemp = BoolVariant(true);
      PlatComPtr<CommandBarControl> pBtnCtrl;
      HRESULT r = HALDEN_CALL(pControls->Add(varType, vtEmpty, vtEmpty, vtBefore, vtTemp, &pBtnCtrl));
      if (r != S_OK) {
         return r;
      }
      PlatComPtr<IDispatch> pDisp;
      if (pBtnCtrl != nullptr && (r = HALDEN_CALL(pBtnCtrl->get_Control(&pDisp))) != S_OK) {
         return r;
      }
      // Lets go of a button from an earlier call before the member is filled again, and leaves it
      // null when no new object is delivered, which the check below relies on.
      m_pContextMenuBtn.Release();
      if (pDisp != nullptr) {
         pDisp.QueryInterface(IID__CommandBarButton, &m_pContextMenuBtn);
      }
      if (!HALDEN_CHECK(m_pContextMenuBtn != nullptr)) {
         return E_FAIL;
      }
      // The entry starts out disabled, where AddButton enables its buttons at once; it has to be
      // switched on separately.
      if ((r = HALDEN_CALL(m_pContextMenuBtn->put_Style(msoButtonIconAndCaption))) != S_OK ||
          (r = HALDEN_CALL(m_pContextMenuBtn->put_Caption(pBtnData->m_strName))) != S_OK ||
          (r = HALDEN_CALL(m_pContextMenuBtn->put_TooltipText(pBtnData->m_strDesc))) != S_OK ||
          (r = HALDEN_CALL(m_pContextMenuBtn->put_Visible(VARIANT_TRUE))) != S_OK ||
          (r = HALDEN_CALL(m_pContextMenuBtn->put_Enabled(VARIANT_FALSE))) != S_OK ||
          (r = HALDEN_CALL(m_pContextMenuBtn->put_OnAction(pBtnData->m_strAction))) != S_OK) {
         return r;
      }
      r = PutPictures(m_pContextMenuBtn, pBtnData,
                      "m_pContextMenuBtn->put_Picture((Picture*)pBtnData->m_pBitmap)",
                      "m_pContextMenuBtn->put_Picture((Picture*)pBtnData->m_pBitmap32)");
      if (r != S_OK) {
         return r;
      }
      // Required by the call but not looked at: this entry gets no key binding of its own, so a
      // missing command changes nothing here.
      bool haveCommand = false;
      return AdviseClickAndCommand(pBtnCtrl, pBtnData, &haveCommand);
   });
}

/* ---- Switching the environment's items ---- */

HRESULT
CConnect::EnableMenuOption(bool enable, const std::u16string &menuName, const std::u16string &item)
{
   VARIANT_BOOL bEnableMenuOption = enable ? VARIANT_TRUE : VARIANT_FALSE;
   PlatComPtr<CommandBarControl> pMenuCtrl;
   // Debug and Tools come from the pointers that AddMenu remembered. Another menu, or one that
   // AddMenu did not find, leaves pMenuCtrl null and is looked up by its caption below.
   if (menuName == m_captions[CAPTION_DEBUG]) {
      pMenuCtrl = m_pDebugMenu;
   } else if (HaldenEqualNoCase(menuName, m_captions[CAPTION_TOOLS])) {
      pMenuCtrl = m_pToolsMenu;
   }
   HRESULT hr;
   if (pMenuCtrl == nullptr) {
      PlatComPtr<CommandBarControls> pMenubarControls;
      if ((hr = MenuBarControls(pMenubarControls)) != S_OK) {
         return hr;
      }
      OwnedBstr name(menuName);
      if ((hr = HALDEN_CALL_AS(pMenubarControls->get_Item(TextVariant(name), &pMenuCtrl),
                               "pMenubarControls->get_Item(CComVariant(menuName), &pMenuCtrl)")) !=
          S_OK) {
         return hr;
      }
      // A menu that does not exist is reported but answered with S_OK: there is no item to switch,
      // and the keyboard command is left alone as well.
      if (pMenuCtrl == nullptr) {
         HALDEN_CHECK(pMenuCtrl != nullptr);
         return S_OK;
      }
   }
   PlatComPtr<IDispatch> pDispMenuPopup;
   if ((hr = HALDEN_CALL(pMenuCtrl->get_Control(&pDispMenuPopup))) != S_OK) {
      return hr;
   }
   PlatComPtr<CommandBarPopup> pPopup;
   if (pDispMenuPopup != nullptr) {
      pDispMenuPopup.QueryInterface(IID_CommandBarPopup, &pPopup);
   }
   // The menu's control can be something other than a popup, which then has no items to search.
   if (!HALDEN_CHECK(pPopup != nullptr)) {
      return E_FAIL;
   }
   PlatComPtr<CommandBarControls> pCtrls;
   if ((hr = HALDEN_CALL(pPopup->get_Controls(&pCtrls))) != S_OK) {
      return hr;
   }
   PlatComPtr<CommandBarControl> pCtrl;
   if ((hr = ItemByCaption(pCtrls, item, "pCtrls->get_Item(CComVariant(item), &pCtrl)", &pCtrl)) !=
       S_OK) {
      return hr;
   }
   if ((hr = HALDEN_CALL(pCtrl->put_Enabled(bEnableMenuOption))) != S_OK) {
      return hr;
   }
   // Disabling the item does not stop its key, so the command is blocked separately. A failure
   // there is logged, and the result stays S_OK because the menu item itself has been switched.
   if (RegisterForKeyboardEvents(enable, menuName, item) != S_OK) {
      LogMessage(FormatMessageText(u"RegisterForKeyboardEvents failed for %1.%2\n",
                                   {menuName, item}));
   }
   return S_OK;
}

HRESULT
CConnect::EnableCtxMenuOption(bool enable, const std::u16string &barName,
                              const std::u16string &itemName)
{
   VARIANT_BOOL bEnableCtxMenuOption = enable ? VARIANT_TRUE : VARIANT_FALSE;
   PlatComPtr<CommandBar> pCommandBar;
   PlatComPtr<CommandBarControls> pControls;
   HRESULT hr = NamedBarControls(barName, pCommandBar, pControls);
   if (hr != S_OK) {
      return hr;
   }
   // Found before the protection is lifted: a missing item then leaves the bar untouched.
   PlatComPtr<CommandBarControl> pCtrl;
   if ((hr = ItemByCaption(pControls, itemName, "pControls->get_Item(CComVariant(itemName), &pCtrl)",
                           &pCtrl)) != S_OK) {
      return hr;
   }
   // Within the lifted protection just the button itself is switched; the keyboard command is
   // handled afterwards, as it doesn't concern the bar.
   hr = Unprotected(pCommandBar.Get(), [&]() -> HRESULT {
      PlatComPtr<IDispatch> pDisp;
      HRESULT r = HALDEN_CALL(pCtrl->get_Control(&pDisp));
      if (r != S_OK) {
         return r;
      }
      PlatComPtr<_CommandBarButton> pBtn;
      r = HALDEN_CALL_AS(pDisp != nullptr ? pDisp.QueryInterface(IID__CommandBarButton, &pBtn)
                                          : E_FAIL,
                         "pDisp->QueryInterface<_CommandBarButton> (&pBtn)");
      if (r != S_OK) {
         return r;
      }
      return HALDEN_CALL(pBtn->put_Enabled(bEnableCtxMenuOption));
   });
   // The key is touched only after the item was switched and the protection put back, so the two
   // don't drift apart when the item fails.
   if (hr == S_OK && RegisterForKeyboardEvents(enable, barName, itemName) != S_OK) {
      LogMessage(FormatMessageText(u"RegisterForKeyboardEvents failed for %1.%2\n",
                                   {barName, itemName}));
   }
   return hr;
}

HRESULT
CConnect::EnableToolbarOption(bool enable, const std::u16string &caption)
{
   VARIANT_BOOL bEnableToolbarOption = enable ? VARIANT_TRUE : VARIANT_FALSE;
   PlatComPtr<_CommandBars> pCommandBars;
   HRESULT hr = GetCommandBars(&pCommandBars);
   if (hr != S_OK) {
      return hr;
   }
   PlatComPtr<CommandBar> pCmdBar;
   // The bar is taken by its position, not by name, so this depends on the environment's order of
   // bars.
   if ((hr = HALDEN_CALL_AS(pCommandBars->get_Item(IntVariant(VS_DEBUG_TOOLBAR_INDEX), &pCmdBar),
                            "pCommandBars->get_Item(CComVariant(VS_DEBUG_TOOLBAR_INDEX), "
                            "&pCmdBar)")) != S_OK) {
      return hr;
   }
   PlatComPtr<CommandBarControls> pControls;
   if ((hr = HALDEN_CALL(pCmdBar->get_Controls(&pControls))) != S_OK) {
      return hr;
   }
   int32_t num = 0;
   // Carries the result of put_Enabled out of the walk, since visit can answer only whether to
   // stop.
   HRESULT changed = S_OK;
   hr = WalkControls(pControls, "pControls->get_Count(&num)", "pControls->get_Item(index, &pDebugCtrl)",
                     "pDebugCtrl->get_Caption(&bstrName)", &num,
                     [&](int32_t, CommandBarControl *pDebugCtrl, const std::u16string &bstrName) {
                        if (!HaldenEqualNoCase(bstrName, caption)) {
                           return false;
                        }
                        changed = HALDEN_CALL(pDebugCtrl->put_Enabled(bEnableToolbarOption));
                        return true;
                     });
   // An error of the walk goes first. A caption that is not on the toolbar gives S_OK, because not
   // every menu item has a button there.
   return hr != S_OK ? hr : changed;
}

void
CConnect::EnableDebugCommands(bool enable)
{
   // Results are dropped throughout, so an item that an edition of the environment lacks does not
   // keep the others from being switched. The toolbar variant leaves the keys alone; the menu
   // variant before it has dealt with them.
   for (const std::u16string &caption : m_sessionDisabledItems) {
      EnableMenuOption(enable, m_captions[CAPTION_DEBUG], caption);
      EnableToolbarOption(enable, caption);
   }
   EnableCtxMenuOption(enable, STR_BAR_CODE_WINDOW, m_captions[CAPTION_RUN_TO_CURSOR]);
   EnableCtxMenuOption(enable, STR_BAR_DEBUG, m_captions[CAPTION_START_NEW_INSTANCE]);
   EnableCtxMenuOption(enable, STR_BAR_DEBUG, m_captions[CAPTION_STEP_INTO_NEW_INSTANCE]);
   // Attach to Process is switched in the Debug menu and again in Tools. Both build the same
   // command name, since the prefix is the Debug caption either way: the second disabling finds
   // the hook there, the second enabling finds it gone, and both end with S_OK.
   EnableMenuOption(enable, m_captions[CAPTION_TOOLS], m_captions[CAPTION_ATTACH_TO_PROCESS]);
   EnableCtxMenuOption(enable, STR_BAR_PROJECT, m_captions[CAPTION_SET_STARTUP_PROJECT]);
   EnableMenuOption(enable, m_captions[CAPTION_PROJECT], m_captions[CAPTION_SET_STARTUP_PROJECT]);
}

HRESULT
CConnect::RegisterForKeyboardEvents(bool enable, const std::u16string &menuName,
                                    const std::u16string &itemCaption)
{
   std::u16string prefix;
   // Commands of these two windows' context menus carry a longer prefix with the menu's name in
   // it; everything else goes under the Debug caption, whichever menu or bar the item came from.
   if (HaldenEqualNoCase(menuName, STR_BAR_PROCESSES_WINDOW) ||
       HaldenEqualNoCase(menuName, STR_BAR_THREADS_WINDOW)) {
      prefix = std::u16string(STR_DEBUGGER_CONTEXT_MENUS) + u"." + menuName;
   } else {
      prefix = m_captions[CAPTION_DEBUG];
   }
   std::u16string item = itemCaption;
   // The menu's caption and the command's name differ for this one item, so the caption is
   // exchanged before the name is built.
   if (HaldenEqualNoCase(item, m_captions[CAPTION_START_DEBUGGING])) {
      item = m_captions[CAPTION_START];
   }
   // Turns captions into a command name by dropping accelerator marks, blanks and punctuation:
   // "&Debug" with "Attach to &Process..." gives "Debug.AttachtoProcess".
   std::u16string name = Without(prefix, u"& ") + u"." + Without(item, u"'.& /");

   PlatComPtr<_DTE> pDTE = HeldDTE();
   if (!HALDEN_CHECK(pDTE != nullptr)) {
      return E_FAIL;
   }
   PlatComPtr<Commands> pCommands;
   HRESULT hr = HALDEN_CALL(pDTE->get_Commands(&pCommands));
   if (hr != S_OK) {
      return hr;
   }
   OwnedBstr commandName(name);
   PlatComPtr<Command> pCommand;
   // Called without the reporting macro, because E_INVALIDARG is an expected answer here and
   // should not show up as an error.
   hr = pCommands->Item(TextVariant(commandName), 0, &pCommand);
   if (hr == E_INVALIDARG) {
      return S_OK;   /* the environment has no such command */
   }
   if (!HaldenCheckObject(hr, pCommand != nullptr, "pCommands->Item(var, 0, &pCommand)", __FILE__,
                          __LINE__)) {
      // A success code without an object would otherwise be returned as success, so it becomes
      // E_FAIL.
      return FAILED(hr) ? hr : E_FAIL;
   }
   // The environment identifies a command's events by this group identifier together with the
   // number read below, not by the name.
   OutBstr bstrGuid;
   if ((hr = HALDEN_CALL(pCommand->get_Guid(&bstrGuid))) != S_OK) {
      return hr;
   }
   int32_t id = 0;
   if ((hr = HALDEN_CALL(pCommand->get_ID(&id))) != S_OK) {
      return hr;
   }
   PlatComPtr<Events> pEvents;
   if ((hr = HALDEN_CALL(pDTE->get_Events(&pEvents))) != S_OK) {
      return hr;
   }
   OwnedBstr guid(bstrGuid.Text());
   PlatComPtr<IDispatch> pCommandEvents;
   if ((hr = HALDEN_CALL(pEvents->get_CommandEvents(guid, id, &pCommandEvents))) != S_OK) {
      return hr;
   }
   std::u16string key = HookKey(name);
   auto found = m_cmdEventHooks.find(key);
   if (enable) {
      // Enabling a command that has no hook changes nothing and returns the S_OK of the call
      // before.
      if (found != m_cmdEventHooks.end()) {
         hr = HALDEN_CALL_AS(AtlUnadvise(found->second.m_disp, DIID__dispCommandEvents,
                                         found->second.m_dwEventCookie),
                             "AtlUnadvise(vsEventData.m_eventData.m_disp, "
                             "EnvDTE::DIID__dispCommandEvents, "
                             "vsEventData.m_eventData.m_dwEventCookie)");
         // Erased even when unsubscribing failed, so that a later disabling subscribes anew
         // instead of taking the stale entry for a working one. The failure still reaches the
         // caller through hr.
         m_cmdEventHooks.erase(found);
      }
      return hr;
   }
   // A second subscription would overwrite the first one's cookie, and the first could then not be
   // removed; disabling twice therefore keeps the existing one.
   if (found != m_cmdEventHooks.end()) {
      return S_OK;
   }
   if (!HALDEN_CHECK(pCommandEvents != nullptr)) {
      return E_FAIL;
   }
   EventData data;
   hr = HALDEN_CALL_AS(AtlAdvise(pCommandEvents,
                                 static_cast<IUnknown *>(static_cast<IDispatch *>(this)),
                                 DIID__dispCommandEvents, &data),
                       "AtlAdvise(pDispHandler, (IUnknown*)(CommandEvents*)this, "
                       "EnvDTE::DIID__dispCommandEvents, &vsEventData.m_eventData.m_dwEventCookie)");
   if (hr == S_OK) {
      // Here the events object itself is kept, unlike for buttons, where it is the control:
      // enabling passes it straight to AtlUnadvise with its cookie.
      data.m_disp = pCommandEvents;
      // Entered only after a successful subscription, which keeps the map's rule that an entry
      // stands for a command being blocked.
      m_cmdEventHooks[key] = data;
   }
   return hr;
}

/* ---- Removal at disconnection ---- */

void
CConnect::RemoveCommandBars()
{
   SaveKeyBindings();   /* before the named commands go */
   for (BtnData &btn : m_Btns) {
      // Null for a button whose command could not be made. Releasing after Delete makes a later
      // AdviseClickAndCommand create the command again.
      if (btn.m_pCommand != nullptr) {
         btn.m_pCommand->Delete();
         btn.m_pCommand.Release();
      }
   }
   PlatComPtr<_DTE> pDTE = HeldDTE();
   PlatComPtr<Events> pEvents;
   if (pDTE != nullptr) {
      pDTE->get_Events(&pEvents);
   }
   VARIANT_BOOL visible = VARIANT_FALSE;
   // The visibility has to be read before the toolbar is deleted further down. If there is no
   // toolbar or it doesn't answer, the block below is skipped and the toolbar is stored as hidden.
   bool haveVisible = m_commandBar != nullptr && SUCCEEDED(m_commandBar->get_Visible(&visible));
   if (haveVisible) {
      for (BtnData &btn : m_Btns) {
         // The subscription holds the control, so the events object is asked for again and the
         // cookie handed back to it. This happens before the controls disappear with their bar.
         for (EventData &e : btn.m_events) {
            PlatComPtr<IDispatch> pDispHandler;
            if (pEvents != nullptr &&
                HALDEN_CALL_AS(pEvents->get_CommandBarEvents(e.m_disp, &pDispHandler),
                               "pEvents->get_CommandBarEvents( (*itrEvents).m_disp, "
                               "&pDispHandler)") == S_OK) {
               HALDEN_CALL_AS(AtlUnadvise(pDispHandler, DIID__dispCommandBarControlEvents,
                                          e.m_dwEventCookie),
                              "AtlUnadvise(pDispHandler, "
                              "EnvDTE::DIID__dispCommandBarControlEvents, "
                              "(*itrEvents).m_dwEventCookie)");
            }
         }
         btn.m_events.clear();
      }
      int32_t position, row, left, top, width, height;
      // The place is stored only when all six values could be read, so a partial reading does not
      // replace the settings of the last session.
      if (SUCCEEDED(m_commandBar->get_Position(&position)) &&
          SUCCEEDED(m_commandBar->get_RowIndex(&row)) && SUCCEEDED(m_commandBar->get_Left(&left)) &&
          SUCCEEDED(m_commandBar->get_Top(&top)) && SUCCEEDED(m_commandBar->get_Width(&width)) &&
          SUCCEEDED(m_commandBar->get_Height(&height)) && GetPrefMgr() != nullptr) {
         GetPrefMgr()->SetToolbar(position, row, left, top, width, height);
      }
      // Needed because the toolbar was added as a permanent one; it would stay behind otherwise.
      HALDEN_CALL(m_commandBar->Delete());
   }
   if (GetPrefMgr() != nullptr) {
      // Stored apart from the place, so that it is updated even when the place could not be read.
      // SavePrefs follows both and writes them together.
      GetPrefMgr()->SetToolbarVisible(haveVisible && visible != VARIANT_FALSE ? VARIANT_TRUE
                                                                           : VARIANT_FALSE);
      GetPrefMgr()->SavePrefs();
   }
   m_commandBar.Release();
   m_toolbar.Release();
   PlatComPtr<_CommandBars> pCommandBars;
   if (pDTE != nullptr && GetCommandBars(&pCommandBars) == S_OK) {
      PlatComPtr<CommandBar> pMenuBar;
      PlatComPtr<CommandBarControls> pMenuBarControls;
      PlatComPtr<CommandBarControl> pMenuControl;
      // Looks the menu up from the menu bar again, as AddMenu keeps the menu's controls and not
      // the menu itself. The get_Item call is not reported, since a missing menu leaves nothing to
      // do.
      if (HALDEN_CALL(pCommandBars->get_ActiveMenuBar(&pMenuBar)) == S_OK &&
          HALDEN_CALL(pMenuBar->get_Controls(&pMenuBarControls)) == S_OK &&
          SUCCEEDED(pMenuBarControls->get_Item(TextVariant(m_strAppName), &pMenuControl)) &&
          pMenuControl != nullptr) {
         HALDEN_CALL(pMenuControl->Delete());
      }
   }
   // The remaining references go last, when the lookups and deletions above are done, so the
   // add-in holds none of the environment's bar objects in these members afterwards.
   m_menubar.Release();
   m_pContextMenuBtn.Release();
   m_pDebugMenu.Release();
   m_pToolsMenu.Release();
}
