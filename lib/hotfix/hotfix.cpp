/*
 * hotfix.cpp --
 *
 *    Packing a hotfix file: the schema tables, the metadata rows copied
 *    from the administrator's metadata file, the configuration file's
 *    Base64 in the data row of the newest schema, the re-encryption under
 *    a ring made from the given key, and the write. The packer writes the
 *    output file only after every other step has succeeded.
 */
#include "hotfix/hotfix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "file/fileIO.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/base64.h"

namespace {

const int kHeader = DICT_FLAG_HEADER;
const int kPlain = DICT_FLAG_PLAIN;

/* Schemas 1 and 2 differ in their date and time rows only. */
const HotfixRow kSchema1Rows[] = {
   {"version", kHeader},        {"projid", kPlain},          {"projName", kPlain},
   {"username", 0},             {"email", 0},                {"hostname", 0},
   {"hostid", 0},               {"cfgPath", 0},              {"request.type", 0},
   {"request.date", 0},         {"request.data", 0},         {"request.comments", 0},
   {"response.type", 0},        {"response.date", 0},        {"response.reason", 0},
   {"response.sentDate", 0},    {"AppPolicy", kPlain},       {"VMPolicy", kPlain},
   {"VMConfig", kPlain},        {"AppPref", kPlain},
};

const HotfixRow kSchema2Rows[] = {
   {"version", kHeader},        {"projid", kPlain},          {"projName", kPlain},
   {"username", 0},             {"email", 0},                {"hostname", 0},
   {"hostid", 0},               {"cfgPath", 0},              {"request.type", 0},
   {"request.time", 0},         {"request.data", 0},         {"request.comments", 0},
   {"response.type", 0},        {"response.time", 0},        {"response.data", 0},
   {"response.sentTime", 0},    {"AppPolicy", kPlain},       {"VMPolicy", kPlain},
   {"VMConfig", kPlain},        {"AppPref", kPlain},
};

const HotfixRow kSchema3Rows[] = {
   {"version", kPlain},         {"masterID", kPlain},        {"masterName", kPlain},
   {"username", 0},             {"email", 0},                {"hostname", 0},
   {"hostid", 0},               {"cfgPath", kPlain},         {"request.type", 0},
   {"request.time", 0},         {"request.data", 0},         {"request.comments", 0},
   {"response.type", 0},        {"response.time", 0},        {"response.data", 0},
   {"response.sentTime", 0},    {"response.validTill", 0},   {"response.relativeDays", 0},
   {"response.newChallenge", 0}, {"genID", 0},               {"shadowLevel", 0},
   {"Config", kPlain},
};

const HotfixSchema kSchemas[] = {
   {1, kSchema1Rows, 20, -1},
   {2, kSchema2Rows, 20, -1},
   {3, kSchema3Rows, 21, 21},
};

/* The data row's entry: a plain string. */
const int kDataRowType = DICT_STRING | kPlain;

void
WipeAndFree(void *buffer, size_t length)
{
   if (buffer != nullptr) {
      volatile uint8_t *p = (volatile uint8_t *)buffer;
      for (size_t i = 0; i < length; i++) {
         p[i] = 0;
      }
      free(buffer);
   }
}

}  // namespace

int
HotfixCreate(HotfixRecord **record)
{
   if (record == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", __func__);
      return HOTFIX_INVALID_ARGS;
   }
   *record = nullptr;
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      Log_Message("%s: could not create hotfix dictionary.\n", __func__);
      return HOTFIX_NO_MEMORY;
   }
   HotfixRecord *r = (HotfixRecord *)calloc(1, sizeof *r);
   if (r == nullptr) {
      Dictionary_Destroy(dict);
      Log_Message("%s: could not create hotfix dictionary.\n", __func__);
      return HOTFIX_NO_MEMORY;
   }
   r->dict = dict;
   *record = r;
   return HOTFIX_OK;
}

void
HotfixDestroy(HotfixRecord *record)
{
   if (record != nullptr) {
      Dictionary_Destroy(record->dict);
      free(record);
   }
}

int
HotfixSetSchema(HotfixRecord *record, int version)
{
   if (record == nullptr) {
      return HOTFIX_INVALID_ARGS;
   }
   for (const HotfixSchema &schema : kSchemas) {
      if (schema.version == version) {
         record->schema = &schema;
         return HOTFIX_OK;
      }
   }
   Log_Message("%s: Unsupported version specified.\n", __func__);
   record->schema = nullptr;
   return HOTFIX_BAD_SCHEMA;
}

int
HotfixInsertMetaDataFromDict(HotfixRecord *record, Dictionary *metadata)
{
   if (record == nullptr || metadata == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", __func__);
      return HOTFIX_INVALID_ARGS;
   }
   char *versionText = Dictionary_GetStringFmt(metadata, "0", "version");
   char *end = nullptr;
   errno = 0;
   long version = versionText != nullptr ? strtol(versionText, &end, 10) : 0;
   if (versionText == nullptr || *versionText == '\0' || *end != '\0' || errno != 0 ||
       version < 0 || version > 0x7fffffff) {
      version = 0;
   }
   free(versionText);
   int rc = HotfixSetSchema(record, (int)version);
   if (rc != HOTFIX_OK) {
      Log_Message("%s: Bad schema version.\n", __func__);
      return rc;
   }
   const HotfixSchema *schema = record->schema;
   for (int i = 0; i < schema->metadataRows; i++) {
      const HotfixRow &row = schema->rows[i];
      /* An absent row is still written, without value. */
      char *value = Dictionary_HasEntry(metadata, row.name)
                       ? Dictionary_GetStringFmt(metadata, nullptr, "%s", row.name)
                       : nullptr;
      Dictionary_SetEntry(record->dict, &value, DICT_STRING | row.flags, row.name);
      free(value);
   }
   return HOTFIX_OK;
}

int
HotfixInsertMetaData(HotfixRecord *record, const char *metadataPath)
{
   if (record == nullptr || metadataPath == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", __func__);
      return HOTFIX_INVALID_ARGS;
   }
   Dictionary *metadata = Dictionary_Create();
   if (metadata == nullptr) {
      Log_Message("%s: failed to create dictionary.\n", __func__);
      return HOTFIX_NO_MEMORY;
   }
   int rc;
   if (!Dictionary_Load(metadata, metadataPath, DICT_LEVEL_PROGRAM)) {
      Log_Message("%s: bad metadata dictionary format.\n", __func__);
      rc = HOTFIX_BAD_FORMAT;
   } else {
      rc = HotfixInsertMetaDataFromDict(record, metadata);
   }
   Dictionary_Destroy(metadata);
   return rc;
}

int
HotfixReadFileToBuf(const char *path, uint8_t **buffer, size_t *length)
{
   if (path == nullptr || buffer == nullptr || length == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", __func__);
      return HOTFIX_INVALID_ARGS;
   }
   *buffer = nullptr;
   *length = 0;
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   FileIOResult fr = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (fr != FILEIO_SUCCESS) {
      Log_Message("%s: %s open: %s.\n", __func__, path, FileIO_MsgError(fr));
      return HOTFIX_FILE_ERROR;
   }
   int rc = HOTFIX_OK;
   uint8_t *data = nullptr;
   int64_t size = FileIO_GetSize(&fd);
   if (size < 0) {
      Log_Message("%s: %s stat: %s.\n", __func__, path, strerror(errno));
      rc = HOTFIX_FILE_ERROR;
   } else if (size > HOTFIX_MAX_DATA_FILE) {
      Log_Message("%s: %s too big.\n", __func__, path);
      rc = HOTFIX_BAD_FORMAT;
   } else if ((data = (uint8_t *)malloc(size > 0 ? (size_t)size : 1)) == nullptr) {
      Log_Message("%s: No memory.\n", __func__);
      rc = HOTFIX_NO_MEMORY;
   } else {
      size_t actual = 0;
      fr = FileIO_ReadFull(&fd, data, (size_t)size, &actual);
      if (fr != FILEIO_SUCCESS || actual != (size_t)size) {
         Log_Message("%s: %s read: %s.\n", __func__, path, FileIO_MsgError(fr));
         WipeAndFree(data, (size_t)size);
         data = nullptr;
         rc = HOTFIX_FILE_ERROR;
      }
   }
   if (FileIO_CloseDescriptor(&fd)) {
      Log_Message("%s: %s close: error\n", __func__, path);
   }
   if (rc == HOTFIX_OK) {
      *buffer = data;
      *length = (size_t)size;
   }
   return rc;
}

int
HotfixInsertDataFile(HotfixRecord *record, int row, const char *path)
{
   if (record == nullptr || record->schema == nullptr || path == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", __func__);
      return HOTFIX_INVALID_ARGS;
   }
   /* The older schemas carry no configuration. */
   if (row < 0 || row != record->schema->dataRow) {
      Log_Message("%s: schema %d has no data row %d.\n", __func__, record->schema->version, row);
      return HOTFIX_BAD_SCHEMA;
   }
   uint8_t *data = nullptr;
   size_t length = 0;
   int rc = HotfixReadFileToBuf(path, &data, &length);
   if (rc != HOTFIX_OK) {
      return rc;
   }
   char *encoded = nullptr;
   if (!Base64_EasyEncode(data, length, &encoded)) {
      Log_Message("%s: call to Base64_EasyEncode failed.\n", __func__);
      rc = HOTFIX_ENCODE_FAILED;
   } else {
      Dictionary_SetEntry(record->dict, &encoded, kDataRowType, record->schema->rows[row].name);
   }
   WipeAndFree(data, length);
   if (encoded != nullptr) {
      WipeAndFree(encoded, strlen(encoded));
   }
   return rc;
}

int
HotfixEncrypt(HotfixRecord *record, CryptoKey *key)
{
   if (record == nullptr || key == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", __func__);
      return HOTFIX_INVALID_ARGS;
   }
   KeyLocator *locator = nullptr;
   KeySafeUserRing *ring = nullptr;
   int rc = HOTFIX_ENCRYPT_FAILED;
   int err = KeyLocator_CreateLinkToRole(0, &locator);
   if (err != KEYLOCATOR_SUCCESS) {
      Log_Message("%s: call to KeyLocator_CreateLinkToRole failed, error code = %x.\n", __func__,
                  (unsigned)err);
   } else if ((err = KeySafeUserRing_Create(&ring)) != 0) {
      Log_Message("%s: call to KeySafeUserRing_Create failed, error code = %x.\n", __func__,
                  (unsigned)err);
   } else if ((err = KeySafeUserRing_AddLocator(ring, locator, key)) != 0) {
      Log_Message("%s: call to KeySafeUserRing_AddLocator failed, error code = %x.\n", __func__,
                  (unsigned)err);
   } else if (!Dictionary_Rekey(record->dict, ring)) {
      Log_Message("%s: call to Dictionary_Rekey failed\n", __func__);
   } else {
      rc = HOTFIX_OK;
   }
   KeySafeUserRing_Destroy(ring);
   KeyLocator_Destroy(locator);
   return rc;
}

int
Hotfix_PackHotfixFile(const char *outputPath, const char *metadataPath, const char *configPath,
                      CryptoKey *key)
{
   static const char kName[] = "Hotfix_PackHotfixFile";
   if (outputPath == nullptr || metadataPath == nullptr || configPath == nullptr ||
       key == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", kName);
      return HOTFIX_INVALID_ARGS;
   }
   HotfixRecord *record = nullptr;
   int rc = HotfixCreate(&record);
   if (rc != HOTFIX_OK) {
      Log_Message("%s: failed to create hotfix struct: %d.\n", kName, rc);
      return rc;
   }
   if ((rc = HotfixInsertMetaData(record, metadataPath)) != HOTFIX_OK) {
      Log_Message("%s: failed to pack metadata file: %d.\n", kName, rc);
   } else if ((rc = HotfixInsertDataFile(record, record->schema->dataRow, configPath)) !=
              HOTFIX_OK) {
      Log_Message("%s: failed to pack config file: %d.\n", kName, rc);
   } else if ((rc = HotfixEncrypt(record, key)) != HOTFIX_OK) {
      Log_Message("%s: failed to encrypt hotfix: %d.\n", kName, rc);
   } else if (!Dictionary_Write(record->dict, outputPath)) {
      Log_Message("%s: Failed to write dictionary.\n", "HotfixSave");
      Log_Message("%s: failed to save hotfix file: %d.\n", kName, HOTFIX_FILE_ERROR);
      rc = HOTFIX_FILE_ERROR;
   }
   HotfixDestroy(record);
   return rc;
}
