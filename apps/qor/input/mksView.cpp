/*
 * mksView.cpp --
 *
 *    View 0: the part of the VM window that shows the guest, as the core
 *    defines it in the topology (see mksInput.h). Its view rect is the
 *    placement the user interface gives (the VM window's client area when
 *    it gives none), its guest rect the guest desktop (the view's own size
 *    while the guest has no desktop screen), its origin the placement's
 *    top-left corner on the host screen. Each definition also tells the
 *    pointer back end the rectangle to confine the pointer to and whether
 *    the view is the full screen, and moves the offset of view-0 pointer
 *    positions to the origin, so that a report in view coordinates
 *    arrives in host coordinates and is located back into the view.
 *
 *    Runs on the main thread under the process-wide lock.
 */
#include "qor/input/mksInput.h"

#include "platform/platWindow.h"
#include "qor/input/hidInput.h"
#include "qor/input/hostUi.h"
#include "qor/input/keyBackEnd.h"
#include "qor/input/screenView.h"

namespace {

/* The placement's corner in host screen coordinates; false without a VM window. */
bool
View0Origin(Point *out)
{
   PlatHwnd vm = HostUI_GetVMWindow();
   int32_t placement[4];
   Mks_GetView0Placement(placement);
   int32_t x = placement[0], y = placement[1];
   if (vm == 0 || !PlatWnd_ClientToScreen(vm, &x, &y)) {
      return false;
   }
   *out = Point{x, y};
   return true;
}

bool
OriginProvider(void *, const GuestView *, Point *out)
{
   return View0Origin(out);
}

/* A change of the guest desktop's extent (a mode change) is shown by view 0 at once. */
void
OnScreenChanged(void *, const GuestScreen *, uint32_t changes)
{
   if ((changes & SCREEN_BOX_CHANGED) != 0 && View_Get(0) != nullptr) {
      (void)Mks_DefineView0();
   }
}

const TopologyObserverOps kObserver = {OnScreenChanged, nullptr};

}  // namespace

bool
Mks_DefineView0(void)
{
   PlatHwnd vm = HostUI_GetVMWindow();
   Point origin;
   if (vm == 0 || !View0Origin(&origin)) {
      return false;
   }
   int32_t placement[4];
   Mks_GetView0Placement(placement);
   int32_t width = placement[2], height = placement[3];
   if (width <= 0 || height <= 0) {
      PlatRect client = {};
      if (!PlatWnd_GetClientRect(vm, &client)) {
         return false;
      }
      width = client.right - client.left;
      height = client.bottom - client.top;
   }
   GuestView view = {};
   view.id = 0;
   view.group = 0;
   view.screenId = -1;
   Rect_FromXYWH(&view.viewRect, 0, 0, width, height);
   Topology_GetDesktopBox(&view.guestRect);
   if (Rect_IsEmpty(&view.guestRect)) {
      view.guestRect = view.viewRect;
   }
   if (View_Define(&view) == nullptr || !View_SetOriginProvider(0, OriginProvider, nullptr)) {
      return false;
   }
   /* Once, also across a restart of the topology (which forgets its observers). */
   (void)Topology_RemoveObserver(&kObserver, nullptr);
   (void)Topology_AddObserver(&kObserver, nullptr);
   HidInput_SetView0Offset(origin.x, origin.y);
   PointerBackEnd_SetFullView(Mks_GetUiKind() == MKS_UI_FULL_SCREEN);
   PointerBackEnd_SetRect(origin.x, origin.y, width, height);
   return true;
}

void
Mks_RemoveView0(void)
{
   (void)Topology_RemoveObserver(&kObserver, nullptr);
   const GuestView *view = View_Get(0);
   if (view != nullptr) {
      View_Remove(view);
   }
}
