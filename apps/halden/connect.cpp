/*
 * connect.cpp --
 *
 *    The add-in object's COM identity and its life within the module.
 */
#include "halden/connect.h"

#include <new>

#include "halden/configMgr.h"
#include "halden/haldenModule.h"
#include "halden/sinks.h"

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
