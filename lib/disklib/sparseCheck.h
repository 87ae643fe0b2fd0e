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

/*
 * The pair code of a table entry of a current-form extent: the class of
 * the primary entry plus 6 times the class of the redundant one (classes
 * 0 valid, 1 empty, 2 past the end, 3 shared, 4 misplaced); when the two
 * values differ, 0, 14, 21 and 28 become 5, 17, 23 and 29. Without
 * redundant tables the code is 7 times the primary's class.
 */
enum : uint32_t { SPARSE_PAIR_CODES = 30 };

/* What the check records for a pair code. */
enum SparsePairAction : uint32_t {
   SPARSE_PAIR_NONE,            /* consistent */
   SPARSE_PAIR_FROM_REDUNDANT,  /* both copies take the redundant value */
   SPARSE_PAIR_FROM_PRIMARY,    /* both copies take the primary value */
   SPARSE_PAIR_ZERO,            /* both copies are cleared */
   SPARSE_PAIR_DUPLICATE,       /* the grain is claimed twice: resolved by priority */
   SPARSE_PAIR_BEYOND_REPAIR,   /* no copy is usable: the entry is cleared, its data lost */
};

struct SparsePairRule {
   SparsePairAction action;
   uint32_t priority;    /* duplicates: the lowest keeps the grain */
   bool bothValues;      /* duplicates: both copies name a claimed grain (code 23) */
};

/* The rule of a pair code (0..29). */
const SparsePairRule &SparseCheck_PairRule(uint32_t code);

/* One entry the check found inconsistent, with its pair code. */
struct SparseCheckFinding {
   uint32_t table;
   uint32_t entry;
   uint32_t code;
   uint32_t primary;
   uint32_t redundant;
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
   std::vector<SparseCheckFix> fixes;    /* applied in order: a later fix wins */
   std::vector<SparseCheckFinding> findings;
   std::vector<SparseCheckFinding> beyondRepair;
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
