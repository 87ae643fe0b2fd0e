/*
 * ruxMetadata.h --
 *
 *    Metadata containers (type 11): a named group of elements under an
 *    element of a handle's XML document, with its two children (its
 *    values and its event list). The container element is the handle
 *    record's XML context.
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
