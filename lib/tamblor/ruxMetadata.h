/*
 * ruxMetadata.h --
 *
 *    Metadata containers (type 11): a named group of elements under an
 *    element of a handle's XML document, with its two children (its
 *    values and its event list). The container element is the handle
 *    record's XML context. Its one property is the maximum number of
 *    events it keeps (an integer element under the container element);
 *    a write of n trims the event list to n - 1 events, the oldest first.
 */
#pragma once

#include "tamblor/ruxHandle.h"
#include "tamblor/ruxXmlDoc.h"

/* The container's type data. */
struct RuxMetadataInfo {
   RuxHandleRecord *owner;
   RuxXmlNode values;
   RuxXmlNode events;
};

/* A container handle over parent's container element, made when absent; 0, 1002 or the document's error. */
RuxError RuxMetadata_Create(RuxXmlDoc *doc, RuxXmlNode parent, RuxHandleRecord *owner,
                            RuxHandle *out);
/* The same over existing elements only: a missing one is the error. */
RuxError RuxMetadata_Open(RuxXmlDoc *doc, RuxXmlNode parent, RuxHandleRecord *owner,
                          RuxHandle *out);
/* Points a container at a new document and finds its elements again; 3 for a bad handle. */
RuxError RuxMetadata_Rebind(RuxHandle container, RuxXmlDoc *doc, RuxXmlNode parent);

#define RUX_METADATA_CONTAINER "Metadata"
#define RUX_METADATA_VALUES "Values"
#define RUX_METADATA_EVENTS "Events"
#define RUX_METADATA_MAX_EVENTS "MaxEvents"
#define RUX_METADATA_EVENT "Event"

enum : int32_t {
   RUX_PROPERTY_METADATA_MAX_EVENTS = 2600,
   /* What a container without the maximum-events element keeps. */
   RUX_METADATA_DEFAULT_MAX_EVENTS = 10,
};

/* The type's integer slots: only 2600 (else 6000); the getter answers 10 when the element is absent. */
RuxError RuxMetadata_GetInt(RuxHandleRecord *record, int32_t id, int32_t *out);
RuxError RuxMetadata_SetInt(RuxHandleRecord *record, int32_t id, int32_t value);
