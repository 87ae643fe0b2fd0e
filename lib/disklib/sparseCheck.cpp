/*
 * sparseCheck.cpp --
 *
 *    Consistency check and repair of sparse extents (disklib/sparseCheck.h).
 *
 *    Current form: the header against the file, both directories against
 *    the contiguous layout every such file is created with, then each
 *    pair of entries (primary, redundant) classified:
 *
 *       0 valid     >= 2, on a grain boundary after the overhead, whole
 *                   grain inside the file, not referenced before
 *       1 empty     0 or 1
 *       2 past end  the grain does not lie inside the file
 *       3 shared    the grain is referenced by an earlier entry
 *       4 misplaced not on a grain boundary, or inside the overhead
 *
 *    The pair code of an entry (sparseCheck.h) picks its rule from one
 *    table: consistent pairs stay; where one copy is usable both copies
 *    take it (the redundant one where both are valid but differ: it is
 *    written first, so it holds the newer entry); a grain claimed by two
 *    entries stays with the claim of the lowest priority (the first one
 *    found on a tie) and the other entries are cleared; entries with no
 *    usable copy are cleared, their data lost. Grains after the last
 *    referenced one (left by a writer that stopped before its table
 *    write) are cut off the file; a partial grain at the end likewise.
 *
 *    Legacy form: every table and grain must lie after what holds it and
 *    inside the file, and no two may overlap; bad ones are cleared, space
 *    after the last item is cut and the header's free sector corrected.
 */
#include "disklib/sparseCheck.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <unordered_map>

#include "disklib/diskLibInt.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseExtentInt.h"
#include "log/log.h"

namespace {

constexpr uint64_t SECTOR = 512;
constexpr uint8_t LINE_END_CHECK[4] = {0x0A, 0x20, 0x0D, 0x0A};
constexpr uint32_t RUN = 32;

enum : uint32_t { VALID = 0, EMPTY = 1, PAST_END = 2, SHARED = 3, MISPLACED = 4 };

bool
IsPowerOfTwo(uint64_t v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

uint64_t
CeilDiv(uint64_t a, uint64_t b)
{
   return (a + b - 1) / b;
}

/* A table state over the extent's file for the table I/O helpers. */
SparseTables
IoTables(SparseExtent *e, uint32_t form, uint32_t gtesPerGT)
{
   SparseTables t = {};
   t.file = e->file;
   t.fileName = e->path;
   t.form = form;
   t.gtesPerGT = gtesPerGT;
   return t;
}

DiskLibError
FileBytes(SparseExtent *e, uint64_t *bytes)
{
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(AioMgr_GetSize(e->file, bytes));
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": the check cannot ask the file size: %s\n", e->path,
                  DiskLib_ErrorText(err));
   }
   return err;
}

/* Reads count 32-bit entries at sector into a vector (whole sectors read). */
DiskLibError
ReadEntries(SparseExtent *e, uint64_t sector, uint64_t count, std::vector<uint32_t> *out)
{
   uint64_t bytes = CeilDiv(count * 4, SECTOR) * SECTOR;
   uint32_t *buffer = static_cast<uint32_t *>(SparseTables_AlignedZeroed(bytes));
   DiskLibError err = SparseTables_BlockIO(e->file, false, buffer, bytes, sector * SECTOR);
   if (DiskLib_IsSuccess(err)) {
      out->assign(buffer, buffer + count);
   } else {
      Log_Message("DISKLIB-SPARSE: \"%s\": the check cannot read at sector %llu: %s\n", e->path,
                  (unsigned long long)sector, DiskLib_ErrorText(err));
   }
   free(buffer);
   return err;
}

/* ---- Current form ---- */

/* Indexed by pair code. */
constexpr SparsePairRule PAIR_RULES[SPARSE_PAIR_CODES] = {
   /*  0 */ {SPARSE_PAIR_NONE, 0, false},
   /*  1 */ {SPARSE_PAIR_FROM_REDUNDANT, 0, false},
   /*  2 */ {SPARSE_PAIR_FROM_REDUNDANT, 0, false},
   /*  3 */ {SPARSE_PAIR_FROM_REDUNDANT, 0, false},
   /*  4 */ {SPARSE_PAIR_FROM_REDUNDANT, 0, false},
   /*  5 */ {SPARSE_PAIR_FROM_REDUNDANT, 0, false},
   /*  6 */ {SPARSE_PAIR_FROM_PRIMARY, 0, false},
   /*  7 */ {SPARSE_PAIR_NONE, 0, false},
   /*  8 */ {SPARSE_PAIR_FROM_REDUNDANT, 0, false},
   /*  9 */ {SPARSE_PAIR_DUPLICATE, 1, false},
   /* 10 */ {SPARSE_PAIR_FROM_REDUNDANT, 0, false},
   /* 11 */ {SPARSE_PAIR_FROM_REDUNDANT, 0, false},
   /* 12 */ {SPARSE_PAIR_FROM_PRIMARY, 0, false},
   /* 13 */ {SPARSE_PAIR_FROM_PRIMARY, 0, false},
   /* 14 */ {SPARSE_PAIR_ZERO, 0, false},
   /* 15 */ {SPARSE_PAIR_DUPLICATE, 3, false},
   /* 16 */ {SPARSE_PAIR_BEYOND_REPAIR, 0, false},
   /* 17 */ {SPARSE_PAIR_BEYOND_REPAIR, 0, false},
   /* 18 */ {SPARSE_PAIR_FROM_PRIMARY, 0, false},
   /* 19 */ {SPARSE_PAIR_DUPLICATE, 1, false},
   /* 20 */ {SPARSE_PAIR_DUPLICATE, 3, false},
   /* 21 */ {SPARSE_PAIR_DUPLICATE, 0, false},
   /* 22 */ {SPARSE_PAIR_DUPLICATE, 2, false},
   /* 23 */ {SPARSE_PAIR_DUPLICATE, 4, true},
   /* 24 */ {SPARSE_PAIR_FROM_PRIMARY, 0, false},
   /* 25 */ {SPARSE_PAIR_FROM_PRIMARY, 0, false},
   /* 26 */ {SPARSE_PAIR_BEYOND_REPAIR, 0, false},
   /* 27 */ {SPARSE_PAIR_DUPLICATE, 2, false},
   /* 28 */ {SPARSE_PAIR_BEYOND_REPAIR, 0, false},
   /* 29 */ {SPARSE_PAIR_BEYOND_REPAIR, 0, false},
};

const char *const PAIR_CLASS_NAMES[] = {"valid", "empty", "past the end", "shared", "misplaced"};

/* One claim on a grain: the entry that holds it in a usable copy, or a duplicate. */
struct GrainClaim {
   uint32_t table;
   uint32_t entry;
   uint32_t priority;
   uint32_t primary;     /* the entry's values as found */
   uint32_t redundant;
};

uint32_t
PairCode(uint32_t cp, uint32_t cr, bool differ, bool hasRedundant)
{
   if (!hasRedundant) {
      return 7 * cp;
   }
   uint32_t code = cp + 6 * cr;
   if (differ) {
      switch (code) {
      case 0: return 5;
      case 14: return 17;
      case 21: return 23;
      case 28: return 29;
      default: break;
      }
   }
   return code;
}


struct CurrentCheck {
   SparseExtent *e;
   const SparseHeader *h;
   SparseCheckReport *r;
   uint64_t fileSectors;
   bool compressed;
   /*
    * The first holder of each grain, per grain slot (uncompressed) or per
    * grain start (compressed): 0 for none, else OwnerCode's packing.
    */
   std::vector<uint32_t> owner;
   std::unordered_map<uint32_t, uint32_t> ownerAt;
   /* Per grain claimed twice: its first holder, then the other claims in the order found. */
   std::map<uint32_t, std::vector<GrainClaim>> duplicates;
};

uint32_t
Classify(const CurrentCheck &c, uint32_t v)
{
   uint64_t g = c.h->grainSize;
   if (v <= 1) {
      return EMPTY;
   }
   if (v < c.h->overhead || (!c.compressed && v % g != 0)) {
      return MISPLACED;
   }
   if (c.compressed) {
      if (v >= c.fileSectors) {
         return PAST_END;
      }
      return c.ownerAt.count(v) != 0 ? SHARED : VALID;
   }
   if (v + g > c.fileSectors) {
      return PAST_END;
   }
   return c.owner[(v - c.h->overhead) / g] != 0 ? SHARED : VALID;
}

/*
 * A holder packed in one word: its entry's index over all tables plus one
 * (below 2^30: the capacity is below 2^32 sectors, a grain at least 8),
 * and the bit 31 for a holder of priority 1 (a value one copy held).
 */
constexpr uint32_t OWNER_WEAK = 0x80000000u;

uint32_t &
OwnerOf(CurrentCheck *c, uint32_t v)
{
   return c->compressed ? c->ownerAt[v] : c->owner[(v - c->h->overhead) / c->h->grainSize];
}

void
MarkSeen(CurrentCheck *c, uint32_t v, uint32_t table, uint32_t entry, uint32_t priority)
{
   OwnerOf(c, v) = (table * c->h->gtesPerGT + entry + 1) | (priority != 0 ? OWNER_WEAK : 0u);
}

/* A second claim on grain v; the first holder joins its list when the grain's list starts. */
void
AddClaim(CurrentCheck *c, uint32_t v, const GrainClaim &claim)
{
   std::vector<GrainClaim> &list = c->duplicates[v];
   if (list.empty()) {
      uint32_t code = OwnerOf(c, v);
      uint32_t index = (code & ~OWNER_WEAK) - 1;
      /* The holder's fix, if it had one, already gave both copies v. */
      list.push_back({index / c->h->gtesPerGT, index % c->h->gtesPerGT,
                      (code & OWNER_WEAK) != 0 ? 1u : 0u, v, v});
   }
   list.push_back(claim);
}

void
AddFix(CurrentCheck *c, uint32_t table, uint32_t entry, uint32_t value, bool primary,
       bool redundant, uint32_t p, uint32_t rv)
{
   Log_Message("DISKLIB-SPARSE: \"%s\": table %u entry %u (%u, redundant %u) becomes %u\n",
               c->e->path, table, entry, p, rv, value);
   c->r->fixes.push_back({table, entry, value, primary, redundant});
   c->r->anyProblem = true;
}

/*
 * Decides one entry pair by its pair code's rule; redundant tables absent:
 * rv == p and hasRedundant false.
 */
void
CheckPair(CurrentCheck *c, uint32_t table, uint32_t entry, uint32_t p, uint32_t rv,
          bool hasRedundant)
{
   uint32_t cp = Classify(*c, p);
   uint32_t cr = hasRedundant ? Classify(*c, rv) : cp;
   uint32_t code = PairCode(cp, cr, p != rv, hasRedundant);
   const SparsePairRule &rule = PAIR_RULES[code];
   if (code == 0) {
      MarkSeen(c, p, table, entry, 0);
   }
   if (rule.action == SPARSE_PAIR_NONE) {
      return;
   }
   SparseCheckFinding finding = {table, entry, code, p, rv};
   c->r->findings.push_back(finding);
   c->r->anyProblem = true;
   Log_Message("DISKLIB-SPARSE: \"%s\": table %u entry %u: pair code %u (%s, redundant %s): "
               "%u, redundant %u\n", c->e->path, table, entry, code, PAIR_CLASS_NAMES[cp],
               PAIR_CLASS_NAMES[cr], p, rv);
   switch (rule.action) {
   case SPARSE_PAIR_FROM_REDUNDANT:
   case SPARSE_PAIR_FROM_PRIMARY: {
      uint32_t value = rule.action == SPARSE_PAIR_FROM_PRIMARY ? p : rv;
      if (Classify(*c, value) == VALID) {
         MarkSeen(c, value, table, entry, 1);
      }
      if (code == 5) {
         c->r->dataAffected = true;   /* the older grain is dropped */
      }
      AddFix(c, table, entry, value, value != p, value != rv, p, rv);
      break;
   }
   case SPARSE_PAIR_ZERO:
      c->r->dataAffected = true;
      AddFix(c, table, entry, 0, true, hasRedundant, p, rv);
      break;
   case SPARSE_PAIR_DUPLICATE:
      c->r->dataAffected = true;
      if (cp == SHARED) {
         AddClaim(c, p, {table, entry, rule.priority, p, rv});
      }
      if (cr == SHARED && (rule.bothValues || cp != SHARED)) {
         AddClaim(c, rv, {table, entry, rule.priority, p, rv});
      }
      break;
   case SPARSE_PAIR_BEYOND_REPAIR:
      /* Left as it is, the entry would let guest writes land on metadata or past the file. */
      Log_Message("DISKLIB-SPARSE: \"%s\": table %u entry %u is beyond repair\n", c->e->path,
                  table, entry);
      c->r->beyondRepair.push_back(finding);
      c->r->dataAffected = true;
      AddFix(c, table, entry, 0, true, hasRedundant, p, rv);
      break;
   case SPARSE_PAIR_NONE:
      break;
   }
}

/*
 * Each grain claimed more than once stays with the claim of the lowest
 * priority (the first found on a tie); an entry that keeps a grain gets
 * it in both copies, one that keeps none is cleared. An entry naming two
 * claimed grains keeps at most one.
 */
void
ResolveDuplicates(CurrentCheck *c, bool hasRedundant)
{
   struct Outcome {
      const GrainClaim *claim;   /* the entry's values */
      uint32_t grain;            /* what it keeps; 0: nothing */
   };
   std::map<std::pair<uint32_t, uint32_t>, Outcome> outcome;
   for (auto &[grain, list] : c->duplicates) {
      if (list.size() < 2) {
         continue;
      }
      const GrainClaim *winner = nullptr;
      for (const GrainClaim &g : list) {
         auto it = outcome.find({g.table, g.entry});
         bool free = it == outcome.end() || it->second.grain == 0;
         if (free && (winner == nullptr || g.priority < winner->priority)) {
            winner = &g;
         }
      }
      for (const GrainClaim &g : list) {
         Outcome &o = outcome.try_emplace({g.table, g.entry}, Outcome{&g, 0}).first->second;
         if (&g == winner) {
            o.grain = grain;
         }
      }
   }
   for (const auto &[at, o] : outcome) {
      uint32_t p = o.claim->primary;
      uint32_t rv = o.claim->redundant;
      if (p != o.grain || (hasRedundant && rv != o.grain)) {
         /* Both copies: an earlier fix of the entry may have written either. */
         AddFix(c, at.first, at.second, o.grain, true, hasRedundant, p, rv);
      }
   }
}

DiskLibError
CheckCurrentHeader(CurrentCheck *c, uint64_t fileBytes)
{
   const SparseHeader *h = c->h;
   SparseCheckReport *r = c->r;
   const char *path = c->e->path;
   uint64_t fileSectors = fileBytes / SECTOR;
   const char *broken = nullptr;
   if ((h->flags & SPARSE_FLAG_LINE_END_CHECK) != 0 &&
       memcmp(h->lineEndCheck, LINE_END_CHECK, sizeof LINE_END_CHECK) != 0) {
      broken = "the line-end detector bytes differ";
   } else if (h->capacity > 0xFFFFFFFFull) {
      broken = "the capacity";
   } else if (!IsPowerOfTwo(h->grainSize) || h->grainSize < 8 ||
              h->grainSize > SPARSE_MAX_GRAIN_SECTORS) {
      broken = "the grain size";
   } else if ((h->descriptorOffset == 0) != (h->descriptorSize == 0) ||
              (h->descriptorOffset != 0 &&
               (h->descriptorOffset > fileSectors ||
                h->descriptorSize > fileSectors - h->descriptorOffset))) {
      broken = "the descriptor area";
   } else if (!IsPowerOfTwo(h->gtesPerGT) || h->gtesPerGT > (1u << 24)) {
      broken = "the entries per table";
   }
   if ((h->flags & ~SPARSE_FLAGS_KNOWN) != 0) {
      Log_Message("DISKLIB-SPARSE: \"%s\": unknown header flags 0x%x\n", path, h->flags);
   }
   if (broken == nullptr && (h->flags & SPARSE_FLAG_MARKERS) == 0) {
      uint64_t gtCount = SparseTables_GTCount(h->capacity, h->grainSize, h->gtesPerGT);
      uint64_t copy = SparseTables_GDSectors(gtCount) +
                      gtCount * SparseTables_GTSectors(h->gtesPerGT);
      if (h->directoryOffset == 0 || h->directoryOffset > fileSectors ||
          copy > fileSectors - h->directoryOffset) {
         broken = "the grain directory";
      } else if ((h->flags & SPARSE_FLAG_REDUNDANT) != 0 &&
                 (h->redundantDirectoryOffset == 0 || h->redundantDirectoryOffset > fileSectors ||
                  copy > fileSectors - h->redundantDirectoryOffset)) {
         broken = "the redundant grain directory";
      } else if (h->overhead > fileSectors) {
         broken = "the overhead";
      }
   }
   if (broken != nullptr) {
      Log_Message("DISKLIB-SPARSE: \"%s\": the extent is unusable: %s\n", path, broken);
      r->anyProblem = r->headerProblem = r->unusable = true;
      return DISKLIBERR_SUCCESS;
   }
   if ((h->flags & SPARSE_FLAG_COMPRESSED) != 0 && h->compressionAlgorithm == 0) {
      Log_Message("DISKLIB-SPARSE: \"%s\": compressed grains without an algorithm\n", path);
      r->compressedWithoutAlgorithm = true;
      r->anyProblem = r->headerProblem = true;
   }
   return DISKLIBERR_SUCCESS;
}

/* Both directories against the contiguous layout; the tables are read from that layout. */
DiskLibError
CheckDirectory(CurrentCheck *c, uint64_t gdOffset, uint64_t gtCount)
{
   std::vector<uint32_t> gd;
   DiskLibError err = ReadEntries(c->e, gdOffset, gtCount, &gd);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   uint64_t gdSectors = SparseTables_GDSectors(gtCount);
   uint64_t gtSectors = SparseTables_GTSectors(c->h->gtesPerGT);
   for (uint64_t i = 0; i < gtCount; i++) {
      if (gd[i] != gdOffset + gdSectors + i * gtSectors) {
         Log_Message("DISKLIB-SPARSE: \"%s\": the directory at %llu lists table %llu at %u\n",
                     c->e->path, (unsigned long long)gdOffset, (unsigned long long)i, gd[i]);
         c->r->directoryLayout = true;
         c->r->anyProblem = true;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
CheckTables(CurrentCheck *c)
{
   const SparseHeader *h = c->h;
   uint64_t gtCount = SparseTables_GTCount(h->capacity, h->grainSize, h->gtesPerGT);
   bool hasRedundant = (h->flags & SPARSE_FLAG_REDUNDANT) != 0;
   DiskLibError err = CheckDirectory(c, h->directoryOffset, gtCount);
   if (DiskLib_IsSuccess(err) && hasRedundant) {
      err = CheckDirectory(c, h->redundantDirectoryOffset, gtCount);
   }
   uint64_t gdSectors = SparseTables_GDSectors(gtCount);
   uint64_t gtSectors = SparseTables_GTSectors(h->gtesPerGT);
   uint32_t run = c->compressed ? 1 : RUN;
   std::vector<uint32_t> primary;
   std::vector<uint32_t> redundant;
   for (uint64_t first = 0; DiskLib_IsSuccess(err) && first < gtCount; first += run) {
      uint64_t n = std::min<uint64_t>(run, gtCount - first);
      uint64_t entries = n * gtSectors * (SECTOR / 4);
      err = ReadEntries(c->e, h->directoryOffset + gdSectors + first * gtSectors, entries,
                        &primary);
      if (DiskLib_IsSuccess(err) && hasRedundant) {
         err = ReadEntries(c->e, h->redundantDirectoryOffset + gdSectors + first * gtSectors,
                           entries, &redundant);
      }
      for (uint64_t i = 0; DiskLib_IsSuccess(err) && i < n; i++) {
         const uint32_t *p = primary.data() + i * gtSectors * (SECTOR / 4);
         const uint32_t *rv = hasRedundant ? redundant.data() + i * gtSectors * (SECTOR / 4) : p;
         for (uint32_t j = 0; j < h->gtesPerGT; j++) {
            CheckPair(c, (uint32_t)(first + i), j, p[j], rv[j], hasRedundant);
         }
      }
   }
   if (DiskLib_IsSuccess(err)) {
      ResolveDuplicates(c, hasRedundant);
   }
   return err;
}

/*
 * Without redundant tables the redundant area should hold no entries; one
 * left by a writer that kept them is noted (it affects no data, so it is
 * not a problem of its own) and zeroed by a repair.
 */
DiskLibError
CheckStaleRedundant(CurrentCheck *c)
{
   const SparseHeader *h = c->h;
   if ((h->flags & ((uint32_t)SPARSE_FLAG_REDUNDANT | (uint32_t)SPARSE_FLAG_MARKERS)) != 0 ||
       h->redundantDirectoryOffset == 0) {
      return DISKLIBERR_SUCCESS;
   }
   uint64_t gtCount = SparseTables_GTCount(h->capacity, h->grainSize, h->gtesPerGT);
   uint64_t first = h->redundantDirectoryOffset + SparseTables_GDSectors(gtCount);
   uint64_t gtSectors = SparseTables_GTSectors(h->gtesPerGT);
   if (first > c->fileSectors || gtCount * gtSectors > c->fileSectors - first ||
       first + gtCount * gtSectors > h->directoryOffset) {
      return DISKLIBERR_SUCCESS;   /* not the layout this code writes: nothing to clear */
   }
   std::vector<uint32_t> entries;
   for (uint64_t t = 0; t < gtCount; t += RUN) {
      uint64_t n = std::min<uint64_t>(RUN, gtCount - t);
      DiskLibError err = ReadEntries(c->e, first + t * gtSectors, n * gtSectors * (SECTOR / 4),
                                     &entries);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      if (std::any_of(entries.begin(), entries.end(), [](uint32_t v) { return v != 0; })) {
         Log_Message("DISKLIB-SPARSE: \"%s\": the unused redundant tables hold entries\n",
                     c->e->path);
         c->r->staleRedundant = true;
         break;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* Grains no entry points at; those after the last referenced one can be cut off. */
void
FindUnreferenced(CurrentCheck *c)
{
   uint64_t g = c->h->grainSize;
   int64_t last = -1;
   for (size_t i = 0; i < c->owner.size(); i++) {
      if (c->owner[i] != 0) {
         last = (int64_t)i;
      } else {
         c->r->unreferenced.push_back(c->h->overhead + i * g);
      }
   }
   if ((uint64_t)(last + 1) < c->owner.size()) {
      c->r->truncateTo = c->h->overhead + (uint64_t)(last + 1) * g;
      c->r->anyProblem = true;
      Log_Message("DISKLIB-SPARSE: \"%s\": %zu grains after sector %llu are referenced by "
                  "nothing\n", c->e->path, c->owner.size() - (size_t)(last + 1),
                  (unsigned long long)c->r->truncateTo);
   }
   if (!c->r->unreferenced.empty()) {
      Log_Message("DISKLIB-SPARSE: \"%s\": %zu grains are referenced by nothing\n", c->e->path,
                  c->r->unreferenced.size());
   }
}

/* Rewrites one entry in place (4 bytes at its table's layout position). */
DiskLibError
WriteEntry(SparseExtent *e, uint64_t gdOffset, uint32_t table, uint32_t entry, uint32_t value)
{
   const SparseHeader *h = e->header;
   uint64_t gtCount = SparseTables_GTCount(h->capacity, h->grainSize, h->gtesPerGT);
   uint64_t at = (gdOffset + SparseTables_GDSectors(gtCount) +
                  table * SparseTables_GTSectors(h->gtesPerGT)) * SECTOR + (uint64_t)entry * 4;
   return SparseTables_BlockIO(e->file, true, &value, 4, at);
}

DiskLibError
WriteLayoutDirectory(SparseExtent *e, uint64_t gdOffset)
{
   const SparseHeader *h = e->header;
   uint64_t gtCount = SparseTables_GTCount(h->capacity, h->grainSize, h->gtesPerGT);
   uint64_t gdSectors = SparseTables_GDSectors(gtCount);
   uint32_t *gd = static_cast<uint32_t *>(SparseTables_AlignedZeroed(gdSectors * SECTOR));
   for (uint64_t i = 0; i < gtCount; i++) {
      gd[i] = (uint32_t)(gdOffset + gdSectors + i * SparseTables_GTSectors(h->gtesPerGT));
   }
   DiskLibError err = SparseTables_BlockIO(e->file, true, gd, gdSectors * SECTOR,
                                           gdOffset * SECTOR);
   free(gd);
   return err;
}

/* Writes zeros over every redundant table (the redundant directory stays). */
DiskLibError
ZeroRedundantTables(SparseExtent *e)
{
   const SparseHeader *h = e->header;
   uint64_t gtCount = SparseTables_GTCount(h->capacity, h->grainSize, h->gtesPerGT);
   uint64_t first = h->redundantDirectoryOffset + SparseTables_GDSectors(gtCount);
   uint64_t gtSectors = SparseTables_GTSectors(h->gtesPerGT);
   uint64_t runSectors = RUN * gtSectors;
   void *zeros = SparseTables_AlignedZeroed(runSectors * SECTOR);
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint64_t t = 0; DiskLib_IsSuccess(err) && t < gtCount; t += RUN) {
      uint64_t n = std::min<uint64_t>(RUN, gtCount - t);
      err = SparseTables_BlockIO(e->file, true, zeros, n * gtSectors * SECTOR,
                                 (first + t * gtSectors) * SECTOR);
   }
   free(zeros);
   return err;
}

DiskLibError
SetFileSectors(SparseExtent *e, uint64_t bytes)
{
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(AioMgr_SetSize(e->file, bytes));
   if (DiskLib_IsSuccess(err)) {
      e->allocationEnd = bytes / SECTOR;
      e->cachedFileSize = bytes;
   }
   return err;
}

/* ---- Legacy form ---- */

struct LegacyItem {
   uint64_t start;
   uint64_t sectors;
   uint32_t table;
   int64_t entry;   /* -1 for a table */
};

/* The end of a repair: what it wrote reaches the disk, and a failure is logged. */
DiskLibError
FinishRepair(SparseExtent *e, DiskLibError err)
{
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(e->file));
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": the repair failed: %s\n", e->path,
                  DiskLib_ErrorText(err));
   }
   return err;
}

}  // namespace

const SparsePairRule &
SparseCheck_PairRule(uint32_t code)
{
   return PAIR_RULES[code < SPARSE_PAIR_CODES ? code : 0];
}

DiskLibError
SparseCheck(SparseExtent *e, SparseCheckReport **report)
{
   *report = nullptr;
   if (DiskLib_Options()->disableSparseChecker) {
      Log_Message("DISKLIB-SPARSE: \"%s\": the sparse checker is switched off\n", e->path);
      return DISKLIBERR_SUCCESS;
   }
   uint64_t fileBytes = 0;
   DiskLibError err = FileBytes(e, &fileBytes);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   auto r = std::make_unique<SparseCheckReport>();
   r->form = SPARSE_FORM_CURRENT;
   CurrentCheck c = {e, e->header, r.get(), 0, false, {}, {}, {}};
   c.compressed = (e->header->flags & SPARSE_FLAG_COMPRESSED) != 0;
   err = CheckCurrentHeader(&c, fileBytes);
   bool markers = (e->header->flags & SPARSE_FLAG_MARKERS) != 0;
   if (DiskLib_IsSuccess(err) && !r->unusable && !markers) {
      uint64_t unit = c.compressed ? SECTOR : e->header->grainSize * SECTOR;
      r->remainderBytes = fileBytes % unit;
      if (r->remainderBytes != 0) {
         Log_Message("DISKLIB-SPARSE: \"%s\": %llu bytes past the last whole grain\n", e->path,
                     (unsigned long long)r->remainderBytes);
         r->anyProblem = true;
      }
      c.fileSectors = (fileBytes - r->remainderBytes) / SECTOR;
      if (!c.compressed && c.fileSectors > e->header->overhead) {
         c.owner.assign((c.fileSectors - e->header->overhead) / e->header->grainSize, 0);
      }
      err = CheckTables(&c);
      if (DiskLib_IsSuccess(err)) {
         err = CheckStaleRedundant(&c);
      }
      if (DiskLib_IsSuccess(err) && !c.compressed) {
         FindUnreferenced(&c);
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (r->anyProblem) {
      *report = r.release();
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseRepair(SparseExtent *e, SparseCheckReport *r)
{
   SparseHeader *h = e->header;
   uint64_t fileBytes = 0;
   DiskLibError err = FileBytes(e, &fileBytes);
   if (DiskLib_IsSuccess(err) && r->remainderBytes != 0 && fileBytes >= r->remainderBytes) {
      err = SetFileSectors(e, fileBytes - r->remainderBytes);
   }
   if (DiskLib_IsSuccess(err) && r->compressedWithoutAlgorithm) {
      h->flags &= ~SPARSE_FLAG_COMPRESSED;
      h->version = SparseTables_HeaderVersion(h->flags);
      err = SparseExtent_WriteHeader(e);
   }
   bool hasRedundant = (h->flags & SPARSE_FLAG_REDUNDANT) != 0;
   if (DiskLib_IsSuccess(err) && r->directoryLayout) {
      err = WriteLayoutDirectory(e, h->directoryOffset);
      if (DiskLib_IsSuccess(err) && hasRedundant) {
         err = WriteLayoutDirectory(e, h->redundantDirectoryOffset);
      }
   }
   if (DiskLib_IsSuccess(err) && r->staleRedundant && !hasRedundant) {
      err = ZeroRedundantTables(e);
   }
   for (size_t i = 0; DiskLib_IsSuccess(err) && i < r->fixes.size(); i++) {
      const SparseCheckFix &f = r->fixes[i];
      if (f.redundant && hasRedundant) {
         err = WriteEntry(e, h->redundantDirectoryOffset, f.table, f.entry, f.value);
      }
      if (DiskLib_IsSuccess(err) && f.primary) {
         err = WriteEntry(e, h->directoryOffset, f.table, f.entry, f.value);
      }
   }
   if (DiskLib_IsSuccess(err) && r->truncateTo != 0) {
      /* The entries above no longer point past the new end. */
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(e->file));
      if (DiskLib_IsSuccess(err)) {
         err = SetFileSectors(e, r->truncateTo * SECTOR);
      }
   }
   return FinishRepair(e, err);
}

DiskLibError
LegacySparseCheck(SparseExtent *e, SparseCheckReport **report)
{
   *report = nullptr;
   uint64_t fileBytes = 0;
   DiskLibError err = FileBytes(e, &fileBytes);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   const LegacySparseHeader *h = e->legacyHeader;
   auto r = std::make_unique<SparseCheckReport>();
   r->form = e->largeTable ? SPARSE_FORM_OLD_LARGE : SPARSE_FORM_OLD;
   r->fileSectors = fileBytes / SECTOR;
   const char *path = e->path;
   auto problem = [&](const char *what) {
      Log_Message("DISKLIB-SPARSE: \"%s\": %s\n", path, what);
      r->anyProblem = r->headerProblem = true;
   };
   if (h->version < 1 || h->version > 3) {
      problem("unknown legacy version");
   }
   if (h->flags > 31) {
      Log_Message("DISKLIB-SPARSE: \"%s\": legacy flags 0x%x\n", path, h->flags);
   }
   if (!e->largeTable && h->grainSize > 128) {
      problem("the grain is larger than 128 sectors");
   }
   if (!IsPowerOfTwo(h->grainSize)) {
      problem("the grain size is not a power of two");
      r->unusable = true;
   }
   if ((h->flags & SPARSE_LEGACY_ROOT) != 0 && !e->largeTable && !r->unusable) {
      const auto &g = h->u.rootGeometry;
      if (g.heads > 255 || g.sectorsPerTrack > 63) {
         Log_Message("DISKLIB-SPARSE: \"%s\": geometry %u/%u/%u\n", path, g.cylinders, g.heads,
                     g.sectorsPerTrack);
      }
      if ((uint64_t)g.cylinders * g.heads * g.sectorsPerTrack != h->capacity) {
         problem("the geometry does not give the capacity");
      }
      if (h->directoryEntries != CeilDiv(h->capacity, (uint64_t)h->grainSize * 512)) {
         problem("the directory size does not follow from the capacity");
      }
   }
   if (h->directoryOffset != 4) {
      Log_Message("DISKLIB-SPARSE: \"%s\": the directory starts at %u\n", path,
                  h->directoryOffset);
   }
   uint32_t gtes = e->largeTable ? 4096 : 512;
   uint64_t gtSectors = (uint64_t)gtes * 4 / SECTOR;
   uint64_t gdEnd = (uint64_t)h->directoryOffset + SparseTables_GDSectors(h->directoryEntries);
   if (h->directoryOffset == 0 || gdEnd > r->fileSectors) {
      problem("the directory lies outside the file");
      r->unusable = true;
   }
   if (r->unusable) {
      *report = r.release();
      return DISKLIBERR_SUCCESS;
   }
   std::vector<uint32_t> gd;
   err = ReadEntries(e, h->directoryOffset, h->directoryEntries, &gd);
   std::vector<LegacyItem> items;
   std::vector<uint32_t> table;
   for (uint32_t i = 0; DiskLib_IsSuccess(err) && i < h->directoryEntries; i++) {
      uint64_t at = gd[i];
      if (at == 0) {
         continue;
      }
      if (at < gdEnd || at + gtSectors > r->fileSectors) {
         Log_Message("DISKLIB-SPARSE: \"%s\": table %u at %llu lies outside its place\n", path, i,
                     (unsigned long long)at);
         r->badTables.push_back(i);
         continue;
      }
      items.push_back({at, gtSectors, i, -1});
      err = ReadEntries(e, at, gtes, &table);
      for (uint32_t j = 0; DiskLib_IsSuccess(err) && j < gtes; j++) {
         uint64_t v = table[j];
         if (v == 0) {
            continue;
         }
         if (v < at + gtSectors || v + h->grainSize > r->fileSectors) {
            Log_Message("DISKLIB-SPARSE: \"%s\": grain %u/%u at %llu lies outside its place\n",
                        path, i, j, (unsigned long long)v);
            r->badGrains.push_back({i, j});
            continue;
         }
         items.push_back({v, h->grainSize, i, j});
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   std::sort(items.begin(), items.end(), [](const LegacyItem &a, const LegacyItem &b) {
      return a.start != b.start ? a.start < b.start : a.entry < b.entry;
   });
   uint64_t end = gdEnd;
   uint64_t gaps = 0;
   for (const LegacyItem &it : items) {
      if (it.start < end) {
         /* Overlaps what came before: the later item is dropped. */
         Log_Message("DISKLIB-SPARSE: \"%s\": the item at %llu overlaps its neighbour\n", path,
                     (unsigned long long)it.start);
         if (it.entry < 0) {
            r->badTables.push_back(it.table);
         } else {
            r->badGrains.push_back({it.table, (uint32_t)it.entry});
         }
         continue;
      }
      gaps += it.start > end ? 1 : 0;
      end = it.start + it.sectors;
   }
   if (gaps != 0) {
      Log_Message("DISKLIB-SPARSE: \"%s\": %llu gaps between tables and grains\n", path,
                  (unsigned long long)gaps);
   }
   if (!r->badTables.empty() || !r->badGrains.empty()) {
      r->anyProblem = r->dataAffected = true;
   }
   if (!e->largeTable && r->fileSectors > end) {
      Log_Message("DISKLIB-SPARSE: \"%s\": %llu sectors after the last grain\n", path,
                  (unsigned long long)(r->fileSectors - end));
      r->truncateTo = end;
      r->anyProblem = true;
   }
   if (!e->largeTable && h->nextFreeSector != (r->truncateTo != 0 ? r->truncateTo
                                                                 : r->fileSectors)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": the next free sector is %u\n", path,
                  h->nextFreeSector);
      r->freeSectorWrong = true;
   }
   if (r->anyProblem) {
      *report = r.release();
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
LegacySparseRepair(SparseExtent *e, SparseCheckReport *r)
{
   LegacySparseHeader *h = e->legacyHeader;
   uint32_t gtes = e->largeTable ? 4096 : 512;
   std::vector<uint32_t> gd;
   DiskLibError err = ReadEntries(e, h->directoryOffset, h->directoryEntries, &gd);
   SparseTables io = IoTables(e, r->form, gtes);
   std::vector<uint32_t> tables;
   for (const auto &g : r->badGrains) {
      tables.push_back(g.first);
   }
   std::sort(tables.begin(), tables.end());
   tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
   uint32_t *block = static_cast<uint32_t *>(SparseTables_AlignedZeroed((size_t)gtes * 4));
   for (size_t k = 0; DiskLib_IsSuccess(err) && k < tables.size(); k++) {
      uint32_t i = tables[k];
      if (std::find(r->badTables.begin(), r->badTables.end(), i) != r->badTables.end()) {
         continue;
      }
      err = SparseGT_Read(&io, gd[i], 1, block);
      for (const auto &g : r->badGrains) {
         if (g.first == i) {
            block[g.second] = 0;
         }
      }
      if (DiskLib_IsSuccess(err)) {
         err = SparseGT_Write(&io, gd[i], 1, block);
      }
   }
   free(block);
   if (DiskLib_IsSuccess(err) && !r->badTables.empty()) {
      for (uint32_t i : r->badTables) {
         gd[i] = 0;
      }
      uint64_t bytes = SparseTables_GDSectors(h->directoryEntries) * SECTOR;
      uint32_t *out = static_cast<uint32_t *>(SparseTables_AlignedZeroed(bytes));
      memcpy(out, gd.data(), gd.size() * 4);
      err = SparseTables_BlockIO(e->file, true, out, bytes, (uint64_t)h->directoryOffset * SECTOR);
      free(out);
   }
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_Sync(e->file));
   }
   if (DiskLib_IsSuccess(err) && r->truncateTo != 0) {
      err = SetFileSectors(e, r->truncateTo * SECTOR);
   }
   if (DiskLib_IsSuccess(err)) {
      uint64_t bytes = 0;
      err = FileBytes(e, &bytes);
      e->allocationEnd = bytes / SECTOR;
   }
   if (DiskLib_IsSuccess(err)) {
      err = SparseExtent_WriteHeader(e);   /* the free sector becomes the file's end */
   }
   return FinishRepair(e, err);
}

DiskLibError
SparseExtentCheck(SparseExtent *e, SparseCheckReport **report)
{
   *report = nullptr;
   if (e->file == nullptr) {
      return DISKLIBERR_FAILED;
   }
   return e->header != nullptr ? SparseCheck(e, report) : LegacySparseCheck(e, report);
}

DiskLibError
SparseExtentRepair(SparseExtent *e, SparseCheckReport *report)
{
   if (e->file == nullptr || report == nullptr ||
       (report->form == SPARSE_FORM_CURRENT) != (e->header != nullptr)) {
      return DISKLIBERR_FAILED;
   }
   if ((e->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      return DISKLIBERR_READ_ONLY;
   }
   if (report->unusable) {
      Log_Message("DISKLIB-SPARSE: \"%s\": an unusable extent cannot be repaired\n", e->path);
      return DISKLIBERR_UNSUPPORTED_FORM;
   }
   DiskLibError err = e->header != nullptr ? SparseRepair(e, report)
                                           : LegacySparseRepair(e, report);
   if (DiskLib_IsSuccess(err) && e->tables != nullptr) {
      /* The tables in memory are those before the repair. */
      SparseExtentFreeTables(e);
      err = SparseExtentSetUpTables(e);
   }
   return err;
}

void
SparseFreeReport(SparseCheckReport *report)
{
   delete report;
}
