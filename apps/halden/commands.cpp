/*
 * commands.cpp --
 *
 *    The add-in's commands: the button table, the dispatch of a clicked
 *    control or an executed named command to its handler, the named
 *    commands' status, and UpdateCommands, which enables the commands by
 *    the debugger's mode, the session's kind and the loaded projects.
 *    The popup menu's item is the single source of a command's state:
 *    QueryStatus reads it, UpdateCommand writes it (and the toolbar's).
 *
 *    Everything here runs on the environment's UI thread.
 */
#include "halden/commands.h"

#include <cstring>
#include <map>
#include <mutex>

#include "halden/aboutDlg.h"
#include "halden/connect.h"
#include "halden/connectInt.h"
#include "halden/haldenModule.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/utils.h"
#include "platform/platGdi.h"
#include "platform/platPicture.h"
#include "platform/platResource.h"
#include "platform/platShell.h"

/* ---- Owned texts ---- */

OwnedBstr::OwnedBstr(const std::u16string &text)
   : text_(SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size())))
{
}

// Copies by the stored length, so text with embedded nulls comes through whole, and a null text
// stays null. The class declares no move operations, so a vector that moves its records also comes
// here; a plain pointer copy would leave two holders freeing one string.
OwnedBstr::OwnedBstr(const OwnedBstr &other)
   : text_(other.text_ != nullptr ? SysAllocStringLen(other.text_, SysStringLen(other.text_))
                                  : nullptr)
{
}

// Gives this holder its own copy and frees the text it held before. InitButtons relies on this: it
// assigns from temporaries, which free their own string at the end of the statement.
OwnedBstr &
OwnedBstr::operator=(const OwnedBstr &other)
{
   // Assigning a holder to itself is skipped, which saves a needless reallocation.
   if (this != &other) {
      // The copy is made before the old text is freed, so the source is read while everything it
      // may depend on is still alive.
      BSTR copy = other.text_ != nullptr ? SysAllocStringLen(other.text_, SysStringLen(other.text_))
                                         : nullptr;
      SysFreeString(text_);
      text_ = copy;
   }
   return *this;
}

OwnedBstr::~OwnedBstr()
{
   // SysFreeString accepts null, so a default-constructed holder needs no test here.
   SysFreeString(text_);
}

// Returns a separate string that may outlive the holder. A null text and a zero-length one both
// come back empty, so callers can compare the result without a null test.
std::u16string
OwnedBstr::Text() const
{
   return text_ != nullptr ? std::u16string(text_, SysStringLen(text_)) : u"";
}

/* ---- The button table ---- */

const ButtonRow HALDEN_BUTTON_ROWS[BTN_COUNT] = {
   {u"StartDebug", 102, 103, u"Ctrl+Alt+F6", 600, 105, 108, false},
   {u"Replay", 344, 345, u"Ctrl+Alt+F8", 604, 137, 138, false},
   {u"AttachDebug", 159, 161, u"Ctrl+Alt+Shift+F6", 597, 112, 109, false},
   {u"ReplayAttach", 550, 551, u"Ctrl+Alt+Shift+F8", 605, 552, 553, false},
   {u"RestartDebug", 173, 174, u"Ctrl+Shift+F6", 599, 103, 130, false},
   {u"StartNoDebug", 105, 106, u"Ctrl+F6", 601, 106, 131, true},
   {u"Record", 342, 343, u"Ctrl+F8", 603, 135, 136, false},
   {u"ReverseContinue", 346, 347, u"Shift+F8", 606, 139, 140, true},
   {u"ReverseRunToCursor", 348, 349, u"Ctrl+Shift+F8", 607, 145, 146, false},
   {u"TakeSnapshot", 593, 594, u"Ctrl+Shift+F10", 608, 591, 592, false},
   {u"CancelDebug", 292, 293, u"Shift+F6", 602, 113, 114, true},
   {u"Configure", 108, 109, u"Ctrl+Alt+C", 598, 110, 111, true},
   {u"Help", 177, 160, u"", 0, 0, 0, true},
   {u"About", 175, 176, u"", 0, 0, 0, false},
};

namespace {

/* The commands' texts: captions and tooltips, the popup's caption, help. */
const HaldenStringRow commandStrings[] = {
   {102, "&Start Live Debugging in VM"},
   {103, "Start Debugging in a virtual machine"},
   {105, "Start Wit&hout Debugging in VM"},
   {106, "Start Without Debugging in a virtual machine"},
   {108, "&Options..."},
   {109, "Configure the Corvane for this project"},
   {159, "&Attach to Process in VM..."},
   {160, "Open the debugger's help"},
   {161, "Attach to a process running in a virtual machine"},
   {173, "R&estart Debugging in VM"},
   {174, "Restart the debugging session in the virtual machine"},
   {175, "A&bout"},
   {176, "About the virtual machine debugger"},
   {177, "&Help"},
   {287, "Pelqar"},
   {292, "&Cancel"},
   {293, "Cancel the debugging session in the virtual machine"},
   {302, "halden.chm"},
   {303, "The help file was not found beside the add-in."},
   {304, "No program is associated with the help file."},
   {305, "The help file could not be opened (error %1)."},
   {342, "Start &Recording"},
   {343, "Record the program in a virtual machine"},
   {344, "Start &Replay Debugging"},
   {345, "Debug a recording of the program"},
   {346, "Reverse &Continue"},
   {347, "Run the replay backwards to the previous breakpoint"},
   {348, "Reverse Run To C&ursor"},
   {349, "Run the replay backwards to the cursor"},
   {550, "Replay and A&ttach..."},
   {551, "Replay a recording and attach to one of its processes"},
   {593, "Take &Snapshot..."},
   {594, "Take a snapshot of the replay at this point"},
   /* The project queries, the library binding and the power-state handler. */
   {118, "The language of the project could not be read."},
   {184, "The solution has no startup project."},
   {185, "The startup project's language is not one the debugger supports."},
   {186, "The active configuration of the startup project does not build a program that can run."},
   {187, "No virtual machine is set in the project's debug configuration."},
   {198, "The debug configuration file %1 could not be moved to %2."},
   {207, "Reverting the virtual machine to its parent snapshot."},
   {243, "Powering off the virtual machine."},
   {244, "Suspending the virtual machine."},
   {245, "Powering off the virtual machine"},
   {246, "Reverting the virtual machine to its parent snapshot"},
   {247, "Suspending the virtual machine"},
   {253, "The virtual machine has no snapshot to revert to."},
   {278, "Reading the virtual machine's power state"},
   {370, "The desktop product's installation could not be found in the registry (%1)."},
   {382, "The debug control library could not be loaded."},
   {384, "The desktop product's install directory was not found."},
   {418, "No recording to replay is chosen in the project's debug configuration."},
   {419, "The debug control library could not be switched on."},
   {420, "The debug control library could not be opened."},
   {421, "The debug control library could not be loaded (error %1)."},
   {582, "The module %1 of %2 was not found on this host. Choose a host folder that holds it."},
   {583, "%1: the module %2 was not found on this host.\n"},
   {584, "Folder holding %1:"},
   {590, "The debugger could not set a breakpoint in the replayed program."},
};

// The pixel layouts DrawBitmap can write. Commands_AddResources uses DEPTH32 and DEPTH24 for the
// two colour pictures, and DEPTH24 or PALETTE8 for the mask.
enum BitmapKind { DEPTH32, DEPTH24, PALETTE8 };

/*
 * A 16 by 16 bitmap of our own drawing: a frame and a diagonal in a
 * colour taken from the id; for a mask the shape is black on white.
 */
std::vector<uint8_t>
DrawBitmap(uint32_t id, BitmapKind kind, bool mask)
{
   // Signed because it also bounds the x and y loops; the picture is square, so it serves as both
   // width and height.
   const int32_t size = 16;
   const uint32_t bits = kind == DEPTH32 ? 32 : kind == DEPTH24 ? 24 : 8;
   // Rows of a DIB are padded to a multiple of four bytes. At 16 pixels that gives 64 bytes for 32
   // bits, 48 for 24 bits and 16 for 8 bits, so no padding is needed at this size, but another
   // size would need it.
   const uint32_t rowBytes = ((size * bits + 31) / 32) * 4;
   const uint32_t palette = kind == PALETTE8 ? 256 : 0;
   // A packed DIB: the 40-byte BITMAPINFOHEADER, four bytes per palette entry, then the pixels.
   // The totals are 1064 bytes at 32 bits, 808 at 24 bits and 1320 with a palette. The zero fill
   // matters: header fields not written below, such as the compression, must read as zero, which
   // means uncompressed.
   std::vector<uint8_t> dib(40 + palette * 4 + rowBytes * size, 0);
   // Fields are copied in with memcpy at their byte offsets in the header, so no typed pointer is
   // laid over the byte buffer.
   auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&dib[at], &v, 4); };
   auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&dib[at], &v, 2); };
   put32(0, 40);
   put32(4, size);
   // A positive height means a bottom-up bitmap: the row written first is the lowest on screen, so
   // the diagonal where x equals y runs from bottom left to top right.
   put32(8, size);
   put16(12, 1);
   put16(14, static_cast<uint16_t>(bits));
   put32(20, rowBytes * size);
   put32(32, palette);
   // A grey ramp in which entry i has blue, green and red all equal to i. An 8-bit pixel value is
   // therefore its own brightness: 0 is black and 255 is white.
   for (uint32_t i = 0; i < palette; i++) {
      dib[40 + i * 4] = dib[40 + i * 4 + 1] = dib[40 + i * 4 + 2] = static_cast<uint8_t>(i);
   }
   // Each product is cut to its low byte, and the bytes are stored in the DIB's order of blue,
   // green, red. For id 600 the products 22200, 54600 and 31800 give 184, 72 and 56, a blue tone.
   uint8_t colour[3] = {static_cast<uint8_t>(id * 37), static_cast<uint8_t>(id * 91),
                        static_cast<uint8_t>(id * 53)};
   uint8_t *pixels = dib.data() + 40 + palette * 4;
   for (int32_t y = 0; y < size; y++) {
      for (int32_t x = 0; x < size; x++) {
         // Ink covers columns and rows 2 and 13, drawn across the full width and height, plus the
         // diagonal.
         bool ink = x == 2 || x == 13 || y == 2 || y == 13 || x == y;
         // The bit offset is divided by eight last, so the same formula serves all three depths:
         // at x = 3 it adds 12, 9 or 3 bytes.
         uint8_t *p = pixels + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * bits / 8;
         // The palette case writes one index byte per pixel. With mask set, ink gives 0 and the
         // rest 255, which the grey ramp turns into black on white.
         if (kind == PALETTE8) {
            *p = (ink == mask) ? 0 : 255;
            continue;
         }
         // Colour pictures have a light grey ground of 192 in each channel; masks use 0 for ink
         // and 255 elsewhere in all three channels, matching the palette form.
         for (int c = 0; c < 3; c++) {
            p[c] = mask ? (ink ? 0 : 255) : (ink ? colour[c] : 192);
         }
         // The fourth byte is set to 255 for every pixel, ink and ground alike, so a reader that
         // treats it as alpha sees an opaque picture.
         if (kind == DEPTH32) {
            p[3] = 255;
         }
      }
   }
   return dib;
}

// Has to agree with the mask column of the button table. Bitmap ids and string ids are separate
// numberings: 108 is StartDebug's mask here, and Configure's caption in commandStrings.
bool
IsPaletteMask(uint32_t id)
{
   return id == 108 || id == 111 || id == 114 || id == 130 || id == 131;
}

/* The bitmaps loaded once per process; the pictures borrow them. */
PlatBitmap
ButtonBitmap(uint32_t id)
{
   // Held across both the lookup and the load, so two callers asking for one id cannot each load a
   // bitmap and lose one of them.
   static std::mutex lock;
   // Allocated once and not deleted, so the handles are not torn down by static destructors at
   // exit while a picture may still borrow one.
   static std::map<uint32_t, PlatBitmap> *loaded = new std::map<uint32_t, PlatBitmap>();
   std::lock_guard<std::mutex> guard(lock);
   auto it = loaded->find(id);
   if (it != loaded->end()) {
      return it->second;
   }
   // A failed load is returned as 0 but not stored, so a later call for the same id tries again.
   PlatBitmap bitmap = PlatGdi_LoadBitmap(PlatResource_Id(id));
   if (bitmap != 0) {
      (*loaded)[id] = bitmap;
   }
   return bitmap;
}

}  // namespace

void
Commands_AddResources(void)
{
   // The texts and bitmaps added here are looked up by id in InitButtons, so this has to run
   // first; otherwise the records would be filled without their resources.
   HaldenStrings_AddTable(commandStrings);
   for (const ButtonRow &row : HALDEN_BUTTON_ROWS) {
      // Help and About have 0 in all three picture columns. One test on the 32-bit id is enough
      // because a row has either all its pictures or none.
      if (row.bitmap32 == 0) {
         continue;
      }
      std::vector<uint8_t> b32 = DrawBitmap(row.bitmap32, DEPTH32, false);
      std::vector<uint8_t> b24 = DrawBitmap(row.bitmap, DEPTH24, false);
      std::vector<uint8_t> m =
         DrawBitmap(row.mask, IsPaletteMask(row.mask) ? PALETTE8 : DEPTH24, true);
      PlatResource_Add(PlatResource_Id(2), PlatResource_Id(row.bitmap32), b32.data(), b32.size());
      PlatResource_Add(PlatResource_Id(2), PlatResource_Id(row.bitmap), b24.data(), b24.size());
      PlatResource_Add(PlatResource_Id(2), PlatResource_Id(row.mask), m.data(), m.size());
   }
}

/* ---- Buttons ---- */

void
CConnect::LoadButtonPictures(BtnData *btn, uint32_t bitmap32, uint32_t bitmap, uint32_t mask)
{
   // Releases the old picture before anything else, so after a rebuild a record with id 0 or a
   // bitmap that fails to load holds null and not a stale picture.
   auto picture = [](uint32_t id, PlatComPtr<IDispatch> &out) {
      out.Release();
      PlatBitmap b = id != 0 ? ButtonBitmap(id) : 0;
      if (b != 0) {
         PlatPicture_CreateFromBitmap(b, false, &out);
      }
   };
   picture(bitmap32, btn->m_pBitmap32);
   picture(bitmap, btn->m_pBitmap);
   picture(mask, btn->m_pMask);
}

// Fills one record per table row by index, so the rows of HALDEN_BUTTON_ROWS must stay in the
// order of the BTN_* constants. FindMenuControl and UpdateCommands take a size of BTN_COUNT as the
// sign that this has run.
void
CConnect::InitButtons()
{
   // Clearing before resizing destroys the old records with their subscriptions and command
   // references, so a second call starts from default records and not from reused ones.
   m_Btns.clear();
   m_Btns.resize(BTN_COUNT);
   for (int i = 0; i < BTN_COUNT; i++) {
      const ButtonRow &row = HALDEN_BUTTON_ROWS[i];
      BtnData &btn = m_Btns[i];
      btn.m_strName = OwnedBstr(LoadResourceString(row.caption));
      btn.m_strDesc = OwnedBstr(LoadResourceString(row.tooltip));
      btn.m_strAction = OwnedBstr(row.action);
      btn.m_strCmdName = OwnedBstr(TextFromUtf8(HALDEN_PROGID) + u"." + row.action);
      btn.m_strShortcut = OwnedBstr(row.shortcut);
      btn.m_bBeginGroup = row.beginGroup ? VARIANT_TRUE : VARIANT_FALSE;
      LoadButtonPictures(&btn, row.bitmap32, row.bitmap, row.mask);
   }
}

/* ---- Dispatch ---- */

namespace {

// Joins an action name to its handler. The expression is text for the failure report and plays no
// part in the call.
struct ActionEntry {
   const char16_t *action;
   HRESULT (CConnect::*handler)();
   const char *expression;
};

// The names must equal the action column of HALDEN_BUTTON_ROWS, case included: an action with no
// entry here makes Click do nothing and still return S_OK. The names are distinct, so the order of
// the entries has no effect.
const ActionEntry actionTable[] = {
   {u"Configure", &CConnect::DoConfig, "DoConfig()"},
   {u"StartDebug", &CConnect::DoStart, "DoStart()"},
   {u"StartNoDebug", &CConnect::DoStartNoDebug, "DoStartNoDebug()"},
   {u"AttachDebug", &CConnect::DoAttach, "DoAttach()"},
   {u"RestartDebug", &CConnect::DoRestart, "DoRestart()"},
   {u"CancelDebug", &CConnect::DoCancel, "DoCancel()"},
   {u"Help", &CConnect::DoHelp, "DoHelp()"},
   {u"About", &CConnect::DoAbout, "DoAbout()"},
   {u"Record", &CConnect::DoRecord, "DoRecord()"},
   {u"Replay", &CConnect::DoReplay, "DoReplay()"},
   {u"ReplayAttach", &CConnect::DoReplayAttach, "DoReplayAttach()"},
   {u"ReverseContinue", &CConnect::DoReverseContinue, "DoReverseContinue()"},
   {u"ReverseRunToCursor", &CConnect::DoReverseRunToCursor, "DoReverseRunToCursor()"},
   {u"TakeSnapshot", &CConnect::DoTakeSnapshot, "DoTakeSnapshot()"},
};

/* The order in which named commands are matched. */
const int commandOrder[BTN_COUNT] = {0, 5, 2, 4, 10, 11, 12, 13, 6, 1, 3, 7, 8, 9};

}  // namespace

// Finds the handler by the control's OnAction text, not by its caption. It serves clicked controls
// and, through Exec, named commands. A control whose action is not in the table is ignored with
// S_OK.
HRESULT
CConnect::Click(IDispatch *ctrl, VARIANT_BOOL *, VARIANT_BOOL *)
{
   PlatComPtr<_CommandBarButton> pBtn;
   if (ctrl != nullptr) {
      ctrl->QueryInterface(IID__CommandBarButton, reinterpret_cast<void **>(&pBtn));
   }
   // Covers both a null control and one that is not a command bar button, since each leaves the
   // pointer null.
   if (!HALDEN_CHECK(pBtn != nullptr)) {
      return E_FAIL;
   }
   BSTR bsName = nullptr;
   HRESULT hr = HALDEN_CALL(pBtn->get_OnAction(&bsName));
   if (hr != S_OK) {
      SysFreeString(bsName);
      return hr;
   }
   std::u16string name = bsName != nullptr ? std::u16string(bsName, SysStringLen(bsName)) : u"";
   SysFreeString(bsName);
   for (const ActionEntry &entry : actionTable) {
      if (name != entry.action) {
         continue;
      }
      // For sessions of kind 1 or 2 the cancel flag is raised before DoCancel runs, so whatever
      // reads it during the cancellation already sees it set.
      if (entry.handler == &CConnect::DoCancel && m_targetProcess != nullptr &&
          (m_targetProcess->m_sessionKind == 1 || m_targetProcess->m_sessionKind == 2)) {
         m_cancelled = true;
      }
      hr = (this->*entry.handler)();
      // Success codes other than S_OK, such as S_FALSE, are reported and returned too; the last
      // argument tells the report whether the code is a real failure.
      if (hr != S_OK) {
         HALDEN_REPORT(entry.expression, hr, FAILED(hr));
         return hr;
      }
      return S_OK;
   }
   return S_OK;
}

// Answers from the enabled state of the menu control, so it shows what UpdateCommand last wrote
// there. For a name that is not one of the add-in's commands it returns S_OK and leaves
// statusOption as the caller set it.
HRESULT
CConnect::QueryStatus(BSTR cmdName, int32_t, int32_t *statusOption, VARIANT *)
{
   PlatComPtr<CommandBarControl> pMenuCtrl;
   HRESULT hr = FindMenuControl(cmdName, &pMenuCtrl);
   if (hr != S_OK || pMenuCtrl == nullptr) {
      return hr;
   }
   VARIANT_BOOL bEnable = VARIANT_FALSE;
   hr = HALDEN_CALL(pMenuCtrl->get_Enabled(&bEnable));
   if (hr != S_OK) {
      return hr;
   }
   *statusOption = bEnable != VARIANT_FALSE ? vsCommandStatusSupported + vsCommandStatusEnabled : 0;
   return S_OK;
}

// Has three outcomes: S_OK with a control, S_OK with null when the buttons are not built or the
// name is unknown, and E_FAIL when a known command has no control in the menu. Callers must
// therefore test both the result and the pointer. A returned control carries a reference that the
// caller releases.
HRESULT
CConnect::FindMenuControl(BSTR cmdName, CommandBarControl **pMenuCtrl)
{
   *pMenuCtrl = nullptr;
   if (m_Btns.size() != BTN_COUNT) {
      return S_OK;
   }
   std::u16string name = cmdName != nullptr ? std::u16string(cmdName, SysStringLen(cmdName)) : u"";
   // commandOrder holds each index from 0 to 13 once, so every record is tried. A new button needs
   // an entry there as well as in the table.
   for (int index : commandOrder) {
      BtnData &btn = m_Btns[index];
      // The comparison is with the full name, ProgID included, whereas Click compares the bare
      // action.
      if (!HaldenEqualNoCase(name, btn.m_strCmdName.Text())) {
         continue;
      }
      // The control is looked up by its caption, so the menu item has to carry exactly the text
      // stored in the record.
      VARIANT varName = TextVariant(btn.m_strName);
      HRESULT hr = m_menubar != nullptr ? m_menubar->get_Item(varName, pMenuCtrl) : E_FAIL;
      if (!HaldenCheckObject(hr, *pMenuCtrl != nullptr, "m_menubar->get_Item(varName, &pMenuCtrl)",
                             __FILE__, __LINE__)) {
         // A pointer may have been set even though the check failed; it is released and cleared so
         // that E_FAIL goes out with null.
         if (*pMenuCtrl != nullptr) {
            (*pMenuCtrl)->Release();
            *pMenuCtrl = nullptr;
         }
         return E_FAIL;
      }
      return hr;
   }
   return S_OK;
}

HRESULT
CConnect::Exec(BSTR cmdName, int32_t executeOption, VARIANT *, VARIANT *, VARIANT_BOOL *handled)
{
   *handled = VARIANT_FALSE;
   // For other options, such as a request for help or a prompt, the command is left unhandled and
   // the call succeeds.
   if (executeOption != vsCommandExecOptionDoDefault) {
      return S_OK;
   }
   PlatComPtr<CommandBarControl> pMenuCtrl;
   HRESULT hr = FindMenuControl(cmdName, &pMenuCtrl);
   if (hr != S_OK || pMenuCtrl == nullptr) {
      return hr;
   }
   // The menu control stands in for a clicked one: Click reads its OnAction and picks the handler.
   // The command counts as handled once its control was found, whatever the handler returned.
   Click(pMenuCtrl, nullptr, nullptr);
   *handled = VARIANT_TRUE;
   return hr;
}

/* ---- Enabled states ---- */

int
CConnect::CountLoadedProjects()
{
   // Counts the projects whose Properties object is present. Any failure on the way gives 0 and
   // not a partial count, so UpdateCommands with a minimum of 1 then treats the solution as having
   // no loaded project.
   PlatComPtr<_DTE> pDTE = HeldDTE();
   if (!HALDEN_CHECK(pDTE != nullptr)) {
      return 0;
   }
   PlatComPtr<Solution> pSol;
   if (!HALDEN_CALL_OBJ(pDTE->get_Solution(&pSol), pSol)) {
      return 0;
   }
   PlatComPtr<Projects> pProjects;
   if (!HALDEN_CALL_OBJ(pSol->get_Projects(&pProjects), pProjects)) {
      return 0;
   }
   int32_t count = 0;
   if (HALDEN_CALL(pProjects->get_Count(&count)) != S_OK) {
      return 0;
   }
   int loaded = 0;
   // Automation collections are indexed from 1, so the last project is at count itself.
   for (int32_t i = 1; i <= count; i++) {
      VARIANT var;
      VariantInit(&var);
      var.vt = VT_I4;
      var.lVal = i;
      PlatComPtr<Project> pProject;
      if (!HALDEN_CALL_OBJ(pProjects->Item(var, &pProject), pProject)) {
         return 0;
      }
      PlatComPtr<Properties> pProps;
      // Only the result is checked here, because a null Properties object with S_OK is a valid
      // answer: it marks a project that is not loaded.
      if (HALDEN_CALL(pProject->get_Properties(&pProps)) != S_OK) {
         return 0;
      }
      // Adds 1 or 0. With three projects, one of them without properties, the result is 2.
      loaded += pProps != nullptr;
   }
   return loaded;
}

// Writes the toolbar first and then the menu. The toolbar is optional, and a command without a
// control there is passed over; a missing menu control is an error, because QueryStatus and Exec
// depend on it.
HRESULT
CConnect::UpdateCommand(const VARIANT &varName, VARIANT_BOOL bEnable)
{
   if (m_toolbar != nullptr) {
      PlatComPtr<CommandBarControl> pTBCtrl;
      if (SUCCEEDED(m_toolbar->get_Item(varName, &pTBCtrl)) && pTBCtrl != nullptr) {
         HRESULT hr = HALDEN_CALL(pTBCtrl->put_Enabled(bEnable));
         if (hr != S_OK) {
            return hr;
         }
      }
   }
   PlatComPtr<CommandBarControl> pMBCtrl;
   HRESULT hr = m_menubar != nullptr ? m_menubar->get_Item(varName, &pMBCtrl) : E_FAIL;
   if (!HaldenCheckObject(hr, pMBCtrl != nullptr, "m_menubar->get_Item(varName, &pMBCtrl)",
                          __FILE__, __LINE__)) {
      return E_FAIL;
   }
   return HALDEN_CALL(pMBCtrl->put_Enabled(bEnable));
}

// Works out all the flags first and writes them afterwards, so a failure while the debugger is
// being queried leaves the controls as they were. Help and About stay enabled in every case,
// disableAll included.
HRESULT
CConnect::UpdateCommands(int minProjects, bool disableAll)
{
   if (m_Btns.size() != BTN_COUNT) {
      return S_OK;   /* no buttons yet: nothing to switch */
   }
   bool bStart = false, bStartNoDebug = false, bRecord = false, bReplay = false;
   bool bReplayAttach = false, bConfig = false, bAttach = false, bCancel = false;
   bool bRestart = false, bReverseContinue = false, bReverseRuntoCursor = false;
   bool bTakeSnapshotCursor = false;
   const bool bHelp = true, bAbout = true;

   if (!disableAll) {
      // With too few loaded projects the debugger is not asked at all: attaching is the one
      // debugging command that stays available.
      if (CountLoadedProjects() < minProjects) {
         bAttach = true;
      } else {
         PlatComPtr<_DTE> pDTE = HeldDTE();
         if (!HALDEN_CHECK(pDTE != nullptr)) {
            return E_FAIL;
         }
         PlatComPtr<Debugger> pDebugger;
         HRESULT hr = HALDEN_CALL(pDTE->get_Debugger(&pDebugger));
         if (hr != S_OK) {
            return hr;
         }
         if (!HALDEN_CHECK_AS(pDebugger != nullptr, "pDTE->get_Debugger(&pDebugger)")) {
            return E_FAIL;
         }
         int32_t mode = 0;
         hr = HALDEN_CALL(pDebugger->get_CurrentMode(&mode));
         if (hr != S_OK) {
            return hr;
         }
         // The value -1 stands for no session. The null tests below come before the test on kind,
         // so it is not mistaken for a real kind.
         int kind = m_targetProcess != nullptr ? m_targetProcess->m_sessionKind : -1;
         // In design mode a target process means a session exists while nothing is being debugged
         // yet, and Cancel is then the sole debugging command. Without one, everything that starts
         // a session is enabled.
         if (mode == dbgDesignMode) {
            if (m_targetProcess == nullptr) {
               bStart = bStartNoDebug = bRecord = bReplay = bReplayAttach = bConfig = bAttach =
                  true;
            } else {
               bCancel = true;
            }
         } else if (m_targetProcess == nullptr) {
            bConfig = bAttach = true;
         } else if (kind == 0) {
            // Kind 0 is tested before the run and break modes, so its commands are the same in
            // both. The other kinds get Configure while running, and the reverse and snapshot
            // commands as well once stopped.
            bConfig = bRestart = bAttach = true;
         } else if (mode == dbgRunMode) {
            bConfig = true;
         } else if (mode == dbgBreakMode) {
            bConfig = bReverseContinue = bReverseRuntoCursor = bTakeSnapshotCursor = true;
         }
      }
   }

   // Pairs each button with its flag in the order of writing. The table has to name all fourteen
   // buttons, since one left out would keep its previous state.
   const struct {
      int button;
      bool enable;
      const char *expression;
   } rows[] = {
      {BTN_RECORD, bRecord, "UpdateCommand(CComVariant(m_Btns[BTN_RECORD].m_strName), bRecord)"},
      {BTN_REPLAY, bReplay, "UpdateCommand(CComVariant(m_Btns[BTN_REPLAY].m_strName), bReplay)"},
      {BTN_REPLAYATTACH, bReplayAttach,
       "UpdateCommand(CComVariant(m_Btns[BTN_REPLAYATTACH].m_strName), bReplayAttach)"},
      {BTN_REVERSECONTINUE, bReverseContinue,
       "UpdateCommand(CComVariant(m_Btns[BTN_REVERSECONTINUE].m_strName), bReverseContinue)"},
      {BTN_REVERSERUNTOCURSOR, bReverseRuntoCursor,
       "UpdateCommand(CComVariant(m_Btns[BTN_REVERSERUNTOCURSOR].m_strName), "
       "bReverseRuntoCursor)"},
      {BTN_TAKESNAPSHOT, bTakeSnapshotCursor,
       "UpdateCommand(CComVariant(m_Btns[BTN_TAKESNAPSHOT].m_strName), bTakeSnapshotCursor)"},
      {BTN_STARTDEBUG, bStart, "UpdateCommand(CComVariant(m_Btns[BTN_STARTDEBUG].m_strName), bStart)"},
      {BTN_STARTNODEBUG, bStartNoDebug,
       "UpdateCommand(CComVariant(m_Btns[BTN_STARTNODEBUG].m_strName), bStartNoDebug)"},
      {BTN_RESTARTDEBUG, bRestart,
       "UpdateCommand(CComVariant(m_Btns[BTN_RESTARTDEBUG].m_strName), bRestart)"},
      {BTN_CANCELDEBUG, bCancel, "UpdateCommand(CComVariant(m_Btns[BTN_CANCELDEBUG].m_strName), bCancel)"},
      {BTN_ATTACHDEBUG, bAttach, "UpdateCommand(CComVariant(m_Btns[BTN_ATTACHDEBUG].m_strName), bAttach)"},
      {BTN_CONFIGURE, bConfig, "UpdateCommand(CComVariant(m_Btns[BTN_CONFIGURE].m_strName), bConfig)"},
      {BTN_HELP, bHelp, "UpdateCommand(CComVariant(m_Btns[BTN_HELP].m_strName), bHelp)"},
      {BTN_ABOUT, bAbout, "UpdateCommand(CComVariant(m_Btns[BTN_ABOUT].m_strName), bAbout)"},
   };
   for (const auto &row : rows) {
      VARIANT varName = TextVariant(m_Btns[row.button].m_strName);
      HRESULT hr = UpdateCommand(varName, row.enable ? VARIANT_TRUE : VARIANT_FALSE);
      // Stops at the first failure: rows already written keep their new state and the later ones
      // their old state.
      if (hr != S_OK) {
         HALDEN_REPORT(row.expression, hr, FAILED(hr));
         return hr;
      }
   }
   // This button follows the flag of ReverseRunToCursor, so both are enabled together, in break
   // mode of a session whose kind is not 0.
   if (m_pContextMenuBtn != nullptr) {
      HRESULT hr = bReverseRuntoCursor
                      ? HALDEN_CALL(m_pContextMenuBtn->put_Enabled(VARIANT_TRUE))
                      : HALDEN_CALL(m_pContextMenuBtn->put_Enabled(VARIANT_FALSE));
      if (hr != S_OK) {
         return hr;
      }
   }
   return S_OK;
}

/* ---- Help and About ---- */

HRESULT
CConnect::DoHelp()
{
   // Looks for the help file in the module's own folder. An empty path, one of 260 characters or
   // more, or one without a separator ends the command quietly with S_OK.
   std::string module = HaldenModule_Get()->GetModulePath();
   if (module.empty() || module.size() >= 260) {
      return S_OK;
   }
   size_t slash = module.find_last_of("\\/");
   if (slash == std::string::npos) {
      return S_OK;
   }
   std::string help = module.substr(0, slash + 1) +
                      PlatCom_BstrToUtf8(LoadResourceString(302).c_str());
   // At most 259 characters leave room for the terminating null within the 260 of a classic
   // Windows path.
   if (help.size() > 259) {
      help.resize(259);
   }
   uintptr_t result = PlatShell_Execute(nullptr, "open", help.c_str(), "", "", 10);
   // As with ShellExecute, a value above 32 means success and smaller ones are error codes. Two of
   // these have their own text; the others go as a number into string 305. The user is told here,
   // and S_OK is returned so that Click does not report the error again.
   if (result > 32) {
      return S_OK;
   }
   std::u16string text = result == PLAT_SE_ERR_FNF      ? LoadResourceString(303)
                         : result == PLAT_SE_ERR_NOASSOC ? LoadResourceString(304)
                                                         : FormatResourceString(
                                                              305, {static_cast<uint32_t>(result)});
   ErrorBox(text, LoadResourceString(IDS_CAPTION), m_hVSWindow);
   return S_OK;
}

HRESULT
CConnect::DoAbout()
{
   CAboutDlg dlg(m_libraryLogPath);
   dlg.DoModal(PlatWnd_GetActiveWindow());   /* its answer changes nothing */
   return S_OK;
}

/* ---- Solution events owned here ---- */

HRESULT
CConnect::OnSolutionOpened()
{
   // Asks for at least one loaded project; with none, the commands that start a session stay
   // disabled.
   HRESULT hr = UpdateCommands(1);
   if (hr != S_OK) {
      HALDEN_REPORT("UpdateCommands()", hr, FAILED(hr));
   }
   return hr;
}

HRESULT
CConnect::OnProjectAdded()
{
   // The held startup project is let go before the states are recomputed, so no reference to it is
   // carried past the change in the solution.
   m_startupProject.Release();
   return OnSolutionOpened();
}
