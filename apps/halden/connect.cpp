/*
 * connect.cpp --
 *
 *    The add-in object's COM identity and its life within the module.
 */
#include "halden/connect.h"

#include <cstdlib>
#include <new>

#include "halden/configMgr.h"
#include "halden/haldenModule.h"
#include "halden/sinks.h"
#include "halden/connectInt.h"
#include "halden/haldenResource.h"
#include "halden/utils.h"
#include "misc/win32u.h"
#include "platform/platWindow.h"
#include "tamblor/ruxVM.h"

CConnect::CConnect() : m_cfgMgr(new CConfigMgr())
{
   HaldenModule_Get()->Lock();
   for (int i = 0; i < 4; i++) {
      m_sinks[i].reset(new CConnectSink(this, *HALDEN_SINK_IIDS[i]));
   }
}

CConnect::~CConnect()
{
   StopWorker();
   if (m_ghostWin.m_hWnd != 0) {
      m_ghostWin.SetTarget(nullptr);
      if (sGhostWin == m_ghostWin.m_hWnd) {
         SetGhostWin(0);
         SetRelayWindow(0);
      }
      PlatWnd_Destroy(m_ghostWin.m_hWnd);
   }
   if (m_satellite != nullptr) {
      HaldenModule_Get()->SetResourceInstance(HaldenModule_Get()->GetModuleInstance());
      PlatDynLib_Free(m_satellite);
   }
   DestroyStartRecords();
   DestroyVMList();
   HaldenModule_Get()->Unlock();
}

HRESULT
CConnect::CreateInstance(IUnknown *outer, REFIID iid, void **object)
{
   if (object == nullptr) {
      return E_POINTER;
   }
   *object = nullptr;
   if (outer != nullptr) {
      return CLASS_E_NOAGGREGATION;
   }
   CConnect *connect = new (std::nothrow) CConnect();
   if (connect == nullptr) {
      return E_OUTOFMEMORY;
   }
   /* The object lives on the reference of the query, or goes with this one. */
   connect->AddRef();
   HRESULT hr = connect->QueryInterface(iid, object);
   connect->Release();
   return hr;
}

HRESULT
CConnect::QueryInterface(REFIID iid, void **object)
{
   if (object == nullptr) {
      return E_POINTER;
   }
   if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IDTCommandTarget) {
      *object = static_cast<IDTCommandTarget *>(this);
      AddRef();
      return S_OK;
   }
   if (iid == IID__IDTExtensibility2) {
      *object = static_cast<_IDTExtensibility2 *>(&m_extensibility);
      AddRef();
      return S_OK;
   }
   for (const auto &sink : m_sinks) {
      if (sink != nullptr && iid == sink->Iid()) {
         *object = static_cast<IDispatch *>(sink.get());
         AddRef();
         return S_OK;
      }
   }
   *object = nullptr;
   return E_NOINTERFACE;
}

uint32_t
CConnect::AddRef()
{
   return ++refs_;
}

uint32_t
CConnect::Release()
{
   uint32_t left = --refs_;
   if (left == 0) {
      delete this;
   }
   return left;
}

HRESULT
CConnect::GetTypeInfoCount(uint32_t *count)
{
   if (count == nullptr) {
      return E_POINTER;
   }
   *count = 0;
   return S_OK;
}

HRESULT
CConnect::Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS *, VARIANT *, uint32_t *)
{
   return DISP_E_MEMBERNOTFOUND;
}

/* ---- The connection interface ---- */

namespace {

std::string
HaldenUtf8Of(const std::u16string &text)
{
   return PlatCom_BstrToUtf8(text.c_str());
}

}  // namespace

const IID IID__DTE = {0x04A72314, 0x32E9, 0x48E2, {0x9B, 0x87, 0xA6, 0x36, 0x03, 0x45, 0x4F, 0x3E}};
const IID IID_AddIn = {0x53A87FA1, 0xCE93, 0x48BF, {0x95, 0x8B, 0xC6, 0xDA, 0x79, 0x3C, 0x50, 0x28}};
const IID IID__IDTExtensibility2 = {0x5C1D4E6A, 0x2B7F, 0x4A90,
                                     {0x8E, 0x31, 0x6F, 0x0D, 0x94, 0xC2, 0x7B, 0x15}};

HRESULT
CConnectExtensibility::QueryInterface(REFIID iid, void **object)
{
   return owner_->QueryInterface(iid, object);
}

uint32_t
CConnectExtensibility::AddRef()
{
   return owner_->AddRef();
}

uint32_t
CConnectExtensibility::Release()
{
   return owner_->Release();
}

HRESULT
CConnectExtensibility::GetTypeInfoCount(uint32_t *count)
{
   return owner_->GetTypeInfoCount(count);
}

HRESULT
CConnectExtensibility::Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS *, VARIANT *, uint32_t *)
{
   return DISP_E_MEMBERNOTFOUND;
}

HRESULT
CConnectExtensibility::OnConnection(IDispatch *application, int32_t connectMode,
                                    IDispatch *addInInst, SAFEARRAY **)
{
   return owner_->OnConnection(application, connectMode, addInInst);
}

HRESULT
CConnectExtensibility::OnDisconnection(int32_t removeMode, SAFEARRAY **)
{
   return owner_->OnDisconnection(removeMode);
}

/* ---- Connection ---- */

HRESULT
CConnect::OnConnection(IDispatch *application, int32_t connectMode, IDispatch *addInInst)
{
   if (connectMode != 0 && connectMode != 1) {
      return S_OK;
   }
   HRESULT hr = Connect(application, addInInst);
   LogAndOutput(LoadResourceString(FAILED(hr) ? 193 : 192) + u"\n");
   return hr;
}

void
CConnect::LoadSatellite()
{
   PlatModule satellite = PlatDynLib_Load(STR_SATELLITE_FILE);
   if (satellite == nullptr) {
      /* Beside the module: its own path with the satellite's file name. */
      char *own = Win32U_GetModuleFileName(HaldenModule_Get()->GetModuleInstance());
      std::string path = own != nullptr ? own : "";
      free(own);
      const std::string from = "halden.dll";
      const std::string to = STR_SATELLITE_FILE;
      for (size_t at = path.find(from); at != std::string::npos; at = path.find(from, at + to.size())) {
         path.replace(at, from.size(), to);
      }
      if (!path.empty()) {
         satellite = PlatDynLib_Load(path.c_str());
      }
   }
   if (satellite != nullptr) {
      m_satellite = satellite;
      HaldenModule_Get()->SetResourceInstance(satellite);
   }
}

HRESULT
CConnect::FindOrAddPane(_DTE *pDTE, OutputWindowPane **pane)
{
   PlatComPtr<ToolWindows> pToolWindows;
   PlatComPtr<OutputWindow> pOutputWindow;
   PlatComPtr<OutputWindowPanes> pOutputWindowPanes;
   if (!HALDEN_CALL_OBJ(pDTE->get_ToolWindows(&pToolWindows), pToolWindows) ||
       !HALDEN_CALL_OBJ(pToolWindows->get_OutputWindow(&pOutputWindow), pOutputWindow) ||
       !HALDEN_CALL_OBJ_AS(pOutputWindow->get_OutputWindowPanes(&pOutputWindowPanes),
                           pOutputWindowPanes,
                           "pOutputWindow->get_OutputWindowPanes( &pOutputWindowPanes)")) {
      return E_FAIL;
   }
   OwnedBstr paneName(LoadResourceString(IDS_PRODUCT_NAME));
   PlatComPtr<OutputWindowPane> pOutputWindowPane;
   if (FAILED(pOutputWindowPanes->Item(TextVariant(paneName), &pOutputWindowPane)) ||
       pOutputWindowPane == nullptr) {
      pOutputWindowPane.Release();
      if (!HALDEN_CALL_OBJ(pOutputWindowPanes->Add(paneName, &pOutputWindowPane),
                           pOutputWindowPane)) {
         return E_FAIL;
      }
   }
   OwnedBstr debugName(m_captions[CAPTION_DEBUG_PANE]);
   HRESULT debugResult = pOutputWindowPanes->Item(TextVariant(debugName), &m_pDebugPane);
   if (FAILED(debugResult) || m_pDebugPane == nullptr) {
      m_pDebugPane.Release();
      /* Written to the log only: the add-in goes on without the pane. */
      char text[256];
      snprintf(text, sizeof text, HaldenUtf8Of(LoadResourceString(496)).c_str(),
               static_cast<unsigned>(FAILED(debugResult) ? debugResult : E_FAIL));
      ReportFailure(TextFromUtf8(text), HaldenSourceName(__FILE__), __LINE__,
                    FAILED(debugResult) ? debugResult : E_FAIL, false);
   }
   *pane = pOutputWindowPane.Detach();
   return S_OK;
}

HRESULT
CConnect::Connect(IDispatch *application, IDispatch *addInInst)
{
   OpenLog();
   /* The relay window: made on this (the UI) thread when none is set. */
   if (sGhostWin == 0 || !PlatWnd_IsWindow(sGhostWin)) {
      PlatHwnd ghost = m_ghostWin.Create();
      if (ghost != 0) {
         SetGhostWin(ghost);
      }
   }
   if (m_ghostWin.m_hWnd != 0) {
      m_ghostWin.SetTarget(this);
   }
   SetRelayWindow(static_cast<uintptr_t>(sGhostWin));

   HRESULT hr;
   PlatComPtr<_DTE> pDTE = HeldDTE();
   if (pDTE == nullptr) {
      if (!HALDEN_CHECK_AS(application != nullptr, "pApplication")) {
         return E_FAIL;
      }
      hr = HALDEN_CALL_AS(application->QueryInterface(IID__DTE, reinterpret_cast<void **>(&pDTE)),
                          "pApplication->QueryInterface( __uuidof(EnvDTE::_DTE), (LPVOID*)&pDTE)");
      if (hr != S_OK) {
         return hr;
      }
      SetDTE(pDTE);
   }
   PlatComPtr<AddIn> pAddIn;
   if (m_pAddInInstance == nullptr) {
      if (!HALDEN_CHECK_AS(addInInst != nullptr, "pAddInInst")) {
         return E_FAIL;
      }
      hr = HALDEN_CALL_AS(addInInst->QueryInterface(IID_AddIn, reinterpret_cast<void **>(&pAddIn)),
                          "pAddInInst->QueryInterface( __uuidof(EnvDTE::AddIn), "
                          "(LPVOID*)&m_pAddInInstance)");
      if (hr != S_OK) {
         return hr;
      }
      m_pAddInInstance = PlatComPtr<IDispatch>(static_cast<IDispatch *>(pAddIn.Get()));
   } else {
      m_pAddInInstance->QueryInterface(IID_AddIn, reinterpret_cast<void **>(&pAddIn));
   }
   hr = HALDEN_CALL_AS(pDTE->get_LocaleID(&m_localeID), "pDTE->get_LocaleID(&m_localeID)");
   if (hr != S_OK) {
      return hr;
   }
   if (m_localeID == 1041) {
      LoadSatellite();
   }
   SetCaptions(static_cast<uint32_t>(m_localeID));

   PlatComPtr<IDispatch> pDispCmdBars;
   if (FAILED(pDTE->get_CommandBars(&pDispCmdBars)) || pDispCmdBars == nullptr) {
      ErrorBox(LoadResourceString(162), LoadResourceString(IDS_CAPTION), m_hVSWindow);
      m_hasCommandBars = false;
      return S_OK;
   }
   InitButtons();
   m_prefMgr.reset(new CPrefMgr());
   SetPrefMgr(m_prefMgr.get());
   if (m_hVSWindow == nullptr) {
      /* The environment's main window owns the add-in's boxes and dialogs. */
      PlatComPtr<Window> pMainWindow;
      intptr_t hWnd = 0;
      if ((hr = HALDEN_CALL_AS(pDTE->get_MainWindow(&pMainWindow), "pDTE->get_MainWindow(&pMainWindow)")) != S_OK) {
         return hr;
      }
      if (pMainWindow != nullptr &&
          (hr = HALDEN_CALL_AS(pMainWindow->get_HWnd(&hWnd), "pMainWindow->get_HWnd(&hWnd)")) != S_OK) {
         return hr;
      }
      m_hVSWindow = reinterpret_cast<void *>(hWnd);
   }
   hr = HALDEN_CALL(m_prefMgr->LoadPrefs());
   if (hr != S_OK) {
      return hr;
   }
   OutBstr progId;
   if (pAddIn != nullptr) {
      pAddIn->get_ProgID(&progId);
   }
   for (BtnData &btn : m_Btns) {
      btn.m_strCmdName = OwnedBstr(progId.Text() + u"." + btn.m_strAction.Text());
   }
   /* The key bindings the user stored in an earlier run, applied as the buttons are made. */
   ShortcutMap shortcuts;
   m_prefMgr->GetShortcuts(shortcuts);
   if ((hr = RemoveLeftoverBars()) != S_OK ||
       (hr = HALDEN_CALL_AS(AddMenu(&shortcuts), "AddMenu(shortcuts)")) != S_OK ||
       (hr = HALDEN_CALL_AS(AddToolbar(&shortcuts), "AddToolbar(shortcuts)")) != S_OK ||
       (hr = HALDEN_CALL(AddToContextMenu(&m_Btns[BTN_REVERSERUNTOCURSOR]))) != S_OK) {
      return hr;
   }
   PlatComPtr<OutputWindowPane> pane;
   if ((hr = FindOrAddPane(pDTE, &pane)) != S_OK) {
      return hr;
   }
   SetOutputPane(pane);
   if ((hr = AdviseEnvironmentSinks()) != S_OK ||
       (hr = HALDEN_CALL(UpdateCommands())) != S_OK) {
      return hr;
   }
   OutBstr fullName;
   hr = HALDEN_CALL_AS(pDTE->get_FullName(&fullName), "pDTE->get_FullName(&remoteDebugMonitor)");
   if (hr != S_OK) {
      return hr;
   }
   SetIDEPath(fullName.Text());
   EnsureWorker();
   SetHostHandle(0);
   return S_OK;
}

/* ---- Disconnection ---- */

HRESULT
CConnect::OnDisconnection(int32_t removeMode)
{
   if (removeMode != 0 && removeMode != 1) {
      return S_OK;
   }
   HRESULT hr = Disconnect();
   LogAndOutput(LoadResourceString(FAILED(hr) ? 195 : 194) + u"\n");
   return hr;
}

HRESULT
CConnect::Disconnect()
{
   if (!m_hasCommandBars) {
      m_pAddInInstance.Release();
      SetDTE(nullptr);
      return S_OK;
   }
   PlatComPtr<_DTE> pDTE = HeldDTE();
   if (!HALDEN_CHECK_AS(pDTE != nullptr, "pDTE")) {
      return E_FAIL;
   }
   PlatComPtr<Events> pEvents;
   HRESULT hr = HALDEN_CALL(pDTE->get_Events(&pEvents));
   if (hr != S_OK) {
      return hr;
   }
   if (!m_vmList.empty() && IsDebugMode()) {
      PlatComPtr<Debugger> pDebugger;
      if ((hr = HALDEN_CALL(pDTE->get_Debugger(&pDebugger))) != S_OK) {
         return hr;
      }
      if (!HALDEN_CHECK_AS(pDebugger != nullptr, "pDebugger")) {
         return E_FAIL;
      }
      if ((hr = HALDEN_CALL(pDebugger->Stop(VARIANT_TRUE))) != S_OK) {
         return hr;
      }
   } else if (m_targetProcess != nullptr && (hr = HALDEN_CALL(DoCancel())) != S_OK) {
      return hr;
   }
   UnadviseEnvironmentSinks();
   RemoveCommandBars();
   StopWorkerWithin(5000);
   /* A recording still running when the environment goes is ended (results ignored). */
   if (m_targetProcess != nullptr && m_targetProcess->m_sessionKind == 1 && m_targetProcess->m_vm != nullptr &&
       m_targetProcess->m_vm->m_hVM != 0) {
      int32_t state = 0;
      if (Rux_GetProperties(m_targetProcess->m_vm->m_hVM, RUX_PROPERTY_VM_RECORD_REPLAY_STATE, &state,
                            RUX_PROPERTY_NONE) == 0 &&
          state == 1) {
         Rux_ReleaseHandle(RuxVM_EndRecording(m_targetProcess->m_vm->m_hVM, 0, RUX_INVALID_HANDLE, nullptr, nullptr));
      }
   }
   CloseLog();
   if (m_hRuxHost != 0) {
      RuxHost_Disconnect(m_hRuxHost);
      Rux_ReleaseHandle(m_hRuxHost);
      m_hRuxHost = 0;
   }
   m_pAddInInstance.Release();
   SetDTE(nullptr);
   return S_OK;
}
