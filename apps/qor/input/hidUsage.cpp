/*
 * hidUsage.cpp --
 *
 *    The scan code and HID usage tables (see hidUsage.h). The source rows
 *    are gathered from the key rows' usage columns in row order, followed
 *    by the keyboard usages of codes without a key row; where two rows
 *    share a scan code or a usage id, the later row wins.
 */
#include "qor/input/hidUsage.h"

#include <vector>

#include "log/log.h"
#include "qor/devices/legacy/keyRows.h"

namespace {

enum { SCAN_CODES = 0x200, KEYBOARD_IDS = 0x100 };

/* Keyboard usages of codes that no key row has. */
const HidUsageRow kExtraKeyboardRows[] = {
   {0x48, 0x100},   // Pause
   {0x8C, 0x5C},    // International 6
   {0x90, 0xF2},    // LANG1 (Hangul/English)
   {0x91, 0xF1},    // LANG2 (Hanja)
   {0x92, 0x78},    // LANG3 (Katakana)
   {0x93, 0x77},    // LANG4 (Hiragana)
   {0x94, 0x76},    // LANG5 (Zenkaku/Hankaku), the code of F24
   {0x75, 0x13B},   // Help
   {0x79, 0x105},   // Again
   {0x7A, 0x108},   // Undo
   {0x7B, 0x117},   // Cut
   {0x7C, 0x118},   // Copy
   {0x7D, 0x10A},   // Paste
   {0x7E, 0x141},   // Find
};

struct ForwardEntry {
   uint16_t page;
   uint16_t id;
};

struct UsageTables {
   std::vector<HidUsageRow> desktop;
   std::vector<HidUsageRow> keyboard;
   std::vector<HidUsageRow> consumer;
   ForwardEntry forward[SCAN_CODES] = {};
   uint16_t reverse[KEYBOARD_IDS] = {};

   UsageTables()
   {
      for (const KeyRow &row : kKeyRows) {
         Add(row.usage, row.keyCode);
         Add(row.usage2, row.keyCode);
      }
      keyboard.insert(keyboard.end(), std::begin(kExtraKeyboardRows),
                      std::end(kExtraKeyboardRows));
   }

   void Add(uint32_t usage, uint16_t scanCode)
   {
      HidUsageRow r = {usage >> 16, scanCode};
      switch (usage & 0xFFFF) {
      case HID_PAGE_DESKTOP:
         desktop.push_back(r);
         break;
      case HID_PAGE_KEYBOARD:
         keyboard.push_back(r);
         break;
      case HID_PAGE_CONSUMER:
         consumer.push_back(r);
         break;
      default:
         break;
      }
   }

   void FillForward(const std::vector<HidUsageRow> &rows, uint16_t page)
   {
      for (const HidUsageRow &r : rows) {
         if (r.scanCode < SCAN_CODES) {
            forward[r.scanCode] = ForwardEntry{page, (uint16_t)r.usageId};
         }
      }
   }

   void Build()
   {
      for (const HidUsageRow &r : keyboard) {
         if (r.usageId < KEYBOARD_IDS) {
            reverse[r.usageId] = r.scanCode;
         }
      }
      FillForward(desktop, HID_PAGE_DESKTOP);
      FillForward(keyboard, HID_PAGE_KEYBOARD);
      FillForward(consumer, HID_PAGE_CONSUMER);
   }
};

UsageTables &
Tables(void)
{
   static UsageTables tables;
   return tables;
}

uint16_t
Search(const std::vector<HidUsageRow> &rows, uint32_t id)
{
   for (const HidUsageRow &r : rows) {
      if (r.usageId == id) {
         return r.scanCode;
      }
   }
   return 0;
}

}  // namespace

void
HidInput_BuildUsageTables(void)
{
   Tables().Build();
}

uint32_t
HidInput_ScanToUsage(uint16_t scanCode)
{
   if (scanCode >= SCAN_CODES) {
      Log_Message("HID: scan code 0x%x is outside the usage table.\n", scanCode);
      return 0;
   }
   const ForwardEntry &e = Tables().forward[scanCode];
   return HidUsage_Make(e.page, e.id);
}

uint16_t
HidInput_UsageToScan(uint32_t usage)
{
   uint32_t id = usage >> 16;
   switch (usage & 0xFFFF) {
   case HID_PAGE_DESKTOP:
      return Search(Tables().desktop, id);
   case HID_PAGE_KEYBOARD:
      return id < KEYBOARD_IDS ? Tables().reverse[id] : 0;
   case HID_PAGE_CONSUMER:
      return Search(Tables().consumer, id);
   default:
      return 0;
   }
}

const HidUsageRow *
HidInput_UsageRows(uint16_t page, size_t *count)
{
   const std::vector<HidUsageRow> *rows = nullptr;
   switch (page) {
   case HID_PAGE_DESKTOP:
      rows = &Tables().desktop;
      break;
   case HID_PAGE_KEYBOARD:
      rows = &Tables().keyboard;
      break;
   case HID_PAGE_CONSUMER:
      rows = &Tables().consumer;
      break;
   default:
      *count = 0;
      return nullptr;
   }
   *count = rows->size();
   return rows->data();
}
