/*
 * htmlPageHost.cpp --
 *
 *    The factory slot of the dialogs' page hosts (htmlPageHost.h).
 */
#include "bootstrapper/htmlPageHost.h"

#include <atomic>

namespace {

std::atomic<HtmlPageHostFactory> gFactory{nullptr};

}  // namespace

void
SetHtmlPageHostFactory(HtmlPageHostFactory factory)
{
   gFactory.store(factory);
}

HtmlPageHostFactory
GetHtmlPageHostFactory()
{
   return gFactory.load();
}
