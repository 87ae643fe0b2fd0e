/*
 * sinks.h --
 *
 *    The add-in object's event sinks: one dispatch object per event
 *    interface it serves (the command-bar controls' Click, the debugger's
 *    modes, the solution's changes, the environment's commands), since
 *    the interfaces share dispatch ids. A sink is a part of its CConnect:
 *    its references are the object's, and CConnect::QueryInterface hands
 *    it out for its interface's identifier.
 */
#pragma once

#include "halden/connect.h"

class CConnectSink final : public IDispatch {
public:
   CConnectSink(CConnect *owner, const IID &iid) : owner_(owner), iid_(iid) {}

   HRESULT QueryInterface(REFIID iid, void **object) override;
   uint32_t AddRef() override { return owner_->AddRef(); }
   uint32_t Release() override { return owner_->Release(); }
   HRESULT GetTypeInfoCount(uint32_t *count) override;
   /* The event of dispId of this sink's interface; arguments last first. */
   HRESULT Invoke(DISPID dispId, REFIID iid, LCID lcid, uint16_t flags, DISPPARAMS *params,
                  VARIANT *result, uint32_t *argError) override;
   const IID &Iid() const { return iid_; }

private:
   CConnect *owner_;
   IID iid_;
};

/* The sink interfaces, in the order of CConnect::m_sinks. */
extern const IID *const HALDEN_SINK_IIDS[4];

/* What a power-state event hands to the UI thread. */
struct VMEventContext {
   CConnect *connect;
   RuxHandle handle;
   uint32_t generation;
};

/* The relay window's generic call these modules post: wParam a RelayCallback, lParam its argument. */
enum : uint32_t { HALDEN_WM_RELAY_CALL = CGhostWin::WM_RELAY_POWER_STATE };
