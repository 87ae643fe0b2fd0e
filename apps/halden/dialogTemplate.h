/*
 * dialogTemplate.h --
 *
 *    The one way the add-in's dialog templates are made: caption, the
 *    dialog font by its role at 8 points, the template's style (with
 *    DS_SETFONT), its size in dialog units and its controls; and the
 *    wait cursor the dialogs show during a long step.
 */
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/platDialog.h"
#include "platform/platWindow.h"

inline PlatDlgTemplate
HaldenDialogTemplate(const char *caption, uint32_t style, int32_t cx, int32_t cy,
                     std::vector<PlatDlgItemTemplate> items)
{
   PlatDlgTemplate t;
   t.caption = caption;
   t.fontFace = u"Dialog";   /* the dialog font */
   t.pointSize = 8;
   t.style = style | DS_SETFONT;
   t.cx = cx;
   t.cy = cy;
   t.items = std::move(items);
   return t;
}

/* Runs the dialog object over the template kept under id; -1 when there is none. */
inline intptr_t
HaldenRunDialog(PlatDialogImpl &dialog, uint32_t id, PlatHwnd owner)
{
   const PlatDlgTemplate *t = PlatDlg_FindTemplate(id);
   return t != nullptr ? dialog.DoModal(t, owner) : -1;
}

/* The wait cursor for a scope; the previous cursor comes back at its end. */
class HaldenWaitCursor {
public:
   HaldenWaitCursor() : m_previous(PlatSys_SetCursor(PlatSys_LoadCursor(IDC_WAIT))) {}
   ~HaldenWaitCursor() { PlatSys_SetCursor(m_previous); }
   HaldenWaitCursor(const HaldenWaitCursor &) = delete;
   HaldenWaitCursor &operator=(const HaldenWaitCursor &) = delete;

private:
   uintptr_t m_previous;
};
