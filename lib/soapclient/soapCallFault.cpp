/*
 * soapCallFault.cpp --
 *
 *    SoapCallFault, the runtime's fault for an answer that was missing or
 *    could not be read: the transport's error kind, the HTTP status and
 *    the body text. Callers tell it from the server's faults by its type.
 */
#include "soapclient/soapClientInt.h"

#include "soapclient/soapBindingInt.h"

namespace {

struct SoapCallFaultObject {
   SoapSchemaFault parent;
   guint kind;
   glong status;
   char *body;
};

enum { PROP_0, PROP_KIND, PROP_STATUS, PROP_BODY };

gpointer gParentClass;

SoapCallFaultObject *
Self(GObject *object)
{
   return G_TYPE_CHECK_INSTANCE_CAST(object, soap_call_fault_get_type(), SoapCallFaultObject);
}

void
SoapCallFaultSetProperty(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
   SoapCallFaultObject *self = Self(object);
   switch (id) {
   case PROP_KIND:
      self->kind = g_value_get_uint(value);
      break;
   case PROP_STATUS:
      self->status = g_value_get_long(value);
      break;
   case PROP_BODY:
      g_free(self->body);
      self->body = g_value_dup_string(value);
      break;
   default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
   }
}

void
SoapCallFaultGetProperty(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
   SoapCallFaultObject *self = Self(object);
   switch (id) {
   case PROP_KIND:
      g_value_set_uint(value, self->kind);
      break;
   case PROP_STATUS:
      g_value_set_long(value, self->status);
      break;
   case PROP_BODY:
      g_value_set_string(value, self->body);
      break;
   default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
   }
}

void
SoapCallFaultFinalize(GObject *object)
{
   g_free(Self(object)->body);
   G_OBJECT_CLASS(gParentClass)->finalize(object);
}

void
SoapCallFaultClassInit(gpointer klass, gpointer)
{
   gParentClass = g_type_class_peek_parent(klass);
   GObjectClass *object = G_OBJECT_CLASS(klass);
   object->set_property = SoapCallFaultSetProperty;
   object->get_property = SoapCallFaultGetProperty;
   object->finalize = SoapCallFaultFinalize;
   auto flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY);
   g_object_class_install_property(object, PROP_KIND,
      g_param_spec_uint("kind", "kind", "transport error kind", 0, G_MAXUINT32, 0, flags));
   g_object_class_install_property(object, PROP_STATUS,
      g_param_spec_long("status", "status", "HTTP status", 0, G_MAXINT32, 0, flags));
   g_object_class_install_property(object, PROP_BODY,
      g_param_spec_string("body", "body", "unreadable answer", "", flags));
}

} // namespace

GType
soap_call_fault_get_type(void)
{
   static gsize id;
   if (g_once_init_enter(&id)) {
      GType type = g_type_register_static_simple(
         soap_schema_fault_get_type(), g_intern_static_string("SoapCallFault"),
         sizeof(SoapFaultClass), SoapCallFaultClassInit, sizeof(SoapCallFaultObject), NULL,
         (GTypeFlags)0);
      g_once_init_leave(&id, type);
   }
   return id;
}

GObject *
SoapCallFault_New(guint kind, glong status, const char *body)
{
   if (body == NULL) {
      return G_OBJECT(g_object_new(soap_call_fault_get_type(), "kind", kind, "status", status,
                                   NULL));
   }
   return G_OBJECT(g_object_new(soap_call_fault_get_type(), "kind", kind, "status", status,
                                "body", body, NULL));
}

guint
soap_call_fault_get_kind(GObject *fault)
{
   return Self(fault)->kind;
}

glong
soap_call_fault_get_status(GObject *fault)
{
   return Self(fault)->status;
}

const char *
soap_call_fault_get_body(GObject *fault)
{
   return Self(fault)->body;
}
