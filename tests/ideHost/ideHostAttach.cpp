/*
 * ideHostAttach.cpp --
 *
 *    The stand-in debugger's second interface (ideHostCommands.h): its
 *    two transports, the processes a transport sees behind a qualifier,
 *    scripted failures of that query, and the attaches made to them.
 */
#include "ideHost/ideHost.h"

#include <string>

const char16_t IDEHOST_DEFAULT_TRANSPORT[] = u"{708C1ECA-FF48-11D2-904F-00C04FA302A1}";
const char16_t IDEHOST_NOAUTH_TRANSPORT[] = u"{3B476D38-A401-11D2-AAD4-00C04F990171}";

HRESULT
IdeHostTransport::get_ID(BSTR *id)
{
   // Logged because GetProcesses calls this too, so one query leaves a "Transport.get_ID" entry
   // ahead of its own.
   Note("Transport.get_ID");
   *id = IdeHost_Bstr(id_);
   return S_OK;
}

HRESULT
IdeHostTransports::get_Count(int32_t *count)
{
   *count = static_cast<int32_t>(items.size());
   return S_OK;
}

HRESULT
IdeHostTransports::_NewEnum(IUnknown **enumerator)
{
   Note("Transports._NewEnum");
   // The local reference to walk ends on return, so the one the caller keeps has to come from
   // IdeHost_HandOut.
   PlatComPtr<IdeHostEnum> walk = IdeHost_Make<IdeHostEnum>(items);
   return IdeHost_HandOut(static_cast<IEnumVARIANT *>(walk.Get()), enumerator);
}

HRESULT
IdeHostProcess::get_ProcessID(int32_t *id)
{
   *id = pid_;
   return S_OK;
}

HRESULT
IdeHostProcess::get_Name(BSTR *name)
{
   *name = IdeHost_Bstr(name_);
   return S_OK;
}

HRESULT
IdeHostProcess::Attach()
{
   // Logged before the scripted result is returned, so a refused attach shows up in the record as
   // well.
   Note("Process2.Attach " + std::to_string(pid_));
   return attachResult;
}

HRESULT
IdeHostProcesses::get_Count(int32_t *count)
{
   *count = static_cast<int32_t>(items.size());
   return S_OK;
}

HRESULT
IdeHostProcesses::Item(VARIANT index, Process **process)
{
   // Automation collections count from 1: with three processes, 1 to 3 are accepted, while 0 and 4
   // give E_INVALIDARG and a null result.
   if (index.vt != VT_I4 || index.lVal < 1 || static_cast<size_t>(index.lVal) > items.size()) {
      *process = nullptr;
      return E_INVALIDARG;
   }
   return IdeHost_HandOut(static_cast<Process *>(items[static_cast<size_t>(index.lVal) - 1].Get()),
                          process);
}

IdeHostDebugger::IdeHostDebugger()
{
   AddIid(IID_Debugger2);
   transports = IdeHost_Make<IdeHostTransports>();
   // The order here fixes the order a walk of the collection yields: the default transport first,
   // then the one without authentication.
   for (const char16_t *id : {IDEHOST_DEFAULT_TRANSPORT, IDEHOST_NOAUTH_TRANSPORT}) {
      PlatComPtr<IdeHostTransport> t = IdeHost_Make<IdeHostTransport>(id);
      transports->items.push_back(PlatComPtr<IDispatch>(static_cast<IDispatch *>(t.Get())));
   }
}

HRESULT
IdeHostDebugger::get_Transports(Transports **out)
{
   Note("Debugger.get_Transports");
   return IdeHost_HandOut(static_cast<Transports *>(transports.Get()), out);
}

// Answers with the same process collection whatever transport and qualifier are given; the two
// only show in the record, where a null one reads as empty text.
HRESULT
IdeHostDebugger::GetProcesses(Transport *transport, BSTR qualifier, Processes **out)
{
   BSTR id = nullptr;
   std::u16string idText;
   if (transport != nullptr && transport->get_ID(&id) == S_OK) {
      idText = id != nullptr ? std::u16string(id, SysStringLen(id)) : u"";
      // The string get_ID returned belongs to this caller, and idText already holds a copy.
      SysFreeString(id);
   }
   std::u16string qual = qualifier != nullptr ? std::u16string(qualifier, SysStringLen(qualifier)) : u"";
   Note("Debugger.GetProcesses " + IdeHost_Utf8(idText) + " " + IdeHost_Utf8(qual));
   *out = nullptr;
   // A countdown: set to 2, the next two calls return E_FAIL and the third hands out the
   // processes.
   if (getProcessesFailures > 0) {
      getProcessesFailures--;
      return E_FAIL;
   }
   return IdeHost_HandOut(static_cast<Processes *>(processes.Get()), out);
}
