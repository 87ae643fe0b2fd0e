/*
 * commands.h --
 *
 *    The add-in's fourteen commands: one button record per command (its
 *    caption, tooltip, action name, full command name, pictures, group
 *    separator, the Click subscriptions of its controls, its default key
 *    binding and the environment's named command), the table that fills
 *    them, and the bitmaps of their pictures.
 *
 *    A record is kept by value in CConnect::m_Btns at the index of its
 *    BTN_* constant. It owns its five texts and its named command; the
 *    pictures belong to the add-in's resource table for the life of the
 *    process and are released only as references.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halden/ideModel.h"
#include "platform/platComObj.h"

enum {
   BTN_STARTDEBUG = 0,
   BTN_REPLAY,
   BTN_ATTACHDEBUG,
   BTN_REPLAYATTACH,
   BTN_RESTARTDEBUG,
   BTN_STARTNODEBUG,
   BTN_RECORD,
   BTN_REVERSECONTINUE,
   BTN_REVERSERUNTOCURSOR,
   BTN_TAKESNAPSHOT,
   BTN_CANCELDEBUG,
   BTN_CONFIGURE,
   BTN_HELP,
   BTN_ABOUT,
   BTN_COUNT
};

/* One Click subscription: the control's events object and the advise cookie. */
struct EventData {
   PlatComPtr<IDispatch> m_disp;
   uint32_t m_dwEventCookie = 0;
};

/* A text owned as a BSTR (freed with its holder). */
class OwnedBstr {
public:
   OwnedBstr() = default;
   explicit OwnedBstr(const std::u16string &text);
   OwnedBstr(const OwnedBstr &other);
   OwnedBstr &operator=(const OwnedBstr &other);
   ~OwnedBstr();
   operator BSTR() const { return text_; }
   std::u16string Text() const;

private:
   BSTR text_ = nullptr;
};

struct BtnData {
   OwnedBstr m_strName;      /* caption; key of the control */
   OwnedBstr m_strDesc;      /* tooltip */
   OwnedBstr m_strAction;    /* OnAction text, short name of the named command */
   OwnedBstr m_strCmdName;   /* "<ProgID>.<action>" */
   PlatComPtr<IDispatch> m_pBitmap32;
   PlatComPtr<IDispatch> m_pBitmap;
   PlatComPtr<IDispatch> m_pMask;
   VARIANT_BOOL m_bBeginGroup = VARIANT_FALSE;
   std::vector<EventData> m_events;
   OwnedBstr m_strShortcut;  /* default key binding without scope; empty when none */
   PlatComPtr<Command> m_pCommand;
};

/* One row of the button table. */
struct ButtonRow {
   const char16_t *action;
   uint32_t caption, tooltip;
   const char16_t *shortcut;
   uint32_t bitmap32, bitmap, mask;   /* 0: none */
   bool beginGroup;
};
extern const ButtonRow HALDEN_BUTTON_ROWS[BTN_COUNT];

/*
 * Adds the buttons' bitmaps to the resource table: the 32-bit ones at 16
 * by 16 and 32 bits, the 24-bit ones at 24 bits, masks 108, 111, 114, 130
 * and 131 with an 8-bit palette and the others at 24 bits. Run once when
 * the module starts.
 */
void Commands_AddResources(void);
