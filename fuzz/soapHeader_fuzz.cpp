// Fuzz target: the web-service transport's header function over arbitrary
// received header lines (split at each '\n', which stays on its line), as
// libcurl hands them over one by one; a refused line ends the run.
#include <cstdlib>
#include <cstring>
#include <string>

#include "soapclient/soapClientInt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   SoapTransfer *t = soap_transfer_new("http://127.0.0.1/", SOAP_METHOD_GET, 0, NULL, NULL,
                                       NULL, NULL);
   const char *p = reinterpret_cast<const char *>(data);
   const char *end = p + size;
   while (p < end) {
      const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
      size_t length = nl != NULL ? (size_t)(nl - p) + 1 : (size_t)(end - p);
      std::string line(p, length);
      size_t n = SoapTransferHeader(line.data(), 1, line.size(), t);
      if (n != 0 && n != line.size()) {
         abort();
      }
      if (n == 0) {
         break;
      }
      p += length;
   }
   for (const curl_slist *l = SoapTransfer_ReceivedHeaders(t); l != NULL; l = l->next) {
      size_t n = strlen(l->data);
      if (n != 0 && (l->data[n - 1] == '\n')) {
         abort();
      }
   }
   soap_transfer_free(t);
   return 0;
}
