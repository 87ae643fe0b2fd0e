/*
 * snapshotUtils.cpp --
 *
 *    Snapshot enumeration (see snapshotUtils.h).
 */
#include "halden/snapshotUtils.h"

#include "halden/haldenResource.h"
#include "halden/utf8Text.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "tamblor/ruxError.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"

void
SnapshotList::Clear()
{
   for (const auto &item : items_) {
      if (item->handle != RUX_INVALID_HANDLE) {
         Rux_ReleaseHandle(item->handle);
      }
   }
   items_.clear();
}

namespace {

/* A snapshot that the client marked as a recording. */
bool
IsRecording(int32_t clientFlags)
{
   return (clientFlags & 0x3) != 0;
}

std::u16string
TakeText(char *text)
{
   std::u16string out = TextFromUtf8(text);
   if (text != nullptr) {
      Rux_FreeBuffer(text);
   }
   return out;
}

}  // namespace

RuxError
ReadSnapshotInfo(RuxHandle snapshot, bool replayableOnly, bool recordingsOnly, SnapshotList *list,
                 bool *added)
{
   *added = false;
   char *name = nullptr;
   char *description = nullptr;
   int replayable = 0;
   int32_t clientFlags = 0;
   RuxError error = Rux_GetProperties(snapshot, RUX_PROPERTY_SNAPSHOT_DISPLAYNAME, &name,
                                      RUX_PROPERTY_SNAPSHOT_DESCRIPTION, &description,
                                      RUX_PROPERTY_SNAPSHOT_IS_REPLAYABLE, &replayable,
                                      RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS, &clientFlags,
                                      RUX_PROPERTY_NONE);
   std::u16string displayName = TakeText(name);
   std::u16string text = TakeText(description);
   if (error != RUX_OK) {
      return error;
   }
   if ((replayableOnly && !replayable) || recordingsOnly != IsRecording(clientFlags)) {
      return RUX_OK;
   }
   auto info = std::make_unique<SnapshotInfo>();
   if (recordingsOnly) {
      int64_t elapsed = 0;
      error = Rux_GetProperties(snapshot, RUX_PROPERTY_SNAPSHOT_ELAPSED_TIME, &elapsed,
                                RUX_PROPERTY_NONE);
      if (error != RUX_OK) {
         return error;
      }
      info->elapsedTime = static_cast<uint64_t>(elapsed);
   }
   if (displayName.empty()) {
      return RUX_OK;   /* never listed */
   }
   info->handle = snapshot;
   info->displayName = displayName;
   info->description = text;
   info->replayState = replayable ? SNAPSHOT_REPLAYABLE : SNAPSHOT_NOT_REPLAYABLE;
   list->Add(std::move(info));
   *added = true;
   return RUX_OK;
}

void
WalkChildSnapshots(RuxHandle snapshot, bool replayableOnly, bool recordingsOnly,
                   SnapshotList *list)
{
   int count = 0;
   if (RuxSnapshot_GetNumChildren(snapshot, &count) != RUX_OK) {
      return;
   }
   for (int i = 0; i < count; i++) {
      RuxHandle child = RUX_INVALID_HANDLE;
      RuxError error = RuxSnapshot_GetChild(snapshot, i, &child);
      if (error == RUX_E_SNAPSHOT_NOTFOUND) {
         continue;
      }
      if (error != RUX_OK) {
         LogAndOutput(TextFromUtf8(Rux_GetErrorText(error, nullptr)) + u"\n");
         return;
      }
      bool added = false;
      error = ReadSnapshotInfo(child, replayableOnly, recordingsOnly, list, &added);
      if (error != RUX_OK) {
         Rux_ReleaseHandle(child);
         LogMessage(FormatResourceString(IDS_AUTOMATION_FAILED,
                                         {LoadResourceString(IDS_READ_SNAPSHOT),
                                          TextFromUtf8(Rux_GetErrorText(error, nullptr))}) +
                    u"\n");
         return;
      }
      if (added || !recordingsOnly) {
         WalkChildSnapshots(child, replayableOnly, recordingsOnly, list);
      }
      if (!added) {
         Rux_ReleaseHandle(child);
      }
   }
}

bool
EnumerateSnapshots(RuxHandle vm, bool replayableOnly, bool recordingsOnly, SnapshotList *list)
{
   RuxError error = Rux_SetProperties(vm, RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE,
                                      static_cast<int32_t>(RUX_VM_SNAPSHOT_CACHING_UPDATE_NOW),
                                      RUX_PROPERTY_NONE);
   if (error != RUX_OK) {
      ReportFailure(FormatResourceString(IDS_SNAPSHOT_CACHE_FAILED,
                                         {TextFromUtf8(Rux_GetErrorText(error, nullptr))}),
                    HaldenSourceName(__FILE__), __LINE__, E_FAIL, true);
   }
   int roots = 0;
   if (RuxVM_GetNumRootSnapshots(vm, &roots) != RUX_OK) {
      return false;
   }
   for (int i = 0; i < roots; i++) {
      RuxHandle root = RUX_INVALID_HANDLE;
      if (RuxVM_GetRootSnapshot(vm, i, &root) != RUX_OK) {
         return false;
      }
      bool added = false;
      if (ReadSnapshotInfo(root, replayableOnly, recordingsOnly, list, &added) != RUX_OK) {
         Rux_ReleaseHandle(root);
         return false;
      }
      WalkChildSnapshots(root, replayableOnly, recordingsOnly, list);
      if (!added) {
         Rux_ReleaseHandle(root);
      }
   }
   return true;
}

bool
GetVMSnapshots(const std::u16string &configPath, bool replayableOnly, bool recordingsOnly,
               void * /* owner */, SnapshotList *list)
{
   RuxHandle vm = RUX_INVALID_HANDLE;
   if (OpenVM(configPath, &vm) != RUX_OK) {
      return false;
   }
   bool result = EnumerateSnapshots(vm, replayableOnly, recordingsOnly, list);
   Rux_ReleaseHandle(vm);
   return result;
}
