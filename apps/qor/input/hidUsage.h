/*
 * hidUsage.h --
 *
 *    Translation between PC keyboard scan codes (set 1, the codes after an
 *    0xE0 prefix as 0x100 + code) and HID usages (the usage page in the
 *    low 16 bits, the usage id in the high 16 bits). The rows are the
 *    usage columns of the key rows (devices/legacy/keyRows.h) and a few
 *    usages of codes that have no key row; HidInput_BuildUsageTables derives the
 *    lookup tables from them once, at start-up, before any key is handled.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint16_t {
   HID_PAGE_DESKTOP = 0x01,
   HID_PAGE_KEYBOARD = 0x07,
   HID_PAGE_BUTTON = 0x09,
   HID_PAGE_CONSUMER = 0x0C,
   HID_PAGE_VENDOR_KEYS = 0xFF77,   // usages that no scan code stands for
};

struct HidUsageRow {
   uint32_t usageId;
   uint16_t scanCode;
};

/* Fills the reverse keyboard table, then the forward table (desktop, keyboard, consumer). */
void HidInput_BuildUsageTables(void);
/* The usage of a scan code, 0 when it has none; a code of 0x200 or more is logged. */
uint32_t HidInput_ScanToUsage(uint16_t scanCode);
/* The scan code of a usage, 0 when it has none. */
uint16_t HidInput_UsageToScan(uint32_t usage);
/* The source rows of a page (desktop, keyboard or consumer) in their order; NULL for others. */
const HidUsageRow *HidInput_UsageRows(uint16_t page, size_t *count);
