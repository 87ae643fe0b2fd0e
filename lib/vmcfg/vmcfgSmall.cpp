/*
 * vmcfgSmall.cpp --
 *
 *    The remote display (whose password the configuration keeps only as
 *    a derived DES key schedule), the appliance view, and four small
 *    sections: shared-folder usability with its redirected shell
 *    folders, the seamless-window settings, the notification area items
 *    and the read-only list of read-me files.
 */
#include "vmcfg/vmcfgInt.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/base64.h"
#include "vmcfg/vmcfgDes.h"

// Each section has a read function that copies settings from the configuration dictionary into the
// state tree, and most have a write function that copies them back. Row tables pair dictionary
// keys with tree nodes, so plain settings need no code of their own, and the functions add only
// what a table can't express: deriving the display key, numbering list items and filtering file
// names. Errors are negative VmdbError values that stop the remaining loops and writes. The list
// readers clear their subtree before filling it, so a repeated load leaves no stale items.
#define ROWS(r) r, sizeof r / sizeof r[0]
// A row holds the dictionary key, the node name below the section's tree path and the default. A
// string default sits in the fourth field and a boolean or integer one in the fifth, so each macro
// leaves the other slot empty.
#define STR(k, n, d) {VMCFG_ROW_STRING, k, n, d, 0, nullptr, 0}
#define BOOL(k, n, d) {VMCFG_ROW_BOOL, k, n, nullptr, d, nullptr, 0}
#define LONG(k, n, d) {VMCFG_ROW_LONG, k, n, nullptr, d, nullptr, 0}

/*
 *----------------------------------------------------------------------
 * Remote display
 *----------------------------------------------------------------------
 */

static const VmCfgRow kRemoteDisplayRows[] = {
   BOOL("RemoteDisplay.vnc.enabled", "enabled", 0),
   LONG("RemoteDisplay.vnc.port", "port", 5900),
   STR("RemoteDisplay.vnc.ip", "ip", nullptr),
};
// The password and key entries stay out of the row table because they depend on each other: a
// password found on load is replaced by the key derived from it.
static const char kVncPasswordKey[] = "RemoteDisplay.vnc.password";
static const char kVncKeyKey[] = "RemoteDisplay.vnc.key";

/*
 * The Base64 text of the derived key of a password (its first 8 bytes,
 * zero padded), or NULL when memory runs out. RFB viewers key their DES
 * with each password byte's bits reversed, so the bytes are reversed
 * before the standard schedule is built: the stored schedule then
 * checks a viewer's response with the standard block cipher. Every
 * buffer that held the password or the schedule is wiped before it goes.
 */
static char *
DeriveVncKey(const char *password)
{
   // The ninth byte stays zero: strncpy copies at most 8 bytes and pads a shorter password with
   // zeros, so characters after the eighth don't affect the key.
   uint8_t key[9] = {0};
   strncpy((char *)key, password, 8);
   for (int i = 0; i < 8; i++) {
      // Reverses the bits by swapping nibbles, then pairs, then neighbouring bits. For 'a', 0x61
      // becomes 0x16, then 0x49, then 0x86, which is 01100001 read backwards.
      uint8_t b = key[i];
      b = (uint8_t)((b & 0xF0) >> 4 | (b & 0x0F) << 4);
      b = (uint8_t)((b & 0xCC) >> 2 | (b & 0x33) << 2);
      b = (uint8_t)((b & 0xAA) >> 1 | (b & 0x55) << 1);
      key[i] = b;
   }
   uint32_t schedule[VMCFG_DES_SCHEDULE_WORDS];
   VmCfg_DesKeySetup(key, 0, schedule);
   // explicit_bzero is used because a plain memset of a buffer that is not read again may be
   // optimised away.
   explicit_bzero(key, sizeof key);
   uint8_t bytes[VMCFG_DES_SCHEDULE_WORDS * 4];
   for (int i = 0; i < VMCFG_DES_SCHEDULE_WORDS; i++) {
      for (int b = 0; b < 4; b++) {
         // Splitting words by shifts fixes the stored byte order whatever the host's: 0x11223344
         // is stored as 44 33 22 11. Changing it would make keys in existing files unreadable.
         bytes[4 * i + b] = (uint8_t)(schedule[i] >> (8 * b));   /* little-endian words */
      }
   }
   explicit_bzero(schedule, sizeof schedule);
   char *text = nullptr;
   if (!Base64_EasyEncode(bytes, sizeof bytes, &text)) {
      text = nullptr;
   }
   explicit_bzero(bytes, sizeof bytes);
   return text;
}

// Exposes the derivation used on load, so a password set elsewhere gives the same key text. The
// password must not be NULL; the result is NULL on failure and otherwise belongs to the caller,
// who releases it with free.
char *
VmCfg_RemoteDisplayKeyText(const char *password)
{
   return DeriveVncKey(password);
}

// Publishes the port settings and the derived key. A password in the dictionary takes precedence
// over a stored key and overwrites it; without a password the stored key is passed on as it is.
VmdbError
VmCfgReadRemoteDisplay(VmCfgReadArgs *a)
{
   const VmCfgDictOps *ops = a->ops;
   VmdbError err = VmCfgRowsToTree(a, "vnc/", "", ROWS(kRemoteDisplayRows));
   if (err < 0) {
      return err;
   }
   char *password = ops->getString(ops->dictionary, nullptr, kVncPasswordKey);
   if (password == nullptr) {
      VmCfgText key(ops->getString(ops->dictionary, nullptr, kVncKeyKey));
      return VmCfg_SetTreeString(a->ctx, "vnc/key", key.p);
   }
   char *key = DeriveVncKey(password);
   // The length is taken while the text is still intact, so the whole password is wiped before its
   // memory is released.
   Mem_WipeFree(password, strlen(password));
   // Returning here leaves the password entry in the dictionary, so the only source of the key is
   // not lost and a later load can derive it again.
   if (key == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   // The key goes into the dictionary before the password is unset, so the dictionary holds at
   // least one of the two at every point.
   ops->setString(ops->dictionary, key, kVncKeyKey);
   err = VmCfg_SetTreeString(a->ctx, "vnc/key", key);
   free(key);
   /* A saved file carries the derived key only. */
   ops->unset(ops->dictionary, kVncPasswordKey);
   return err;
}

VmdbError
VmCfgWriteRemoteDisplay(const VmCfgWriteArgs *a)
{
   const VmCfgDictOps *ops = a->ops;
   VmdbError err = VmCfgRowsToDict(a, "vnc/", "", ROWS(kRemoteDisplayRows));
   if (err >= 0) {
      err = VmCfg_NodeToKeyString(a->ctx, "vnc/key", ops, kVncKeyKey, nullptr, a->changed);
   }
   /*
    * The file being saved is read afresh and may still hold the password
    * the key was derived from: once the key is written the password goes.
    */
   if (err >= 0 && !ops->isUnset(ops->dictionary, kVncKeyKey) &&
       !ops->isUnset(ops->dictionary, kVncPasswordKey)) {
      // Reached only when a key entry exists, so a file that has just a password keeps it.
      // Removing the entry counts as a change even if no row differed.
      ops->unset(ops->dictionary, kVncPasswordKey);
      *a->changed = 1;
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Appliance view
 *----------------------------------------------------------------------
 */

static const VmCfgRow kApplianceViewRows[] = {
   BOOL("applianceView.enabled", "enabled", 0),
   BOOL("applianceView.internal", "internal", 0),
   LONG("applianceView.port", "port", 80),
   BOOL("applianceView.showAtPowerOn", "showAtPowerOn", 0),
   STR("applianceView.coverPage.logo", "coverPage/logo", ""),
   STR("applianceView.coverPage.name", "coverPage/name", ""),
   STR("applianceView.coverPage.author", "coverPage/author", ""),
   STR("applianceView.coverPage.version", "coverPage/version", ""),
   STR("applianceView.coverPage.text", "coverPage/text", ""),
};

// The keys contain no "%s", so the index text passed with the rows is empty.
VmdbError
VmCfgReadApplianceView(VmCfgReadArgs *a)
{
   return VmCfgRowsToTree(a, "applianceView/", "", ROWS(kApplianceViewRows));
}

VmdbError
VmCfgWriteApplianceView(const VmCfgWriteArgs *a)
{
   return VmCfgRowsToDict(a, "applianceView/", "", ROWS(kApplianceViewRows));
}

/*
 *----------------------------------------------------------------------
 * Shared-folder usability and its redirected shell folders
 *----------------------------------------------------------------------
 */

static const VmCfgRow kHgfsRows[] = {
   BOOL("hgfs.mapRootShare", "mapRootShare", 0),
   BOOL("hgfs.linkRootShare", "linkRootShare", 0),
};
// The "%s" stands for the folder's decimal index: index 10 uses "hgfs.redirectShellFolder10.name".
// The tree element for the same folder is named by VmCfgHexElement instead, so the two spellings
// must not be mixed.
static const VmCfgRow kShellFolderRows[] = {
   STR("hgfs.redirectShellFolder%s.name", "name", nullptr),
   BOOL("hgfs.redirectShellFolder%s.enabled", "enabled", 0),
};
static const char kShellFolders[] = "hgfsUsability/redirectShellFolder/";
static const char kShellFolderCount[] = "hgfs.redirectShellFolder.maxNum";


VmdbError
VmCfgReadHgfsUsability(VmCfgReadArgs *a)
{
   VmdbError err = VmCfgRowsToTree(a, "hgfsUsability/", "", ROWS(kHgfsRows));
   if (err >= 0) {
      // Folders from an earlier load are dropped first; otherwise a shorter list would leave the
      // old tail in the tree.
      err = Vmdb_Unset(a->ctx, kShellFolders);
   }
   // A missing count reads as 0, and a zero or negative count adds no folders.
   int32_t count = a->ops->getLong(a->ops->dictionary, 0, kShellFolderCount);
   for (int32_t i = 0; i < count && err >= 0; i++) {
      std::string n = std::to_string(i);
      err = VmCfgRowsToTree(a, VmCfgHexElement(kShellFolders, i), n.c_str(), ROWS(kShellFolderRows));
   }
   return err;
}

// Folders are written under consecutive indexes, even if the tree's element numbers have gaps,
// because the reader walks from 0 up to the stored count.
VmdbError
VmCfgWriteHgfsUsability(const VmCfgWriteArgs *a)
{
   VmdbError err = VmCfgRowsToDict(a, "hgfsUsability/", "", ROWS(kHgfsRows));
   std::vector<std::string> elements;
   if (err >= 0) {
      err = VmCfgListElements(a->ctx, std::string(kShellFolders) + "#", &elements);
   }
   for (size_t i = 0; i < elements.size() && err >= 0; i++) {
      // A mismatch means this folder moves to a different index, so the group already there
      // describes another folder and is removed first. With elements 0 and 2, the second pass
      // clears group 1 and writes element 2 there; the groups from 2 on are then removed and the
      // count becomes 2.
      if (VmCfgElementNumber(elements[i]) != (long)i) {
         VmCfgRemoveKeyGroup(a, "hgfs.redirectShellFolder", (int)i);
      }
      std::string n = std::to_string(i);
      err = VmCfgRowsToDict(a, elements[i], n.c_str(), ROWS(kShellFolderRows));
   }
   // Trailing groups and the count are touched only after every folder was written, so a failed
   // write doesn't shrink the stored list.
   if (err >= 0) {
      VmCfgRemoveKeyGroupsFrom(a, "hgfs.redirectShellFolder", (int)elements.size());
      err = VmCfg_SetDictLong(a->ops, kShellFolderCount, 0, (int32_t)elements.size(), a->changed);
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Seamless-window settings
 *----------------------------------------------------------------------
 */

static const VmCfgRow kPlenarRows[] = {
   BOOL("plenar.showBorders", "showBorders", 1),
   BOOL("plenar.showBadges", "showBadges", 1),
   BOOL("plenar.enableLaunchMenu", "enableLaunchMenu", 1),
   BOOL("plenar.showTaskbar", "showTaskbar", 0),
   STR("plenar.customColor", "customColor", "#c0c0c0"),
   BOOL("plenar.useCustomColor", "useCustomColor", 0),
};

VmdbError
VmCfgReadPlenar(VmCfgReadArgs *a)
{
   // This node has no row in the table, so each load resets it to false and the write function
   // never stores it.
   VmdbError err = VmCfg_SetTreeBool(a->ctx, "plenar/wasCapable", false);
   return err < 0 ? err : VmCfgRowsToTree(a, "plenar/", "", ROWS(kPlenarRows));
}

VmdbError
VmCfgWritePlenar(const VmCfgWriteArgs *a)
{
   return VmCfgRowsToDict(a, "plenar/", "", ROWS(kPlenarRows));
}

/*
 *----------------------------------------------------------------------
 * Notification area items
 *----------------------------------------------------------------------
 */

static const VmCfgRow kNotificationRows[] = {
   BOOL("notificationArea.enabled", "enabled", 1),
   LONG("notificationArea.numItems", "numItems", 0),
};
// An item without a visible entry defaults to shown, while its id has no default.
static const VmCfgRow kNotificationItemRows[] = {
   STR("notificationArea.item%s.id", "id", nullptr),
   BOOL("notificationArea.item%s.visible", "visible", 1),
};

VmdbError
VmCfgReadNotificationArea(VmCfgReadArgs *a)
{
   VmdbError err = VmCfgRowsToTree(a, "notificationArea/", "", ROWS(kNotificationRows));
   if (err >= 0) {
      err = Vmdb_Unset(a->ctx, "notificationArea/item/");   /* items of an earlier load go */
   }
   // The same key also feeds the numItems row; it is read again here as the loop bound, and a
   // missing entry means no items.
   int32_t count = a->ops->getLong(a->ops->dictionary, 0, "notificationArea.numItems");
   for (int32_t i = 0; i < count && err >= 0; i++) {
      std::string n = std::to_string(i);
      err = VmCfgRowsToTree(a, VmCfgHexElement("notificationArea/item/", i), n.c_str(),
                            ROWS(kNotificationItemRows));
   }
   return err;
}

VmdbError
VmCfgWriteNotificationArea(const VmCfgWriteArgs *a)
{
   VmdbError err = VmCfgRowsToDict(a, "notificationArea/", "", ROWS(kNotificationRows));
   std::vector<std::string> elements;
   if (err >= 0) {
      err = VmCfgListElements(a->ctx, "notificationArea/item/#", &elements);
   }
   for (size_t i = 0; i < elements.size() && err >= 0; i++) {
      std::string n = std::to_string(i);
      err = VmCfgRowsToDict(a, elements[i], n.c_str(), ROWS(kNotificationItemRows));
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Read-me files (read only)
 *----------------------------------------------------------------------
 */

static const char *const kReadmeEndings[] = {".txt", ".rtf", ".htm", ".html"};
static const char *const kReadmeDocumentEndings[] = {".pdf", ".doc"};

static bool
ReadmeAccepted(const char *file)
{
   for (const char *e : kReadmeEndings) {
      if (VmCfg_StrEndsWithIgnoreCase(file, e)) {
         return true;
      }
   }
   for (const char *e : kReadmeDocumentEndings) {
      if (VmCfg_StrEndsWithIgnoreCase(file, e)) {
         return true;
      }
   }
   return false;
}

// Fills the tree only; this section has no write function, so the dictionary entries stay as they
// were loaded.
VmdbError
VmCfgReadReadme(VmCfgReadArgs *a)
{
   const VmCfgDictOps *ops = a->ops;
   int32_t count = ops->getLong(ops->dictionary, 0, "readme.count");
   VmdbError err = Vmdb_Unset(a->ctx, "readme/");   /* files of an earlier load go */
   for (int32_t i = 0; i < count && err >= 0; i++) {
      std::string key = "readme" + std::to_string(i) + ".fileName";
      VmCfgText file(ops->getString(ops->dictionary, "", key.c_str()));
      // An empty or missing file name matches no ending, so it is logged and skipped like an
      // unsupported type.
      if (!ReadmeAccepted(file.c_str())) {
         Log_Warning("VmCfg: read-me file \"%s\" is not of a kind that can be shown\n",
                     file.c_str());
         // Skipping is not an error and doesn't renumber: if file 1 of 0 to 2 is refused, the tree
         // holds elements 0 and 2, so its users must not expect consecutive numbers.
         continue;
      }
      err = VmCfg_SetTreeString(a->ctx, (VmCfgHexElement("readme/", i) + "fileName").c_str(),
                                file.p);
   }
   return err;
}
