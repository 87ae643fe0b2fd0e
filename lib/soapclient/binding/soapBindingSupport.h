/*
 * soapBindingSupport.h --
 *
 *    What the generated binding code (C) calls besides GLib: the
 *    runtime's quarks, boxed date-time type, invoke and call result type
 *    (declared again here in C form), the instance initialiser every class shares, the shared empty
 *    text, the property installation step, the stores of the properties
 *    that name server objects, and the unknown-property-id warning. Not
 *    exported from the shared library.
 */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* The runtime's (soapclient.h). */
GQuark soap_prop_ns_quark(void);
GQuark soap_type_info_quark(void);
GQuark soap_prop_elem_type_quark(void);
GQuark soap_schema_ns_quark(void);
GType soap_time_get_type(void);
typedef struct _SoapConnection SoapConnection;
typedef struct _SoapCall SoapCall;
void SoapConnection_Invoke(SoapConnection *connection, GObject *proxy, const char *method,
                           SoapCall *call, ...);
void soap_call_set_result_type(SoapCall *call, GType type, gboolean isArray);

/* The flag of an optional property: stored only with its set mark. */
#ifndef SOAP_PARAM_OPTIONAL
#define SOAP_PARAM_OPTIONAL (1 << G_PARAM_USER_SHIFT)
#endif

/*
 * What a property's kind asks of the encoder and decoder beyond its GType:
 * a short property's int values (or array elements) are written as shorts,
 * and a link points at an object it holds no reference to, so a decoded
 * object keeps its links' objects alive itself.
 */
#define SOAP_PROP_MARK_SHORT 1u
#define SOAP_PROP_MARK_LINK 2u
void soap_binding_mark(GParamSpec *spec, guint mark);
/* The marks of spec (0 for none). */
guint soap_binding_marks(GParamSpec *spec);

/* The bounds of every float property (0.0, the default, lies inside). */
#define SOAP_BINDING_FLOAT_MIN (-G_MAXFLOAT)
#define SOAP_BINDING_FLOAT_MAX G_MAXFLOAT

/* The one empty text of every nick, blurb and string default. */
extern const char soap_binding_empty_text[];

/* The empty initialiser of every generated class: instances start zero-filled. */
void soap_schema_instance_init(GTypeInstance *instance, gpointer klass);

/* The runtime's base namespace text (that of soap_schema_ns_quark). */
const char *soap_binding_base_namespace(void);

/*
 * Attaches the interned namespace text (ns: a static text) and, for an
 * array (elementType not 0), the element GType, then installs spec under
 * id. The class takes the spec.
 */
void soap_binding_install(GObjectClass *klass, guint id, GParamSpec *spec, const char *ns,
                          GType elementType);

/* Enters type under its wire name (read back from the type) into a schema-name table. */
void soap_binding_enter(GHashTable *table, GType type);

/*
 * The warning for a property id that a class does not have: warning
 * level, default domain; where is the accessor's source location.
 */
void soap_binding_warn_invalid_id(GObject *object, guint id, GParamSpec *pspec,
                                  const char *where);

/* Frees an owned GValueArray (NULL allowed). */
void soap_binding_free_array(GValueArray *array);

/*
 * The properties that name server objects keep ids. connection is the
 * holder's connection field, which takes the connection of a proxy
 * stored into it.
 *
 * A reference: *id (owned text) and *type; the stored type is the
 * declared class until a proxy is given, then that proxy's own type.
 */
void soap_binding_store_reference(gpointer *connection, gchar **id, GType *type,
                                  const GValue *value, GType declared);
/* An array of references: *ids (string values) and *types (one GType per id); NULL elements skipped. */
void soap_binding_store_reference_array(gpointer *connection, GValueArray **ids,
                                        GArray **types, const GValue *value);
/* An any value: a proxy is held as its id text with *type its GType; anything else is copied. */
void soap_binding_store_any(gpointer *connection, GValue *held, GType *type,
                            const GValue *value);
/* Reads an any value: a held proxy id comes back as the proxy that the connection's manager hands out. */
void soap_binding_read_any(gpointer connection, const GValue *held, GType type, GValue *value);
/*
 * Reads a reference (id NULL: nothing) or an array of references (ids
 * NULL: nothing) as the proxies the connection's manager has registered
 * or makes on the spot; without a connection nothing is read.
 */
void soap_binding_read_reference(gpointer connection, const gchar *id, GType type, GValue *value);
void soap_binding_read_reference_array(gpointer connection, GValueArray *ids, GArray *types,
                                       GValue *value);
/*
 * A holder drops the reference it kept by id: a registered proxy that
 * nobody claimed (it holds only its floating reference) is destroyed;
 * a claimed one stays as it was.
 */
void soap_binding_release_reference(gpointer connection, const gchar *id);
/* The same for every id of an array of references (types NULL: plain values, nothing to drop). */
void soap_binding_release_reference_array(gpointer connection, GValueArray *ids, GArray *types);
/*
 * An array of any values: one whose every element holds a proxy class
 * (element 0 included; NULL objects passed over) as an id array with
 * *types; any other (empty, plain or mixed) copied whole, *types NULL.
 */
void soap_binding_store_any_array(gpointer *connection, GValueArray **values, GArray **types,
                                  const GValue *value);
/* Frees an id or value array and its GType array (NULL allowed). */
void soap_binding_free_id_array(GValueArray *ids, GArray *types);
/* Unsets a held any value (uninitialised allowed). */
void soap_binding_free_any(GValue *held);
/* Drops a held any value: a proxy it names by id (*type not 0) is released first; *type becomes 0. */
void soap_binding_release_any(gpointer connection, GValue *held, GType *type);

/*
 * The root's finalizer: the holder's connection field leaves the
 * connection's record of the fields that name it (and reads NULL).
 */
void soap_binding_forget_connection(gpointer *connection);

/*
 * A link points at a record that another object owns: no reference is
 * taken, but *field is a weak pointer, so it reads NULL once the record
 * is gone. free_link removes the weak pointer (the finalizer's step).
 */
void soap_binding_store_link(gpointer *field, const GValue *value, GType declared);
void soap_binding_free_link(gpointer *field);

/*
 * Enters one module record into a schema-module registry: key -> module
 * text, flags and the namespace names (count texts). Key, module and
 * names are static texts; the names are kept in their interned form, the
 * one the properties' namespace data points at. An equal key replaces
 * the record before it (the registry frees that one).
 */
void soap_binding_enter_module(GHashTable *table, const char *key, const char *module,
                               gint32 flags, const char *const *names, guint count);

/* Frees a secret property's text (NULL allowed) after overwriting it. */
void soap_binding_free_secret(gchar *text);

/* Overwrites the text a string value holds (a secret argument, once written); NULL allowed. */
void soap_binding_wipe_text(GValue *value);

/*
 * For the tests: a function called with each secret text right after it
 * was overwritten (its old length; the block is still allocated), before
 * it is freed or unset. NULL removes it.
 */
typedef void (*SoapBindingWipeHook)(const char *text, size_t length);
void soap_binding_set_wipe_hook(SoapBindingWipeHook hook);

G_GNUC_END_IGNORE_DEPRECATIONS
G_END_DECLS
