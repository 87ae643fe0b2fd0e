/*
 * platFirmware.cpp --
 *
 *    The SMBIOS table and the machine id from the kernel's files. Each call
 *    reads the files afresh: a table can change only with the machine, and
 *    callers cache what they derive from it.
 */
#include "platform/platFirmware.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platEnv.h"
#include "platform/platError.h"

namespace {

const char DEFAULT_DMI_DIR[] = "/sys/firmware/dmi/tables";
const char DEFAULT_MACHINE_ID[] = "/etc/machine-id";
const char DEFAULT_DMI_ID_DIR[] = "/sys/class/dmi/id";
const uint32_t RAW_SMBIOS_HEADER = 8;
/* The table's length is a 32-bit field of the header. */
const size_t MAX_TABLE = UINT32_MAX - RAW_SMBIOS_HEADER;

std::string
PlatFirmwarePath(const char *variable, const char *fallback)
{
   char *value = PlatEnv_Get(variable);
   std::string path = value != nullptr && *value != '\0' ? value : fallback;
   free(value);
   return path;
}

/* The whole file; false with the last error set when it cannot be read. */
bool
PlatFirmwareRead(const std::string &path, std::string *contents)
{
   errno = 0;
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      PlatError_SetLast(PlatError_FromErrno(errno != 0 ? errno : ENOENT));
      return false;
   }
   contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   if (in.bad()) {
      PlatError_SetLast(ERROR_READ_FAULT);
      return false;
   }
   return true;
}

/* The file's text without trailing white space, as a new string; NULL when there is none. */
char *
PlatFirmwareIdText(const std::string &path)
{
   std::string text;
   if (!PlatFirmwareRead(path, &text)) {
      return nullptr;
   }
   while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) {
      text.pop_back();
   }
   return text.empty() || text.find('\0') != std::string::npos ? nullptr : strdup(text.c_str());
}

/*
 * The version bytes of the header from the entry point: "_SM3_" (64-bit)
 * has major, minor and document revision at 7, 8 and 9; "_SM_" (32-bit)
 * has major and minor at 6 and 7 and the BCD revision at 0x1E. Without a
 * readable entry point the version is left 0.
 */
void
PlatFirmwareVersion(const std::string &entry, uint8_t version[3])
{
   const uint8_t *e = reinterpret_cast<const uint8_t *>(entry.data());
   if (entry.size() >= 10 && entry.compare(0, 5, "_SM3_") == 0) {
      version[0] = e[7];
      version[1] = e[8];
      version[2] = e[9];
   } else if (entry.size() >= 0x1F && entry.compare(0, 4, "_SM_") == 0) {
      version[0] = e[6];
      version[1] = e[7];
      version[2] = e[0x1E];
   }
}

}  // namespace

uint32_t
PlatFirmware_GetSystemFirmwareTable(uint32_t provider, uint32_t tableId, void *buffer,
                                    uint32_t size)
{
   (void)tableId;
   if (provider != PLAT_FIRMWARE_RSMB) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   std::string dir = PlatFirmwarePath("PELQAR_DMI_TABLES", DEFAULT_DMI_DIR);
   std::string table;
   if (!PlatFirmwareRead(dir + "/DMI", &table)) {
      return 0;
   }
   if (table.size() > MAX_TABLE) {
      PlatError_SetLast(ERROR_INVALID_DATA);
      return 0;
   }
   uint32_t needed = RAW_SMBIOS_HEADER + static_cast<uint32_t>(table.size());
   if (buffer == nullptr || size < needed) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return needed;
   }

   std::string entry;
   uint8_t version[3] = {0, 0, 0};
   if (PlatFirmwareRead(dir + "/smbios_entry_point", &entry)) {
      PlatFirmwareVersion(entry, version);
   }
   uint8_t *out = static_cast<uint8_t *>(buffer);
   uint32_t length = static_cast<uint32_t>(table.size());
   out[0] = 0;
   out[1] = version[0];
   out[2] = version[1];
   out[3] = version[2];
   for (int k = 0; k < 4; k++) {
      out[4 + k] = static_cast<uint8_t>(length >> (8 * k));
   }
   memcpy(out + RAW_SMBIOS_HEADER, table.data(), table.size());
   return needed;
}

char *
PlatFirmware_GetMachineGuid(void)
{
   std::string text;
   if (!PlatFirmwareRead(PlatFirmwarePath("PELQAR_MACHINE_ID", DEFAULT_MACHINE_ID), &text)) {
      return nullptr;
   }
   while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
   }
   if (text.size() != 32) {
      PlatError_SetLast(ERROR_INVALID_DATA);
      return nullptr;
   }
   std::string guid;
   for (size_t k = 0; k < text.size(); k++) {
      char c = text[k];
      if (!isxdigit(static_cast<unsigned char>(c))) {
         PlatError_SetLast(ERROR_INVALID_DATA);
         return nullptr;
      }
      if (k == 8 || k == 12 || k == 16 || k == 20) {
         guid += '-';
      }
      guid += static_cast<char>(tolower(static_cast<unsigned char>(c)));
   }
   return strdup(guid.c_str());
}

bool
PlatFirmware_GetSystemProduct(char **name, char **vendor)
{
   std::string dir = PlatFirmwarePath("PELQAR_DMI_ID", DEFAULT_DMI_ID_DIR);
   bool any = false;
   const struct {
      char **out;
      const char *file;
   } fields[] = {{name, "/product_name"}, {vendor, "/sys_vendor"}};
   for (const auto &f : fields) {
      if (f.out != nullptr) {
         *f.out = PlatFirmwareIdText(dir + f.file);
         any = any || *f.out != nullptr;
      }
   }
   return any;
}
