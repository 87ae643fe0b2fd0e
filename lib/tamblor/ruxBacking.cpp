/*
 * ruxBacking.cpp --
 *
 *    Device backings (tamblor/ruxBacking.h): the backing-kind table, the
 *    type detection from the configuration state, the refresh and attach
 *    of a device's backing, the writers of each device family and the
 *    backing handle's property slots.
 */
#include "tamblor/ruxBacking.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log/log.h"
#include "tamblor/ruxDevice.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxPropList.h"
#include "vmdb/vmdb.h"

namespace {

// Builds one table row from the three things that differ between properties: the id, the value
// type and the name. The columns between them are the same in every row made with it.
#define RUX_BACK_OP(id, type, name) {id, type, RUX_PROPLOC_TYPE_OP, 0, nullptr, nullptr, name}
/* The properties answered from the backing's data (USB) or its slots. */
const RuxPropertyDesc ruxBackingProperties[] = {
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_PATTERN, RUX_PROPERTYTYPE_STRING, "pattern"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_AUTOCLEAN, RUX_PROPERTYTYPE_BOOL, "autoclean"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_PHYS_PATH, RUX_PROPERTYTYPE_STRING, "physPath"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_FAMILY, RUX_PROPERTYTYPE_INTEGER, "family"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_PRODUCT, RUX_PROPERTYTYPE_INTEGER, "product"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_VENDOR, RUX_PROPERTYTYPE_INTEGER, "vendor"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_SPEED, RUX_PROPERTYTYPE_INTEGER, "speed"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_ID, RUX_PROPERTYTYPE_INT64, "id"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_NAME, RUX_PROPERTYTYPE_STRING, "name"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_DESCRIPTION, RUX_PROPERTYTYPE_STRING,
               "description"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_PERSISTENT, RUX_PROPERTYTYPE_BOOL, "persistent"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_STICKY, RUX_PROPERTYTYPE_BOOL, "sticky"),
   RUX_BACK_OP(RUX_PROPERTY_USB_DEVICEBACKING_REMOTE, RUX_PROPERTYTYPE_INTEGER, "remote"),
   RUX_BACK_OP(RUX_PROPERTY_SWITCH_IN_PASS_THRU, RUX_PROPERTYTYPE_BOOL, "switchInPassThru"),
   /* Inputs of the writers, read from property lists. */
   RUX_BACK_OP(RUX_PROPERTY_DEVICE_HOST_FILE, RUX_PROPERTYTYPE_STRING, "hostFile"),
   RUX_BACK_OP(RUX_PROPERTY_DEVICE_HOST_DEVICE, RUX_PROPERTYTYPE_STRING, "hostDevice"),
   RUX_BACK_OP(RUX_PROPERTY_DEVICE_HOST_PIPE, RUX_PROPERTYTYPE_STRING, "hostPipe"),
   RUX_BACK_OP(RUX_PROPERTY_DEVICE_AUTODETECT, RUX_PROPERTYTYPE_BOOL, "autodetect"),
   RUX_BACK_OP(RUX_PROPERTY_DISK_FILE_MONOLITHIC, RUX_PROPERTYTYPE_BOOL, "monolithic"),
   RUX_BACK_OP(RUX_PROPERTY_DISK_FILE_FLAT, RUX_PROPERTYTYPE_BOOL, "flat"),
   RUX_BACK_OP(RUX_PROPERTY_DISK_MODE, RUX_PROPERTYTYPE_STRING, "diskMode"),
   RUX_BACK_OP(RUX_PROPERTY_DISK_CTK_ENABLED, RUX_PROPERTYTYPE_BOOL, "ctkEnabled"),
   RUX_BACK_OP(RUX_PROPERTY_CDROM_RAW_DEVICE, RUX_PROPERTYTYPE_BOOL, "rawDevice"),
   RUX_BACK_OP(RUX_PROPERTY_CDROM_EXCLUSIVE, RUX_PROPERTYTYPE_BOOL, "exclusive"),
   RUX_BACK_OP(RUX_PROPERTY_SERIAL_PORT_PIPE_ENDPOINT, RUX_PROPERTYTYPE_STRING, "pipeEndPoint"),
   RUX_BACK_OP(RUX_PROPERTY_SERIAL_PORT_PIPE_TRY_NO_LOSS, RUX_PROPERTYTYPE_BOOL, "pipeNoLoss"),
   RUX_BACK_OP(RUX_PROPERTY_SERIAL_PORT_NETWORK_URL, RUX_PROPERTYTYPE_STRING, "networkUrl"),
   RUX_BACK_OP(RUX_PROPERTY_SERIAL_PORT_NETWORK_ENDPOINT, RUX_PROPERTYTYPE_STRING,
               "networkEndPoint"),
   RUX_BACK_OP(RUX_PROPERTY_SERIAL_PORT_NETWORK_TRY_NO_LOSS, RUX_PROPERTYTYPE_BOOL,
               "networkNoLoss"),
   RUX_BACK_OP(RUX_PROPERTY_SERIAL_PORT_NETWORK_VSPC, RUX_PROPERTYTYPE_STRING, "networkVspc"),
   RUX_BACK_OP(RUX_PROPERTY_SWITCH_NETWORK_NAME, RUX_PROPERTYTYPE_STRING, "networkName"),
   RUX_BACK_OP(RUX_PROPERTY_SWITCH_LEGACY_TYPE, RUX_PROPERTYTYPE_STRING, "legacyType"),
   RUX_BACK_OP(RUX_PROPERTY_SWITCH_LEGACY_NAME, RUX_PROPERTYTYPE_STRING, "legacyName"),
   RUX_BACK_OP(RUX_PROPERTY_DVSWITCH_UUID, RUX_PROPERTYTYPE_STRING, "dvsUuid"),
   RUX_BACK_OP(RUX_PROPERTY_DVPORT_KEY, RUX_PROPERTYTYPE_STRING, "dvPortKey"),
   RUX_BACK_OP(RUX_PROPERTY_DVPORT_CONNECTION_ID, RUX_PROPERTYTYPE_INTEGER, "dvPortConnection"),
   RUX_BACK_OP(RUX_PROPERTY_DVPORTGRP_KEY, RUX_PROPERTYTYPE_STRING, "dvPortGroupKey"),
   RUX_BACK_OP(RUX_PROPERTY_PCI_PASSTHRU_BACKING_DEVICE_ID, RUX_PROPERTYTYPE_STRING, "pciDevice"),
   RUX_BACK_OP(RUX_PROPERTY_PCI_PASSTHRU_BACKING_SYSTEM_ID, RUX_PROPERTYTYPE_STRING, "pciSystem"),
   RUX_BACK_OP(RUX_PROPERTY_PCI_PASSTHRU_BACKING_VENDOR_ID, RUX_PROPERTYTYPE_STRING, "pciVendor"),
   RUX_BACK_OP(RUX_PROPERTY_PCI_PASSTHRU_BACKING_ID, RUX_PROPERTYTYPE_STRING, "pciId"),
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};

// The arguments run backing type first, device type second, in the order of the struct's fields.
// All kinds share one property table, so it is the slots, not the table, that refuse a property a
// given backing does not have.
#define RB(b, d) {b, d, ruxBackingProperties}
// The permitted pairs of backing type and device type. Both attach and refresh look their pair up
// here through RuxBacking_FindKind and fail when it is absent, so a new backing needs a row here
// as well as a writer branch. The pipe backing, for example, is listed for the serial port alone.
// The row of zeros ends the search and must stay last.
const RuxBackingKind ruxBackingKinds[] = {
   RB(RUX_DEVICEBACKINGTYPE_HOST_DEVICE, RUX_DEVICETYPE_DISK),
   RB(RUX_DEVICEBACKINGTYPE_FILE, RUX_DEVICETYPE_DISK),
   RB(RUX_DEVICEBACKINGTYPE_HOST_DEVICE, RUX_DEVICETYPE_CDROM),
   RB(RUX_DEVICEBACKINGTYPE_REMOTE, RUX_DEVICETYPE_CDROM),
   RB(RUX_DEVICEBACKINGTYPE_FILE, RUX_DEVICETYPE_CDROM),
   RB(RUX_DEVICEBACKINGTYPE_HOST_DEVICE, RUX_DEVICETYPE_FLOPPY),
   RB(RUX_DEVICEBACKINGTYPE_REMOTE, RUX_DEVICETYPE_FLOPPY),
   RB(RUX_DEVICEBACKINGTYPE_FILE, RUX_DEVICETYPE_FLOPPY),
   RB(RUX_DEVICEBACKINGTYPE_HOST_DEVICE, RUX_DEVICETYPE_SCSI_GENERIC),
   RB(RUX_DEVICEBACKINGTYPE_HOST_DEVICE, RUX_DEVICETYPE_SOUND_PCI_EMULATION),
   RB(RUX_DEVICEBACKINGTYPE_HOST_DEVICE, RUX_DEVICETYPE_SOUND_ISA_EMULATION),
   RB(RUX_DEVICEBACKINGTYPE_HOST_DEVICE, RUX_DEVICETYPE_PCI_PASSTHRU),
   RB(RUX_DEVICEBACKINGTYPE_SWITCH, RUX_DEVICETYPE_NIC),
   RB(RUX_DEVICEBACKINGTYPE_LEGACY_SWITCH, RUX_DEVICETYPE_NIC),
   RB(RUX_DEVICEBACKINGTYPE_DVSWITCH, RUX_DEVICETYPE_NIC),
   RB(RUX_DEVICEBACKINGTYPE_HOST_DEVICE, RUX_DEVICETYPE_SERIAL_PORT),
   RB(RUX_DEVICEBACKINGTYPE_FILE, RUX_DEVICETYPE_SERIAL_PORT),
   RB(RUX_DEVICEBACKINGTYPE_PIPE, RUX_DEVICETYPE_SERIAL_PORT),
   RB(RUX_DEVICEBACKINGTYPE_PRINTER_PORT, RUX_DEVICETYPE_SERIAL_PORT),
   RB(RUX_DEVICEBACKINGTYPE_NETWORK, RUX_DEVICETYPE_SERIAL_PORT),
   RB(RUX_DEVICEBACKINGTYPE_HOST_DEVICE, RUX_DEVICETYPE_PARALLEL_PORT),
   RB(RUX_DEVICEBACKINGTYPE_FILE, RUX_DEVICETYPE_PARALLEL_PORT),
   RB(RUX_DEVICEBACKINGTYPE_USB_HOST_DEVICE, RUX_DEVICETYPE_USB_DEVICE),
   RB(RUX_DEVICEBACKINGTYPE_USB_PATTERN, RUX_DEVICETYPE_USB_DEVICE),
   {0, 0, nullptr},
};

/* The "hostif" value a changed property implies, per device type. */
struct RuxHostifChange {
   int32_t deviceType;
   int32_t id;
   // Points to constant text, so whoever receives it must not free it.
   const char *value;
};
// The same property can imply different values on different devices: a host file means "image" for
// a CD-ROM or floppy but "file" for a serial or parallel port. Network adapters, SCSI generic and
// PCI passthrough devices have no rows, so no change on them implies a value.
const RuxHostifChange ruxHostifChanges[] = {
   {RUX_DEVICETYPE_DISK, RUX_PROPERTY_DISK_FILE_MONOLITHIC, "file"},
   {RUX_DEVICETYPE_DISK, RUX_PROPERTY_DISK_FILE_FLAT, "file"},
   {RUX_DEVICETYPE_DISK, RUX_PROPERTY_HOST_DISK_CAPACITY, "file"},
   {RUX_DEVICETYPE_CDROM, RUX_PROPERTY_DEVICE_HOST_FILE, "image"},
   {RUX_DEVICETYPE_CDROM, RUX_PROPERTY_DEVICE_HOST_DEVICE, "device"},
   {RUX_DEVICETYPE_CDROM, RUX_PROPERTY_DEVICE_AUTODETECT, "device"},
   {RUX_DEVICETYPE_CDROM, RUX_PROPERTY_CDROM_RAW_DEVICE, "device"},
   {RUX_DEVICETYPE_CDROM, RUX_PROPERTY_CDROM_EXCLUSIVE, "device"},
   {RUX_DEVICETYPE_FLOPPY, RUX_PROPERTY_DEVICE_HOST_FILE, "image"},
   {RUX_DEVICETYPE_FLOPPY, RUX_PROPERTY_DEVICE_HOST_DEVICE, "device"},
   {RUX_DEVICETYPE_FLOPPY, RUX_PROPERTY_DEVICE_AUTODETECT, "device"},
   {RUX_DEVICETYPE_PARALLEL_PORT, RUX_PROPERTY_DEVICE_HOST_DEVICE, "device"},
   {RUX_DEVICETYPE_PARALLEL_PORT, RUX_PROPERTY_DEVICE_AUTODETECT, "device"},
   {RUX_DEVICETYPE_PARALLEL_PORT, RUX_PROPERTY_DEVICE_HOST_FILE, "file"},
   {RUX_DEVICETYPE_SERIAL_PORT, RUX_PROPERTY_DEVICE_HOST_FILE, "file"},
   {RUX_DEVICETYPE_SERIAL_PORT, RUX_PROPERTY_DEVICE_HOST_DEVICE, "device"},
   {RUX_DEVICETYPE_SERIAL_PORT, RUX_PROPERTY_DEVICE_AUTODETECT, "device"},
   {RUX_DEVICETYPE_SERIAL_PORT, RUX_PROPERTY_DEVICE_HOST_PIPE, "pipe"},
   {RUX_DEVICETYPE_SERIAL_PORT, RUX_PROPERTY_SERIAL_PORT_PIPE_ENDPOINT, "pipe"},
   {RUX_DEVICETYPE_SERIAL_PORT, RUX_PROPERTY_SERIAL_PORT_PIPE_TRY_NO_LOSS, "pipe"},
   {RUX_DEVICETYPE_SOUND_PCI_EMULATION, RUX_PROPERTY_DEVICE_HOST_DEVICE, RUX_DEV_SOUND_PCI},
   {RUX_DEVICETYPE_SOUND_PCI_EMULATION, RUX_PROPERTY_DEVICE_AUTODETECT, RUX_DEV_SOUND_PCI},
   {RUX_DEVICETYPE_SOUND_ISA_EMULATION, RUX_PROPERTY_DEVICE_HOST_DEVICE, RUX_DEV_SOUND_ISA},
   {RUX_DEVICETYPE_SOUND_ISA_EMULATION, RUX_PROPERTY_DEVICE_AUTODETECT, RUX_DEV_SOUND_ISA},
};

/*
 * A writer's view of its inputs: the property list (locked by the
 * caller) and the device's write context, positioned at the device's
 * node of the request tree. Each step gives 0 or the writer's error.
 */
struct RuxBackingWriter {
   // Borrowed from the property list's handle record; the writer never frees it.
   RuxPropList *list;
   // Borrowed from the device record. Node names are resolved against this context's current path,
   // so RuxBacking_WriteThrough has to position it before any method here runs.
   VmdbCtx *ctx;

   // Any negative Vmdb result becomes RUX_E_VMDB. The original code is not passed on, but the log
   // line names the node.
   RuxError Set(const char *node, const char *value)
   {
      return Vmdb_Set(ctx, node, value) < 0 ? RUX_LOG_ERROR_MSG(RUX_E_VMDB, "cannot set %s", node)
                                            : RUX_OK;
   }
   RuxError SetBool(const char *node, bool value)
   {
      return Vmdb_SetBool(ctx, node, value) < 0
                ? RUX_LOG_ERROR_MSG(RUX_E_VMDB, "cannot set %s", node)
                : RUX_OK;
   }
   RuxError SetInt64(const char *node, int64_t value)
   {
      return Vmdb_SetInt64(ctx, node, value) < 0
                ? RUX_LOG_ERROR_MSG(RUX_E_VMDB, "cannot set %s", node)
                : RUX_OK;
   }
   /* A required text: 6003 when the list lacks it. The caller frees *out. */
   RuxError Need(int32_t id, char **out)
   {
      *out = nullptr;
      RuxError err = RuxPropList_GetString(list, id, 0, out);
      // Only "the list does not know this property" is turned into the missing-property error.
      // Other failures keep their own code, so a caller can tell an absent value from one that
      // could not be read.
      if (err == RUX_E_UNRECOGNIZED_PROPERTY) {
         return RUX_LOG_ERROR_MSG(RUX_E_MISSING_REQUIRED_PROPERTY, "property %d is required", id);
      }
      return err;
   }
   /* Optional values: false when the list lacks them. */
   bool Text(int32_t id, char **out)
   {
      *out = nullptr;
      // Any error counts as absence, not just a missing property. An optional value that cannot be
      // read is therefore skipped instead of failing the whole write.
      return RuxPropList_GetString(list, id, 0, out) == RUX_OK;
   }
   bool Bool(int32_t id, bool *out) { return RuxPropList_GetBool(list, id, 0, out) == RUX_OK; }
   bool Int64(int32_t id, int64_t *out)
   {
      return RuxPropList_GetInt64(list, id, 0, out) == RUX_OK;
   }
   bool Int(int32_t id, int32_t *out) { return RuxPropList_GetInt(list, id, 0, out) == RUX_OK; }
   /* Writes an optional text property's value into node. */
   RuxError OptText(int32_t id, const char *node)
   {
      char *value = nullptr;
      // An absent property leaves the node unwritten and still gives RUX_OK; nothing is cleared or
      // set to a default. A writer that needs a definite value in the node must call Set itself.
      RuxError err = Text(id, &value) ? Set(node, value) : RUX_OK;
      free(value);
      return err;
   }
   RuxError OptBool(int32_t id, const char *node)
   {
      bool value = false;
      // As with OptText, absence means the node is not touched, which differs from writing false.
      // The autodetect and remote nodes are written explicitly elsewhere for that reason.
      return Bool(id, &value) ? SetBool(node, value) : RUX_OK;
   }
   /* Writes a required text property into node. */
   RuxError NeedText(int32_t id, const char *node)
   {
      // Starts as null so that the free below is harmless when the property is missing.
      char *value = nullptr;
      RuxError err = Need(id, &value);
      if (err == RUX_OK) {
         err = Set(node, value);
      }
      free(value);
      return err;
   }
};

// Both disk backings need the host file property and store it in the same node; "hostif" tells
// them apart. Capacity, layout, mode and change-tracking values are written for a file backing
// only. Each step runs only while err is RUX_OK, so the first failure ends the write, and nodes
// already set are not rolled back here.
RuxError
RuxBackingWriteDisk(RuxBackingWriter &w, int32_t backing)
{
   if (backing != RUX_DEVICEBACKINGTYPE_HOST_DEVICE && backing != RUX_DEVICEBACKINGTYPE_FILE) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // Runs before "hostif" is set, so a list without the file name fails with no node written by
   // this function.
   RuxError err = w.NeedText(RUX_PROPERTY_DEVICE_HOST_FILE, RUX_BACKING_NODE_DISK_FILE);
   if (err != RUX_OK) {
      return err;
   }
   if (backing == RUX_DEVICEBACKINGTYPE_HOST_DEVICE) {
      return w.Set(RUX_BACKING_NODE_HOSTIF, "device");
   }
   err = w.Set(RUX_BACKING_NODE_HOSTIF, "file");
   int64_t size = 0;
   // The capacity is optional: without it the size node stays as it is and the write still
   // succeeds.
   if (err == RUX_OK && w.Int64(RUX_PROPERTY_HOST_DISK_CAPACITY, &size)) {
      err = w.SetInt64(RUX_BACKING_NODE_DISK_SIZE, size);
   }
   if (err == RUX_OK) {
      err = w.OptBool(RUX_PROPERTY_DISK_FILE_MONOLITHIC, RUX_BACKING_NODE_DISK_MONO);
   }
   if (err == RUX_OK) {
      err = w.OptBool(RUX_PROPERTY_DISK_FILE_FLAT, RUX_BACKING_NODE_DISK_FLAT);
   }
   if (err == RUX_OK) {
      err = w.OptText(RUX_PROPERTY_DISK_MODE, RUX_BACKING_NODE_DISK_MODE);
   }
   if (err == RUX_OK) {
      err = w.OptBool(RUX_PROPERTY_DISK_CTK_ENABLED, RUX_BACKING_NODE_DISK_CTK);
   }
   return err;
}

/* "hostif" = "image" and the image node: CD-ROM and floppy files. */
RuxError
RuxBackingWriteImage(RuxBackingWriter &w)
{
   char *file = nullptr;
   // The file name is fetched before the first Set, so a missing property leaves both nodes
   // untouched. The other writers that call Need directly follow the same order.
   RuxError err = w.Need(RUX_PROPERTY_DEVICE_HOST_FILE, &file);
   if (err == RUX_OK) {
      err = w.Set(RUX_BACKING_NODE_HOSTIF, "image");
   }
   if (err == RUX_OK) {
      err = w.Set(RUX_BACKING_NODE_IMAGE, file);
   }
   free(file);
   return err;
}

/*
 * A host device: "hostif" = "device", the host device and, when
 * withAutodetect, the autodetect node (false when the list lacks it).
 */
RuxError
RuxBackingWriteHostDevice(RuxBackingWriter &w, bool withAutodetect)
{
   char *device = nullptr;
   RuxError err = w.Need(RUX_PROPERTY_DEVICE_HOST_DEVICE, &device);
   bool autodetect = false;
   // The result is ignored on purpose: autodetect is optional here, and the variable was preset to
   // false for a list that lacks it.
   if (withAutodetect) {
      (void)w.Bool(RUX_PROPERTY_DEVICE_AUTODETECT, &autodetect);
   }
   if (err == RUX_OK) {
      err = w.Set(RUX_BACKING_NODE_HOSTIF, "device");
   }
   if (err == RUX_OK) {
      err = w.Set(RUX_BACKING_NODE_HOSTDEV, device);
   }
   // Written even when false, so the node always gets a definite value from callers that ask for
   // it. OptBool would have left an earlier value standing.
   if (err == RUX_OK && withAutodetect) {
      err = w.SetBool(RUX_BACKING_NODE_AUTODETECT, autodetect);
   }
   free(device);
   return err;
}

// A file backing is written as an image. The host-device and remote backings share all their nodes
// and differ only in the remote flag, written last.
RuxError
RuxBackingWriteCdrom(RuxBackingWriter &w, int32_t backing)
{
   if (backing == RUX_DEVICEBACKINGTYPE_FILE) {
      return RuxBackingWriteImage(w);
   }
   if (backing != RUX_DEVICEBACKINGTYPE_HOST_DEVICE && backing != RUX_DEVICEBACKINGTYPE_REMOTE) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxError err = RuxBackingWriteHostDevice(w, true);
   if (err == RUX_OK) {
      err = w.OptBool(RUX_PROPERTY_CDROM_RAW_DEVICE, RUX_BACKING_NODE_RAW);
   }
   if (err == RUX_OK) {
      err = w.OptBool(RUX_PROPERTY_CDROM_EXCLUSIVE, RUX_BACKING_NODE_EXCLUSIVE);
   }
   if (err == RUX_OK) {
      // Both backings have "hostif" set to "device", so this flag is the only thing separating
      // them; RuxBacking_DetectType reads a node of the same name to decide. It is written as
      // false for a plain host device so that an earlier true does not remain.
      err = w.SetBool(RUX_BACKING_NODE_REMOTE, backing == RUX_DEVICEBACKINGTYPE_REMOTE);
   }
   return err;
}

// Close to the CD-ROM writer, with two differences: a remote floppy gets no autodetect node, and
// an unsupported backing type gives RUX_E_FAIL instead of RUX_E_INVALID_ARG.
RuxError
RuxBackingWriteFloppy(RuxBackingWriter &w, int32_t backing)
{
   switch (backing) {
   case RUX_DEVICEBACKINGTYPE_FILE:
      return RuxBackingWriteImage(w);
   case RUX_DEVICEBACKINGTYPE_HOST_DEVICE:
   case RUX_DEVICEBACKINGTYPE_REMOTE: {
      bool remote = backing == RUX_DEVICEBACKINGTYPE_REMOTE;
      // Autodetect is requested for the local device only: backing HOST_DEVICE gives remote =
      // false and so withAutodetect = true, while REMOTE gives the reverse.
      RuxError err = RuxBackingWriteHostDevice(w, !remote);
      if (err == RUX_OK) {
         err = w.SetBool(RUX_BACKING_NODE_REMOTE, remote);
      }
      return err;
   }
   }
   return RUX_LOG_ERROR(RUX_E_FAIL);
}

// Writes one of five port backings. In the file, pipe and network cases the required text is read
// first, then "hostif" is set, then the required node, and last the optional nodes. The fetched
// text is freed at the end of the case whether or not a step failed, so new steps should chain on
// err and not return early.
RuxError
RuxBackingWriteSerial(RuxBackingWriter &w, int32_t backing)
{
   switch (backing) {
   case RUX_DEVICEBACKINGTYPE_FILE: {
      char *file = nullptr;
      RuxError err = w.Need(RUX_PROPERTY_DEVICE_HOST_FILE, &file);
      if (err == RUX_OK) {
         err = w.Set(RUX_BACKING_NODE_HOSTIF, "file");
      }
      if (err == RUX_OK) {
         err = w.Set(RUX_BACKING_NODE_PORT_FILE, file);
      }
      free(file);
      return err;
   }
   case RUX_DEVICEBACKINGTYPE_HOST_DEVICE:
      // No remote flag is written for ports; RuxBacking_DetectType reads that flag for CD-ROM and
      // floppy devices only.
      return RuxBackingWriteHostDevice(w, true);
   case RUX_DEVICEBACKINGTYPE_PIPE: {
      char *pipe = nullptr;
      RuxError err = w.Need(RUX_PROPERTY_DEVICE_HOST_PIPE, &pipe);
      if (err == RUX_OK) {
         err = w.Set(RUX_BACKING_NODE_HOSTIF, "pipe");
      }
      if (err == RUX_OK) {
         err = w.Set(RUX_BACKING_NODE_PIPE, pipe);
      }
      if (err == RUX_OK) {
         err = w.OptText(RUX_PROPERTY_SERIAL_PORT_PIPE_ENDPOINT, RUX_BACKING_NODE_PIPE_ENDPOINT);
      }
      if (err == RUX_OK) {
         err = w.OptBool(RUX_PROPERTY_SERIAL_PORT_PIPE_TRY_NO_LOSS, RUX_BACKING_NODE_PIPE_NO_LOSS);
      }
      free(pipe);
      return err;
   }
   // Accepted, but no node is written, "hostif" included, and no property is required.
   case RUX_DEVICEBACKINGTYPE_PRINTER_PORT:
      return RUX_OK;
   case RUX_DEVICEBACKINGTYPE_NETWORK: {
      char *url = nullptr;
      RuxError err = w.Need(RUX_PROPERTY_SERIAL_PORT_NETWORK_URL, &url);
      if (err == RUX_OK) {
         err = w.Set(RUX_BACKING_NODE_HOSTIF, RUX_BACKING_HOSTIF_NETWORK);
      }
      if (err == RUX_OK) {
         err = w.Set(RUX_BACKING_NODE_NET_URL, url);
      }
      if (err == RUX_OK) {
         // The endpoint, the no-loss flag and the vspc text are all optional; only the URL is
         // mandatory for a network backing.
         err = w.OptText(RUX_PROPERTY_SERIAL_PORT_NETWORK_ENDPOINT, RUX_BACKING_NODE_NET_ENDPOINT);
      }
      if (err == RUX_OK) {
         err = w.OptBool(RUX_PROPERTY_SERIAL_PORT_NETWORK_TRY_NO_LOSS, RUX_BACKING_NODE_NET_NO_LOSS);
      }
      if (err == RUX_OK) {
         err = w.OptText(RUX_PROPERTY_SERIAL_PORT_NETWORK_VSPC, RUX_BACKING_NODE_NET_VSPC);
      }
      free(url);
      return err;
   }
   }
   return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
}

// Supports the file and host-device backings, the same two that the kind table lists for a
// parallel port.
RuxError
RuxBackingWriteParallel(RuxBackingWriter &w, int32_t backing)
{
   if (backing == RUX_DEVICEBACKINGTYPE_FILE) {
      // The serial file case fits unchanged: "hostif" becomes "file" and the name goes into the
      // port file node. A change to that case therefore changes parallel ports too.
      return RuxBackingWriteSerial(w, backing);
   }
   if (backing == RUX_DEVICEBACKINGTYPE_HOST_DEVICE) {
      return RuxBackingWriteHostDevice(w, true);
   }
   return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
}

// The device type picks the emulation text, and a host device is the only backing accepted. Node
// names depend on the emulation, so the PCI and ISA variants are built at run time and not taken
// from fixed constants.
RuxError
RuxBackingWriteSound(RuxBackingWriter &w, int32_t deviceType, int32_t backing)
{
   // This text has two uses: it is the value of the emulation node and the piece inserted into the
   // names of the two nodes below. Any other device type gives null and is rejected before it can
   // reach snprintf.
   const char *emulation = deviceType == RUX_DEVICETYPE_SOUND_PCI_EMULATION ? RUX_DEV_SOUND_PCI
                           : deviceType == RUX_DEVICETYPE_SOUND_ISA_EMULATION ? RUX_DEV_SOUND_ISA
                                                                                : nullptr;
   if (emulation == nullptr || backing != RUX_DEVICEBACKINGTYPE_HOST_DEVICE) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   char *device = nullptr;
   RuxError err = w.Need(RUX_PROPERTY_DEVICE_HOST_DEVICE, &device);
   bool autodetect = false;
   (void)w.Bool(RUX_PROPERTY_DEVICE_AUTODETECT, &autodetect);
   // Holds one built node name at a time. snprintf stops at 63 characters plus the terminator, so
   // longer emulation texts or patterns would need a larger buffer.
   char node[64];
   if (err == RUX_OK) {
      err = w.Set(RUX_DEV_NODE_SOUND_EMULATION, emulation);
   }
   if (err == RUX_OK) {
      // The constant is a format pattern, not a finished node name, and emulation is its argument.
      snprintf(node, sizeof node, RUX_BACKING_NODE_SOUND_HOSTDEV, emulation);
      err = w.Set(node, device);
   }
   if (err == RUX_OK) {
      snprintf(node, sizeof node, RUX_BACKING_NODE_SOUND_AUTODETECT, emulation);
      err = w.SetBool(node, autodetect);
   }
   free(device);
   return err;
}

// Handles the three network backings. RuxBacking_DetectType recognises them by which nodes are
// non-empty, so the switch and distributed-switch cases each empty the other's nodes besides
// writing their own.
RuxError
RuxBackingWriteNic(RuxBackingWriter &w, int32_t backing)
{
   switch (backing) {
   case RUX_DEVICEBACKINGTYPE_SWITCH: {
      char *name = nullptr;
      RuxError err = w.Need(RUX_PROPERTY_SWITCH_NETWORK_NAME, &name);
      if (err == RUX_OK) {
         err = w.Set(RUX_BACKING_NODE_SWITCH_NAME, name);
      }
      // The value stored is the name of the switch node itself. Failure here is only logged: err
      // stays RUX_OK and the remaining nodes are still written, unlike the other steps of this
      // case.
      if (err == RUX_OK && Vmdb_Set(w.ctx, RUX_BACKING_NODE_HOSTIF, RUX_BACKING_NODE_SWITCH_NAME) < 0) {
         Log_Message("RUX: the network adapter's hostif was not set to %s\n",
                     RUX_BACKING_NODE_SWITCH_NAME);
      }
      // The distributed-switch nodes must be emptied because detection looks at the uuid before
      // the switch name. With a uuid left over, an adapter moved to a plain switch would still be
      // detected as a distributed one.
      const char *cleared[] = {RUX_BACKING_NODE_DVS_UUID, RUX_BACKING_NODE_DVS_PORT,
                               RUX_BACKING_NODE_DVS_PORTGROUP};
      for (const char *node : cleared) {
         if (err == RUX_OK) {
            err = w.Set(node, "");
         }
      }
      if (err == RUX_OK) {
         // Calls Vmdb directly because the writer has setters for text, bool and 64-bit values but
         // none for a plain int.
         err = Vmdb_SetInt(w.ctx, RUX_BACKING_NODE_DVS_CONNECTION, 0) < 0 ? RUX_LOG_ERROR(RUX_E_VMDB)
                                                                          : RUX_OK;
      }
      free(name);
      return err;
   }
   case RUX_DEVICEBACKINGTYPE_LEGACY_SWITCH: {
      char *type = nullptr;
      RuxError err = w.Need(RUX_PROPERTY_SWITCH_LEGACY_TYPE, &type);
      if (err != RUX_OK) {
         return err;
      }
      /* The connection types, compared without regard to case; the first two carry a name. */
      const struct {
         const char *type;
         // Node that receives the connection's name, or null for a type that has none.
         const char *nameNode;
      } legacy[] = {
         {RUX_BACKING_LEGACY_A, RUX_BACKING_NODE_LEGACY_NAME_A},
         {RUX_BACKING_LEGACY_CUSTOM, RUX_BACKING_NODE_LEGACY_NAME_CUSTOM},
         {RUX_BACKING_LEGACY_B, nullptr},
         {RUX_BACKING_LEGACY_C, nullptr},
         {RUX_BACKING_LEGACY_D, nullptr},
      };
      const char *canonical = nullptr;
      const char *nameNode = nullptr;
      for (const auto &l : legacy) {
         if (strcasecmp(type, l.type) == 0) {
            // The table's own spelling is kept, so a type given in different letter case still
            // ends up in "hostif" in one form.
            canonical = l.type;
            nameNode = l.nameNode;
         }
      }
      char *name = nullptr;
      // An unknown type is refused here, before anything has been written.
      if (canonical == nullptr) {
         err = RUX_LOG_ERROR_MSG(RUX_E_INVALID_PROPERTY_VALUE, "unknown connection type \"%s\"",
                                 type);
      } else if (nameNode != nullptr) {
         // The name is required only when the chosen type has a node for it. For the other types a
         // name in the list is neither read nor reported.
         err = w.Need(RUX_PROPERTY_SWITCH_LEGACY_NAME, &name);
      }
      /* The connection type first: choosing it clears another type's nodes. */
      if (err == RUX_OK) {
         err = w.Set(RUX_BACKING_NODE_HOSTIF, canonical);
      }
      if (err == RUX_OK && nameNode != nullptr) {
         err = w.Set(nameNode, name);
      }
      free(name);
      free(type);
      return err;
   }
   case RUX_DEVICEBACKINGTYPE_DVSWITCH: {
      // All four inputs are collected before the first write, so a list that lacks any of them
      // changes no node. The three texts start as null, which lets the common frees at the end
      // serve every path.
      char *uuid = nullptr, *port = nullptr, *group = nullptr;
      int32_t connection = 0;
      RuxError err = w.Need(RUX_PROPERTY_DVSWITCH_UUID, &uuid);
      if (err == RUX_OK) {
         err = w.Need(RUX_PROPERTY_DVPORT_KEY, &port);
      }
      // The connection id is required although it is read with an optional-value helper: a false
      // result is turned into the missing-property error here. A value of zero is accepted,
      // because presence is judged by the result and not by the number.
      if (err == RUX_OK && !w.Int(RUX_PROPERTY_DVPORT_CONNECTION_ID, &connection)) {
         err = RUX_LOG_ERROR(RUX_E_MISSING_REQUIRED_PROPERTY);
      }
      if (err == RUX_OK) {
         err = w.Need(RUX_PROPERTY_DVPORTGRP_KEY, &group);
      }
      // As in the switch case, a failure to set "hostif" is logged and the write goes on.
      if (err == RUX_OK && Vmdb_Set(w.ctx, RUX_BACKING_NODE_HOSTIF, RUX_BACKING_HOSTIF_DVSWITCH) < 0) {
         Log_Message("RUX: the network adapter's hostif was not set to %s\n",
                     RUX_BACKING_HOSTIF_DVSWITCH);
      }
      if (err == RUX_OK) {
         err = w.Set(RUX_BACKING_NODE_DVS_UUID, uuid);
      }
      if (err == RUX_OK) {
         err = w.Set(RUX_BACKING_NODE_DVS_PORT, port);
      }
      if (err == RUX_OK) {
         err = Vmdb_SetInt(w.ctx, RUX_BACKING_NODE_DVS_CONNECTION, connection) < 0
                  ? RUX_LOG_ERROR(RUX_E_VMDB)
                  : RUX_OK;
      }
      if (err == RUX_OK) {
         err = w.Set(RUX_BACKING_NODE_DVS_PORTGROUP, group);
      }
      if (err == RUX_OK) {
         // The counterpart of the clearing done in the switch case, so that a switch name from an
         // earlier configuration does not stay beside the distributed-switch values.
         err = w.Set(RUX_BACKING_NODE_SWITCH_NAME, "");
      }
      free(uuid);
      free(port);
      free(group);
      return err;
   }
   }
   return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
}

// A PCI passthrough device needs all four ids, each copied as text into its own node.
RuxError
RuxBackingWritePci(RuxBackingWriter &w, int32_t backing)
{
   if (backing != RUX_DEVICEBACKINGTYPE_HOST_DEVICE) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   const struct {
      int32_t id;
      const char *node;
   } ids[] = {
      {RUX_PROPERTY_PCI_PASSTHRU_BACKING_DEVICE_ID, RUX_BACKING_NODE_PCI_DEVICE},
      {RUX_PROPERTY_PCI_PASSTHRU_BACKING_SYSTEM_ID, RUX_BACKING_NODE_PCI_SYSTEM},
      {RUX_PROPERTY_PCI_PASSTHRU_BACKING_VENDOR_ID, RUX_BACKING_NODE_PCI_VENDOR},
      {RUX_PROPERTY_PCI_PASSTHRU_BACKING_ID, RUX_BACKING_NODE_PCI_ID},
   };
   RuxError err = RUX_OK;
   // Ids are read and written one at a time in table order. After a failure the remaining rounds
   // do nothing, but ids handled earlier have already been stored: if the third is missing, the
   // first two nodes are set.
   for (const auto &i : ids) {
      if (err == RUX_OK) {
         err = w.NeedText(i.id, i.node);
      }
   }
   return err;
}

/* Frees the USB texts of a backing record. */
void
RuxBackingFreeUsb(RuxBackingInfo *b)
{
   free(b->pattern);
   free(b->description);
   free(b->physicalPath);
   free(b->name);
   // Resetting the pointers makes a second call on the same record harmless.
   b->pattern = b->description = b->physicalPath = b->name = nullptr;
}

/* Reads the USB fields the list holds into the backing, in their order. */
RuxError
RuxBackingReadUsb(RuxPropList *list, RuxBackingInfo *b)
{
   char *pattern = nullptr;
   // The pattern is the one required USB field. It is read into a local first, so on failure the
   // backing keeps all its previous values.
   RuxError err = RuxPropList_GetString(list, RUX_PROPERTY_USB_DEVICEBACKING_PATTERN, 0, &pattern);
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   free(b->pattern);
   b->pattern = pattern;
   // The three flags are set to defaults before the list is consulted, so a flag the list omits
   // ends up at its default and not at whatever the backing held before. A list with only a
   // pattern gives sticky 1, autoclean 0 and persistent 1.
   b->sticky = 1;
   b->autoclean = 0;
   b->persistent = 1;
   bool flag = false;
   if (RuxPropList_GetBool(list, RUX_PROPERTY_USB_DEVICEBACKING_PERSISTENT, 0, &flag) == RUX_OK) {
      b->persistent = flag;
   }
   if (RuxPropList_GetBool(list, RUX_PROPERTY_USB_DEVICEBACKING_STICKY, 0, &flag) == RUX_OK) {
      b->sticky = flag;
   }
   if (RuxPropList_GetBool(list, RUX_PROPERTY_USB_DEVICEBACKING_AUTOCLEAN, 0, &flag) == RUX_OK) {
      b->autoclean = flag;
   }
   char *text = nullptr;
   if (RuxPropList_GetString(list, RUX_PROPERTY_USB_DEVICEBACKING_PHYS_PATH, 0, &text) == RUX_OK) {
      // The old text is released only once a new one has arrived; if the list has no path, the
      // existing one stays. The name and description follow the same rule.
      free(b->physicalPath);
      b->physicalPath = text;
   }
   (void)RuxPropList_GetInt(list, RUX_PROPERTY_USB_DEVICEBACKING_FAMILY, 0, &b->family);
   (void)RuxPropList_GetInt(list, RUX_PROPERTY_USB_DEVICEBACKING_PRODUCT, 0, &b->product);
   (void)RuxPropList_GetInt(list, RUX_PROPERTY_USB_DEVICEBACKING_VENDOR, 0, &b->vendor);
   (void)RuxPropList_GetInt(list, RUX_PROPERTY_USB_DEVICEBACKING_SPEED, 0, &b->speed);
   (void)RuxPropList_GetInt64(list, RUX_PROPERTY_USB_DEVICEBACKING_ID, 0, &b->id);
   if (RuxPropList_GetString(list, RUX_PROPERTY_USB_DEVICEBACKING_NAME, 0, &text) == RUX_OK) {
      free(b->name);
      b->name = text;
   }
   if (RuxPropList_GetString(list, RUX_PROPERTY_USB_DEVICEBACKING_DESCRIPTION, 0, &text) ==
       RUX_OK) {
      free(b->description);
      b->description = text;
   }
   (void)RuxPropList_GetInt(list, RUX_PROPERTY_USB_DEVICEBACKING_REMOTE, 0, &b->remote);
   // The texts for path and name may still be null here, so they are replaced by empty strings
   // before being passed to %s.
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("RUX: USB backing \"%s\" persistent %d sticky %d autoclean %d path \"%s\" "
                  "family %d product %d vendor %d speed %d id %lld name \"%s\" remote %d\n",
                  b->pattern, b->persistent, b->sticky, b->autoclean,
                  b->physicalPath != nullptr ? b->physicalPath : "", b->family, b->product,
                  b->vendor, b->speed, (long long)b->id, b->name != nullptr ? b->name : "",
                  b->remote);
   }
   return RUX_OK;
}

// Resolves a record to its backing information for the slots that also serve non-USB backings. A
// null record or one of another handle type gives NULL and RUX_E_INVALID_ARG.
RuxBackingInfo *
RuxBackingData(RuxHandleRecord *record, RuxError *err)
{
   RuxBackingInfo *b = RuxBacking_GetInfo(record);
   *err = b != nullptr ? RUX_OK : RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   return b;
}

/* The information of a USB backing; NULL with *err set for any other. */
RuxBackingInfo *
RuxBackingUsbData(RuxHandleRecord *record, RuxError *err)
{
   RuxBackingInfo *b = RuxBackingData(record, err);
   // The record is valid but has no USB fields, so the answer is "unrecognized property", and
   // unlike the invalid-record case it is not logged. Slots return *err as it stands when they get
   // NULL.
   if (b != nullptr && !RuxBacking_IsUsbType(b->backingType)) {
      *err = RUX_E_UNRECOGNIZED_PROPERTY;
      return nullptr;
   }
   return b;
}

} // namespace

// Connects the device-backing handle type to the functions in this file. The prepareWorkingCopy
// and destroy slots belong together: the first gives a copy its own data block, which the second
// frees.
void
RuxBacking_InitType(void)
{
   RuxHandleType *type = RuxType_GetForSetUp(RUX_HANDLETYPE_DEVICE_BACKING);
   type->ops.getString = RuxBacking_GetString;
   type->ops.setString = RuxBacking_SetString;
   type->ops.getInt = RuxBacking_GetInt;
   type->ops.setInt = RuxBacking_SetInt;
   type->ops.getBool = RuxBacking_GetBool;
   type->ops.setBool = RuxBacking_SetBool;
   type->ops.getInt64 = RuxBacking_GetInt64;
   type->ops.prepareWorkingCopy = RuxBacking_BeginEdit;
   type->ops.destroy = RuxBacking_FreeData;
   type->properties = ruxBackingProperties;
}

// Linear search for the exact pair. A host-device backing with a disk is found, while a pipe
// backing with a disk gives NULL, which callers must treat as an unsupported combination.
const RuxBackingKind *
RuxBacking_FindKind(int32_t backingType, int32_t deviceType)
{
   // The loop ends at the zero row, so zero cannot be used as a real backing type in the table.
   for (const RuxBackingKind *k = ruxBackingKinds; k->backingType != 0; k++) {
      if (k->backingType == backingType && k->deviceType == deviceType) {
         return k;
      }
   }
   return nullptr;
}

// Decides whether the USB fields of a backing record carry meaning. The property slots, the
// copying for an edit and the freeing of texts all depend on it, so a further USB backing type
// must be added here too.
bool
RuxBacking_IsUsbType(int32_t backingType)
{
   return backingType == RUX_DEVICEBACKINGTYPE_USB_HOST_DEVICE ||
          backingType == RUX_DEVICEBACKINGTYPE_USB_PATTERN;
}

// Checks the handle type before casting typeData, so callers may pass a null record or one of
// another type. The result still belongs to the record and must not be freed.
RuxBackingInfo *
RuxBacking_GetInfo(RuxHandleRecord *record)
{
   if (record == nullptr || record->type != RUX_HANDLETYPE_DEVICE_BACKING) {
      return nullptr;
   }
   return (RuxBackingInfo *)record->typeData;
}

// Gives NULL when the change says nothing about "hostif", which is the answer for all unlisted
// pairs. A monolithic change on a disk gives "file", for example.
const char *
RuxBacking_HostifForChange(int32_t deviceType, int32_t id)
{
   for (const RuxHostifChange &c : ruxHostifChanges) {
      if (c.deviceType == deviceType && c.id == id) {
         return c.value;
      }
   }
   return nullptr;
}

// Makes a backing handle as a child of the device. The device and kind must not be null, since
// both are dereferenced unchecked. Everything that can fail comes before the first field is filled
// in, so a failure leaves the out parameters unwritten. The new handle is not stored in the
// device; that is left to the caller.
RuxError
RuxBacking_Create(RuxHandle *outHolder, RuxHandleRecord *device, int32_t backingType,
                  const RuxBackingKind *kind, RuxHandleRecord **outRecord)
{
   RuxBackingInfo *b = (RuxBackingInfo *)calloc(1, sizeof *b);
   char *path = device->vmdbPath != nullptr ? strdup(device->vmdbPath) : nullptr;
   char *request = device->typeText != nullptr ? strdup(device->typeText) : nullptr;
   RuxHandleRecord *r = nullptr;
   // A null copy is an error only if there was something to copy. With no path on the device both
   // sides are false and the test passes; with a path whose strdup failed it is false against
   // true, and no handle is allocated.
   if (b != nullptr && (path != nullptr) == (device->vmdbPath != nullptr) &&
       (request != nullptr) == (device->typeText != nullptr)) {
      r = RuxHandle_Alloc(RUX_HANDLETYPE_DEVICE_BACKING, device->xmlDoc, device, nullptr);
   }
   // Reached for a failed allocation as well as for a failed handle, so both are reported with the
   // same code. free accepts whichever of the three pointers are null.
   if (r == nullptr) {
      free(b);
      free(path);
      free(request);
      return RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES);
   }
   b->backingType = backingType;
   b->owner = r;
   b->kind = kind;
   // A USB backing begins sticky and persistent even if no property list is ever read into it;
   // autoclean is already zero from calloc. RuxBackingReadUsb uses the same defaults, so the two
   // should be changed together.
   if (RuxBacking_IsUsbType(backingType)) {
      b->sticky = 1;
      b->persistent = 1;
   }
   r->typeData = b;
   // The contexts are shared with the device, not duplicated. A call that moves the current path
   // through the backing also moves it for the device.
   r->vmdbReadCtx = device->vmdbReadCtx;
   r->vmdbWriteCtx = device->vmdbWriteCtx;
   r->vmdbPath = path;
   // The device's typeText is the path RuxBacking_WriteThrough uses for its request nodes; the
   // backing keeps its own copy of it.
   r->typeText = request;
   // Attached to the record as well, from the kind, although every kind currently points to the
   // same table.
   r->propertyDescs = kind->properties;
   *outHolder = r->handle;
   if (outRecord != nullptr) {
      *outRecord = r;
   }
   return RUX_OK;
}

// Works out the backing type from the device's current configuration, reading through the read
// context. An unrecognised configuration is not an error: the result is RUX_OK with
// RUX_DEVICETYPE_NO_DEVICE_BACKING, so callers must look at *outType too. On an error *outType may
// or may not have been set.
RuxError
RuxBacking_DetectType(RuxHandleRecord *device, int32_t *outType)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(device);
   VmdbCtx *ctx = device != nullptr ? device->vmdbReadCtx : nullptr;
   // Moves the shared read context to the device's node, which the relative node names below
   // depend on. The path is not restored afterwards.
   if (d == nullptr || ctx == nullptr || device->vmdbPath == nullptr ||
       Vmdb_SetCurrentPath(ctx, device->vmdbPath) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   switch (d->deviceType) {
   case RUX_DEVICETYPE_DISK:
   case RUX_DEVICETYPE_CDROM:
   case RUX_DEVICETYPE_FLOPPY:
   case RUX_DEVICETYPE_SERIAL_PORT:
   case RUX_DEVICETYPE_PARALLEL_PORT: {
      char hostif[80] = "";
      // The texts are compared without regard to case. An empty or unknown text falls through to
      // the "no backing" result instead of failing.
      if (Vmdb_Get(ctx, RUX_BACKING_NODE_HOSTIF, hostif, sizeof hostif) < 0) {
         return RUX_LOG_ERROR(RUX_E_VMDB);
      }
      if (RuxClient_GetVerbosity() > 0) {
         Log_Message("RUX: %shostif is \"%s\"\n", device->vmdbPath, hostif);
      }
      if (strcasecmp(hostif, "device") == 0) {
         *outType = RUX_DEVICEBACKINGTYPE_HOST_DEVICE;
         // "device" is ambiguous for CD-ROM and floppy drives only, where the remote flag makes
         // the difference. A disk or port with "device" is a host device without a further read.
         if (d->deviceType == RUX_DEVICETYPE_CDROM || d->deviceType == RUX_DEVICETYPE_FLOPPY) {
            bool remote = false;
            if (Vmdb_GetBool(ctx, RUX_BACKING_NODE_REMOTE, &remote) < 0) {
               return RUX_LOG_ERROR(RUX_E_VMDB);
            }
            if (remote) {
               *outType = RUX_DEVICEBACKINGTYPE_REMOTE;
            }
         }
      } else if (strcasecmp(hostif, "file") == 0 || strcasecmp(hostif, "image") == 0) {
         *outType = RUX_DEVICEBACKINGTYPE_FILE;
      } else if (strcasecmp(hostif, "pipe") == 0) {
         *outType = RUX_DEVICEBACKINGTYPE_PIPE;
      } else if (strcasecmp(hostif, RUX_BACKING_HOSTIF_PRINTER) == 0) {
         *outType = RUX_DEVICEBACKINGTYPE_PRINTER_PORT;
      } else if (strcasecmp(hostif, RUX_BACKING_HOSTIF_NETWORK) == 0) {
         *outType = RUX_DEVICEBACKINGTYPE_NETWORK;
      } else {
         *outType = RUX_DEVICETYPE_NO_DEVICE_BACKING;
      }
      return RUX_OK;
   }
   // These devices have a single backing in the kind table, so nothing needs to be read.
   case RUX_DEVICETYPE_SCSI_GENERIC:
   case RUX_DEVICETYPE_SOUND_PCI_EMULATION:
   case RUX_DEVICETYPE_SOUND_ISA_EMULATION:
   case RUX_DEVICETYPE_PCI_PASSTHRU:
      *outType = RUX_DEVICEBACKINGTYPE_HOST_DEVICE;
      return RUX_OK;
   case RUX_DEVICETYPE_NIC: {
      char uuid[256] = "", name[256] = "";
      // The order of the tests matters: a non-empty uuid wins over a switch name, and an adapter
      // with neither counts as a legacy switch. With an empty uuid and the name "lan1" the result
      // is the plain switch. Adapters therefore never come out as having no backing.
      if (Vmdb_Get(ctx, RUX_BACKING_NODE_DVS_UUID, uuid, sizeof uuid) < 0 ||
          Vmdb_Get(ctx, RUX_BACKING_NODE_SWITCH_NAME, name, sizeof name) < 0) {
         return RUX_LOG_ERROR(RUX_E_VMDB);
      }
      *outType = uuid[0] != '\0'   ? RUX_DEVICEBACKINGTYPE_DVSWITCH
                 : name[0] != '\0' ? RUX_DEVICEBACKINGTYPE_SWITCH
                                   : RUX_DEVICEBACKINGTYPE_LEGACY_SWITCH;
      return RUX_OK;
   }
   }
   *outType = RUX_DEVICETYPE_NO_DEVICE_BACKING;
   // Device types without a case, USB devices among them, end here, since their backing is not
   // derived from the configuration.
   return RUX_OK;
}

// Rebuilds the device's backing handle from the configuration and puts it in place of the old one.
// The device stays locked from the check of its state until the handle is exchanged.
RuxError
RuxBacking_Refresh(RuxHandleRecord *device)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(device);
   if (d == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(device);
   RuxError err = RUX_OK;
   int32_t type = RUX_DEVICETYPE_NO_DEVICE_BACKING;
   // A working copy is refused; only the device record itself can have its backing detected anew.
   if (device->isWorkingCopy) {
      err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   } else {
      err = RuxBacking_DetectType(device, &type);
   }
   if (err == RUX_OK && type == RUX_DEVICETYPE_NO_DEVICE_BACKING) {
      // Worth a warning only if this kind of device is supposed to have a backing. Either way the
      // function succeeds and d->backing keeps its present value.
      if (d->kind != nullptr && d->kind->hasBacking) {
         Log_Warning("RUX: no backing recognised for device type %d\n", d->deviceType);
      }
   } else if (err == RUX_OK) {
      const RuxBackingKind *kind = RuxBacking_FindKind(type, d->deviceType);
      RuxHandle backing = 0;
      if (kind == nullptr) {
         err = RUX_LOG_ERROR_MSG(RUX_E_FAIL, "no backing kind %d for device type %d", type,
                                 d->deviceType);
      } else {
         // The new backing is created before the old one is closed, so if this fails the device
         // still holds its previous handle.
         err = RuxBacking_Create(&backing, device, type, kind, nullptr);
      }
      if (err == RUX_OK) {
         if (d->backing != 0) {
            RuxHandle_Close(d->backing);
            Rux_ReleaseHandle(d->backing);
         }
         d->backing = backing;
      }
   }
   RuxHandle_Unlock(device);
   return err;
}

// Writes a backing's properties into the device's request tree and creates no handle. The property
// list must already be locked by the caller, as RuxDevice_AttachBacking does. Unsupported device
// types are sorted out first, then the write context is positioned, and only then is the writer of
// the device family chosen.
RuxError
RuxBacking_WriteThrough(RuxHandleRecord *device, RuxHandle propertyList, int32_t backingType)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(device);
   if (d == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   int32_t type = d->deviceType;
   switch (type) {
   case RUX_DEVICETYPE_SCSI_CONTROLLER:
   case RUX_DEVICETYPE_IDE_CONTROLLER:
   case RUX_DEVICETYPE_USB_CONTROLLER:
   case RUX_DEVICETYPE_VUR_ROM:
   case RUX_DEVICETYPE_DORP:
      // These devices have no backing values to write. They succeed before the property list is
      // even looked up, so an invalid list goes unnoticed for them.
      return RUX_OK;
   case RUX_DEVICETYPE_DISK:
   case RUX_DEVICETYPE_CDROM:
   case RUX_DEVICETYPE_FLOPPY:
   case RUX_DEVICETYPE_SCSI_GENERIC:
   case RUX_DEVICETYPE_NIC:
   case RUX_DEVICETYPE_SERIAL_PORT:
   case RUX_DEVICETYPE_PARALLEL_PORT:
   case RUX_DEVICETYPE_SOUND_PCI_EMULATION:
   case RUX_DEVICETYPE_SOUND_ISA_EMULATION:
   case RUX_DEVICETYPE_PCI_PASSTHRU:
      break;
   default:
      // USB devices land here as well: their values are kept in the backing record by
      // RuxBackingReadUsb and have no writer.
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   void *data = nullptr;
   RuxHandleRecord *listRecord = RuxHandle_Lookup(propertyList, RUX_HANDLETYPE_PROPERTY_LIST, &data);
   if (listRecord == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   if (device->vmdbWriteCtx == nullptr || device->typeText == nullptr) {
      return RUX_LOG_ERROR_MSG(RUX_E_VMDB, "device %d has no request path", type);
   }
   // The writers use node names relative to this position. Without this step they would write
   // wherever the shared context last pointed.
   if (Vmdb_SetCurrentPath(device->vmdbWriteCtx, device->typeText) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   RuxError err = RuxDevice_OnPropertyChanged(device, RUX_PROPERTY_NONE);
   if (err != RUX_OK) {
      return err;
   }
   RuxBackingWriter w{(RuxPropList *)data, device->vmdbWriteCtx};
   switch (type) {
   case RUX_DEVICETYPE_DISK: return RuxBackingWriteDisk(w, backingType);
   case RUX_DEVICETYPE_CDROM: return RuxBackingWriteCdrom(w, backingType);
   case RUX_DEVICETYPE_FLOPPY: return RuxBackingWriteFloppy(w, backingType);
   case RUX_DEVICETYPE_SCSI_GENERIC:
      if (backingType != RUX_DEVICEBACKINGTYPE_HOST_DEVICE) {
         return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      }
      // A SCSI generic device needs one text and no "hostif", so it has no writer function of its
      // own.
      return w.NeedText(RUX_PROPERTY_DEVICE_HOST_DEVICE, RUX_BACKING_NODE_GENERIC);
   case RUX_DEVICETYPE_NIC: return RuxBackingWriteNic(w, backingType);
   case RUX_DEVICETYPE_SERIAL_PORT: return RuxBackingWriteSerial(w, backingType);
   case RUX_DEVICETYPE_PARALLEL_PORT: return RuxBackingWriteParallel(w, backingType);
   case RUX_DEVICETYPE_PCI_PASSTHRU: return RuxBackingWritePci(w, backingType);
   // Only the two sound types can get here, because the first switch has already returned for
   // every type not named in it.
   default: return RuxBackingWriteSound(w, type, backingType);
   }
}

// Validates the pair of types, writes the properties through where the device kind asks for it,
// then creates the handle and, for USB, fills it from the list. The device is locked before the
// property list and released after it. d->backing is not updated here; the caller receives the
// handle and decides what to do with it.
RuxError
RuxDevice_AttachBacking(RuxHandle device, int32_t backingType, RuxHandle propertyList,
                        RuxHandle *outBacking, RuxBackingInfo **outInfo)
{
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("RUX: attaching a backing of type %d\n", backingType);
   }
   void *data = nullptr;
   RuxHandleRecord *r = RuxHandle_Lookup(device, RUX_HANDLETYPE_DEVICE, &data);
   RuxDeviceInfo *d = (RuxDeviceInfo *)data;
   if (r == nullptr || d == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(r);
   RuxError err = RUX_OK;
   RuxHandleRecord *listRecord = nullptr;
   RuxHandle backing = 0;
   RuxHandleRecord *backingRecord = nullptr;
   const RuxBackingKind *kind = nullptr;
   // Not treated as an error: the function returns RUX_OK without touching outBacking or outInfo.
   // Callers should preset both if they need to tell this case from a real attachment.
   if (d->kind == nullptr || !d->kind->hasBacking) {
      Log_Message("RUX: device type %d takes no backing\n", d->deviceType);
      goto done;
   }
   {
      void *listData = nullptr;
      listRecord = RuxHandle_Lookup(propertyList, RUX_HANDLETYPE_PROPERTY_LIST, &listData);
      if (listRecord == nullptr) {
         err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
         goto done;
      }
      // Held through the write, the creation and the USB read, so all of them see the same list
      // contents. There is no jump out between here and the unlock, and none should be added.
      RuxHandle_Lock(listRecord);
      kind = RuxBacking_FindKind(backingType, d->deviceType);
      if (kind == nullptr) {
         err = RUX_LOG_ERROR_MSG(RUX_E_FAIL, "no backing kind %d for device type %d",
                                 backingType, d->deviceType);
      }
      // The configuration is written before the handle exists, so a rejected property never
      // produces a backing.
      if (err == RUX_OK && d->kind->writeThrough) {
         Log_Message("RUX: writing backing %d of device type %d\n", backingType, d->deviceType);
         err = RuxBacking_WriteThrough(r, propertyList, backingType);
      }
      if (err == RUX_OK) {
         err = RuxBacking_Create(&backing, r, backingType, kind, &backingRecord);
      }
      // Has to follow the creation, because the values are stored in the new record's own data.
      if (err == RUX_OK && d->deviceType == RUX_DEVICETYPE_USB_DEVICE) {
         err = RuxBackingReadUsb((RuxPropList *)listData, RuxBacking_GetInfo(backingRecord));
      }
      RuxHandle_Unlock(listRecord);
   }
   if (err == RUX_OK && r->isWorkingCopy) {
      /* A backing made inside an edit belongs to that edit alone. */
      backingRecord->isWorkingCopy = 1;
   }
   // Only a failed USB read can leave a handle to clean up, as it is the one step after creation
   // that can set err. Closing precedes releasing, as in RuxBacking_Refresh.
   if (err != RUX_OK && backing != 0) {
      RuxHandle_Close(backing);
      Rux_ReleaseHandle(backing);
      backing = 0;
   }
   if (err == RUX_OK) {
      if (outBacking != nullptr) {
         *outBacking = backing;
      }
      // Points into the backing's record and is valid only as long as that record keeps its data;
      // it is not a copy to be freed.
      if (outInfo != nullptr) {
         *outInfo = RuxBacking_GetInfo(backingRecord);
      }
   }
done:
   // Every path after the device was locked passes through here, including the early jumps.
   RuxHandle_Unlock(r);
   return err;
}

/*
 *----------------------------------------------------------------------
 * Property slots
 *----------------------------------------------------------------------
 */

RuxError
RuxBacking_GetString(RuxHandleRecord *record, int32_t id, char **out)
{
   RuxError err;
   // Text properties exist for USB backings alone; for others err already holds the right answer.
   RuxBackingInfo *b = RuxBackingUsbData(record, &err);
   if (b == nullptr) {
      return err;
   }
   // Stays null for a field that was never set, which is then returned as an empty string. The
   // caller gets a fresh copy and frees it.
   const char *text = nullptr;
   switch (id) {
   case RUX_PROPERTY_USB_DEVICEBACKING_PATTERN: text = b->pattern; break;
   case RUX_PROPERTY_USB_DEVICEBACKING_NAME: text = b->name; break;
   case RUX_PROPERTY_USB_DEVICEBACKING_DESCRIPTION: text = b->description; break;
   case RUX_PROPERTY_USB_DEVICEBACKING_PHYS_PATH: text = b->physicalPath; break;
   default: return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   *out = strdup(text != nullptr ? text : "");
   return *out != nullptr ? RUX_OK : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
}

RuxError
RuxBacking_SetString(RuxHandleRecord *record, int32_t id, const char *value)
{
   RuxError err;
   RuxBackingInfo *b = RuxBackingUsbData(record, &err);
   if (b == nullptr) {
      return err;
   }
   // The pattern is the only text that can be changed through the slot; name, description and path
   // can be read but not set.
   if (id != RUX_PROPERTY_USB_DEVICEBACKING_PATTERN) {
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   // Copied before the old pattern is freed, so a failed allocation keeps the old value, and a
   // value that is the present pattern itself still works. Null is stored as an empty string.
   char *copy = strdup(value != nullptr ? value : "");
   if (copy == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   free(b->pattern);
   b->pattern = copy;
   return RUX_OK;
}

RuxError
RuxBacking_GetInt(RuxHandleRecord *record, int32_t id, int32_t *out)
{
   RuxError err;
   RuxBackingInfo *b = RuxBackingUsbData(record, &err);
   if (b == nullptr) {
      return err;
   }
   switch (id) {
   case RUX_PROPERTY_USB_DEVICEBACKING_FAMILY: *out = b->family; return RUX_OK;
   case RUX_PROPERTY_USB_DEVICEBACKING_PRODUCT: *out = b->product; return RUX_OK;
   case RUX_PROPERTY_USB_DEVICEBACKING_VENDOR: *out = b->vendor; return RUX_OK;
   case RUX_PROPERTY_USB_DEVICEBACKING_SPEED: *out = b->speed; return RUX_OK;
   case RUX_PROPERTY_USB_DEVICEBACKING_REMOTE: *out = b->remote; return RUX_OK;
   }
   // Not logged, because asking for an integer the backing does not have is an ordinary answer and
   // not a failure.
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

// No integer can be set on any backing. A valid record gives RUX_E_UNRECOGNIZED_PROPERTY, an
// invalid one RUX_E_INVALID_ARG.
RuxError
RuxBacking_SetInt(RuxHandleRecord *record, int32_t, int32_t)
{
   RuxError err;
   RuxBackingInfo *b = RuxBackingData(record, &err);
   return b == nullptr ? err : RUX_E_UNRECOGNIZED_PROPERTY;
}

// Answers the three USB flags from the record and the pass-through state from the configuration.
// The second is not limited to USB types, which is why this slot uses RuxBackingData and not
// RuxBackingUsbData.
RuxError
RuxBacking_GetBool(RuxHandleRecord *record, int32_t id, bool *out)
{
   RuxError err;
   RuxBackingInfo *b = RuxBackingData(record, &err);
   if (b == nullptr) {
      return err;
   }
   if (out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // An id that matches no case is not refused yet; it continues to the pass-through test below.
   if (RuxBacking_IsUsbType(b->backingType)) {
      switch (id) {
      case RUX_PROPERTY_USB_DEVICEBACKING_AUTOCLEAN: *out = b->autoclean != 0; return RUX_OK;
      case RUX_PROPERTY_USB_DEVICEBACKING_PERSISTENT: *out = b->persistent != 0; return RUX_OK;
      case RUX_PROPERTY_USB_DEVICEBACKING_STICKY: *out = b->sticky != 0; return RUX_OK;
      }
   }
   if (id != RUX_PROPERTY_SWITCH_IN_PASS_THRU) {
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   // A legacy switch is answered with false before any context or path is needed.
   if (b->backingType == RUX_DEVICEBACKINGTYPE_LEGACY_SWITCH) {
      *out = false;
      return RUX_OK;
   }
   VmdbCtx *ctx = record->vmdbReadCtx;
   if (ctx == nullptr || record->vmdbPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   VmdbError r = Vmdb_SetCurrentPath(ctx, record->vmdbPath);
   if (r < 0) {
      return RUX_LOG_ERROR(RuxError_FromVmdb(r));
   }
   // The node to read lies outside the device's own path, so its name is assembled from pieces of
   // that path: the part before the cut text and the segment after the name marker.
   const char *cut = strstr(record->vmdbPath, RUX_BACKING_PASSTHRU_CUT);
   const char *name = strstr(record->vmdbPath, RUX_BACKING_PASSTHRU_NAME_MARKER);
   *out = false;
   // A path without either piece has no such node, so the answer is false with RUX_OK.
   if (cut == nullptr || name == nullptr) {
      return RUX_OK;
   }
   name += strlen(RUX_BACKING_PASSTHRU_NAME_MARKER);
   // Takes the name up to the next slash or the end of the path. If "ab1/cd/" follows the marker,
   // the length is 3 and the name is "ab1".
   size_t nameLength = strcspn(name, "/");
   // Leaves 512 bytes beyond the path's length for the prefix, suffix and terminator; snprintf
   // cuts the result off should it ever be longer.
   size_t size = strlen(record->vmdbPath) + 512;
   char *path = (char *)malloc(size);
   if (path == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   snprintf(path, size, "%.*s%s%.*s%s", (int)(cut - record->vmdbPath), record->vmdbPath,
            RUX_BACKING_PASSTHRU_PREFIX, (int)nameLength, name, RUX_BACKING_PASSTHRU_SUFFIX);
   bool value = false;
   // A node that cannot be read counts as false, so the caller sees no error from this last step.
   if (Vmdb_GetBool(ctx, path, &value) >= 0) {
      *out = value;
   }
   free(path);
   return RUX_OK;
}

// Changes the flag in the record only; nothing is written to the configuration from here.
RuxError
RuxBacking_SetBool(RuxHandleRecord *record, int32_t id, bool value)
{
   RuxError err;
   RuxBackingInfo *b = RuxBackingUsbData(record, &err);
   if (b == nullptr) {
      return err;
   }
   switch (id) {
   case RUX_PROPERTY_USB_DEVICEBACKING_AUTOCLEAN: b->autoclean = value; return RUX_OK;
   case RUX_PROPERTY_USB_DEVICEBACKING_PERSISTENT: b->persistent = value; return RUX_OK;
   case RUX_PROPERTY_USB_DEVICEBACKING_STICKY: b->sticky = value; return RUX_OK;
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxBacking_GetInt64(RuxHandleRecord *record, int32_t id, int64_t *out)
{
   RuxError err;
   RuxBackingInfo *b = RuxBackingUsbData(record, &err);
   if (b == nullptr) {
      return err;
   }
   // The id is the single 64-bit property, and it has no setter among the slots installed by
   // RuxBacking_InitType.
   if (id != RUX_PROPERTY_USB_DEVICEBACKING_ID) {
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   *out = b->id;
   return RUX_OK;
}

// Gives a working copy its own backing data so that edits do not reach the source. The copy must
// already hang below a device that is itself a working copy. USB fields are duplicated one by one,
// so a field added to the record has to be added here as well.
RuxError
RuxBacking_BeginEdit(RuxHandleRecord *source, RuxHandleRecord *copy, void *)
{
   RuxBackingInfo *s = RuxBacking_GetInfo(source);
   if (source == nullptr || copy == nullptr || copy->parent == nullptr ||
       !copy->parent->isWorkingCopy || s == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxBackingInfo *b = (RuxBackingInfo *)calloc(1, sizeof *b);
   if (b == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   b->backingType = s->backingType;
   b->owner = copy;
   b->kind = s->kind;
   // From here on the copy's record holds the block, which is why the error return at the end does
   // not free it.
   copy->typeData = b;
   bool ok = true;
   if (RuxBacking_IsUsbType(s->backingType)) {
      // Duplicates a text while keeping null as null, and clears ok only if a real text could not
      // be copied. The remaining fields are still filled in, and the failure is reported once at
      // the end.
      auto dup = [&ok](const char *text) -> char * {
         char *c = text != nullptr ? strdup(text) : nullptr;
         ok = ok && (c != nullptr || text == nullptr);
         return c;
      };
      b->pattern = dup(s->pattern);
      b->description = dup(s->description);
      b->physicalPath = dup(s->physicalPath);
      b->name = dup(s->name);
      b->sticky = s->sticky;
      b->autoclean = s->autoclean;
      b->persistent = s->persistent;
      b->speed = s->speed;
      b->family = s->family;
      b->vendor = s->vendor;
      b->product = s->product;
      b->id = s->id;
      b->remote = s->remote;
   }
   copy->propertyDescs = source->propertyDescs;
   // Taken from the copy's parent and not from the source, so the backing works in the same
   // contexts as the device being edited.
   copy->vmdbReadCtx = copy->parent->vmdbReadCtx;
   copy->vmdbWriteCtx = copy->parent->vmdbWriteCtx;
   free(copy->typeText);
   // The request path also follows the edited device; the check below accepts null only if the
   // parent has none.
   copy->typeText = copy->parent->typeText != nullptr ? strdup(copy->parent->typeText) : nullptr;
   ok = ok && (copy->typeText != nullptr || copy->parent->typeText == nullptr);
   return ok ? RUX_OK : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
}

// The destroy slot for typeData. The kind is a shared table entry and the owner a back pointer, so
// neither is freed.
void
RuxBacking_FreeData(void *typeData)
{
   RuxBackingInfo *b = (RuxBackingInfo *)typeData;
   if (b == nullptr) {
      return;
   }
   // Only USB backings ever have texts assigned, so for the others the block itself is all there
   // is to release.
   if (RuxBacking_IsUsbType(b->backingType)) {
      RuxBackingFreeUsb(b);
   }
   free(b);
}
