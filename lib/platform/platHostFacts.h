/*
 * platHostFacts.h --
 *
 *    Facts about the machine as Windows would report them, read from this
 *    host: processors (sysconf, /proc/cpuinfo, /sys cpufreq, CPUID),
 *    memory (/proc/meminfo), computer and user names (uname, the password
 *    database), network adapters (getifaddrs), the performance counter
 *    (CLOCK_MONOTONIC), and the user's default locale: its user-interface
 *    language (from LANG / LC_ALL / LC_MESSAGES) and its date and time
 *    formats (United States English, as LOCALE_USER_DEFAULT formats them
 *    on an English system).
 */
#pragma once

#include <cstdint>

/* GetSystemInfo's processor count: online logical processors, -1 unknown. */
int32_t PlatHostFacts_NumCpus(void);

/* GlobalMemoryStatusEx: total and available physical memory in bytes. */
bool PlatHostFacts_GetMemory(uint64_t *totalBytes, uint64_t *availBytes);

/* COMPUTER_NAME_FORMAT values of GetComputerNameExW. */
enum {
   PLAT_COMPUTER_NAME_NETBIOS = 0,
   PLAT_COMPUTER_NAME_DNS_HOSTNAME = 1,
   PLAT_COMPUTER_NAME_DNS_DOMAIN = 2,
   PLAT_COMPUTER_NAME_DNS_FULLY_QUALIFIED = 3,
   PLAT_COMPUTER_NAME_PHYSICAL_NETBIOS = 4,
   PLAT_COMPUTER_NAME_PHYSICAL_DNS_HOSTNAME = 5,
   PLAT_COMPUTER_NAME_PHYSICAL_DNS_DOMAIN = 6,
   PLAT_COMPUTER_NAME_PHYSICAL_DNS_FULLY_QUALIFIED = 7,
};

/*
 * GetComputerNameExW as a new string. The host name is uname's node
 * name; its first label is the DNS host name, the rest (if any) the
 * domain; the NetBIOS name is the host label upper-cased and cut to 15
 * characters. The physical forms equal the plain ones. Another type
 * gives NULL with ERROR_INVALID_PARAMETER.
 */
char *PlatHostFacts_GetComputerName(int type);

/* GetUserNameW: the effective user's login name as a new string, or NULL. */
char *PlatHostFacts_GetUserName(void);

/* EXTENDED_NAME_FORMAT of GetUserNameExW: only the SAM form exists here. */
enum { PLAT_NAME_SAM_COMPATIBLE = 2 };

/*
 * GetUserNameExW(NameSamCompatible): "<NetBIOS computer name>\<login>"
 * into buffer (UTF-16). *size is the buffer's capacity in units; on
 * success it becomes the length without the NUL. A buffer too small (or
 * none) fails with ERROR_MORE_DATA and *size the units needed with the
 * NUL; another format fails with ERROR_NOT_SUPPORTED.
 */
bool PlatHostFacts_GetUserNameEx(int format, char16_t *buffer, uint32_t *size);

/*
 * One processor as CallNtPowerInformation's ProcessorInformation level
 * reports it (24 bytes, MHz).
 */
struct PlatProcessorPower {
   uint32_t number;
   uint32_t maxMhz;
   uint32_t currentMhz;
   uint32_t mhzLimit;
   uint32_t maxIdleState;
   uint32_t currentIdleState;
};

/*
 * Fills up to capacity records, one per online processor in number order
 * (cpufreq's maximum and current frequency, else /proc/cpuinfo's "cpu
 * MHz" for both). Returns the number of processors, -1 when unknown.
 */
int32_t PlatHostFacts_GetProcessorPower(PlatProcessorPower *records, int32_t capacity);

/* The name of processor index ("model name" of /proc/cpuinfo), a new string or NULL. */
char *PlatHostFacts_GetProcessorName(int32_t index);

/*
 * CPUID: the four registers (EAX, EBX, ECX, EDX) of leaf and sub-leaf;
 * false on a processor without the instruction.
 */
bool PlatHostFacts_Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4]);

/* One network adapter as GetAdaptersInfo lists it (loopback excluded). */
struct PlatAdapterInfo {
   char name[260];
   char description[132];
   uint32_t addressLength;
   uint8_t address[8];
};

/*
 * GetAdaptersInfo: fills up to capacity records and returns the number
 * of adapters (which may exceed capacity); 0 when there are none.
 */
int32_t PlatHostFacts_GetAdapters(PlatAdapterInfo *records, int32_t capacity);

/* QueryPerformanceFrequency / QueryPerformanceCounter (10 MHz, monotonic). */
bool PlatHostFacts_QueryPerformanceFrequency(int64_t *frequency);
bool PlatHostFacts_QueryPerformanceCounter(int64_t *counter);

/*
 * GetUserDefaultUILanguage / GetSystemDefaultUILanguage: the language id
 * of the user's and the system's locale (ja 0x0411, de 0x0407, fr
 * 0x040C, ...; 0x0409 for English or an unknown or unset locale).
 */
uint16_t PlatHostFacts_GetUserUILanguage(void);
uint16_t PlatHostFacts_GetSystemUILanguage(void);

/* SYSTEMTIME. */
struct PlatSystemTime {
   uint16_t year;
   uint16_t month;
   uint16_t dayOfWeek;
   uint16_t day;
   uint16_t hour;
   uint16_t minute;
   uint16_t second;
   uint16_t milliseconds;
};

/* Flags of the date and time formats. */
enum : uint32_t {
   PLAT_DATE_SHORTDATE = 0x1,
   PLAT_DATE_LONGDATE = 0x2,
   PLAT_TIME_NOMINUTESORSECONDS = 0x1,
   PLAT_TIME_NOSECONDS = 0x2,
   PLAT_TIME_NOTIMEMARKER = 0x4,
   PLAT_TIME_FORCE24HOURFORMAT = 0x8,
};

/*
 * GetDateFormatW / GetTimeFormatW of the user's default locale as a new
 * string: the picture (NULL: the locale's short date "M/d/yyyy", long
 * date "dddd, MMMM d, yyyy", time "h:mm:ss tt") filled from the time.
 * NULL with ERROR_INVALID_PARAMETER for a time outside the SYSTEMTIME
 * ranges, ERROR_INVALID_FLAGS for flags given with a picture or unknown.
 */
char *PlatHostFacts_FormatDate(uint32_t flags, const PlatSystemTime *time, const char *picture);
char *PlatHostFacts_FormatTime(uint32_t flags, const PlatSystemTime *time, const char *picture);
