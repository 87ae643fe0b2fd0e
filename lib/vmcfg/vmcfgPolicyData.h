/*
 * vmcfgPolicyData.h --
 *
 *    The data the managed-VM policy code parses from the management
 *    server, as it sits in the policy state, and its release.
 *
 *    Ownership: every pointer may be NULL; every string (malloc'd) and
 *    every byte buffer belongs to the record that holds it, every list
 *    node to the list it is on, and each record to the one field that
 *    points at it. The release functions free a record with everything it
 *    owns, in a fixed order, so each allocation has exactly one release
 *    path. What the records mean is the policy code's business.
 */
#pragma once

#include <cstdint>

#include "misc/byteBuf.h"
#include "vmdb/vmdb.h"

/* One value: a text and its bytes. */
struct PolicyValueEntry {
   char *text;
   ByteBuf bytes;
   PolicyValueEntry *next;
};

/* A list of values with one byte buffer of its own. */
struct PolicyValueList {
   PolicyValueEntry *first;
   ByteBuf bytes;
};

/* One record the server sent. */
struct PolicyServerRecord {
   char *name;
   PolicyServerRecord *next;
   PolicyValueList *values;
   char *text;
   ByteBuf bytes[4];
};

/* The VMDB context the parsed data was read with. */
struct PolicyCtxHolder {
   VmdbCtx *ctx;
};

/* A node of a plain list; the data it points at is not owned. */
struct PolicyPlainNode {
   void *data;
   PolicyPlainNode *next;
};

struct PolicyEntry {
   PolicyValueList *values;
   PolicyPlainNode *firstList;
   PolicyPlainNode *secondList;
};

/* count entries in one malloc'd array. */
struct PolicyEntryTable {
   uint32_t count;
   PolicyEntry *entries;
};

struct PolicyTableNode {
   PolicyEntryTable *table;
   PolicyTableNode *next;
};

/*
 * A policy set: its main table, held through a cell of its own (the cell
 * is owned too), and a list of further tables.
 */
struct PolicySet {
   PolicyEntryTable **table;
   PolicyTableNode *tables;
};

/*
 * The whole parsed data. The two sets are held through cells that the
 * server data owns; the second set is optional. serverFlags is a plain
 * word and owns nothing.
 */
struct PolicyServerData {
   PolicyCtxHolder *ctxHolder;
   PolicyServerRecord *records;
   uint32_t serverFlags;
   PolicySet **firstSet;
   PolicySet **secondSet;
};

/* Frees the buffer's bytes: storage NULL, size and capacity 0; harmless when repeated. */
void PolicyFreeByteBuf(ByteBuf *buf);

/* Each value's text and bytes and the value, in list order; then the list's bytes and the list. */
void PolicyFreeValueList(PolicyValueList *list);

/* Each entry's value list and the nodes of its two plain lists; then the array and the table. */
void PolicyFreeEntryTable(PolicyEntryTable *table);

/* The main table and its cell; then every node of the table list with its table; then the set. */
void PolicyFreePolicySet(PolicySet *set);

/* Frees the context (when set) and the holder. */
void PolicyFreeContextHolder(PolicyCtxHolder *holder);

/* For each record in list order: its two texts, its value list, its four buffers, the record. */
void PolicyFreeServerRecords(PolicyServerRecord *first);

/*
 * The record list, the context holder, the first set, the second set
 * when there is one, then the server data itself. NULL does nothing.
 * Always 0.
 */
int PolicyFreeServerData(PolicyServerData *data);
