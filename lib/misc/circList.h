/*
 * circList.h --
 *
 *    Intrusive circular doubly linked lists. A CircListLink is embedded in
 *    each record that takes part in a ring; a ring of one link points to
 *    itself both ways. A list head is such a link too: an empty list is a
 *    head that is a ring of one. Nothing here allocates, locks or checks:
 *    callers own the records and serialise access to a ring.
 */
#pragma once

typedef struct CircListLink {
   struct CircListLink *next;
   struct CircListLink *prev;
} CircListLink;

/* Makes link a ring of one and returns it. */
static inline CircListLink *
CircList_Init(CircListLink *link)
{
   link->next = link;
   link->prev = link;
   return link;
}

/* Takes link out of its ring (the rest stays closed); link becomes a ring of one. */
static inline void
CircList_Unlink(CircListLink *link)
{
   link->prev->next = link->next;
   link->next->prev = link->prev;
   CircList_Init(link);
}

/*
 * Exchanges the next pointers of a and b and fixes the prev pointers of
 * their old successors. Links of two separate rings: one ring, in which
 * b's ring (from b's old successor round to b) follows a. Two links of one
 * ring: it splits in two, one holding a and the links after b up to a, the
 * other b and the links after a up to b.
 */
static inline void
CircList_Splice(CircListLink *a, CircListLink *b)
{
   CircListLink *aNext = a->next;
   CircListLink *bNext = b->next;

   a->next = bNext;
   bNext->prev = a;
   b->next = aNext;
   aNext->prev = b;
}

/*
 * CircList_Splice of a's predecessor and b: b's ring goes in before a
 * (at the tail when a is a list head).
 */
static inline void
CircList_SpliceBefore(CircListLink *a, CircListLink *b)
{
   CircList_Splice(a->prev, b);
}
