/*
 * platHostFacts.cpp --
 *
 *    Host facts in the form Windows reports them: processors, memory,
 *    names, adapters, the performance counter and the user's default
 *    locale, read from sysconf, /proc, /sys, uname, the password database
 *    and getifaddrs.
 */
#include "platform/platHostFacts.h"
#include "platform/platError.h"
#include "platform/platPath.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// Collects facts about the host and its user and reshapes them into the values Windows callers
// expect. Text results go through PlatHostFactsDup, which returns a malloc'd copy that the
// receiver frees, or NULL with the last error set. The record-filling calls return the full count
// even when the caller's array is smaller, so a caller can size its array and ask again. Date and
// time formatting first validates the fields, then picks a picture, and finally expands it in
// PlatHostFactsPicture. Model names are the one fact cached between calls.
static char *
PlatHostFactsDup(const std::string &s)
{
   char *copy = strdup(s.c_str());
   if (copy == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return copy;
}

int32_t
PlatHostFacts_NumCpus(void)
{
   long n = sysconf(_SC_NPROCESSORS_ONLN);
   return n > 0 ? (int32_t)n : -1;
}

// Scans /proc/meminfo, whose figures are in kB, and returns bytes. The outputs are written on
// success alone.
bool
PlatHostFacts_GetMemory(uint64_t *totalBytes, uint64_t *availBytes)
{
   std::ifstream in("/proc/meminfo");
   std::string key;
   uint64_t total = 0, avail = 0, freeKb = 0;
   // Tells a missing MemAvailable line from a real value of 0; MemFree stands in when the line is
   // missing.
   bool haveAvail = false;

   while (in >> key) {
      uint64_t kb = 0;
      std::string unit;
      in >> kb;
      // Takes the rest of the line, not one word: some lines have no unit, and reading a word
      // there would swallow the next key.
      std::getline(in, unit);
      if (key == "MemTotal:") {
         total = kb;
      } else if (key == "MemAvailable:") {
         avail = kb;
         haveAvail = true;
      } else if (key == "MemFree:") {
         freeKb = kb;
      }
   }
   // Covers both an unreadable file and one without a MemTotal line.
   if (total == 0) {
      PlatError_SetLast(ERROR_NOT_SUPPORTED);
      return false;
   }
   *totalBytes = total * 1024;
   *availBytes = (haveAvail ? avail : freeKb) * 1024;
   return true;
}

char *
PlatHostFacts_GetComputerName(int type)
{
   struct utsname un;
   if (type < PLAT_COMPUTER_NAME_NETBIOS ||
       type > PLAT_COMPUTER_NAME_PHYSICAL_DNS_FULLY_QUALIFIED) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   if (uname(&un) != 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   std::string node = un.nodename;
   size_t dot = node.find('.');
   // "node1.lab.example" splits into "node1" and "lab.example". Without a dot, find gives npos, so
   // the whole name is the host and the domain is empty.
   std::string host = node.substr(0, dot);
   std::string domain = dot == std::string::npos ? "" : node.substr(dot + 1);

   // The low two bits choose the form, so types that differ by 4 get the same answer.
   switch (type & 3) {
   case PLAT_COMPUTER_NAME_NETBIOS: {
      // A NetBIOS name holds at most 15 characters; the cast below keeps toupper defined for bytes
      // above 127.
      std::string nb = host.substr(0, 15);
      for (char &c : nb) {
         c = (char)toupper((unsigned char)c);
      }
      return PlatHostFactsDup(nb);
   }
   case PLAT_COMPUTER_NAME_DNS_HOSTNAME:
      return PlatHostFactsDup(host);
   case PLAT_COMPUTER_NAME_DNS_DOMAIN:
      return PlatHostFactsDup(domain);
   default:
      return PlatHostFactsDup(domain.empty() ? host : host + "." + domain);
   }
}

// The password database is asked first, by effective user id; USER is the fallback for an id
// without an entry.
char *
PlatHostFacts_GetUserName(void)
{
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   // sysconf may answer -1 for "no fixed limit", hence the default. The strings in pw point into
   // this buffer, so the name must be copied before it goes away.
   std::vector<char> buf(size > 0 ? (size_t)size : 16384);
   struct passwd pw, *result = nullptr;

   if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 &&
       result != nullptr) {
      return PlatHostFactsDup(pw.pw_name);
   }
   const char *user = getenv("USER");
   if (user != nullptr && *user != '\0') {
      return PlatHostFactsDup(user);
   }
   PlatError_SetLast(ERROR_NONE_MAPPED);
   return nullptr;
}

bool
PlatHostFacts_GetUserNameEx(int format, char16_t *buffer, uint32_t *size)
{
   if (size == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (format != PLAT_NAME_SAM_COMPATIBLE) {
      PlatError_SetLast(ERROR_NOT_SUPPORTED);
      return false;
   }
   char *computer = PlatHostFacts_GetComputerName(PLAT_COMPUTER_NAME_NETBIOS);
   // The user is not looked up after a failed computer name, so the first error is the one that
   // remains.
   char *user = computer != nullptr ? PlatHostFacts_GetUserName() : nullptr;
   if (user == nullptr) {
      free(computer);
      return false;   /* their error stays */
   }
   std::string name = std::string(computer) + "\\" + user;
   free(computer);
   free(user);
   std::u16string wide(PlatPath_Utf16Length(name.c_str()) + 1, u'\0');
   // Cuts the string to the length the conversion returns, so the spare unit is not counted in the
   // size check.
   wide.resize(PlatPath_Utf8ToUtf16(name.c_str(), name.size(), wide.data(), wide.size()));
   // A null buffer takes the same path as a short one, which makes it the way to ask for the size.
   if (buffer == nullptr || *size < wide.size() + 1) {
      *size = (uint32_t)wide.size() + 1;
      PlatError_SetLast(ERROR_MORE_DATA);
      return false;
   }
   std::copy(wide.begin(), wide.end(), buffer);
   buffer[wide.size()] = 0;
   *size = (uint32_t)wide.size();
   return true;
}

/* The values of every "key : value" line of /proc/cpuinfo with this key. */
static std::vector<std::string>
PlatHostFactsCpuinfo(const char *key)
{
   std::ifstream in("/proc/cpuinfo");
   std::vector<std::string> values;
   std::string line;
   size_t keyLen = strlen(key);

   while (std::getline(in, line)) {
      if (line.compare(0, keyLen, key) != 0) {
         continue;
      }
      size_t colon = line.find(':');
      // Just blanks may stand between key and colon; otherwise the key "model" would also match
      // "model name" lines.
      if (colon == std::string::npos || line.find_first_not_of(" \t", keyLen) != colon) {
         continue;
      }
      size_t start = line.find_first_not_of(" \t", colon + 1);
      // An empty value is still stored, so that positions in the result keep matching the order of
      // the processors.
      values.push_back(start == std::string::npos ? "" : line.substr(start));
   }
   return values;
}

/* A number in kHz read from a sysfs file, 0 when there is none. */
static uint32_t
PlatHostFactsReadKhz(const std::string &path)
{
   std::ifstream in(path);
   uint64_t khz = 0;
   if (!(in >> khz)) {
      return 0;
   }
   // The result is in MHz: a file holding 3600000 gives 3600.
   return (uint32_t)(khz / 1000);
}

// Returns the number of online processors, which may exceed capacity; just the first capacity
// records are written. A capacity of 0 therefore serves to ask for the count.
int32_t
PlatHostFacts_GetProcessorPower(PlatProcessorPower *records, int32_t capacity)
{
   int32_t n = PlatHostFacts_NumCpus();
   if (n < 0) {
      return -1;
   }
   std::vector<std::string> mhz = PlatHostFactsCpuinfo("cpu MHz");
   for (int32_t i = 0; i < n && i < capacity; i++) {
      std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(i) + "/cpufreq/";
      uint32_t maxMhz = PlatHostFactsReadKhz(dir + "cpuinfo_max_freq");
      uint32_t curMhz = PlatHostFactsReadKhz(dir + "scaling_cur_freq");
      // Without cpufreq files the /proc/cpuinfo speed fills in whichever figure is 0. strtoul
      // stops at the decimal point, so "3599.998" becomes 3599. With neither source the speeds
      // stay 0.
      if ((maxMhz == 0 || curMhz == 0) && (size_t)i < mhz.size()) {
         uint32_t v = (uint32_t)strtoul(mhz[i].c_str(), nullptr, 10);
         maxMhz = maxMhz != 0 ? maxMhz : v;
         curMhz = curMhz != 0 ? curMhz : v;
      }
      // The maximum goes into the fourth field as well; the last two are 0 because nothing is read
      // for them.
      records[i] = PlatProcessorPower{(uint32_t)i, maxMhz, curMhz, maxMhz, 0, 0};
   }
   return n;
}

/*
 * The processors' model names, read once per process: they do not change
 * while it runs (the speeds do, and PlatHostFacts_GetProcessorPower reads
 * them at every call), and a caller asks for every processor in turn.
 */
static const std::vector<std::string> &
PlatHostFactsModelNames(void)
{
   // A function-local static is initialized once, even with several threads arriving together. An
   // empty result is kept as well.
   static const std::vector<std::string> names = PlatHostFactsCpuinfo("model name");
   return names;
}

char *
PlatHostFacts_GetProcessorName(int32_t index)
{
   const std::vector<std::string> &names = PlatHostFactsModelNames();
   if (index < 0 || index >= PlatHostFacts_NumCpus()) {
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return nullptr;
   }
   if ((size_t)index < names.size()) {
      return PlatHostFactsDup(names[index]);
   }
   // With fewer names than processors, the first name answers for the rest. Some architectures
   // list no model name, and the machine type from uname is used then.
   if (!names.empty()) {
      return PlatHostFactsDup(names[0]);
   }
   struct utsname un;
   return PlatHostFactsDup(uname(&un) == 0 ? un.machine : "unknown");
}

bool
PlatHostFacts_Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4])
{
#if defined(__x86_64__) || defined(__i386__)
   // The registers land in the order EAX, EBX, ECX, EDX.
   __cpuid_count(leaf, subLeaf, regs[0], regs[1], regs[2], regs[3]);
   return true;
#else
   (void)leaf;
   (void)subLeaf;
   regs[0] = regs[1] = regs[2] = regs[3] = 0;
   return false;
#endif
}

int32_t
PlatHostFacts_GetAdapters(PlatAdapterInfo *records, int32_t capacity)
{
   struct ifaddrs *list = nullptr;
   int32_t count = 0;

   if (getifaddrs(&list) != 0) {
      PlatError_SetFromErrno();
      return -1;
   }
   for (struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      // getifaddrs lists an interface once per address. Keeping the link-layer entries counts it
      // once, however many IP addresses it has. Entries may have no address at all, so the null
      // test comes first.
      if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET ||
          (ifa->ifa_flags & IFF_LOOPBACK) != 0) {
         continue;
      }
      const struct sockaddr_ll *ll = (const struct sockaddr_ll *)ifa->ifa_addr;
      // Counting goes on past capacity, so a result above capacity tells the caller how many
      // records to provide.
      if (count < capacity) {
         PlatAdapterInfo *r = &records[count];
         memset(r, 0, sizeof *r);
         snprintf(r->name, sizeof r->name, "%s", ifa->ifa_name);
         snprintf(r->description, sizeof r->description, "%s", ifa->ifa_name);
         // sockaddr_ll holds 8 address bytes while sll_halen may claim more, so the copy is
         // capped. An Ethernet address uses 6, and the rest stay 0 from the memset.
         r->addressLength = ll->sll_halen <= 8 ? ll->sll_halen : 8;
         memcpy(r->address, ll->sll_addr, r->addressLength);
      }
      count++;
   }
   freeifaddrs(list);
   return count;
}

// The fixed 10,000,000 ticks a second must match the 100 ns units of
// PlatHostFacts_QueryPerformanceCounter; change both together.
bool
PlatHostFacts_QueryPerformanceFrequency(int64_t *frequency)
{
   *frequency = 10000000;
   return true;
}

// Uses the monotonic clock, so setting the wall clock does not move the counter. 2 s and 500 ns
// give 20,000,005.
bool
PlatHostFacts_QueryPerformanceCounter(int64_t *counter)
{
   struct timespec ts;
   if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   *counter = (int64_t)ts.tv_sec * 10000000 + ts.tv_nsec / 100;
   return true;
}

/* ------------------------------------------------------------------ */
/* The user's default locale. */

/* The language id of a POSIX locale name ("ja_JP.UTF-8"), 0x0409 when unknown. */
static uint16_t
PlatHostFactsLangId(const char *locale)
{
   // The first match wins, so a regional row must stand before its bare language: "zh_SG.UTF-8"
   // passes zh_TW and zh_HK and stops at "zh".
   static const struct { const char *prefix; uint16_t id; } ids[] = {
      {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh", 0x0804}, {"pt_BR", 0x0416},
      {"pt", 0x0816}, {"ja", 0x0411}, {"ko", 0x0412}, {"de", 0x0407},
      {"fr", 0x040C}, {"es", 0x0C0A}, {"it", 0x0410}, {"nl", 0x0413},
      {"ru", 0x0419}, {"sv", 0x041D}, {"pl", 0x0415}, {"cs", 0x0405},
      {"en_GB", 0x0809}, {"en", 0x0409},
   };
   if (locale == nullptr) {
      return 0x0409;
   }
   for (const auto &row : ids) {
      size_t n = strlen(row.prefix);
      // A two-letter prefix must end at a separator or the end of the name, so "est" is not taken
      // for "es". The longer prefixes accept whatever follows.
      if (strncmp(locale, row.prefix, n) == 0 &&
          (locale[n] == '\0' || locale[n] == '_' || locale[n] == '.' || locale[n] == '@' ||
           n > 2)) {
         return row.id;
      }
   }
   return 0x0409;
}

uint16_t
PlatHostFacts_GetUserUILanguage(void)
{
   // This is the POSIX order of precedence, and an empty variable counts as unset. The first one
   // set decides, even if its language is unknown.
   for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char *v = getenv(var);
      if (v != nullptr && *v != '\0') {
         return PlatHostFactsLangId(v);
      }
   }
   return 0x0409;
}

// Reads the machine-wide setting rather than the environment. The first line starting with "LANG="
// decides; a LANGUAGE= line does not match.
uint16_t
PlatHostFacts_GetSystemUILanguage(void)
{
   std::ifstream in("/etc/default/locale");
   std::string line;
   while (std::getline(in, line)) {
      if (line.compare(0, 5, "LANG=") == 0) {
         std::string v = line.substr(5);
         if (!v.empty() && v.front() == '"') {
            // Takes the text between the quotes. If the closing quote is missing, the length
            // becomes huge and substr keeps everything after the first quote.
            v = v.substr(1, v.find('"', 1) - 1);
         }
         return PlatHostFactsLangId(v.c_str());
      }
   }
   return 0x0409;
}

// Indexed by PlatHostFactsWeekday, so Sunday must stay first.
static const char *const platDayNames[] = {
   "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
};
static const char *const platMonthNames[] = {
   "January", "February", "March", "April", "May", "June", "July",
   "August", "September", "October", "November", "December",
};

// 2000 is a leap year, 1900 is not.
static bool
PlatHostFactsLeap(unsigned y)
{
   return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

/* Whether the fields lie in SYSTEMTIME's ranges (the weekday is computed, not checked). */
static bool
PlatHostFactsValidTime(const PlatSystemTime *t)
{
   static const uint8_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
   // The month is checked before it indexes the days table below, and the null test precedes every
   // field access.
   if (t == nullptr || t->year < 1601 || t->year > 30827 || t->month < 1 || t->month > 12 ||
       t->day < 1 || t->hour > 23 || t->minute > 59 || t->second > 59 ||
       t->milliseconds > 999) {
      return false;
   }
   unsigned maxDay = days[t->month - 1] + (t->month == 2 && PlatHostFactsLeap(t->year) ? 1 : 0);
   return t->day <= maxDay;
}

/* Day of the week (0 Sunday) of a Gregorian date. */
static unsigned
PlatHostFactsWeekday(unsigned y, unsigned m, unsigned d)
{
   // Month offsets for a year taken to begin in March, so January and February count with the year
   // before. For 29 February 2024, y is 2023 and the sum 2023 + 505 - 20 + 5 + 3 + 29 = 2545
   // leaves 4, a Thursday.
   static const unsigned offs[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
   if (m < 3) {
      y -= 1;
   }
   return (y + y / 4 - y / 100 + y / 400 + offs[m - 1] + d) % 7;
}

/*
 * Fills a date or time picture: runs of d, M, y, g (dates) or h, H, m, s,
 * t (times); text in single quotes is literal ('' is a quote).
 */
static std::string
PlatHostFactsPicture(const char *picture, const PlatSystemTime *t, bool isDate)
{
   std::string out;
   for (const char *p = picture; *p != '\0';) {
      char c = *p;
      // Inside quotes a doubled quote yields one, so "h 'o''clock'" at nine gives "9 o'clock". An
      // unclosed quote runs to the end of the picture.
      if (c == '\'') {
         p++;
         while (*p != '\0') {
            if (*p == '\'' && p[1] == '\'') {
               out += '\'';
               p += 2;
            } else if (*p == '\'') {
               p++;
               break;
            } else {
               out += *p++;
            }
         }
         continue;
      }
      // A run's length chooses the form: d gives 5, dd 05, ddd the three-letter name and dddd the
      // full one. The terminator differs from c, so the scan stops there.
      size_t run = 1;
      while (p[run] == c) {
         run++;
      }
      char num[16];
      bool field = true;
      if (isDate && c == 'd') {
         if (run >= 3) {
            const char *name = platDayNames[PlatHostFactsWeekday(t->year, t->month, t->day)];
            out += run == 3 ? std::string(name, 3) : std::string(name);
         } else {
            snprintf(num, sizeof num, run == 1 ? "%u" : "%02u", (unsigned)t->day);
            out += num;
         }
      } else if (isDate && c == 'M') {
         if (run >= 3) {
            const char *name = platMonthNames[t->month - 1];
            out += run == 3 ? std::string(name, 3) : std::string(name);
         } else {
            snprintf(num, sizeof num, run == 1 ? "%u" : "%02u", (unsigned)t->month);
            out += num;
         }
      } else if (isDate && c == 'y') {
         // For 2024, y gives 24, and three or more letters give the full year; 2005 gives 5 for y
         // and 05 for yy.
         if (run <= 2) {
            snprintf(num, sizeof num, run == 1 ? "%u" : "%02u", (unsigned)(t->year % 100));
         } else {
            snprintf(num, sizeof num, "%u", (unsigned)t->year);
         }
         out += num;
      } else if (isDate && c == 'g') {
         out += "A.D.";
      } else if (!isDate && (c == 'h' || c == 'H')) {
         unsigned h = t->hour;
         if (c == 'h') {
            // On the 12-hour clock both midnight and noon show as 12, and 13 becomes 1.
            h = h % 12 == 0 ? 12 : h % 12;
         }
         snprintf(num, sizeof num, run == 1 ? "%u" : "%02u", h);
         out += num;
      } else if (!isDate && (c == 'm' || c == 's')) {
         snprintf(num, sizeof num, run == 1 ? "%u" : "%02u",
                  (unsigned)(c == 'm' ? t->minute : t->second));
         out += num;
      } else if (!isDate && c == 't') {
         const char *marker = t->hour < 12 ? "AM" : "PM";
         out += run == 1 ? std::string(marker, 1) : std::string(marker);
      } else {
         field = false;
      }
      // Separators and letters without a meaning in this mode are copied as they stand, such as an
      // H in a date picture.
      if (!field) {
         out.append(p, run);
      }
      p += run;
   }
   return out;
}

char *
PlatHostFacts_FormatDate(uint32_t flags, const PlatSystemTime *time, const char *picture)
{
   // The fields are checked before the flags. This must precede the expansion, which indexes the
   // name tables by month without a check of its own.
   if (!PlatHostFactsValidTime(time)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   // Refuses unknown flags, both styles at once, and a style together with an explicit picture,
   // which would contradict it.
   if ((flags & ~(PLAT_DATE_SHORTDATE | PLAT_DATE_LONGDATE)) != 0 ||
       (flags == (PLAT_DATE_SHORTDATE | PLAT_DATE_LONGDATE)) ||
       (picture != nullptr && flags != 0)) {
      PlatError_SetLast(ERROR_INVALID_FLAGS);
      return nullptr;
   }
   if (picture == nullptr) {
      // No flag at all means the short form: 29 February 2024 gives "2/29/2024", and the long form
      // "Thursday, February 29, 2024".
      picture = (flags & PLAT_DATE_LONGDATE) != 0 ? "dddd, MMMM d, yyyy" : "M/d/yyyy";
   }
   return PlatHostFactsDup(PlatHostFactsPicture(picture, time, true));
}

char *
PlatHostFacts_FormatTime(uint32_t flags, const PlatSystemTime *time, const char *picture)
{
   const uint32_t known = PLAT_TIME_NOMINUTESORSECONDS | PLAT_TIME_NOSECONDS |
                          PLAT_TIME_NOTIMEMARKER | PLAT_TIME_FORCE24HOURFORMAT;
   if (!PlatHostFactsValidTime(time)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   if ((flags & ~known) != 0 || (picture != nullptr && flags != 0)) {
      PlatError_SetLast(ERROR_INVALID_FLAGS);
      return nullptr;
   }
   std::string pic;
   if (picture != nullptr) {
      pic = picture;
   } else {
      // Builds the default picture from the flags. None gives "h:mm:ss tt", so 14:05:09 reads
      // "2:05:09 PM"; forced 24-hour without seconds gives "H:mm", so "14:05".
      pic = (flags & PLAT_TIME_FORCE24HOURFORMAT) != 0 ? "H" : "h";
      // Seconds are added inside this test, so leaving out the minutes leaves them out too.
      if ((flags & PLAT_TIME_NOMINUTESORSECONDS) == 0) {
         pic += ":mm";
         if ((flags & PLAT_TIME_NOSECONDS) == 0) {
            pic += ":ss";
         }
      }
      // A 24-hour time needs no AM or PM, so that flag drops the marker as well.
      if ((flags & (PLAT_TIME_NOTIMEMARKER | PLAT_TIME_FORCE24HOURFORMAT)) == 0) {
         pic += " tt";
      }
   }
   return PlatHostFactsDup(PlatHostFactsPicture(pic.c_str(), time, false));
}
