/*
 * ideHostWindows.cpp --
 *
 *    The stand-in environment's locale, tool windows, output window and
 *    its panes, and its record of a loaded add-in (ideHost.h).
 */
#include "ideHost/ideHost.h"

HRESULT
IdeHostDte::get_LocaleID(int32_t *out)
{
   Note("DTE.get_LocaleID");
   HRESULT scripted = IdeHost_Failure("DTE.get_LocaleID");
   if (scripted != S_OK) {
      return scripted;
   }
   *out = localeId;
   return S_OK;
}

HRESULT
IdeHostDte::get_ToolWindows(ToolWindows **out)
{
   Note("DTE.get_ToolWindows");
   return IdeHost_HandOut(toolWindows.Get(), out);
}

HRESULT
IdeHostToolWindows::get_OutputWindow(OutputWindow **out)
{
   Note("ToolWindows.get_OutputWindow");
   return IdeHost_HandOut(outputWindow.Get(), out);
}

HRESULT
IdeHostOutputWindow::get_OutputWindowPanes(OutputWindowPanes **out)
{
   Note("OutputWindow.get_OutputWindowPanes");
   return IdeHost_HandOut(panes.Get(), out);
}

IdeHostOutputWindowPanes::IdeHostOutputWindowPanes()
{
   panes.push_back({u"Debug", IdeHost_Make<IdeHostPane>(u"Debug")});
}

IdeHostPane *
IdeHostOutputWindowPanes::Find(const std::u16string &name)
{
   for (auto &pane : panes) {
      if (pane.first == name) {
         return pane.second.Get();
      }
   }
   return nullptr;
}

HRESULT
IdeHostOutputWindowPanes::Item(VARIANT index, OutputWindowPane **out)
{
   Note("OutputWindowPanes.Item");
   *out = nullptr;
   if (index.vt != VT_BSTR) {
      return E_INVALIDARG;
   }
   IdeHostPane *pane =
      Find(index.bstrVal != nullptr ? std::u16string(index.bstrVal, SysStringLen(index.bstrVal)) : u"");
   return pane != nullptr ? IdeHost_HandOut(pane, out) : E_INVALIDARG;
}

HRESULT
IdeHostOutputWindowPanes::Add(BSTR name, OutputWindowPane **out)
{
   Note("OutputWindowPanes.Add");
   std::u16string text = name != nullptr ? std::u16string(name, SysStringLen(name)) : u"";
   panes.push_back({text, IdeHost_Make<IdeHostPane>(text)});
   return IdeHost_HandOut(panes.back().second.Get(), out);
}

HRESULT
IdeHostAddIn::get_ProgID(BSTR *out)
{
   Note("AddIn.get_ProgID");
   *out = IdeHost_Bstr(progId);
   return S_OK;
}
