/*
 * hostDeviceInfo.cpp --
 *
 *    Finds the host's physical devices (drives, sound outputs, serial and
 *    parallel ports, physical disks, other SCSI devices) and returns them
 *    as lists of HostDeviceRecord; the device-change notification slot.
 */
#include "hostdeviceinfo/hostDeviceInfo.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err/err.h"
#include "log/log.h"
#include "misc/byteOrder.h"
#include "misc/hostinfo.h"
#include "misc/win32uRegistry.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platFile.h"
#include "platform/platRegistry.h"
#include "platform/platVolume.h"
#include "platform/platWaveOut.h"
#include "unicode/unicode.h"

namespace {

constexpr const char *kScsiMapKey = "HARDWARE\\DEVICEMAP\\Scsi";
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kRegBufSize = 256;
constexpr uint32_t kDosBufSize = 0xFC00;

/* ---- the platform's facilities ---- */

uint32_t
PlatDosDevices(char *buffer, uint32_t size)
{
   return PlatVolume_QueryDosDevice(nullptr, buffer, size);
}

void *
PlatOpen(const char *path, uint32_t access, uint32_t shareMode, uint32_t *error)
{
   PlatFile *file = PlatFile_Create(path, access, shareMode, PLAT_OPEN_EXISTING, 0);
   *error = file == nullptr ? PlatError_GetLast() : 0;
   return file;
}

bool
PlatControl(void *handle, uint32_t code, const void *input, uint32_t inputLength, void *output,
            uint32_t outputLength, uint32_t *returned, uint32_t *error)
{
   bool ok = PlatFile_DeviceIoControl(static_cast<PlatFile *>(handle), code, input, inputLength,
                                      output, outputLength, returned);
   *error = ok ? 0 : PlatError_GetLast();
   return ok;
}

void
PlatClose(void *handle)
{
   PlatFile_Close(static_cast<PlatFile *>(handle));
}

bool
PlatNamedObjectExists(const char *name)
{
   PlatHandle handle = PlatEvent_Open(name);
   if (handle == 0) {
      return false;
   }
   PlatHandle_Close(handle);
   return true;
}

const HostDeviceInfoAccess kPlatformAccess = {
   PlatVolume_GetDriveType, PlatWaveOut_GetNumDevs, PlatWaveOut_GetProductName, PlatDosDevices,
   PlatOpen,                PlatControl,            PlatClose,                  PlatNamedObjectExists,
};

std::atomic<const HostDeviceInfoAccess *> gAccess{&kPlatformAccess};
std::atomic<void *> gNotifyTable{nullptr};

const HostDeviceInfoAccess &
Access()
{
   return *gAccess.load();
}

/* ---- records ---- */

char *
Dup(const char *text)
{
   return text != nullptr ? strdup(text) : nullptr;
}

void
Prepend(HostDeviceRecord **list, const char *name, const char *path, const char *longName,
        bool isScsi)
{
   HostDeviceRecord *record = static_cast<HostDeviceRecord *>(calloc(1, sizeof *record));
   if (record == nullptr) {
      return;
   }
   record->name = Dup(name);
   record->path = Dup(path);
   record->longName = Dup(longName);
   record->isScsi = isScsi ? 1 : 0;
   record->next = *list;
   *list = record;
}

HostDeviceRecord *
Reverse(HostDeviceRecord *list)
{
   HostDeviceRecord *done = nullptr;
   while (list != nullptr) {
      HostDeviceRecord *next = list->next;
      list->next = done;
      done = list;
      list = next;
   }
   return done;
}

const char *
ErrorText(uint32_t error)
{
   return Err_CodeToText(static_cast<Err_Number>(error));
}

/* ---- registry helpers ---- */

/* A string value of a key, or "" when it is missing or no string. */
std::string
RegString(HKEY key, const char *name, bool *found)
{
   uint8_t data[kRegBufSize + 2] = {};
   uint32_t size = kRegBufSize;
   uint32_t type = 0;
   *found = Win32U_RegQueryValueEx(key, name, nullptr, &type, data, &size) == 0 &&
            (type == REG_SZ || type == REG_EXPAND_SZ);
   if (!*found) {
      return std::string();
   }
   return std::string(reinterpret_cast<char *>(data), strnlen(reinterpret_cast<char *>(data), size));
}

/*
 * The index'th value of a key: its name and data (string data as UTF-8)
 * of up to 256 bytes each, NUL-terminated; false when the enumeration
 * fails (past the end, or a name or data too long).
 */
bool
RegEnumValue(HKEY key, uint32_t index, char name[kRegBufSize], uint32_t *type,
             uint8_t data[kRegBufSize + 2])
{
   uint32_t nameSize = kRegBufSize;
   uint32_t size = kRegBufSize;
   memset(data, 0, kRegBufSize + 2);
   return Win32U_RegEnumValue(key, index, name, &nameSize, nullptr, type, data, &size) == 0;
}

/* Whether text is prefix followed by a decimal number and nothing else; the number. */
bool
ParseNumbered(const char *text, const char *prefix, uint32_t *number)
{
   size_t length = strlen(prefix);
   if (strncasecmp(text, prefix, length) != 0) {
      return false;
   }
   const char *digits = text + length;
   if (*digits < '0' || *digits > '9') {
      return false;
   }
   char *end = nullptr;
   unsigned long value = strtoul(digits, &end, 10);
   if (*end != '\0' || value > 0xFFFFFFFFul) {
      return false;
   }
   *number = static_cast<uint32_t>(value);
   return true;
}

/* ---- drives and simple sources ---- */

void
FindDrives(char first, int count, uint32_t wantedType, HostDeviceRecord **list)
{
   *list = nullptr;
   for (int i = 0; i < count; i++) {
      char root[4] = {static_cast<char>(first + i), ':', '\\', '\0'};
      if (Access().driveType(root) == wantedType) {
         char name[3] = {root[0], ':', '\0'};
         Prepend(list, name, name, nullptr, false);
      }
   }
   *list = Reverse(*list);
}

/* Adds the "Identifier" of every sub-key of <adapter>\<n>\SerialController. */
void
SerialFromAdapters(HKEY adapters, HostDeviceRecord **list)
{
   char *adapter = nullptr;
   for (uint32_t i = 0; PlatReg_EnumKey(adapters, i, &adapter, nullptr, nullptr) == 0; i++) {
      std::string sub = std::string(adapter) + "\\SerialController";
      free(adapter);
      HKEY controllers = nullptr;
      if (PlatReg_OpenKey(adapters, sub.c_str(), 0, kKeyRead, &controllers) != 0) {
         continue;
      }
      char *controller = nullptr;
      for (uint32_t j = 0; PlatReg_EnumKey(controllers, j, &controller, nullptr, nullptr) == 0;
           j++) {
         HKEY key = nullptr;
         if (PlatReg_OpenKey(controllers, controller, 0, kKeyRead, &key) == 0) {
            bool found = false;
            std::string id = RegString(key, "Identifier", &found);
            if (found) {
               Prepend(list, id.c_str(), id.c_str(), nullptr, false);
            }
            PlatReg_CloseKey(key);
         }
         free(controller);
      }
      PlatReg_CloseKey(controllers);
   }
}

/* ---- SCSI walk ---- */

struct ScsiWalk {
   uint32_t port = 0, bus = 0, target = 0, lun = 0;
   HKEY lunKey = nullptr;
   std::string lunName;
};

struct ScsiAddress {
   uint8_t length;
   uint8_t portNumber;
   uint8_t pathId;
   uint8_t targetId;
   uint8_t lun;
   uint8_t pad[3];
};

typedef int (*ScsiWalkFn)(ScsiWalk *walk, void *data);

enum class Level { Port, Bus, Target, Lun };

int
ScsiWalkLevel(HKEY parent, const std::string &parentName, Level level, ScsiWalk *walk,
              ScsiWalkFn fn, void *data)
{
   static const char *const kPrefixes[] = {"Scsi Port ", "Scsi Bus ", "Target Id ",
                                           "Logical Unit Id "};
   static const char *const kWords[] = {"port", "bus", "target", "LUN"};
   int index = static_cast<int>(level);
   char *sub = nullptr;
   int result = 0;
   for (uint32_t i = 0; result == 0 && PlatReg_EnumKey(parent, i, &sub, nullptr, nullptr) == 0;
        i++) {
      std::string fullName = parentName + "\\" + sub;
      uint32_t number = 0;
      uint32_t ignored = 0;
      if (!ParseNumbered(sub, kPrefixes[index], &number)) {
         if (!(level == Level::Target && ParseNumbered(sub, "Initiator Id ", &ignored))) {
            Log_Message("SCSI Detect: Unexpected SCSI %s \"%s\".\n", kWords[index],
                        fullName.c_str());
         }
         free(sub);
         continue;
      }
      HKEY key = nullptr;
      if (PlatReg_OpenKey(parent, sub, 0, kKeyRead, &key) != 0) {
         Log_Message("SCSI Detect: Could not open registry key \"%s\".\n", fullName.c_str());
         free(sub);
         continue;
      }
      free(sub);
      switch (level) {
      case Level::Port:
         walk->port = number;
         result = ScsiWalkLevel(key, fullName, Level::Bus, walk, fn, data);
         break;
      case Level::Bus:
         walk->bus = number;
         result = ScsiWalkLevel(key, fullName, Level::Target, walk, fn, data);
         break;
      case Level::Target:
         walk->target = number;
         result = ScsiWalkLevel(key, fullName, Level::Lun, walk, fn, data);
         break;
      case Level::Lun:
         walk->lun = number;
         walk->lunKey = key;
         walk->lunName = fullName;
         result = fn(walk, data);
         walk->lunKey = nullptr;
         break;
      }
      PlatReg_CloseKey(key);
   }
   return result;
}

int
HostDeviceInfoScsiWalk(ScsiWalkFn fn, void *data)
{
   HKEY root = nullptr;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, kScsiMapKey, 0, kKeyRead, &root) != 0) {
      Log_Message("SCSI Detect: Could not open the registry to enumerate SCSI devices.\n");
      return 0;
   }
   ScsiWalk walk;
   int result = ScsiWalkLevel(root, std::string("HKEY_LOCAL_MACHINE\\") + kScsiMapKey,
                              Level::Port, &walk, fn, data);
   PlatReg_CloseKey(root);
   return result;
}

/* ---- INQUIRY and classification ---- */

enum InquiryResult { INQUIRY_FAILED = 0, INQUIRY_ANSWERED = 1, INQUIRY_BUSY = 2 };

InquiryResult
Inquiry(const char *deviceName, const ScsiWalk *walk, std::string *text, ScsiAddress *address,
        bool *addressKnown)
{
   std::string path = std::string("\\\\.\\") + deviceName;
   uint32_t error = 0;
   void *handle = Access().open(path.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                PLAT_FILE_SHARE_READ, &error);
   if (handle == nullptr) {
      return error == ERROR_SHARING_VIOLATION ? INQUIRY_BUSY : INQUIRY_FAILED;
   }
   uint8_t request[HOSTDEV_SPT_SIZE] = {};
   request[0] = HOSTDEV_SPT_HEADER;              /* Length (16 bits) */
   request[2] = 0;                               /* ScsiStatus */
   if (walk != nullptr) {
      request[3] = static_cast<uint8_t>(walk->bus);
      request[4] = static_cast<uint8_t>(walk->target);
      request[5] = static_cast<uint8_t>(walk->lun);
   }
   request[6] = 6;                               /* CdbLength */
   request[7] = 18;                              /* SenseInfoLength */
   request[8] = 1;                               /* DataIn */
   ByteOrder_PutLE32(request + 12, 36);                     /* DataTransferLength */
   ByteOrder_PutLE32(request + 16, 1);                      /* TimeOutValue, seconds */
   ByteOrder_PutLE32(request + 20, HOSTDEV_SPT_DATA_OFFSET);
   ByteOrder_PutLE32(request + 24, HOSTDEV_SPT_SENSE_OFFSET);
   static const uint8_t kCdb[6] = {0x12, 0x00, 0x00, 0x00, 0x24, 0x00};
   memcpy(request + 28, kCdb, sizeof kCdb);
   uint32_t returned = 0;
   bool ok = Access().control(handle, HOSTDEV_IOCTL_SCSI_PASS_THROUGH, request, sizeof request,
                              request, sizeof request, &returned, &error);
   if (address != nullptr) {
      *addressKnown = Access().control(handle, HOSTDEV_IOCTL_SCSI_GET_ADDRESS, nullptr, 0,
                                       address, sizeof *address, &returned, &error);
   }
   Access().close(handle);
   if (!ok) {
      return INQUIRY_FAILED;
   }
   uint32_t transferred = 0;
   memcpy(&transferred, request + 12, sizeof transferred);
   if (transferred != 36) {
      Log_Message("Inquiry: expected 36 bytes, got %u.\n", transferred);
   }
   char *utf8 = Unicode_AllocWithLength(request + HOSTDEV_SPT_DATA_OFFSET + 8, 28,
                                        STRING_ENCODING_ISO_8859_1);
   *text = utf8 != nullptr ? utf8 : "";
   free(utf8);
   return INQUIRY_ANSWERED;
}

void
LogNoIdentifier(const std::string &keyName)
{
   Log_Message("SCSI Detect: Could not find \"Identifier\" in registry key \"%s\".\n",
               keyName.c_str());
}

struct MatchName {
   const char *deviceName;
   std::string identifier;
   ScsiAddress *address;
};

int
HostDeviceInfoScsiMatchDeviceName(ScsiWalk *walk, void *data)
{
   MatchName *match = static_cast<MatchName *>(data);
   bool found = false;
   std::string deviceName = RegString(walk->lunKey, "DeviceName", &found);
   if (!found || strcasecmp(deviceName.c_str(), match->deviceName) != 0) {
      return 0;
   }
   std::string id = RegString(walk->lunKey, "Identifier", &found);
   if (!found) {
      return 0;
   }
   match->identifier = id;
   match->address->portNumber = static_cast<uint8_t>(walk->port);
   match->address->pathId = static_cast<uint8_t>(walk->bus);
   match->address->targetId = static_cast<uint8_t>(walk->target);
   match->address->lun = static_cast<uint8_t>(walk->lun);
   return 1;
}

bool
StartsWithNoCase(const char *text, const char *prefix)
{
   return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool
HostDeviceInfoScsiClassify(const char *deviceName, const ScsiWalk *walk, std::string *longName,
                           ScsiAddress *address, bool *addressKnown)
{
   if (walk == nullptr) {
      static const char *const kKinds[] = {"Tape", "PhysicalDrive", "Scanner", "Changer",
                                           "CdRom"};
      bool wanted = false;
      for (const char *kind : kKinds) {
         wanted = wanted || StartsWithNoCase(deviceName, kind);
      }
      if (!wanted) {
         return false;
      }
   }
   std::string text;
   InquiryResult result = Inquiry(deviceName, walk, &text, address, addressKnown);
   if (result == INQUIRY_FAILED) {
      return false;
   }
   bool isCdRom = StartsWithNoCase(deviceName, "CdRom");
   if (result == INQUIRY_BUSY) {
      std::string folded = std::string("__Pelqar_");
      for (const char *c = deviceName; *c != '\0'; c++) {
         char ch = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
         folded += ch == ':' || ch == '\\' ? '_' : ch;
      }
      if (!Access().namedObjectExists(folded.c_str()) && !isCdRom) {
         return false;
      }
      bool found = false;
      if (walk != nullptr) {
         std::string id = RegString(walk->lunKey, "Identifier", &found);
         if (!found) {
            LogNoIdentifier(walk->lunName);
         }
         *longName = found ? id : deviceName;
      } else {
         MatchName match = {deviceName, std::string(), address};
         if (HostDeviceInfoScsiWalk(HostDeviceInfoScsiMatchDeviceName, &match) != 0) {
            *longName = match.identifier;
            *addressKnown = true;
         } else {
            *longName = deviceName;
         }
      }
      return true;
   }
   if (isCdRom) {
      *longName = text;
      return true;
   }
   std::string id;
   bool found = false;
   if (walk != nullptr) {
      id = RegString(walk->lunKey, "Identifier", &found);
      if (!found) {
         LogNoIdentifier(walk->lunName);
      }
   } else {
      char sub[256];
      snprintf(sub, sizeof sub, "%s\\Scsi Port %u\\Scsi Bus %u\\Target Id %u\\Logical Unit Id %u",
               kScsiMapKey, address->portNumber, address->pathId, address->targetId,
               address->lun);
      HKEY key = nullptr;
      if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, sub, 0, kKeyRead, &key) == 0) {
         id = RegString(key, "Identifier", &found);
         PlatReg_CloseKey(key);
      }
      if (!found) {
         LogNoIdentifier(std::string("HKEY_LOCAL_MACHINE\\") + sub);
      }
   }
   if (!found || strcasecmp(id.c_str(), text.c_str()) != 0) {
      return false;
   }
   *longName = text;
   return true;
}

struct SeenAddress {
   SeenAddress *next;
   uint32_t port, bus, target, lun;
};

void
HostDeviceInfoEnumDevicesViaDosQuery(HostDeviceRecord **list, SeenAddress **seen)
{
   char *names = static_cast<char *>(calloc(1, kDosBufSize));
   if (names == nullptr) {
      return;
   }
   if (Access().queryDosDevices(names, kDosBufSize) == 0) {
      Log_Message("SCSI Detect: Unable to get DOS space to detect SCSI devices: %s\n",
                  ErrorText(PlatError_GetLast()));
      free(names);
      return;
   }
   for (const char *name = names; name < names + kDosBufSize && *name != '\0';
        name += strlen(name) + 1) {
      std::string longName;
      ScsiAddress address = {};
      bool addressKnown = false;
      if (!HostDeviceInfoScsiClassify(name, nullptr, &longName, &address, &addressKnown)) {
         continue;
      }
      if (addressKnown) {
         SeenAddress *node = static_cast<SeenAddress *>(calloc(1, sizeof *node));
         if (node != nullptr) {
            *node = {*seen, address.portNumber, address.pathId, address.targetId, address.lun};
            *seen = node;
         }
      } else {
         Log_Message("%s: Could not get SCSI Address for device %s\n",
                     "HostDeviceInfoEnumDevicesViaDosQuery", name);
      }
      Prepend(list, name, name, longName.c_str(), false);
   }
   free(names);
}

struct RegistryLun {
   HostDeviceRecord **list;
   SeenAddress *seen;
};

int
HostDeviceInfoScsiRegistryLunCB(ScsiWalk *walk, void *data)
{
   RegistryLun *state = static_cast<RegistryLun *>(data);
   for (SeenAddress *node = state->seen; node != nullptr; node = node->next) {
      if (node->port == walk->port && node->bus == walk->bus && node->target == walk->target &&
          node->lun == walk->lun) {
         return 0;
      }
   }
   char port[32];
   snprintf(port, sizeof port, "SCSI%u:", walk->port);
   std::string longName;
   if (!HostDeviceInfoScsiClassify(port, walk, &longName, nullptr, nullptr)) {
      return 0;
   }
   char name[64];
   if (walk->bus != 0) {
      snprintf(name, sizeof name, "SCSI%u:%u:%u:%u", walk->port, walk->bus, walk->target,
               walk->lun);
   } else if (walk->lun != 0) {
      snprintf(name, sizeof name, "SCSI%u:%u:%u", walk->port, walk->target, walk->lun);
   } else {
      snprintf(name, sizeof name, "SCSI%u:%u", walk->port, walk->target);
   }
   Prepend(state->list, name, name, longName.c_str(), false);
   return 0;
}

} // namespace

uint8_t
HostDeviceRecord_IsScsi(const HostDeviceRecord *record)
{
   return record->isScsi;
}

HostDeviceRecord *
HostDeviceRecord_Next(const HostDeviceRecord *record)
{
   return record->next;
}

const HostDeviceInfoAccess *
HostDeviceInfo_PlatformAccess(void)
{
   return &kPlatformAccess;
}

void
HostDeviceInfo_SetAccess(const HostDeviceInfoAccess *access)
{
   gAccess.store(access != nullptr ? access : &kPlatformAccess);
}

bool
HostDeviceInfo_FindHostCDROMs(int, HostDeviceRecord **list)
{
   FindDrives('C', 24, PLAT_DRIVE_CDROM, list);
   return true;
}

bool
HostDeviceInfo_FindHostFloppies(int, HostDeviceRecord **list)
{
   FindDrives('A', 2, PLAT_DRIVE_REMOVABLE, list);
   return true;
}

bool
HostDeviceInfo_FindHostSoundDevices(int, HostDeviceRecord **list)
{
   *list = nullptr;
   uint32_t count = Access().waveOutCount();
   for (uint32_t i = 0; i < count; i++) {
      char name[32] = {};
      if (Access().waveOutName(i, name)) {
         name[31] = '\0';
         Prepend(list, name, name, nullptr, false);
      }
   }
   *list = Reverse(*list);
   return true;
}

bool
HostDeviceInfo_FindHostSerialPorts(int, HostDeviceRecord **list)
{
   *list = nullptr;
   HKEY key = nullptr;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, kKeyRead, &key) ==
       0) {
      char name[kRegBufSize];
      uint32_t type = 0;
      uint8_t data[kRegBufSize + 2];
      for (uint32_t i = 0; RegEnumValue(key, i, name, &type, data); i++) {
         const char *text = reinterpret_cast<const char *>(data);
         if (type == REG_SZ && name[0] != '\0' && text[0] != '\0') {
            Prepend(list, text, text, nullptr, false);
         }
      }
      PlatReg_CloseKey(key);
      *list = Reverse(*list);
      return true;
   }
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter",
                       0, kKeyRead, &key) != 0 &&
       PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\EisaAdapter", 0,
                       kKeyRead, &key) != 0) {
      return false;
   }
   SerialFromAdapters(key, list);
   PlatReg_CloseKey(key);
   *list = Reverse(*list);
   return true;
}

bool
HostDeviceInfo_FindHostParallelPorts(int, HostDeviceRecord **list)
{
   *list = nullptr;
   HKEY key = nullptr;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\PARALLEL PORTS", 0, kKeyRead,
                       &key) != 0) {
      Log_Message("HostDeviceInfo: Failed to enumerate host parallel ports via the registry. "
                  "Could not open device map parallel port registry key.\n");
      return false;
   }
   char name[kRegBufSize];
   uint32_t type = 0;
   uint8_t data[kRegBufSize + 2];
   for (uint32_t i = 0; RegEnumValue(key, i, name, &type, data); i++) {
      const char *text = reinterpret_cast<const char *>(data);
      if (strncmp(name, "\\Device\\Parallel", 16) == 0 && strncmp(text, "\\DosDevices\\", 12) == 0) {
         Prepend(list, text + 12, text + 12, nullptr, false);
      }
   }
   PlatReg_CloseKey(key);
   *list = Reverse(*list);
   return true;
}

bool
HostDeviceInfo_FindHostDisks(int, HostDeviceRecord **list)
{
   *list = nullptr;
   for (int i = 0; i < 64; i++) {
      char name[32];
      snprintf(name, sizeof name, "PhysicalDrive%d", i);
      std::string path = std::string("\\\\.\\") + name;
      uint32_t error = 0;
      void *handle = Access().open(path.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                   PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE, &error);
      if (handle == nullptr) {
         if (error != ERROR_FILE_NOT_FOUND) {
            Log_Message("HostDeviceInfo_FindHostDisks: CreateFile %s failed: %s\n", path.c_str(),
                        ErrorText(error));
         }
         continue;
      }
      uint32_t returned = 0;
      if (!Access().control(handle, HOSTDEV_IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, nullptr, 0,
                            &returned, &error)) {
         Access().close(handle);
         continue;
      }
      uint8_t identify[33] = {};
      ByteOrder_PutLE32(identify, 1);   /* cBufferSize */
      identify[4 + 6] = 0xEC; /* command register: IDENTIFY DEVICE */
      identify[4 + 8] = 0;    /* drive number */
      uint8_t identity[529] = {};
      uint8_t geometry[24] = {};
      if (Access().control(handle, HOSTDEV_SMART_RCV_DRIVE_DATA, identify, sizeof identify,
                           identity, sizeof identity, &returned, &error)) {
         Prepend(list, name, path.c_str(), nullptr, false);
      } else if (Access().control(handle, HOSTDEV_IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                  geometry, sizeof geometry, &returned, &error)) {
         Prepend(list, name, path.c_str(), nullptr, true);
      } else {
         Log_Message("HostDeviceInfo_FindHostDisks: %s is neither SCSI nor IDE. Error: %s\n",
                     path.c_str(), ErrorText(error));
      }
      Access().close(handle);
   }
   *list = Reverse(*list);
   return true;
}

bool
HostDeviceInfo_FindHostSCSIDevices(int, HostDeviceRecord **list)
{
   *list = nullptr;
   SeenAddress *seen = nullptr;
   HostDeviceInfoEnumDevicesViaDosQuery(list, &seen);
   RegistryLun state = {list, seen};
   HostDeviceInfoScsiWalk(HostDeviceInfoScsiRegistryLunCB, &state);
   while (seen != nullptr) {
      SeenAddress *next = seen->next;
      free(seen);
      seen = next;
   }
   *list = Reverse(*list);
   return true;
}

void
HostDeviceInfo_FreeList(HostDeviceRecord *list)
{
   while (list != nullptr) {
      HostDeviceRecord *next = list->next;
      free(list->name);
      free(list->path);
      free(list->longName);
      free(list);
      list = next;
   }
}

void
HostDeviceInfo_SetNotifyTable(void *table)
{
   gNotifyTable.store(table);
}

void
HostDeviceInfo_ClearNotifyTable(void)
{
   gNotifyTable.store(nullptr);
}

void *
HostDeviceInfo_GetNotifyTable(void)
{
   return gNotifyTable.load();
}

bool
HostDeviceInfo_RawDeviceSupported(void)
{
   return Hostinfo_OSVersion(0) > 4;
}
