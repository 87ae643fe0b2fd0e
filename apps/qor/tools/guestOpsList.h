/*
 * guestOpsList.h --
 *
 *    The item list of a guest operation's file transfer, as the user
 *    interface hands it over: count records of 12 bytes (three
 *    little-endian 32-bit words: the byte offset of the item's host path,
 *    the byte offset of its name in the guest, and its flags, which must
 *    be 0), followed by the NUL-terminated texts the offsets point at.
 *    Offsets count from the list's first byte and point past the records.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum { GUESTOPS_ITEM_BYTES = 12 };

struct GuestOpsItem {
   std::string hostPath;
   std::string guestName;
   uint32_t flags;
};

/*
 * Decodes count items of the list (length bytes) into items; false, with
 * items emptied, when the list is shorter than its records, a record's
 * flags are not 0, or an offset points into the records, outside the
 * list or at a text without its NUL; an empty text is refused too.
 */
bool GuestOps_DecodeList(const uint8_t *list, size_t length, uint32_t count,
                         std::vector<GuestOpsItem> *items);
