/*
 * vmdbReqUsb.cpp --
 *
 *    The host USB device list and the USB command node (vmdbReqUsb.h):
 *    one publication pass over the devices the backends list and the
 *    policy allows, the device entry writer and the locator reader that
 *    the commands share, the user messages of USB result codes, the
 *    command handler and the completion of connect and disconnect.
 */
#include "qor/vmdbReq/vmdbReqUsb.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "qor/policyEnforce/policyEnforce.h"
#include "qor/rux/ruxUsbPatterns.h"
#include "qor/usb/usbConsts.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbCmd.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "ruxLocator/ruxLocator.h"
#include "user/msg.h"

namespace {

void
LogStep(const char *step, VmdbError rc)
{
   Log_Message("VMDBREQ: USB: %s: %s (%d).\n", step, Vmdb_GetErrorText(rc), rc);
}

std::string
Join(const std::string &base, const char *rel)
{
   return base + "/" + rel;
}

std::string
EntryPath(uint64_t id)
{
   char index[32];
   (void)Vmdb_FormatIndex(index, sizeof index, id);
   return std::string(VmVmdb_GetVmRoot()) + "qor/usbDev/#" + index + "/";
}

std::string
GetText(VmdbCtx *ctx, const std::string &path, VmdbError *rc)
{
   char *value = nullptr;
   *rc = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value);
   std::string s = *rc >= 0 && value != nullptr ? value : "";
   free(value);
   return s;
}

/* The device object a locator carries (its provider's handle), or NULL. */
const void *
DeviceObject(const RuxDeviceLocator *l)
{
   return l->attachment != 0 ? reinterpret_cast<const void *>((uintptr_t)l->attachment) : nullptr;
}

/* Writes the entry of one kept locator at ctx's current path; changed when it was not as stored. */
VmdbError
PublishOne(VmdbCtx *ctx, const RuxDeviceLocator *l, bool *changed)
{
   const void *object = DeviceObject(l);
   uint32_t unique = object != nullptr ? Usb_GetUniqueId(object) : 0;
   VmdbError r;
   int64_t storedId = -1;
   if (Vmdb_GetInt64(ctx, "id", &storedId) < 0) {
      storedId = -1;
   }
   bool present = false;
   if (Vmdb_GetBool(ctx, "present", &present) < 0) {
      present = false;
   }
   std::string description = GetText(ctx, "description", &r);
   std::string objectKind = GetText(ctx, VMDBREQ_USB_NODE_OBJECT, &r);
   int32_t storedUnique = 0;
   if (objectKind == VMDBREQ_USB_OBJECT_YES &&
       Vmdb_GetInt(ctx, VMDBREQ_USB_NODE_UNIQUE, &storedUnique) < 0) {
      storedUnique = 0;
   }
   char *text = RuxClient_FormatLocator(l);
   bool same = (uint64_t)storedId == l->id && (uint32_t)storedUnique == unique && present &&
               description == text;
   free(text);
   if (same) {
      return Vmdb_Set(ctx, "name", l->name);
   }
   *changed = true;
   VmdbError rc = VmdbReq_WriteUsbDevice(ctx, l);
   if (rc >= 0) {
      rc = Vmdb_SetBool(ctx, "present", true);
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, VMDBREQ_USB_NODE_OBJECT,
                    unique != 0 ? VMDBREQ_USB_OBJECT_YES : VMDBREQ_USB_OBJECT_NO);
   }
   if (rc >= 0 && unique != 0) {
      rc = Vmdb_SetInt(ctx, VMDBREQ_USB_NODE_UNIQUE, (int32_t)unique);
      char string[USBDEV_TEXT] = "";
      UsbDevice *d = Usb_FindDevice(UsbLocator_Key1(l), UsbLocator_Key2(l));
      if (d != nullptr) {
         (void)Usb_GetDeviceString(d, string, sizeof string);
      }
      if (rc >= 0) {
         rc = Vmdb_Set(ctx, VMDBREQ_USB_NODE_STRING, string);
      }
   }
   return rc;
}

/* The entries whose device is not kept: unset, or marked absent when they carry the marker. */
VmdbError
RetireVanished(VmdbCtx *ctx, const std::vector<RuxDeviceLocator> &kept, bool *changed)
{
   char element[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_GetNextSibling(ctx, VMDBREQ_PATH_USB_DEVICES, element);
   while (rc == VMDB_S_OK) {
      char next[VMDB_PATH_SIZE];
      VmdbError more = Vmdb_GetNextSibling(ctx, element, next);
      std::string e = VmdbCmd_TrimPath(element);
      int64_t id = 0;
      rc = Vmdb_GetInt64(ctx, Join(e, "id").c_str(), &id);
      if (rc < 0) {
         return rc;
      }
      bool found = false;
      for (const RuxDeviceLocator &l : kept) {
         found = found || l.id == (uint64_t)id;
      }
      if (!found) {
         *changed = true;
         if (Vmdb_Exists(ctx, Join(e, VMDBREQ_USB_NODE_MARKER).c_str()) == VMDB_S_OK) {
            rc = Vmdb_SetBool(ctx, Join(e, "present").c_str(), false);
         } else {
            rc = Vmdb_Unset(ctx, element);
         }
         if (rc < 0) {
            return rc;
         }
      }
      if (more != VMDB_S_OK) {
         return more < 0 ? more : VMDB_S_OK;
      }
      memcpy(element, next, sizeof element);
   }
   return rc < 0 ? rc : VMDB_S_OK;
}


}  // namespace

VmdbError
VmdbReq_WriteUsbDevice(VmdbCtx *ctx, const RuxDeviceLocator *l)
{
   uint32_t key1 = UsbLocator_Key1(l);
   char *text = RuxClient_FormatLocator(l);
   char *place = RuxClient_FormatLocatorPlace(l);
   VmdbError rc = Vmdb_SetInt64(ctx, "id", (int64_t)l->id);
   if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, "family", (int32_t)l->families);
   }
   if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, VMDBREQ_USB_NODE_SPEED, (int32_t)l->speeds);
   }
   if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, VMDBREQ_USB_NODE_ID_HIGH, (int32_t)(key1 >> 16));
   }
   if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, VMDBREQ_USB_NODE_ID_LOW, (int32_t)(key1 & 0xFFFF));
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, "description", text);
   }
   if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, VMDBREQ_USB_NODE_STATE, (int32_t)l->flags);
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, VMDBREQ_USB_NODE_KEY_TEXT, place);
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, "name", l->name);
   }
   free(text);
   free(place);
   return rc;
}

VmdbError
VmdbReq_ReadLocator(VmdbCtx *ctx, const char *path, RuxDeviceLocator *out)
{
   VmdbError rc;
   std::string text = GetText(ctx, path, &rc);
   if (rc < 0) {
      return rc;
   }
   if (text.empty() || !RuxClient_ParseLocatorConst(text.c_str(), out)) {
      Log_Message("VMDBREQ: USB: \"%s\" is not a device locator.\n", text.c_str());
      return VMDB_E_INVALID_ARG;
   }
   return VMDB_S_OK;
}

VmdbError
VmdbReq_PublishUsbDevices(void)
{
   VmdbCtx *ctx = nullptr;
   RuxDeviceLocator *all = nullptr;
   const char *step = "context";
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   bool inTransaction = false;
   if (rc >= 0) {
      step = "root";
      rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   }
   if (rc >= 0) {
      step = "begin";
      rc = Vmdb_BeginTransaction(ctx);
      inTransaction = rc >= 0;
   }
   std::vector<RuxDeviceLocator> kept;
   if (rc >= 0) {
      int n = UsbDev_ListAll(&all);
      for (int i = 0; i < n; i++) {
         if (PolicyEnforce_UsbAllowed(UsbLocator_Key1(&all[i]), UsbLocator_Key2(&all[i]),
                                      all[i].families)) {
            kept.push_back(all[i]);
         }
      }
   }
   bool changed = false;
   if (rc >= 0) {
      step = "the vanished devices";
      rc = RetireVanished(ctx, kept, &changed);
   }
   for (const RuxDeviceLocator &l : kept) {
      if (rc < 0) {
         break;
      }
      step = "a device entry";
      std::string path = EntryPath(l.id);
      rc = Vmdb_SetCurrentPath(ctx, path.c_str());
      if (rc >= 0) {
         rc = PublishOne(ctx, &l, &changed);
      }
      if (rc >= 0) {
         (void)Usb_AutoconnectStart(&l);
         rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
      }
   }
   if (rc >= 0 && changed) {
      Log_Message("VMDBREQ: USB: %zu host devices.\n", kept.size());
      for (const RuxDeviceLocator &l : kept) {
         char *text = RuxClient_FormatLocator(&l);
         Log_Message("VMDBREQ: USB:   %s\n", text);
         free(text);
      }
   }
   if (rc >= 0) {
      step = "the list-ready flag";
      bool ready = false;
      rc = Vmdb_GetBool(ctx, VMDBREQ_PATH_USB_LIST_READY, &ready);
      if (rc >= 0 && !ready) {
         rc = Vmdb_SetBool(ctx, VMDBREQ_PATH_USB_LIST_READY, true);
      }
   }
   if (rc >= 0) {
      step = "commit";
      inTransaction = false;
      rc = Vmdb_EndTransaction(ctx, true);
   }
   if (rc >= 0) {
      Usb_PruneAutoconnect();
      RuxServer_RefreshUsbPatterns();
   } else {
      LogStep(step, rc);
      if (inTransaction) {
         (void)Vmdb_EndTransaction(ctx, false);
      }
   }
   free(all);
   if (ctx != nullptr) {
      Vmdb_FreeCtx(ctx);
   }
   return rc;
}

void
VmdbReq_OnUsbListRefresh(void *data, VmdbChange *changes)
{
   (void)data;
   (void)changes;
   (void)VmdbReq_PublishUsbDevices();
}

void
VmdbReq_ReportUsbResult(const char *name, int code)
{
   switch (code) {
   case USB_OK:
   case 10:
   case USB_ALREADY_ATTACHED:
   case USB_NOT_CONNECTED:
      return;
   case USB_NO_FREE_PORT:
      Msg_PostFmt(3, VMDBREQ_USB_MSG_NO_PORT, name);
      return;
   case USB_POLICY_REFUSED:
      Msg_PostFmt(3, VMDBREQ_USB_MSG_POLICY, name);
      return;
   case USB_NOT_FOUND:
      Msg_PostFmt(3, VMDBREQ_USB_MSG_NOT_FOUND, name);
      (void)VmdbReq_PublishUsbDevices();
      return;
   case 9:
      Msg_PostFmt(3, VMDBREQ_USB_MSG_BACKEND9, name);
      return;
   case 18:
      Msg_PostFmt(3, VMDBREQ_USB_MSG_BACKEND18, name);
      return;
   case USB_RECORD_REPLAY:
      Msg_PostFmt(3, VMDBREQ_USB_MSG_RECORD, name);
      return;
   default:
      Msg_PostFmt(3, VMDBREQ_USB_MSG_GENERIC, name, code);
      return;
   }
}

void
VmdbReq_OnUsbCommand(void *data, VmdbChange *changes)
{
   (void)data;
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET) {
         continue;
      }
      std::string opPath = VmdbCmd_TrimPath(c->path);
      VmdbCtx *ctx = nullptr;
      VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
      if (rc < 0) {
         LogStep("command context", rc);
         continue;
      }
      std::string op = GetText(ctx, opPath, &rc);
      std::string in = opPath + "/" + op + "/in/";
      bool connect = op == VMDBREQ_USB_OP_CONNECT;
      if (rc >= 0 && (connect || op == VMDBREQ_USB_OP_DISCONNECT)) {
         UsbConnectRequest request;
         memset(&request, 0, sizeof request);
         Usb_InitLocator(&request.locator);
         request.disconnect = !connect;
         rc = VmdbReq_ReadLocator(ctx, (in + "pattern").c_str(), &request.locator);
         bool sticky = false, second = false, persistent = false;
         if (connect && rc >= 0) {
            rc = Vmdb_GetBool(ctx, (in + "sticky").c_str(), &sticky);
         }
         if (connect && rc >= 0) {
            rc = Vmdb_GetBool(ctx, (in + "autoclean").c_str(), &second);
         }
         if (connect && rc >= 0) {
            rc = Vmdb_GetBool(ctx, (in + "persistent").c_str(), &persistent);
         }
         if (rc >= 0) {
            request.updateList = sticky;
            request.second = second;
            request.persistent = persistent;
            Vmdb_FreeCtx(ctx);
            Usb_ConnectRequest(&request, connect ? VmdbReq_OnUsbConnected : VmdbReq_OnUsbDisconnected,
                               strdup(opPath.c_str()));
            continue;
         }
      } else if (rc >= 0 && op == VMDBREQ_USB_OP_LIST) {
         char *text = Usb_AutoconnectText();
         rc = Vmdb_Set(ctx, (opPath + "/" + op + "/out/patterns").c_str(), text);
         free(text);
      } else if (rc >= 0 && op == VMDBREQ_USB_OP_FILE) {
         std::string file = GetText(ctx, in + "fileName", &rc);
         std::string kind = rc >= 0 ? GetText(ctx, in + "deviceType", &rc) : "";
         bool option = true;
         if (rc >= 0) {
            rc = Vmdb_GetBool(ctx, (in + "readOnly").c_str(), &option);
         }
         if (rc >= 0) {
            VmdbReq_ReportUsbResult(file.c_str(), UsbDev_ConnectFile(file.c_str(), kind.c_str(), option));
         }
      } else if (rc >= 0 && op == VMDBREQ_USB_OP_VIRTUAL) {
         int64_t id = 0;
         bool insert = true;
         rc = Vmdb_GetInt64(ctx, (in + "id").c_str(), &id);
         std::string name = rc >= 0 ? GetText(ctx, in + "name", &rc) : "";
         if (rc >= 0) {
            rc = Vmdb_GetBool(ctx, (in + "insert").c_str(), &insert);
         }
         if (rc >= 0) {
            VmdbReq_ReportUsbResult(name.c_str(), UsbDev_SetConnectedByKeys(
                                                     (uint32_t)id, (uint32_t)((uint64_t)id >> 32), insert));
         }
      }
      if (rc < 0) {
         LogStep(op.c_str(), rc);
      }
      char element[VMDB_PATH_SIZE];
      if (Vmdb_GetParent(opPath.c_str(), element) >= 0) {
         VmdbReq_AnswerCommandAt(element, rc, nullptr);
      }
      Vmdb_FreeCtx(ctx);
   }
}

void
VmdbReq_OnUsbConnectDone(const UsbConnectResult *result, const char *opPath,
                         const char *operation)
{
   VmdbReq_ReportUsbResult(result->locator.name, result->code);
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
      if (rc >= 0) {
         std::string out = std::string(opPath) + "/" + operation + "/out/";
         rc = Vmdb_SetCurrentPath(ctx, out.c_str());
         if (rc >= 0) {
            rc = VmdbReq_WriteUsbDevice(ctx, &result->locator);
         }
         if (rc >= 0) {
            rc = Vmdb_SetInt(ctx, "status", result->code);
         }
         VmdbError end = Vmdb_EndTransaction(ctx, true);
         rc = rc >= 0 ? end : rc;
      }
   }
   if (rc < 0) {
      LogStep(operation, rc);
   }
   char element[VMDB_PATH_SIZE];
   if (Vmdb_GetParent(opPath, element) >= 0) {
      VmdbReq_AnswerCommandAt(element, rc, nullptr);
   }
   RuxServer_RefreshUsbPatterns();
   if (ctx != nullptr) {
      Vmdb_FreeCtx(ctx);
   }
}

void
VmdbReq_OnUsbConnected(const UsbConnectResult *result, void *data)
{
   char *opPath = static_cast<char *>(data);
   VmdbReq_OnUsbConnectDone(result, opPath, VMDBREQ_USB_OP_CONNECT);
   free(opPath);
}

void
VmdbReq_OnUsbDisconnected(const UsbConnectResult *result, void *data)
{
   char *opPath = static_cast<char *>(data);
   VmdbReq_OnUsbConnectDone(result, opPath, VMDBREQ_USB_OP_DISCONNECT);
   free(opPath);
}
