/*
 * connect.h --
 *
 *    The add-in object (CConnect): the module's one creatable COM object.
 *    Each living object holds one lock of the module from its construction
 *    to its destruction, so the library is not unloaded under it. It is
 *    made by the module's class factory and deleted by its last Release.
 */
#pragma once

#include <atomic>

#include "platform/platComObj.h"

class CConnect final : public IDispatch {
public:
   /* The class factory's creator: no aggregation; a new object asked for iid. */
   static HRESULT CreateInstance(IUnknown *outer, REFIID iid, void **object);

   HRESULT QueryInterface(REFIID iid, void **object) override;
   uint32_t AddRef() override;
   uint32_t Release() override;

   HRESULT GetTypeInfoCount(uint32_t *count) override;
   HRESULT Invoke(DISPID dispId, REFIID iid, LCID lcid, uint16_t flags, DISPPARAMS *params,
                  VARIANT *result, uint32_t *argError) override;

private:
   CConnect();
   ~CConnect();

   std::atomic<uint32_t> refs_{0};
};
