/*
 * soapRegistry.cpp --
 *
 *    The two schema registries: schema type name -> GType, and module key
 *    -> SoapSchemaModule. Each is created on first lookup and filled by
 *    the registration functions of the library's table, the base module's
 *    first, then the service module's: the generated binding's type and
 *    module-registry functions (gBindingRegistration below). Used on the
 *    poll-loop thread only. Also the getters of the two schema faults the
 *    sessions branch on.
 */
#include "soapclient/soapClientInt.h"

#include "soapclient/soapBinding.h"

namespace {

/* The binding's registration functions, in calling order. */
const SoapSchemaRegistration gBindingRegistration = {
   {soap_base_types_register, soap_schema_register_types},
   {soap_base_modules_register, quarn_ombrel_register_versions}};

const SoapSchemaRegistration *gRegistration = &gBindingRegistration;
GHashTable *gTypes;
GHashTable *gModules;

void
SoapModuleFree(gpointer data)
{
   SoapSchemaModule *module = static_cast<SoapSchemaModule *>(data);
   g_ptr_array_unref(module->namespaces);
   g_free(module);
}

GHashTable *
SoapRegistryCreate(GHashTable **slot, GDestroyNotify freeValue,
                   const SoapSchemaRegisterFn (&fns)[2], const char *what)
{
   if (*slot == NULL) {
      GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, NULL, freeValue);
      if (table == NULL) {
         g_critical("soapclient: cannot create the %s registry", what);
         return NULL;
      }
      *slot = table;
      for (SoapSchemaRegisterFn fn : fns) {
         if (fn != NULL) {
            fn(table);
         }
      }
   }
   return *slot;
}

} // namespace

SoapSchemaModule *
soap_schema_module_new(const char *module, gint32 flags)
{
   SoapSchemaModule *record = g_new0(SoapSchemaModule, 1);
   record->module = module;
   record->namespaces = g_ptr_array_new();
   record->flags = flags;
   return record;
}

GType
soap_schema_lookup_type(const char *name)
{
   GHashTable *table = SoapRegistryCreate(&gTypes, NULL, gRegistration->types, "schema-name");
   if (table == NULL || name == NULL) {
      return 0;
   }
   return (GType)GPOINTER_TO_SIZE(g_hash_table_lookup(table, name));
}

SoapSchemaModule *
soap_schema_lookup_module(const char *key)
{
   GHashTable *table =
      SoapRegistryCreate(&gModules, SoapModuleFree, gRegistration->modules, "schema-module");
   if (table == NULL || key == NULL) {
      return NULL;
   }
   return static_cast<SoapSchemaModule *>(g_hash_table_lookup(table, key));
}

void
SoapRegistry_SetRegistration(const SoapSchemaRegistration *registration)
{
   gRegistration = registration != NULL ? registration : &gBindingRegistration;
   g_clear_pointer(&gTypes, g_hash_table_unref);
   g_clear_pointer(&gModules, g_hash_table_unref);
}

GType
soap_not_authenticated_fault_get_type(void)
{
   return quarn_ombrel_fault_not_authenticated_get_type();
}

GType
soap_sspi_challenge_fault_get_type(void)
{
   return quarn_ombrel_fault_sspichallenge_get_type();
}
