/*
 * fileXferItems.cpp --
 *
 *    A transfer of items into the guest (FileXfer_SendItems): the items'
 *    host paths and guest names become the lists of one
 *    FileXfer_HostToGuestList transfer, started again after a failed
 *    step of the guest (FILEXFER_E_FAILED) as often as the caller allows.
 */
#include "qor/tools/fileXfer.h"

#include <string>

#include "log/log.h"

namespace {

struct ItemsXfer {
   std::string hosts, guests, dest;   /* NUL-terminated paths, one per item */
   FileXferSendFn send;
   GuestCmdStatus *status;
   FileXferDoneFn done;
   void *data, *data2;
   uint32_t options;
   uint32_t retriesLeft;
};

bool ItemsDone(bool success, int status, void *data, void *);

void
StartItems(ItemsXfer *x)
{
   FileXfer_HostToGuestList(x->hosts.data(), x->hosts.size(), x->guests.data(), x->guests.size(),
                            x->dest.data(), x->dest.size(), x->send, x->status, ItemsDone, x,
                            nullptr, x->options);
}

bool
ItemsDone(bool success, int status, void *data, void *)
{
   ItemsXfer *x = static_cast<ItemsXfer *>(data);
   if (!success && status == FILEXFER_E_FAILED && x->retriesLeft > 0) {
      x->retriesLeft--;
      Log_Message("FileXfer: a step of the items' transfer failed; %u more tries.\n",
                  x->retriesLeft);
      StartItems(x);
      return true;
   }
   bool answer = x->done(success, status, x->data, x->data2);
   delete x;
   return answer;
}

}  // namespace

void
FileXfer_SendItems(const GuestOpsItem *items, size_t count, const char *guestDest,
                   uint32_t retries, FileXferSendFn send, GuestCmdStatus *status,
                   FileXferDoneFn done, void *data, void *data2, uint32_t options)
{
   if (count == 0) {
      (void)done(false, FILEXFER_E_NAME, data, data2);
      return;
   }
   ItemsXfer *x = new ItemsXfer{{}, {}, guestDest != nullptr ? guestDest : "", send, status,
                                done, data, data2, options, retries};
   for (size_t i = 0; i < count; i++) {
      x->hosts += items[i].hostPath;
      x->hosts += '\0';
      x->guests += items[i].guestName;
      x->guests += '\0';
   }
   StartItems(x);
}
