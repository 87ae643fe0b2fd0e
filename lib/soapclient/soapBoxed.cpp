/*
 * soapBoxed.cpp --
 *
 *    The three boxed value types of the wire format (a point in time, a
 *    schema text, a byte array) and the GValue helpers. Each type is
 *    registered once under GLib's one-time guard, so that threads asking
 *    for it at the same time all get the one GType.
 */
#include "soapclient/soapClientInt.h"

#include <cstring>

namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

gpointer
SoapTimeCopy(gpointer boxed)
{
   return g_memdup2(boxed, sizeof(GTimeVal));
}

G_GNUC_END_IGNORE_DEPRECATIONS

gpointer
SoapTextCopy(gpointer boxed)
{
   return g_strdup(static_cast<const char *>(boxed));
}

gpointer
SoapBinaryCopy(gpointer boxed)
{
   const GByteArray *src = static_cast<const GByteArray *>(boxed);
   GByteArray *copy = g_byte_array_sized_new(src->len);
   g_byte_array_set_size(copy, src->len);
   if (src->len != 0) {
      memcpy(copy->data, src->data, src->len);
   }
   return copy;
}

void
SoapBinaryFree(gpointer boxed)
{
   g_byte_array_free(static_cast<GByteArray *>(boxed), TRUE);
}

GType
SoapBoxedRegister(gsize *id, const char *name, GBoxedCopyFunc copy, GBoxedFreeFunc free)
{
   if (g_once_init_enter(id)) {
      GType type = g_boxed_type_register_static(g_intern_static_string(name), copy, free);
      g_once_init_leave(id, type);
   }
   return *id;
}

gsize gTimeType;
gsize gTextType;
gsize gBinaryType;

} // namespace

GType
soap_time_get_type(void)
{
   return SoapBoxedRegister(&gTimeType, "SoapTime", SoapTimeCopy, g_free);
}

GType
soap_text_get_type(void)
{
   return SoapBoxedRegister(&gTextType, "SoapText", SoapTextCopy, g_free);
}

GType
soap_binary_get_type(void)
{
   return SoapBoxedRegister(&gBinaryType, "SoapBinary", SoapBinaryCopy, SoapBinaryFree);
}

void
soap_value_clear(GValue *value)
{
   if (value != NULL && G_IS_VALUE(value)) {
      g_value_unset(value);
   }
}

void
soap_object_get_value_property(GObject *object, const char *name, GValue *out)
{
   g_return_if_fail(G_IS_OBJECT(object) && name != NULL && out != NULL);
   GValue boxed = G_VALUE_INIT;
   g_value_init(&boxed, G_TYPE_VALUE);
   g_object_get_property(object, name, &boxed);
   soap_value_clear(out);
   const GValue *inner = static_cast<const GValue *>(g_value_get_boxed(&boxed));
   if (inner != NULL && G_IS_VALUE(inner)) {
      g_value_init(out, G_VALUE_TYPE(inner));
      g_value_copy(inner, out);
   }
   g_value_unset(&boxed);
}

void
soap_object_set_value_property(GObject *object, const char *name, const GValue *value)
{
   g_return_if_fail(G_IS_OBJECT(object) && name != NULL);
   GValue boxed = G_VALUE_INIT;
   g_value_init(&boxed, G_TYPE_VALUE);
   g_value_set_boxed(&boxed, value);
   g_object_set_property(object, name, &boxed);
   g_value_unset(&boxed);
}
