/*
 * ruxProperty.h --
 *
 *    Typed properties of automation handles, read and written by
 *    identifier wherever their descriptor puts them: the handle's own
 *    property list, its XML object document, the machine's VMDB tree, an
 *    operation of the handle's type, or nowhere. The list walks behind
 *    Rux_GetProperties and Rux_SetProperties, and the write check.
 *
 *    Every typed access runs with the handle's (recursive) lock held.
 *    Returned strings and blobs are new (free()); a returned handle
 *    carries a new reference.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxTypes.h"


/* Descriptor locations and flags. */
enum : uint32_t {
   RUX_PROPLOC_XML = 0x1,
   RUX_PROPLOC_VMDB = 0x2,
   RUX_PROPLOC_TYPE_OP = 0x4,
   RUX_PROPLOC_NOWHERE = 0x8,
   RUX_PROPERTYFLAG_FROM_CONFIG = 0x2,
   RUX_PROPERTYFLAG_NO_WORKING_COPY = 0x4,
};

/*
 * VMDB values (location 2): a working copy reads through its write
 * context when its path names the configuration command; blobs are read
 * as Base64 texts of at most RUX_PROPERTY_VMDB_BLOB_TEXT bytes. A write
 * path containing both markers first selects the choice that follows the
 * second one ("qor/cfgState/val/dev/#1/class/scsiDev/..." sets the node
 * ".../class" to "scsiDev").
 */
#define RUX_PROPERTY_CFG_COMMAND "setCfgState"
#define RUX_PROPERTY_SELECT_MARKER_A "cfgState/"
#define RUX_PROPERTY_SELECT_MARKER_B "/class"
enum : int32_t { RUX_PROPERTY_VMDB_BLOB_TEXT = 2048 };

/*
 * Pairs (identifier, pointer to the receiving value) after first, ended
 * by identifier 0; a blob takes two pointers (int32_t *size, uint8_t
 * **data). 1000 when the handle is unknown.
 */
/*
 * Pairs (identifier, value) ended by 0; a 64-bit integer is one int64_t,
 * a blob (int32_t size, const uint8_t *data), a boolean an int.
 */
RuxError RuxHandle_GetPropertiesV(RuxHandleRecord *record, int32_t first, va_list args);
RuxError RuxHandle_SetPropertiesV(RuxHandleRecord *record, int32_t first, va_list args);

/* 0 when the handle may be written for the descriptor; 1 shared copy; 7004. */
RuxError RuxHandle_CheckWritable(RuxHandleRecord *record, const RuxPropertyDesc *desc);

RuxError RuxHandle_GetIntProperty(RuxHandleRecord *record, int32_t id, int32_t *out);
RuxError RuxHandle_GetStringProperty(RuxHandleRecord *record, int32_t id, char **out);
RuxError RuxHandle_GetBoolProperty(RuxHandleRecord *record, int32_t id, bool *out);
RuxError RuxHandle_GetHandleProperty(RuxHandleRecord *record, int32_t id, RuxHandle *out);
RuxError RuxHandle_GetInt64Property(RuxHandleRecord *record, int32_t id, int64_t *out);
RuxError RuxHandle_GetBlobProperty(RuxHandleRecord *record, int32_t id, int32_t *size,
                                   uint8_t **out);
RuxError RuxHandle_GetPointerProperty(RuxHandleRecord *record, int32_t id, void **out);

RuxError RuxHandle_SetIntProperty(RuxHandleRecord *record, const RuxPropertyDesc *desc,
                                  int32_t id, int32_t value);
RuxError RuxHandle_SetStringProperty(RuxHandleRecord *record, const RuxPropertyDesc *desc,
                                     int32_t id, const char *value);
RuxError RuxHandle_SetBoolProperty(RuxHandleRecord *record, const RuxPropertyDesc *desc,
                                   int32_t id, bool value);
RuxError RuxHandle_SetHandleProperty(RuxHandleRecord *record, const RuxPropertyDesc *desc,
                                     int32_t id, RuxHandle value);
RuxError RuxHandle_SetInt64Property(RuxHandleRecord *record, const RuxPropertyDesc *desc,
                                    int32_t id, int64_t value);
RuxError RuxHandle_SetBlobProperty(RuxHandleRecord *record, const RuxPropertyDesc *desc,
                                   int32_t id, int32_t size, const uint8_t *data);
RuxError RuxHandle_SetPointerProperty(RuxHandleRecord *record, const RuxPropertyDesc *desc,
                                      int32_t id, void *value);

/*
 * Writes the entries of a read-layout list (identifier, pointer; a blob
 * two pointers) as "name=value, ..." into buffer (size bytes, always
 * terminated when size > 0), stopping when it is full; the characters
 * written. An unknown identifier or type ends the text with a remark.
 */
int RuxProperty_FormatList(char *buffer, size_t size, bool values, RuxHandleRecord *record,
                           int32_t first, va_list args);
