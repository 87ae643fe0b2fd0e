/*
 * configChangeLog.cpp --
 *
 *    The log of the ".qor" file's changes in the virtual machine's event
 *    stream, through the stream operations the process hands over
 *    (ConfigProcessOps). While the stream records (bit 1 of its mode
 *    word), every name stored into layer 3 that passes the name filter is
 *    posted to the log's event as "name=value"; the event's handler then
 *    appends one entry: a 36-byte header whose 32-bit length field at
 *    offset 32 holds the text's length plus one, the text and its NUL.
 *    While the stream replays, the handler takes the next entry and
 *    applies its text to layer 3.
 *
 *    No secret enters the stream: both filter forms refuse every name
 *    that carries a key or a password.
 *
 *    States: inactive --Config_ChangeLogPowerOn / a checkpoint in state 6
 *    --> active --Config_ChangeLogRemove / another checkpoint state-->
 *    inactive.
 */
#include "config/config.h"
#include "config/configInt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "dict/dictionaryUtil.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

namespace {

const char kChangeLogName[] = "qorConfigChanges";

/* The checkpoint state in which the log records. */
enum { CONFIG_CHANGELOG_CHECKPOINT_STATE = 6 };

/* Names that carry keys or passwords, whole, as prefixes and as suffixes (no case). */
const char *const kSecretNames[] = {"dataFileKey", "ancestorDataFileKeys", "encryption.keySafe",
                                    "encryption.data", "annotation"};
const char *const kSecretPrefixes[] = {"encryption.", "keyLocator.", "keySafeUserRing."};
const char *const kSecretSuffixes[] = {".key", "Key", "Keys", ".password", ".passwd",
                                       "Password", ".passphrase"};

/*
 * The names the device form records: a prefix and a second test on the
 * rest (a suffix; "" accepts any rest).
 */
const struct {
   const char *prefix;
   const char *suffix;
} kRecordedNames[] = {
   {"ethernet", ".connectionType"}, {"ethernet", ".startConnected"}, {"ethernet", ".present"},
   {"ide", ".fileName"},            {"ide", ".startConnected"},      {"ide", ".present"},
   {"scsi", ".fileName"},           {"scsi", ".startConnected"},     {"scsi", ".present"},
   {"floppy", ".fileName"},         {"floppy", ".startConnected"},   {"floppy", ".present"},
   {"serial", ".fileName"},         {"serial", ".startConnected"},   {"parallel", ".fileName"},
   {"parallel", ".startConnected"}, {"usb", ".present"},             {"sound", ".present"},
};

bool
ConfigHasSuffix(const char *name, const char *suffix)
{
   size_t n = strlen(name), s = strlen(suffix);
   return n >= s && strcasecmp(name + n - s, suffix) == 0;
}

bool
ConfigHasPrefix(const char *name, const char *prefix)
{
   return strncasecmp(name, prefix, strlen(prefix)) == 0;
}

bool
ConfigIsSecretName(const char *name)
{
   if (Dictionary_IsSecretName(name)) {
      return true;
   }
   for (const char *s : kSecretNames) {
      if (strcasecmp(name, s) == 0) {
         return true;
      }
   }
   for (const char *p : kSecretPrefixes) {
      if (ConfigHasPrefix(name, p)) {
         return true;
      }
   }
   for (const char *s : kSecretSuffixes) {
      if (ConfigHasSuffix(name, s)) {
         return true;
      }
   }
   return false;
}

bool
ConfigIsRecordedDeviceName(const char *name)
{
   for (const auto &r : kRecordedNames) {
      if (ConfigHasPrefix(name, r.prefix) && ConfigHasSuffix(name, r.suffix)) {
         return true;
      }
   }
   return false;
}

uint32_t
ConfigReadLength(const uint8_t *header)
{
   const uint8_t *p = header + CONFIG_STREAM_LENGTH_OFFSET;
   return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* Takes the next entry of the replayed stream and applies it to layer 3. */
void
ConfigChangeLogReplay(ConfigState *st)
{
   const ConfigProcessOps &ops = st->ops;
   const uint8_t *bytes = nullptr;
   size_t size = 0;
   if (ops.takeEntry == nullptr ||
       !ops.takeEntry(st->logChannel, CONFIG_STREAM_HEADER_SIZE, &bytes, &size)) {
      Log_Message("CONFIG: change log: no entry to replay.\n");
      return;
   }
   uint32_t length = ConfigReadLength(bytes);
   /* The stream is the product's own recording: a broken entry is an internal error. */
   ASSERT(length >= 1 && size >= CONFIG_STREAM_HEADER_SIZE + size_t(length) &&
          bytes[CONFIG_STREAM_HEADER_SIZE + length - 1] == '\0');
   if (size != CONFIG_STREAM_HEADER_SIZE + size_t(length) && ops.reportMismatch != nullptr) {
      ops.reportMismatch(st->logChannel, size, CONFIG_STREAM_HEADER_SIZE + size_t(length));
   }
   const char *text = reinterpret_cast<const char *>(bytes + CONFIG_STREAM_HEADER_SIZE);
   Log_Message("CONFIG: change log replays \"%s\"\n", text);
   ConfigParseInto(CONFIG_LAYER_VM, text, true);
   if (ops.releaseEntry != nullptr) {
      ops.releaseEntry(st->logChannel);
   }
}

}  // namespace

bool
ConfigChangeLogFilter(const char *name, uint32_t mode)
{
   if (ConfigIsSecretName(name)) {
      return false;
   }
   /* Form 1 (bit 2 clear): everything but the secrets; otherwise the device table. */
   return ((mode >> 1) & ~1u) == 0 || ConfigIsRecordedDeviceName(name);
}

void
ConfigChangeLogHandler(char *text)
{
   ConfigState *st = ConfigGetState();
   if (text == nullptr) {
      ConfigChangeLogReplay(st);
      return;
   }
   Log_Message("CONFIG: change log records \"%s\"\n", text);
   size_t length = strlen(text) + 1;
   std::vector<uint8_t> entry(CONFIG_STREAM_HEADER_SIZE + length, 0);
   uint32_t field = static_cast<uint32_t>(length);
   for (int i = 0; i < 4; i++) {
      entry[CONFIG_STREAM_LENGTH_OFFSET + i] = uint8_t(field >> (8 * i));
   }
   memcpy(entry.data() + CONFIG_STREAM_HEADER_SIZE, text, length);
   if (st->ops.appendEntry != nullptr) {
      st->ops.appendEntry(st->logChannel, entry.data(), entry.size());
   }
   free(text);
}

void
ConfigChangeLogStored(const char *name)
{
   ConfigState *st = ConfigGetState();
   const ConfigProcessOps &ops = st->ops;
   if (!st->haveOps || st->logEvent == nullptr || !st->logActive || ops.streamMode == nullptr ||
       ops.postEvent == nullptr) {
      return;
   }
   uint32_t mode = ops.streamMode();
   if ((mode & CONFIG_STREAM_MODE_WRITING) == 0 || !ConfigChangeLogFilter(name, mode)) {
      return;
   }
   const char *value = Dictionary_GetAsString(ConfigEnsureLayer(CONFIG_LAYER_VM), name);
   std::string text = std::string(name) + "=" + (value != nullptr ? value : "");
   ops.postEvent(st->logEvent, MEM_STRDUP_OR_DIE(text.c_str()));
}

void
ConfigChangeLogInit(void)
{
   ConfigState *st = ConfigGetState();
   const ConfigProcessOps &ops = st->ops;
   if (!st->haveOps || ops.createEvent == nullptr || st->logEvent != nullptr) {
      return;
   }
   st->logEvent = ops.createEvent(kChangeLogName, ConfigChangeLogHandler);
   if (st->logEvent == nullptr) {
      Log_Message("CONFIG: the change log's event could not be created.\n");
      return;
   }
   st->logChannel = ops.channelOf != nullptr ? ops.channelOf(kChangeLogName) : 0;
}

void
ConfigChangeLogExit(void)
{
   ConfigState *st = ConfigGetState();
   st->logActive = false;
   st->logEvent = nullptr;
   st->logChannel = 0;
}

void
Config_ChangeLogPowerOn(void)
{
   ConfigGetState()->logActive = true;
}

void
Config_ChangeLogRemove(void)
{
   ConfigGetState()->logActive = false;
}

void
Config_ChangeLogCheckpoint(int state)
{
   ConfigGetState()->logActive = state == CONFIG_CHANGELOG_CHECKPOINT_STATE;
}
