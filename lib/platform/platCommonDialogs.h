/*
 * platCommonDialogs.h --
 *
 *    The shell's folder picker and the open-file dialog as this headless
 *    host has them. There is no user to ask: an answerer that a test (or
 *    an embedding program) sets gives the choice; without one every
 *    dialog is cancelled.
 *
 *    - SHBrowseForFolderW: when the caller gave a callback, it is called
 *      with BFFM_INITIALIZED and a window of the browser, to which it may
 *      send BFFM_SETSELECTIONW (by path); the answerer then sees that
 *      start selection and answers a folder, an item without a file-system
 *      path, or cancel. The item-id list it gives back is freed with the
 *      shell's allocator (PlatShell_FreeIdList, CoTaskMemFree); tests can
 *      count the lists still held.
 *    - GetOpenFileNameW: the answerer sees the initial file name (what the
 *      buffer held, up to nMaxFile units) and answers the chosen paths.
 *      The buffer is written as the system writes it: one path, or with
 *      OFN_ALLOWMULTISELECT and several files the folder, a NUL, each
 *      name and a NUL, and a closing NUL. A choice that does not fit
 *      fails (FNERR_BUFFERTOOSMALL) and writes nothing. With
 *      OFN_ENABLEHOOK the hook (PlatOfnHookProc in lpfnHook) is called
 *      on a window of the dialog with WM_NOTIFY CDN_FILEOK once the
 *      choice is in the buffer; a non-zero answer refuses it: the dialog
 *      stays open and the answerer is asked again (up to 16 times, then
 *      the dialog is cancelled).
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platControls.h"
#include "platform/platWindow.h"

inline constexpr uint32_t BIF_RETURNONLYFSDIRS = 0x0001;
inline constexpr uint32_t BFFM_INITIALIZED = 1;
inline constexpr uint32_t BFFM_SETSELECTIONW = 0x0400 + 103;
inline constexpr uint32_t PLAT_MAX_PATH = 260;

typedef int (*PlatBrowseCallback)(PlatHwnd hwnd, uint32_t message, intptr_t lParam, intptr_t data);

/* BROWSEINFOW. */
struct PlatBrowseInfo {
   PlatHwnd hwndOwner;
   const void *pidlRoot;
   char16_t *pszDisplayName;   /* PLAT_MAX_PATH units */
   const char16_t *lpszTitle;
   uint32_t ulFlags;
   PlatBrowseCallback lpfn;
   intptr_t lParam;
   int32_t iImage;
};

struct PlatItemIdList;

/* What the folder picker's answerer is asked and answers. */
struct PlatFolderRequest {
   PlatHwnd owner;
   uint32_t flags;
   std::u16string startSelection;   /* what BFFM_SETSELECTIONW set; empty when nothing */
   bool startSelectionSet;
};
struct PlatFolderAnswer {
   enum { CANCEL, FOLDER, NO_PATH } kind;
   std::u16string path;   /* FOLDER */
};
typedef PlatFolderAnswer (*PlatFolderAnswerer)(void *context, const PlatFolderRequest &request);
void PlatShell_SetFolderAnswerer(PlatFolderAnswerer answerer, void *context);

/* SHBrowseForFolderW: the chosen item, or NULL when cancelled. */
PlatItemIdList *PlatShell_BrowseForFolder(PlatBrowseInfo *info);
/* SHGetPathFromIDListW: the item's path into path (PLAT_MAX_PATH units); false for an item without one. */
bool PlatShell_GetPathFromIDList(const PlatItemIdList *item, char16_t *path);
/* CoTaskMemFree of an item-id list. */
void PlatShell_FreeIdList(PlatItemIdList *item);
/* The item-id lists given out and not yet freed (tests). */
int PlatShell_HeldIdLists(void);

inline constexpr uint32_t OFN_ENABLEHOOK = 0x00000020;
inline constexpr uint32_t OFN_HIDEREADONLY = 0x00000004;
inline constexpr uint32_t OFN_ALLOWMULTISELECT = 0x00000200;
inline constexpr uint32_t OFN_EXPLORER = 0x00080000;
inline constexpr uint32_t OFN_ENABLESIZING = 0x00800000;
inline constexpr uint32_t FNERR_BUFFERTOOSMALL = 0x3003;

inline constexpr int32_t CDN_FILEOK = -606;

/* The open-file dialog's hook: a non-zero answer to CDN_FILEOK refuses the choice. */
typedef uintptr_t (*PlatOfnHookProc)(PlatHwnd dialog, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam);

/* OPENFILENAMEW as this host keeps it. */
struct PlatOpenFileName {
   PlatHwnd hwndOwner;
   const char16_t *lpstrFilter;
   char16_t *lpstrFile;
   uint32_t nMaxFile;
   uint32_t Flags;
   const char16_t *lpstrDefExt;
   void *lpfnHook;   /* a PlatOfnHookProc */
   intptr_t lCustData;   /* the hook's data: it reads it through the notice's lpOFN */
};

/* OFNOTIFYW: what CDN_FILEOK carries. */
struct PlatOfNotify {
   PlatNmHdr hdr;
   PlatOpenFileName *lpOFN;
   char16_t *pszFile;
};

struct PlatOpenFileRequest {
   PlatHwnd owner;
   uint32_t flags;
   std::u16string initialFile;
};
/* The chosen paths; none is a cancel. */
typedef std::vector<std::u16string> (*PlatOpenFileAnswerer)(void *context,
                                                            const PlatOpenFileRequest &request);
void PlatShell_SetOpenFileAnswerer(PlatOpenFileAnswerer answerer, void *context);

/* GetOpenFileNameW: true when files were chosen and written into the buffer. */
bool PlatShell_GetOpenFileName(PlatOpenFileName *ofn);
/* CommDlgExtendedError of the calling thread's last dialog (0 for a cancel). */
uint32_t PlatShell_CommDlgExtendedError(void);
