/*
 * soapNameSet.cpp --
 *
 *    The name set every SoapConnection carries: the server methods of the
 *    binding, each with a flag (1: a method that changes who is logged in
 *    or how the session stands, which an application leaves to the
 *    session). The entries come from soapNameSet.txt, which the build
 *    compiles into the table below; the runtime itself does not consult
 *    them.
 */
#include "soapclient/soapClientInt.h"

const SoapNameEntry kSoapNameSet[] = {
#include "soapNameSet.inc"
};
const size_t kSoapNameSetCount = G_N_ELEMENTS(kSoapNameSet);

GHashTable *
soap_name_set_new(void)
{
   GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
   if (table == NULL) {
      g_critical("cannot create the connection name set");
      return NULL;
   }
   for (const SoapNameEntry &entry : kSoapNameSet) {
      g_hash_table_insert(table, g_strdup(entry.name), GINT_TO_POINTER(entry.flag));
   }
   return table;
}
