/*
 * sparseCheck.h --
 *
 *    The consistency check of sparse extents of both header forms and the
 *    repair of what it finds. The check reads the header, the directory
 *    and every table straight from the file (it needs no table state, so
 *    it runs before an open sets the tables up, and on information-only
 *    opens); its findings travel in a report that the repair consumes.
 *    A check that finds nothing returns no report.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "disklib/diskLib.h"

struct SparseExtent;

/* One table entry to rewrite: in the primary table, the redundant one, or both. */
struct SparseCheckFix {
   uint32_t table;
   uint32_t entry;
   uint32_t value;
   bool primary;
   bool redundant;
};

struct SparseCheckReport {
   uint32_t form;          /* SPARSE_FORM_* of sparseTables.h */
   /* The summary. */
   bool anyProblem;
   bool headerProblem;
   bool dataAffected;      /* table entries or grain data were lost or changed */
   bool unusable;
   /* Current form. */
   uint64_t remainderBytes;        /* file bytes past the last whole grain (sector) */
   bool compressedWithoutAlgorithm;
   bool directoryLayout;           /* a directory that does not list the contiguous tables */
   bool staleRedundant;            /* entries in the redundant area of a file without it */
   std::vector<SparseCheckFix> fixes;
   std::vector<uint64_t> unreferenced;   /* grain sectors no entry points at */
   uint64_t truncateTo;            /* sectors; 0: keep the file's length */
   /* Legacy form. */
   std::vector<uint32_t> badTables;                 /* directory indices to clear */
   std::vector<std::pair<uint32_t, uint32_t>> badGrains;   /* (table, entry) to clear */
   uint64_t fileSectors;
   bool freeSectorWrong;
};

/*
 * Checks the extent in its form; *report is set only when problems were
 * found. An error only when the check could not read the file. With the
 * option disableSparseChecker a current-form extent is not checked.
 */
DiskLibError SparseExtentCheck(SparseExtent *extent, SparseCheckReport **report);
DiskLibError SparseCheck(SparseExtent *extent, SparseCheckReport **report);
DiskLibError LegacySparseCheck(SparseExtent *extent, SparseCheckReport **report);

/*
 * Applies a report of the extent's form: the first failing write ends it.
 * The extent's file must be open for writing; the table state of an open
 * extent (when it has one) is dropped and reloaded on next use.
 */
DiskLibError SparseExtentRepair(SparseExtent *extent, SparseCheckReport *report);
DiskLibError SparseRepair(SparseExtent *extent, SparseCheckReport *report);
DiskLibError LegacySparseRepair(SparseExtent *extent, SparseCheckReport *report);

void SparseFreeReport(SparseCheckReport *report);
