/*
 * legacyDesc.cpp --
 *
 *    The legacy line-based disk description (container kind 1): a text
 *    file of keyword lines that names either the files of a disk (plain
 *    mode) or ranges of a host drive (device mode). Lines starting "#" and
 *    empty lines are skipped; keywords match without case:
 *
 *       HWVERSION 3                 TOOLSVERSION 1        (both modes)
 *
 *       DRIVETYPE ide|scsi          plain mode: the drive type ("scsi"
 *       CYLINDERS n  HEADS n        makes the adapter "buslogic", any
 *       SECTORS n                   other word "ide"), the geometry, the
 *       SIZE n  (or CAPACITY n)     size (not 0), then one line per file:
 *       RDWR "disk.dat" start count   access, file, first sector, sectors
 *
 *       DEVICE PhysicalDrive1       device mode: the host drive (at most
 *       RDONLY first last           64 characters), then ranges of it
 *       NO_ACCESS first last        (first and last sector)
 *
 *    Access words: RDONLY (read), RDWR (read and write) and, in device
 *    mode, any word starting NO_ACCESS (no access). Device ranges that
 *    leave holes get no-access extents, so that the extents cover the
 *    drive from sector 0 to its capacity.
 */
#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskDB.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibDrive.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskPlugin.h"
#include "disklib/legacyDisk.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/panic.h"

namespace {

// ModeOf looks at this many lines for a mode keyword, comments and empty lines counted in.
// LegacyDesc_Probe sizes its read from the same number, so the two must stay tied.
constexpr size_t PROBE_LINES = 22;
// With its newline a longest line takes 8193 bytes, the unit of the probe's read limit.
constexpr size_t MAX_LINE = 8192;
constexpr size_t MAX_DESCRIPTION = 1 << 20;   /* bytes read of a description */
constexpr size_t MAX_DEVICE_NAME = 64;

const char DEVICE_WORD[] = "DEVICE";          /* 6 characters */
const char DRIVE_TYPE_WORD[] = "DRIVETYPE";   /* 9 characters */
const char HW_VERSION_WORD[] = "HWVERSION";
const char TOOLS_VERSION_WORD[] = "TOOLSVERSION";
const char NO_ACCESS_PREFIX[] = "NO_ACCESS";  /* 9 characters */

/* The file's lines (without their ends), each at most MAX_LINE bytes: longer ones are cut. */
bool
ReadLines(const char *path, size_t limitBytes, std::vector<std::string> *lines)
{
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   if (FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
      return false;
   }
   // The buffer starts at the full limit and is cut to the bytes that arrived, so a short file
   // adds no NUL bytes at its end.
   std::string bytes(limitBytes, '\0');
   size_t got = 0;
   FileIOResult res = FileIO_ReadFull(&fd, bytes.data(), bytes.size(), &got);
   FileIO_CloseDescriptor(&fd);
   // Reaching the end of the file is the usual result when it is shorter than limitBytes, so it
   // counts as success. Other errors return before anything is put into lines.
   if (res != FILEIO_SUCCESS && res != FILEIO_READ_ERROR_EOF) {
      return false;
   }
   bytes.resize(got);
   size_t at = 0;
   while (at < bytes.size()) {
      size_t end = bytes.find('\n', at);
      size_t stop = end == std::string::npos ? bytes.size() : end;
      // An overlong line is split: end is set one before stop, so that at = end + 1 resumes at the
      // first byte not yet taken. A line of 10000 bytes gives pieces of 8192 and 1808, and the
      // second piece counts as a line of its own.
      if (stop - at > MAX_LINE) {
         stop = at + MAX_LINE;
         end = stop - 1;
      }
      std::string line = bytes.substr(at, stop - at);
      if (!line.empty() && line.back() == '\r') {
         line.pop_back();
      }
      lines->push_back(line);
      // Without a last newline the remaining bytes form the last line and at jumps to the end. A
      // newline that ends the file adds no empty line after it.
      at = end == std::string::npos ? bytes.size() : end + 1;
   }
   return true;
}

/* Whether line starts with word (without case) followed by a blank or its end. */
bool
StartsWithWord(const std::string &line, const char *word)
{
   size_t n = strlen(word);
   size_t i = line.find_first_not_of(" \t");
   if (i == std::string::npos || strncasecmp(line.c_str() + i, word, n) != 0) {
      return false;
   }
   // The n matched characters put i + n at or before the line's end, where c_str() still has its
   // '\0'. Without this test "DRIVETYPES" would pass as DRIVETYPE.
   char next = line.c_str()[i + n];
   return next == '\0' || next == ' ' || next == '\t';
}

/* The words of a line; a double-quoted word may hold blanks. false on an unclosed quote. */
bool
Words(const std::string &line, std::vector<std::string> *words)
{
   size_t i = 0;
   while (true) {
      i = line.find_first_not_of(" \t", i);
      if (i == std::string::npos) {
         return true;
      }
      // A quote opens a quoted word only where a word begins: ab"c d" gives the two words ab"c and
      // d".
      if (line[i] == '"') {
         size_t close = line.find('"', i + 1);
         if (close == std::string::npos) {
            return false;
         }
         // The quotes are dropped, so "" gives an empty word that still counts in the callers'
         // size checks. The next word may follow the closing quote without a blank.
         words->push_back(line.substr(i + 1, close - i - 1));
         i = close + 1;
      } else {
         size_t end = line.find_first_of(" \t", i);
         words->push_back(line.substr(i, end == std::string::npos ? end : end - i));
         if (end == std::string::npos) {
            return true;
         }
         i = end;
      }
   }
}

// Parses an unsigned decimal number of 1 to 20 digits; on false *value keeps what it had. The
// digit test comes first because strtoull alone would accept leading blanks and a sign, and turn
// "-1" into 18446744073709551615.
bool
Number(const std::string &text, uint64_t *value)
{
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
       text.size() > 20) {
      return false;
   }
   // strtoull reports overflow through errno and leaves it alone on success, so an old error has
   // to be cleared first. 18446744073709551615 passes; 18446744073709551616 also has 20 digits but
   // fails here.
   errno = 0;
   unsigned long long v = strtoull(text.c_str(), nullptr, 10);
   if (errno != 0) {
      return false;
   }
   *value = v;
   return true;
}

// LegacyDesc_Open calls this before Words, so a line that gets as far as Words holds at least one
// word. A "#" may have blanks before it.
bool
IsMeaningless(const std::string &line)
{
   size_t i = line.find_first_not_of(" \t");
   return i == std::string::npos || line[i] == '#';
}

/* The access of a word (DISKDESC_ACCESS_*), or UNSET when it is no access word. */
uint32_t
AccessOf(const std::string &word, bool deviceMode)
{
   if (strcasecmp(word.c_str(), "RDONLY") == 0) {
      return DISKDESC_ACCESS_READ;
   }
   if (strcasecmp(word.c_str(), "RDWR") == 0) {
      return DISKDESC_ACCESS_READ_WRITE;
   }
   // Leaving out the terminator makes this a prefix comparison over 9 characters, so "no_access_x"
   // matches as well. In plain mode the same word ends as UNSET.
   if (deviceMode && strncasecmp(word.c_str(), NO_ACCESS_PREFIX, sizeof NO_ACCESS_PREFIX - 1) == 0) {
      return DISKDESC_ACCESS_NONE;
   }
   return DISKDESC_ACCESS_UNSET;
}

/* The mode from the first lines: 1 device, 2 plain, 0 neither (or both). */
int
ModeOf(const std::vector<std::string> &lines)
{
   bool device = false, plain = false;
   for (size_t i = 0; i < lines.size() && i < PROBE_LINES; i++) {
      device = device || StartsWithWord(lines[i], DEVICE_WORD);
      plain = plain || StartsWithWord(lines[i], DRIVE_TYPE_WORD);
   }
   // Equal flags mean that both keywords or neither were found; past this test exactly one is set,
   // so device alone decides.
   return device == plain ? 0 : device ? 1 : 2;
}

// Logs the reason with a line number counted from 1 and returns the error, so that a caller can
// leave with one return statement. The pieces of a line that ReadLines split are counted
// separately.
DiskLibError
Refuse(const DiskDescriptor *desc, size_t lineIndex, const char *why)
{
   Log_Message("DISKLIB-LEGACY: \"%s\" line %zu: %s\n", desc->displayPath, lineIndex + 1, why);
   return DISKLIBERR_INVALID_VALUE;
}

// Builds the argument of a device extent, the quoted drive path and the sector it starts at, such
// as "\\.\PhysicalDrive1" 63. The tail needs at most 22 bytes: a blank, 20 digits and the
// terminator.
std::string
DeviceArgument(const std::string &device, uint64_t sector)
{
   char tail[32];
   snprintf(tail, sizeof tail, " %" PRIu64, sector);
   return "\"" + device + "\"" + tail;
}

}  // namespace

bool
LegacyDesc_Probe(const char *path)
{
   std::vector<std::string> lines;
   /* Only the first lines count: a large binary file is not read whole. */
   return ReadLines(path, PROBE_LINES * (MAX_LINE + 1), &lines) && ModeOf(lines) != 0;
}

// Makes one pass over the lines and fills desc on the way, so an error return leaves the entries
// and extents added up to that line in desc. After the pass it closes the drive's tail and checks
// that the description was complete.
DiskLibError
LegacyDesc_Open(DiskDescriptor *desc, uint32_t flags)
{
   (void)flags;
   std::vector<std::string> lines;
   if (!ReadLines(desc->path, MAX_DESCRIPTION, &lines)) {
      Log_Message("DISKLIB-LEGACY: cannot read \"%s\"\n", desc->displayPath);
      return DISKLIBERR_INVALID_VALUE;
   }
   int mode = ModeOf(lines);
   if (mode == 0) {
      Log_Message("DISKLIB-LEGACY: \"%s\" is no legacy description\n", desc->displayPath);
      return DISKLIBERR_INVALID_VALUE;
   }
   bool deviceMode = mode == 1;
   // The first sector not yet covered by an extent. Both modes compare the next line with it and
   // then move it forward, which keeps the extents in order and without overlap.
   uint64_t position = 0;
   std::string device;
   uint64_t capacity = 0;
   bool driveType = false;
   for (size_t i = 0; i < lines.size(); i++) {
      if (IsMeaningless(lines[i])) {
         continue;
      }
      std::vector<std::string> w;
      if (!Words(lines[i], &w) || w.empty()) {
         return Refuse(desc, i, "an unclosed quote");
      }
      uint64_t value = 0;
      const char *key = w[0].c_str();
      if (strcasecmp(key, HW_VERSION_WORD) == 0 || strcasecmp(key, TOOLS_VERSION_WORD) == 0) {
         // The upper limit keeps the stored text readable as a signed 32-bit number, the type
         // DiskDB_GetInt returns.
         if (w.size() != 2 || !Number(w[1], &value) || value > INT32_MAX) {
            return Refuse(desc, i, "a version is one decimal number");
         }
         DiskDB_SetFormatted(desc->diskDb,
                             strcasecmp(key, HW_VERSION_WORD) == 0 ? DISKDB_KEY_HW_VERSION
                                                                   : DISKDB_KEY_TOOLS_VERSION,
                             "%u", (unsigned)value);
         continue;
      }
      if (deviceMode && strcasecmp(key, DEVICE_WORD) == 0) {
         // The prefix added below makes device non-empty even for an empty name, so device.empty()
         // serves as the test for a second DEVICE line here and for a missing one at the ranges.
         if (w.size() != 2 || w[1].size() > MAX_DEVICE_NAME || !device.empty()) {
            return Refuse(desc, i, "one device of at most 64 characters");
         }
         if (position != 0 || desc->extentCount != 0) {
            return Refuse(desc, i, "the device comes before its ranges");
         }
         device = "\\\\.\\" + w[1];
         DiskLibGeometry physical = {}, bios = {};
         bool isAta = true;
         // Asked here, before the ranges, because the capacity decides after the loop whether a
         // closing extent is needed.
         DiskLibError err = DiskLib_GetDriveInfo(device.c_str(), &capacity, &physical, &bios,
                                                 &isAta);
         if (!DiskLib_IsSuccess(err)) {
            Log_Message("DISKLIB-LEGACY: \"%s\": the drive \"%s\": %s\n", desc->displayPath,
                        device.c_str(), DiskLib_ErrorText(err));
            return err;
         }
         // The geometry is taken from the drive itself, since the geometry keywords are refused as
         // unknown lines in device mode.
         DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_CYLINDERS, "%d", (int)physical.cylinders);
         DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_HEADS, "%d", (int)physical.heads);
         DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_SECTORS, "%d", (int)physical.sectors);
         DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_BIOS_CYLINDERS, "%d", (int)bios.cylinders);
         DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_BIOS_HEADS, "%d", (int)bios.heads);
         DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_BIOS_SECTORS, "%d", (int)bios.sectors);
         DiskDB_Set(desc->diskDb, DISKDB_KEY_ADAPTER, DiskLib_AdapterName(isAta ? 1 : 2));
         continue;
      }
      if (!deviceMode && strcasecmp(key, DRIVE_TYPE_WORD) == 0) {
         if (w.size() != 2) {
            return Refuse(desc, i, "one drive type");
         }
         DiskDB_Set(desc->diskDb, DISKDB_KEY_ADAPTER,
                    strcasecmp(w[1].c_str(), "scsi") == 0 ? "buslogic" : "ide");
         driveType = true;
         continue;
      }
      // Only selects the database key; the mode is tested below, so in device mode these words go
      // on to the access test and fail there.
      const char *geometryKey = strcasecmp(key, "CYLINDERS") == 0 ? DISKDB_KEY_CYLINDERS
                                : strcasecmp(key, "HEADS") == 0   ? DISKDB_KEY_HEADS
                                : strcasecmp(key, "SECTORS") == 0 ? DISKDB_KEY_SECTORS
                                                                  : nullptr;
      if (!deviceMode && geometryKey != nullptr) {
         if (w.size() != 2 || !Number(w[1], &value) || value > INT32_MAX) {
            return Refuse(desc, i, "a geometry value is one decimal number");
         }
         DiskDB_SetFormatted(desc->diskDb, geometryKey, "%u", (unsigned)value);
         continue;
      }
      if (!deviceMode && (strcasecmp(key, "SIZE") == 0 || strcasecmp(key, "CAPACITY") == 0)) {
         // The size is checked but not kept: the extents get their lengths from the file lines.
         if (w.size() != 2 || !Number(w[1], &value) || value == 0) {
            return Refuse(desc, i, "the size is a number other than 0");
         }
         continue;
      }
      // Whatever was not handled above has to begin with an access word. A keyword of the other
      // mode also ends here, such as CYLINDERS in device mode or a late DEVICE line in plain mode.
      uint32_t access = AccessOf(w[0], deviceMode);
      if (access == DISKDESC_ACCESS_UNSET) {
         return Refuse(desc, i, "an unknown line");
      }
      if (desc->extentCount >= DISKDESC_MAX_EXTENTS) {
         return Refuse(desc, i, "more than 10000 extents");
      }
      if (deviceMode) {
         uint64_t first = 0, last = 0;
         if (device.empty()) {
            return Refuse(desc, i, "a range before the device");
         }
         // Excluding UINT64_MAX keeps last + 1 and last - first + 1 from wrapping to 0.
         if (w.size() != 3 || !Number(w[1], &first) || !Number(w[2], &last) || last < first ||
             last == UINT64_MAX) {
            return Refuse(desc, i, "a range is a first and a last sector");
         }
         // A range may begin right where the one before it ended: after "0 99" position is 100, so
         // "100 199" is accepted and "99 150" is refused.
         if (first < position) {
            return Refuse(desc, i, "ranges overlap or go backwards");
         }
         // Fills the hole before this range. With position 100 and first 163, a no-access extent
         // of 63 sectors starting at drive sector 100 goes in ahead of the range itself.
         if (first > position) {
            DiskDescriptor_AddExtent(desc, DISKDESC_EXTENT_FLAT, DISKDESC_ACCESS_NONE,
                                     first - position, DeviceArgument(device, position).c_str());
         }
         // Both ends belong to the range, so "0 62" is 63 sectors.
         DiskDescriptor_AddExtent(desc, DISKDESC_EXTENT_FLAT, access, last - first + 1,
                                  DeviceArgument(device, first).c_str());
         position = last + 1;
      } else {
         uint64_t start = 0, count = 0;
         if (w.size() != 4 || !Number(w[2], &start) || !Number(w[3], &count)) {
            return Refuse(desc, i, "a file line is a name, a start and a count");
         }
         // The start is a sector of the disk, not of the file. The first file must start at 0, and
         // after a file with "0 1000" the next one must start at 1000.
         if (start != position || count == 0) {
            return Refuse(desc, i, "a file must start where the one before it ended");
         }
         // The start was needed only for the check above; the extent's argument has 0 because each
         // file is read from its own beginning.
         DiskDescriptor_AddExtent(desc, DISKDESC_EXTENT_FLAT, access, count,
                                  ("\"" + w[1] + "\" 0").c_str());
         position += count;
      }
   }
   // Covers the rest of the drive: with a capacity of 1000 sectors and ranges ending at sector
   // 199, a no-access extent of 800 sectors starts at 200. Ranges that reach the capacity need
   // none.
   if (deviceMode && !device.empty() && capacity > position) {
      DiskDescriptor_AddExtent(desc, DISKDESC_EXTENT_FLAT, DISKDESC_ACCESS_NONE,
                               capacity - position, DeviceArgument(device, position).c_str());
   }
   if (!deviceMode && !driveType) {
      Log_Message("DISKLIB-LEGACY: \"%s\" names no drive type\n", desc->displayPath);
      return DISKLIBERR_INVALID_VALUE;
   }
   if (desc->extentCount == 0) {
      Log_Message("DISKLIB-LEGACY: \"%s\" names no extent\n", desc->displayPath);
      return DISKLIBERR_INVALID_VALUE;
   }
   desc->createType = deviceMode ? 6 : 5;
   return DISKLIBERR_SUCCESS;
}

// Reads the file again instead of building it from desc, because comments, the size and the
// device's ranges as written are not held there in that form. The kept lines come first and the
// version lines go to the end.
DiskLibError
LegacyDesc_Write(DiskDescriptor *desc)
{
   ASSERT(desc->kind == DISKDESC_LEGACY_TEXT);
   std::vector<std::string> lines;
   if (!ReadLines(desc->path, MAX_DESCRIPTION, &lines)) {
      Log_Message("DISKLIB-LEGACY: cannot read \"%s\"\n", desc->displayPath);
      return DISKLIBERR_INVALID_VALUE;
   }
   std::string text;
   for (const std::string &line : lines) {
      // Old version lines are dropped wherever they stand, duplicates included. Since the new ones
      // are appended, the mode keyword can only move up and stays among the lines ModeOf looks at.
      // Lines that ended in "\r\n" now end in "\n".
      if (!StartsWithWord(line, HW_VERSION_WORD) && !StartsWithWord(line, TOOLS_VERSION_WORD)) {
         text += line + "\n";
      }
   }
   // The word arrays differ in length, but std::pair's deduction turns them into const char *,
   // which gives both list elements the one type the loop needs.
   for (const auto &[word, key] : {std::pair{HW_VERSION_WORD, DISKDB_KEY_HW_VERSION},
                                   std::pair{TOOLS_VERSION_WORD, DISKDB_KEY_TOOLS_VERSION}}) {
      // The database hands out a string that is freed here. A key without a value gets no line, so
      // an old line for it disappears from the file.
      char *value = DiskDB_Get(desc->diskDb, key);
      if (value != nullptr) {
         text += std::string(word) + " " + value + "\n";
         free(value);
      }
   }
   return DiskDescriptor_WriteFile(text.data(), text.size(), desc->path, 0, 0, true, false);
}
