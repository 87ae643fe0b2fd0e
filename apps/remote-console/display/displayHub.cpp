/*
 * displayHub.cpp --
 *
 *    Routes, pruning and iteration of the console's display hub (see
 *    displayHub.h). Lists are singly linked nodes with new items at the
 *    head; an attachment's children list holds the attachments whose
 *    source it is. A child leaving its source first moves every iterator
 *    standing on it to the next child, then its node is freed.
 */
#include "remote-console/display/displayHub.h"

#include <cstdlib>
#include <cstring>

#include "lib/mks/pixelConvert.h"
#include "log/log.h"
#include "remote-console/display/displaySource.h"
#include "remote-console/display/forwardingSink.h"
#include "remote-console/display/pixelOps.h"

namespace {

void *
HubAlloc(size_t size)
{
   void *p = calloc(1, size);
   if (p == nullptr) {
      Panic_ConsoleAbort("ASSERT %s:%d out of memory (%zu bytes)\n", __FILE__, __LINE__, size);
   }
   return p;
}

void
ListPush(HubListNode **head, HubAttachment *item)
{
   HubListNode *node = static_cast<HubListNode *>(HubAlloc(sizeof *node));
   node->item = item;
   node->next = *head;
   *head = node;
}

/* Unlinks item's node from the list; answers the node (not freed) or none. */
HubListNode *
ListUnlink(HubListNode **head, const HubAttachment *item)
{
   for (HubListNode **link = head; *link != nullptr; link = &(*link)->next) {
      if ((*link)->item == item) {
         HubListNode *node = *link;
         *link = node->next;
         return node;
      }
   }
   return nullptr;
}

bool
Passes(const DisplayHub *hub, HubAttachment *attachment)
{
   for (const HubFilter *f = hub->filters; f != nullptr; f = f->next) {
      if (!f->predicate(attachment, f->attachment)) {
         return false;
      }
   }
   return true;
}

HubListNode *
FirstPassing(const DisplayHub *hub, HubListNode *node)
{
   while (node != nullptr && !Passes(hub, node->item)) {
      node = node->next;
   }
   return node;
}

/* Related: the filter's attachment itself, one of its sources up the chain, or a descendant. */
bool
OnlyToPredicate(HubAttachment *iterated, HubAttachment *target)
{
   if (target == nullptr) {
      return false;
   }
   for (HubAttachment *a = target; a != nullptr; a = a->source) {
      if (a == iterated) {
         return true;
      }
   }
   for (HubAttachment *a = iterated; a != nullptr; a = a->source) {
      if (a == target) {
         return true;
      }
   }
   return false;
}

void
LeaveSource(DisplayHub *hub, HubAttachment *attachment)
{
   HubAttachment *source = attachment->source;
   if (source == nullptr) {
      return;
   }
   attachment->source = nullptr;
   for (HubListNode *node = source->children; node != nullptr; node = node->next) {
      if (node->item != attachment) {
         continue;
      }
      for (DisplayHubIter *it = hub->iterators; it != nullptr; it = it->next) {
         if (it->current == node) {
            it->current = FirstPassing(hub, node->next);
         }
      }
      break;
   }
   free(ListUnlink(&source->children, attachment));
}

void
JoinSource(HubAttachment *attachment, HubAttachment *source)
{
   attachment->source = source;
   ListPush(&source->children, attachment);
}

void
DisplayHub_Prune(DisplayHub *hub)
{
   bool removed;
   do {
      removed = false;
      for (HubListNode *node = hub->live; node != nullptr;) {
         HubAttachment *a = node->item;
         node = node->next;
         if (!HubAttachment_IsConsumer(a) && a->children == nullptr && a != hub->primary) {
            hub->pruning = 1;
            LeaveSource(hub, a);
            free(ListUnlink(&hub->live, a));
            ListPush(&hub->detached, a);
            hub->pruning = 0;
            removed = true;
         }
      }
   } while (removed);
}

void
DestroyAttachment(HubAttachment *attachment)
{
   for (HubListNode *node = attachment->children; node != nullptr;) {
      HubListNode *next = node->next;
      free(node);
      node = next;
   }
   attachment->children = nullptr;
   DisplaySink *sink = attachment->sink;
   if (sink != nullptr) {
      if (sink->release != nullptr) {
         sink->release(sink);
      }
      free(sink);
   }
   free(attachment);
}

void
DestroyList(HubListNode **head)
{
   while (*head != nullptr) {
      HubListNode *node = *head;
      *head = node->next;
      DestroyAttachment(node->item);
      free(node);
   }
}

bool
ScaleEqual(const ScaleSpec *a, const ScaleSpec *b)
{
   if (a->mode != b->mode) {
      return false;
   }
   switch (a->mode) {
   case SCALE_FACTOR: return a->value.factor == b->value.factor;
   case SCALE_FIT_WIDTH:
   case SCALE_FIT_HEIGHT: return a->value.size == b->value.size;
   default: return true;
   }
}

bool
ScaleDiffers(const DisplaySink *sink, const DisplayMode *mode)
{
   if ((sink->caps.flags & SINKCAP_OWN_SCALING) != 0) {
      return false;
   }
   double fx, fy;
   DisplayHub_ScaleFactors(&sink->caps.scale, mode, &fx, &fy);
   return fx != 1.0 || fy != 1.0;
}

/* The new source of the attachment's sink against the hub's mode. */
HubAttachment *
RouteTarget(DisplayHub *hub, HubAttachment *attachment)
{
   if (DisplayHub_NeedsConversion(&hub->mode, attachment->sink)) {
      return DisplayHub_FindConverter(hub, attachment->sink);
   }
   return hub->primary;
}

bool
DisplayHub_RerouteOne(DisplayHub *hub, HubAttachment *attachment)
{
   HubAttachment *target = RouteTarget(hub, attachment);
   if (target == attachment->source) {
      return false;
   }
   LeaveSource(hub, attachment);
   JoinSource(attachment, target);
   return true;
}

}  // namespace

void
DisplayHub_ScaleFactors(const ScaleSpec *spec, const DisplayMode *mode, double *fx, double *fy)
{
   DISPLAY_VERIFY(spec != nullptr && mode != nullptr);
   double f;
   switch (spec->mode) {
   case SCALE_NONE: f = 1.0; break;
   case SCALE_FACTOR: f = spec->value.factor; break;
   case SCALE_FIT_WIDTH:
      f = mode->width == 0 ? 1.0 : (double)spec->value.size / (double)mode->width;
      break;
   case SCALE_FIT_HEIGHT:
      f = mode->height == 0 ? 1.0 : (double)spec->value.size / (double)mode->height;
      break;
   default:
      Panic_ConsoleAbort("ASSERT %s:%d scale mode %u\n", __FILE__, __LINE__, spec->mode);
   }
   *fx = f;
   *fy = f;
}

bool
SinkCaps_NeedsConversion(const DisplaySink *sink, const DisplayMode *mode)
{
   const SinkCaps *caps = &sink->caps;
   bool modePalette = mode->visual == DISPLAY_VISUAL_PSEUDO;
   if ((caps->flags & SINKCAP_ANY_FORMAT) == 0 &&
       (PixelOps_FormatId(caps->depth, caps->bitsPerPixel) !=
           PixelOps_FormatId(mode->depth, mode->bitsPerPixel) ||
        (caps->palette != 0) != modePalette)) {
      return true;
   }
   return (caps->flags & SINKCAP_PALETTE_OK) == 0 && modePalette;
}

bool
DisplayHub_NeedsConversion(const DisplayMode *mode, const DisplaySink *sink)
{
   DISPLAY_VERIFY(mode != nullptr && sink != nullptr);
   return ScaleDiffers(sink, mode) || SinkCaps_NeedsConversion(sink, mode) ||
          sink->caps.forceConvert != 0;
}

void
DisplayHub_Init(DisplayHub *hub, DisplaySink *primary)
{
   DISPLAY_VERIFY(hub != nullptr && primary != nullptr);
   DISPLAY_VERIFY(hub->pruning == 0);
   DISPLAY_VERIFY(hub->live == nullptr);
   DISPLAY_VERIFY(hub->detached == nullptr);
   DISPLAY_VERIFY(hub->iterators == nullptr);
   DISPLAY_VERIFY(hub->filters == nullptr);
   DISPLAY_VERIFY(hub->primary == nullptr);
   hub->primary = HubAttachment_Create(primary, hub, nullptr, HUB_KIND_PRIMARY);
}

HubAttachment *
HubAttachment_Create(DisplaySink *sink, DisplayHub *hub, HubAttachment *source, uint32_t kind)
{
   DISPLAY_VERIFY(sink != nullptr && hub != nullptr);
   DISPLAY_VERIFY(source != nullptr || hub->primary == nullptr);
   HubAttachment *a = static_cast<HubAttachment *>(HubAlloc(sizeof *a));
   a->kind = kind;
   a->sink = sink;
   if (source != nullptr) {
      JoinSource(a, source);
   }
   ListPush(&hub->live, a);
   if (sink->attached != nullptr) {
      sink->attached(sink, hub, a);
   }
   if (source != nullptr) {
      DisplaySource_SyncSink(HubAttachment_SourceObject(source), sink);
   }
   return a;
}

HubAttachment *
DisplayHub_Attach(DisplayHub *hub, uint32_t kind, DisplaySink *sink)
{
   DISPLAY_VERIFY(hub != nullptr && sink != nullptr);
   DISPLAY_VERIFY(kind >= HUB_KIND_CONSUMER && kind <= HUB_KIND_PLUGIN);
   HubAttachment *source = DisplayHub_NeedsConversion(&hub->mode, sink)
                              ? DisplayHub_FindConverter(hub, sink)
                              : hub->primary;
   DISPLAY_VERIFY(source != nullptr);
   return HubAttachment_Create(sink, hub, source, kind);
}

void
DisplayHub_Detach(DisplayHub *hub, HubAttachment *attachment)
{
   DISPLAY_VERIFY(hub != nullptr && attachment != nullptr);
   LeaveSource(hub, attachment);
   HubListNode *node = ListUnlink(&hub->live, attachment);
   DISPLAY_VERIFY(node != nullptr);
   free(node);
   ListPush(&hub->detached, attachment);
   if (hub->pruning == 0) {
      DisplayHub_Prune(hub);
   }
}

HubAttachment *
DisplayHub_FindAttachment(DisplayHub *hub, const DisplaySink *sink)
{
   DISPLAY_VERIFY(hub != nullptr);
   for (HubListNode *node = hub->live; node != nullptr; node = node->next) {
      if (node->item->sink == sink) {
         return node->item;
      }
   }
   return nullptr;
}

HubAttachment *
DisplayHub_FindConverter(DisplayHub *hub, DisplaySink *sink)
{
   DISPLAY_VERIFY(hub != nullptr && sink != nullptr);
   ConversionKey key = {};
   key.depth = hub->mode.depth;
   key.bitsPerPixel = hub->mode.bitsPerPixel;
   if (SinkCaps_NeedsConversion(sink, &hub->mode)) {
      key.depth = sink->caps.depth;
      key.bitsPerPixel = sink->caps.bitsPerPixel;
      key.palette = sink->caps.palette;
   }
   if (ScaleDiffers(sink, &hub->mode)) {
      key.scale = sink->caps.scale;
   }
   for (HubListNode *node = hub->live; node != nullptr; node = node->next) {
      HubAttachment *a = node->item;
      if (a->kind != HUB_KIND_CONVERTER || a->key.depth != key.depth ||
          a->key.bitsPerPixel != key.bitsPerPixel || a->key.palette != key.palette) {
         continue;
      }
      bool alone = a->children != nullptr && a->children->next == nullptr &&
                   a->children->item->sink == sink;
      if (ScaleEqual(&a->key.scale, &key.scale) || a->children == nullptr || alone) {
         a->key = key;
         return a;
      }
   }
   DisplaySink *forwarding =
      ForwardingSink_CreateConverter(key.depth, key.bitsPerPixel, key.palette, &key.scale);
   DISPLAY_VERIFY(forwarding != nullptr);
   HubAttachment *a = HubAttachment_Create(forwarding, hub, hub->primary, HUB_KIND_CONVERTER);
   a->key = key;
   return a;
}

bool
DisplayHub_Reroute(DisplayHub *hub, HubAttachment *attachment)
{
   DISPLAY_VERIFY(hub != nullptr && attachment != nullptr && attachment->sink != nullptr);
   if (!DisplayHub_RerouteOne(hub, attachment)) {
      return false;
   }
   DisplayHub_Prune(hub);
   DisplaySource_SyncSink(HubAttachment_SourceObject(attachment->source), attachment->sink);
   return true;
}

void
DisplayHub_SetMode(DisplayHub *hub, const DisplayMode *mode)
{
   DISPLAY_VERIFY(hub != nullptr && mode != nullptr);
   hub->mode = *mode;
   bool any = false;
   for (HubListNode *node = hub->live; node != nullptr; node = node->next) {
      HubAttachment *a = node->item;
      if (!HubAttachment_IsConsumer(a) || !DisplayHub_RerouteOne(hub, a)) {
         continue;
      }
      DISPLAY_VERIFY(a->sink != nullptr);
      DisplaySource *object = HubAttachment_SourceObject(a->source);
      DISPLAY_VERIFY(object != nullptr && object->ops.getSurface != nullptr);
      SurfaceRef surface;
      object->ops.getSurface(object, &surface);
      if (a->sink->setSurface != nullptr) {
         a->sink->setSurface(a->sink, &surface);
      }
      any = true;
   }
   if (any) {
      DisplayHub_Prune(hub);
   }
}

void
DisplayHub_IterBegin(DisplayHub *hub, DisplayHubIter *iter, HubAttachment *root)
{
   DISPLAY_VERIFY(hub != nullptr && iter != nullptr && root != nullptr);
   iter->current = FirstPassing(hub, root->children);
   iter->returned = nullptr;
   iter->next = hub->iterators;
   hub->iterators = iter;
}

DisplaySink *
DisplayHub_IterNext(DisplayHub *hub, DisplayHubIter *iter)
{
   DISPLAY_VERIFY(hub != nullptr && iter != nullptr);
   HubListNode *node = iter->current;
   if (node == nullptr) {
      iter->returned = nullptr;
      return nullptr;
   }
   DISPLAY_VERIFY(node->item != nullptr && node->item->sink != nullptr);
   iter->current = FirstPassing(hub, node->next);
   iter->returned = node->item;
   return node->item->sink;
}

void
DisplayHub_IterEnd(DisplayHub *hub, DisplayHubIter *iter)
{
   DISPLAY_VERIFY(hub != nullptr && iter != nullptr);
   DisplayHubIter *it = hub->iterators;
   while (it != nullptr) {
      DisplayHubIter *next = it->next;
      bool last = it == iter;
      hub->iterators = next;
      if (last) {
         break;
      }
      it = next;
   }
}

void
DisplayHub_OnlyTo(DisplayHub *hub, DisplaySink *sink)
{
   static bool warned;
   DISPLAY_VERIFY(hub != nullptr);
   if (hub->iterators != nullptr && !warned) {
      warned = true;
      Log_Warning("Display: a filter is set while an iteration is active.\n");
   }
   HubFilter *f = static_cast<HubFilter *>(HubAlloc(sizeof *f));
   f->predicate = OnlyToPredicate;
   f->attachment = sink != nullptr ? DisplayHub_FindAttachment(hub, sink) : nullptr;
   f->next = hub->filters;
   hub->filters = f;
}

void
DisplayHub_OnlyToEnd(DisplayHub *hub, DisplaySink *sink)
{
   DISPLAY_VERIFY(hub != nullptr && hub->filters != nullptr);
   HubAttachment *a = sink != nullptr ? DisplayHub_FindAttachment(hub, sink) : nullptr;
   HubFilter *f = hub->filters;
   DISPLAY_VERIFY(f->predicate == OnlyToPredicate && f->attachment == a);
   hub->filters = f->next;
   free(f);
}

void
DisplayHub_FreeDetached(DisplayHub *hub)
{
   DISPLAY_VERIFY(hub != nullptr);
   DestroyList(&hub->detached);
}

void
DisplayHub_Destroy(DisplayHub *hub)
{
   DISPLAY_VERIFY(hub != nullptr);
   DISPLAY_VERIFY(hub->pruning == 0);
   DISPLAY_VERIFY(hub->iterators == nullptr);
   DISPLAY_VERIFY(hub->filters == nullptr);
   /* Consumers go before their sources, so a source never sees children at its release. */
   while (hub->live != nullptr) {
      HubListNode *pick = nullptr;
      for (HubListNode *node = hub->live; node != nullptr; node = node->next) {
         if (node->item->children == nullptr) {
            pick = node;
            break;
         }
      }
      DISPLAY_VERIFY(pick != nullptr);
      HubAttachment *a = pick->item;
      LeaveSource(hub, a);
      free(ListUnlink(&hub->live, a));
      DestroyAttachment(a);
   }
   DestroyList(&hub->detached);
   hub->primary = nullptr;
}

uint32_t
HubAttachment_ChildCount(const HubAttachment *attachment)
{
   DISPLAY_VERIFY(attachment != nullptr);
   uint32_t n = 0;
   for (const HubListNode *node = attachment->children; node != nullptr; node = node->next) {
      n++;
   }
   return n;
}

DisplaySource *
HubAttachment_SourceObject(const HubAttachment *attachment)
{
   DISPLAY_VERIFY(attachment != nullptr && attachment->sink != nullptr);
   DisplaySource *object = nullptr;
   if (attachment->kind == HUB_KIND_PRIMARY) {
      object = DisplaySource_FromSink(attachment->sink);
   } else if (attachment->kind == HUB_KIND_CONVERTER) {
      object = ForwardingSink_Converter(attachment->sink);
   }
   DISPLAY_VERIFY(object != nullptr);
   return object;
}

bool
HubAttachment_IsConsumer(const HubAttachment *attachment)
{
   return attachment->kind >= HUB_KIND_CONSUMER && attachment->kind <= HUB_KIND_PLUGIN;
}
