/*
 * soapProxyManager.cpp --
 *
 *    SoapProxyManager: one proxy per server object id for a connection,
 *    and the property updates of watched objects. A watch registers a
 *    property filter with the server's property collector; the update loop
 *    waits for update sets and applies each change to the proxies' GObject
 *    properties by property path.
 *
 *    Tables (all keyed by pointer unless said otherwise):
 *       byId / idOf        id text (owned) <-> proxy, not referenced; a
 *                          weak reference unregisters a finalized proxy;
 *       filters            watched object (referenced: the watch's own
 *                          reference) -> its filter id (owned);
 *       pendingCalls       caller's SoapCall -> object, and
 *       pendingObjects     object -> caller's SoapCall or NULL: watches
 *                          whose filter has not yet reported the object;
 *                          weak references on both clear the pair;
 *       requested          objects with a filter request in flight (the
 *                          in-flight count, at most six);
 *       keptTasks          server tasks outside the watched kinds, kept
 *                          alive (referenced) between enter and leave.
 *
 *    Update loop: Idle --start--> Waiting (one wait-for-updates request,
 *    the current call) --answer--> applied, Waiting again; a failure of
 *    another kind than stale version, not-authenticated, connection
 *    refused or a wait that the transport's deadline ended (Waiting again
 *    at once) waits in Retrying (a one-shot poll callback, one second
 *    doubling to one minute) before Waiting; stop (logout) and
 *    finalizing end it from any state.
 *
 *    Poll-loop thread only.
 */
#include "soapclient/soapClientInt.h"

#include "soapclient/soapBinding.h"
#include "soapclient/soapBindingInt.h"
#include "soapclient/binding/soapBindingSupport.h"

#include <cstring>
#include <string>
#include <vector>

// A slot stays taken until the object's enter update has been applied or the request has failed,
// not just until the server returns the filter. With six slots taken, further watches stay in the
// queue.
#define SOAP_MAX_FILTER_REQUESTS 6
// Both delays are in microseconds. Successive failures wait 1, 2, 4, 8, 16 and 32 seconds, and
// then 60, because doubling 32 gives 64 and the upper bound cuts it.
#define SOAP_RETRY_FIRST_US 1000000
#define SOAP_RETRY_LAST_US 60000000
/* The internal call's object data: the object whose filter it registers. */
#define SOAP_WATCH_OBJECT_KEY "soap-watch-object"
/* The task filter's traversal: from the task manager's object over its recent tasks. */
#define SOAP_TASK_TRAVERSAL_NAME "recentTasks"
#define SOAP_TASK_TRAVERSAL_PATH "recentTask"

// GValueArray and its functions are deprecated in GLib, yet the binding's array properties use
// that type. The matching end macro is at the bottom of the file.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* The values of the schema's change operations and object update kinds. */
enum {
   // These numbers are compared with the "op" property read from a change record, so they must
   // stay equal to the schema's values. ApplyChange handles the two remove kinds alike.
   SOAP_CHANGE_ASSIGN = 0,
   SOAP_CHANGE_ADD = 1,
   SOAP_CHANGE_REMOVE = 2,
   SOAP_CHANGE_INDIRECT_REMOVE = 3,
};
enum {
   // Compared with the "kind" property of an object update. Modify and enter both apply their
   // changes; enter can also complete a pending watch, and leave applies no changes.
   SOAP_UPDATE_MODIFY = 0,
   SOAP_UPDATE_ENTER = 1,
   SOAP_UPDATE_LEAVE = 2,
};

// A watch that waits for a free request slot. Pump frees it when it takes it off the queue;
// finalizing frees those still queued. The object pointer may be stale and must not be
// dereferenced before the pending table has been checked.
struct WatchRequest {
   GObject *object;   /* not referenced: the pending table says whether it still lives */
   gboolean partial;
};

// Ownership differs from table to table: filters and keptTasks keep their objects alive, while
// byId, idOf, requested and the pending tables hold bare pointers. The bare ones depend on weak
// references to be cleared, so an entry added there needs its weak reference too.
struct _SoapProxyManager {
   GObject parent;
   SoapConnection *connection;   /* not referenced: the connection owns the manager */
   GHashTable *byId;
   GHashTable *idOf;
   GHashTable *filters;
   GHashTable *pendingCalls;
   GHashTable *pendingObjects;
   GHashTable *requested;
   GHashTable *keptTasks;
   GHashTable *internal;         /* the manager's calls in flight (referenced) */
   // First in, first out. Entries are not taken out when a watch goes away; Pump skips them when
   // it reaches them.
   GQueue *queue;
   guint inFlight;
   // Referenced, and NULL until the manager is started. While it is NULL neither Pump nor
   // UpdateLoop sends anything.
   GObject *collector;
   // Owned text from the last update set, passed to the next wait. It is NULL before the first set
   // and again after a stale-version fault.
   char *version;
   gboolean stop;
   // TRUE while a wait request is out. It keeps UpdateLoop from sending a second one.
   gboolean updating;
   // The wait request itself, with the reference that soap_call_new gave. ClearCurrent disconnects
   // both handlers before it drops that reference.
   SoapCall *current;
   gulong handlers[2];
   // The last delay used, or 0 when the last answer was a success or nothing has failed yet. Zero
   // makes the next failure start at the first delay.
   gint64 retryUs;
   // TRUE only while the poll callback is registered, so that CancelRetry does not remove one that
   // was not added.
   gboolean retryArmed;
};

namespace {

struct SoapProxyManagerClass {
   GObjectClass parent;
};

gpointer gParentClass;

void ProxyGone(gpointer data, GObject *proxy);
void PendingObjectGone(gpointer data, GObject *object);
void PendingCallGone(gpointer data, GObject *call);
void Pump(SoapProxyManager *self);
void UpdateLoop(SoapProxyManager *self);

SoapProxy *
AsProxy(GObject *object)
{
   // A checked cast: GLib logs a warning when the object is not a proxy, but the pointer comes
   // back all the same.
   return G_TYPE_CHECK_INSTANCE_CAST(object, soap_proxy_get_type(), SoapProxy);
}

void
ProxyGone(gpointer data, GObject *proxy)
{
   // Runs as a weak notification while the proxy is being disposed of, so the pointer serves as a
   // table key and is not used as an object.
   SoapProxyManager *manager = static_cast<SoapProxyManager *>(data);
   const char *id = static_cast<const char *>(g_hash_table_lookup(manager->idOf, proxy));
   g_return_if_fail(id != NULL);
   // The byId entry has to go first: id points to text owned by idOf, and removing the idOf entry
   // frees it.
   g_hash_table_remove(manager->byId, id);
   g_hash_table_remove(manager->idOf, proxy);
   g_hash_table_remove(manager->requested, proxy);
}

/* Removes a pending watch pair and its weak references; the caller's call, or NULL. */
SoapCall *
Unpend(SoapProxyManager *self, GObject *object)
{
   gpointer call = NULL;
   // The extended lookup tells an object that is not pending from one that is pending without a
   // caller's call. Both give NULL to the caller, but the second still has a weak reference and an
   // entry to remove.
   if (!g_hash_table_lookup_extended(self->pendingObjects, object, NULL, &call)) {
      return NULL;
   }
   // The function and data must be the same pair that was given to g_object_weak_ref, or GLib
   // finds no match and the notification stays in place.
   g_object_weak_unref(object, PendingObjectGone, self);
   g_hash_table_remove(self->pendingObjects, object);
   if (call != NULL) {
      g_object_weak_unref(G_OBJECT(call), PendingCallGone, self);
      g_hash_table_remove(self->pendingCalls, call);
   }
   return static_cast<SoapCall *>(call);
}

void
PendingObjectGone(gpointer data, GObject *object)
{
   SoapProxyManager *self = static_cast<SoapProxyManager *>(data);
   // The object's own weak reference is used up by this notification, so just the call's is
   // dropped. Without that, the call's later end would run PendingCallGone for a pair that no
   // longer exists.
   gpointer call = g_hash_table_lookup(self->pendingObjects, object);
   g_hash_table_remove(self->pendingObjects, object);
   if (call != NULL) {
      g_object_weak_unref(G_OBJECT(call), PendingCallGone, self);
      g_hash_table_remove(self->pendingCalls, call);
   }
}

void
PendingCallGone(gpointer data, GObject *call)
{
   SoapProxyManager *self = static_cast<SoapProxyManager *>(data);
   // The mirror case: the caller let go of its call before the filter reported. The whole pair is
   // dropped, so a request still in the queue for this object is skipped by Pump.
   gpointer object = g_hash_table_lookup(self->pendingCalls, call);
   g_hash_table_remove(self->pendingCalls, call);
   if (object != NULL) {
      g_object_weak_unref(G_OBJECT(object), PendingObjectGone, self);
      g_hash_table_remove(self->pendingObjects, object);
   }
}

/* Drops an in-flight filter request of object (once). */
void
EndRequest(SoapProxyManager *self, GObject *object)
{
   // The table is the guard for the counter. A second call for the same object finds no entry and
   // leaves inFlight alone, so the enter update and a failed request can both end here without
   // counting down twice.
   if (g_hash_table_remove(self->requested, object)) {
      g_assert(self->inFlight > 0);
      self->inFlight--;
   }
}

/* Completes a pending watch: the pair goes, the caller's call gets the outcome. */
void
CompleteWatch(SoapProxyManager *self, GObject *object, gboolean ok, GValue *value)
{
   // The pair is removed before the call completes, so a handler that runs on completion and
   // watches or unwatches the object already sees the new state.
   SoapCall *call = Unpend(self, object);
   EndRequest(self, object);
   if (call != NULL) {
      // Unpend has dropped the weak reference, and a completion handler may release the last other
      // reference. This one keeps the call valid until soap_call_complete returns.
      g_object_ref(call);
      soap_call_complete(call, ok, value);
      g_object_unref(call);
   }
   // The freed slot is used at once for the next queued watch.
   Pump(self);
}

/* A value holding a reference to object (as its own class). */
void
ObjectValue(GValue *value, gpointer object)
{
   // Initialized with the object's actual class, not with GObject, so that a receiver can test the
   // value for a specific fault or proxy type.
   g_value_init(value, G_OBJECT_TYPE(object));
   g_value_set_object(value, object);
}

/* Appends item to a GValue array (copied) and drops the caller's reference when asked. */
void
AppendObject(GValueArray *array, gpointer item, gboolean drop)
{
   GValue value = G_VALUE_INIT;
   ObjectValue(&value, item);
   // The append copies the value and so takes a reference of its own. The local value can be
   // unset, and with drop set the caller's reference is then given up, leaving the array as the
   // holder.
   g_value_array_append(array, &value);
   g_value_unset(&value);
   if (drop) {
      g_object_unref(item);
   }
}

/* Sets an array property from items (NULL items skipped). */
void
SetArray(GObject *object, const char *name, const std::vector<gpointer> &items, gboolean drop)
{
   GValueArray *array = g_value_array_new(0);
   for (gpointer item : items) {
      if (item != NULL) {
         AppendObject(array, item, drop);
      }
   }
   // A boxed property copies the array it is given, so the local one is freed right after. NULL
   // items were left out, which means a record that could not be created shortens the list and
   // does not put an empty element in it.
   g_object_set(object, name, array, NULL);
   g_value_array_free(array);
}

GObject *
NewSpec(GType type)
{
   GObject *object = G_OBJECT(g_object_new(type, NULL));
   if (object == NULL) {
      g_critical("cannot create a %s", g_type_name(type));
   }
   return object;
}

/* A PropertySpec record: all properties of type, or the paths given. */
GObject *
PropertySpec(GType type, gboolean all, const char *const *paths)
{
   GObject *spec = NewSpec(quarn_zelmo_core_property_spec_get_type());
   if (spec == NULL) {
      return NULL;
   }
   // The schema's name is attached to the GType as qdata and can differ from the GObject type
   // name, which is used only when no qdata is found.
   const char *schema = static_cast<const char *>(g_type_get_qdata(type, soap_type_info_quark()));
   g_object_set(spec, "type", schema != NULL ? schema : g_type_name(type), "all", all, NULL);
   // With NULL paths the path set is left unset, and the "all" flag alone selects the properties.
   // The path list must end with a NULL entry.
   if (paths != NULL) {
      GValueArray *array = g_value_array_new(0);
      for (; *paths != NULL; paths++) {
         GValue text = G_VALUE_INIT;
         g_value_init(&text, G_TYPE_STRING);
         g_value_set_string(&text, *paths);
         g_value_array_append(array, &text);
         g_value_unset(&text);
      }
      g_object_set(spec, "pathSet", array, NULL);
      g_value_array_free(array);
   }
   return spec;
}

/* An ObjectSpec record that starts at object and follows selections (references dropped). */
GObject *
ObjectSpec(GObject *object, gboolean skip, const std::vector<gpointer> &selections)
{
   GObject *spec = NewSpec(quarn_zelmo_core_object_spec_get_type());
   if (spec == NULL) {
      // This function owns the selections from the moment it is called, so they are released on
      // this path as well.
      for (gpointer s : selections) {
         if (s != NULL) {
            g_object_unref(s);
         }
      }
      return NULL;
   }
   g_object_set(spec, "obj", object, "skip", skip, NULL);
   // Without selections the property is not touched, so the spec covers the starting object alone.
   if (!selections.empty()) {
      SetArray(spec, "selectSet", selections, TRUE);
   }
   return spec;
}

/* A PropertyFilterSpec record from a mixed list, sorted by type (references dropped). */
GObject *
FilterSpec(const std::vector<gpointer> &items)
{
   // Callers may build the list in one expression, as in {PropertySpec(...), ObjectSpec(...)}; the
   // two kinds are told apart here. Anything that is not a property spec is taken for an object
   // spec.
   std::vector<gpointer> props, objects;
   for (gpointer item : items) {
      if (item == NULL) {
         continue;
      }
      if (G_TYPE_CHECK_INSTANCE_TYPE(item, quarn_zelmo_core_property_spec_get_type())) {
         props.push_back(item);
      } else {
         objects.push_back(item);
      }
   }
   GObject *spec = NewSpec(quarn_zelmo_core_property_filter_spec_get_type());
   // The arrays are filled with drop set to FALSE because the loop below releases every item. That
   // way the items are released once whether or not the filter spec could be created.
   if (spec != NULL) {
      SetArray(spec, "propSet", props, FALSE);
      SetArray(spec, "objectSet", objects, FALSE);
   }
   for (gpointer item : items) {
      if (item != NULL) {
         g_object_unref(item);
      }
   }
   return spec;
}

QuarnZelmoCorePropertyCollector *
Collector(SoapProxyManager *self)
{
   // Call this only while the collector is set.
   return G_TYPE_CHECK_INSTANCE_CAST(self->collector, quarn_zelmo_core_property_collector_get_type(),
                                     QuarnZelmoCorePropertyCollector);
}

void FilterRegistered(SoapCall *call, SoapProxyManager *self);

/* A new internal call whose completion runs handler; the manager holds it until EndInternal. */
SoapCall *
NewInternal(SoapProxyManager *self, GCallback handler)
{
   // The call is recorded in the internal table, so finalizing the manager can detach those still
   // unanswered. Each handler must call EndInternal, or its call stays held until then.
   SoapCall *call = soap_call_new();
   SoapInternalCall_Hold(self->internal, call, handler, self);
   return call;
}

void
EndInternal(SoapProxyManager *self, SoapCall *call)
{
   SoapInternalCall_Release(self->internal, call, self);
}

/* Sends a create-filter request; object (or NULL) rides on the internal call as its data. */
void
CreateFilter(SoapProxyManager *self, GObject *spec, gboolean partial, GObject *object)
{
   SoapCall *call = NewInternal(self, G_CALLBACK(FilterRegistered));
   // Stored without a reference, so the object may be gone by the time the answer comes.
   // FilterRegistered therefore checks the pointer against idOf before it uses it. NULL marks the
   // task filter.
   g_object_set_data(G_OBJECT(call), SOAP_WATCH_OBJECT_KEY, object);
   quarn_zelmo_core_property_collector_create_filter(
      Collector(self),
      spec != NULL ? G_TYPE_CHECK_INSTANCE_CAST(spec, quarn_zelmo_core_property_filter_spec_get_type(),
                                                QuarnZelmoCorePropertyFilterSpec)
                   : NULL,
      partial, call);
   // The caller's reference to the spec is taken over here.
   if (spec != NULL) {
      g_object_unref(spec);
   }
}

/* Destroys a filter by id through the binding (no call). */
void
DestroyFilter(SoapProxyManager *self, const char *id)
{
   GObject *filter = SoapProxyManager_GetProxy(
      self, id, quarn_zelmo_core_property_collector_filter_get_type());
   // A filter proxy that was created just now is floating. Sinking and then releasing it lets it
   // go as soon as nothing else holds it, and ProxyGone then clears its id from the tables.
   g_object_ref_sink(filter);
   quarn_zelmo_core_property_collector_filter_destroy(
      G_TYPE_CHECK_INSTANCE_CAST(filter, quarn_zelmo_core_property_collector_filter_get_type(),
                                 QuarnZelmoCorePropertyCollectorFilter),
      NULL);
   g_object_unref(filter);
}

void
Pump(SoapProxyManager *self)
{
   // Without a collector the queue is left as it is; soap_proxy_manager_start pumps again once
   // there is one.
   while (self->collector != NULL && self->inFlight < SOAP_MAX_FILTER_REQUESTS &&
          !g_queue_is_empty(self->queue)) {
      WatchRequest *request = static_cast<WatchRequest *>(g_queue_pop_head(self->queue));
      GObject *object = request->object;
      gboolean partial = request->partial;
      g_free(request);
      // The pointer is compared, not dereferenced, since the object may have died in the queue. A
      // watch dropped meanwhile, or one whose object already has a request out, takes no slot.
      if (!g_hash_table_contains(self->pendingObjects, object) ||
          g_hash_table_contains(self->requested, object)) {
         continue;
      }
      std::vector<gpointer> items = {PropertySpec(G_OBJECT_TYPE(object), TRUE, NULL),
                                     ObjectSpec(object, FALSE, {})};
      // The slot is taken before the request is sent, so that a nested Pump counts it and does not
      // send for the same object again.
      g_hash_table_add(self->requested, object);
      self->inFlight++;
      CreateFilter(self, FilterSpec(items), partial, object);
   }
}

void
FilterRegistered(SoapCall *call, SoapProxyManager *self)
{
   GObject *object = static_cast<GObject *>(g_object_get_data(G_OBJECT(call), SOAP_WATCH_OBJECT_KEY));
   // EndInternal drops the manager's hold, and the result is still to be read from the call.
   g_object_ref(call);
   EndInternal(self, call);
   // The object came along without a reference. Finding it in idOf shows that the proxy is still
   // registered, because ProxyGone removes the entry when it dies.
   gboolean live = object != NULL && g_hash_table_contains(self->idOf, object);
   GValue result = G_VALUE_INIT;
   if (soap_call_get_result(call, &result)) {
      GObject *filter = G_VALUE_HOLDS(&result, G_TYPE_OBJECT)
                           ? static_cast<GObject *>(g_value_get_object(&result))
                           : NULL;
      // The id is copied before the result is cleared, as the result may hold the last reference
      // to the filter's proxy. From here on the text alone identifies the filter.
      char *id = filter != NULL ? g_strdup(AsProxy(filter)->id) : NULL;
      soap_value_clear(&result);
      if (id != NULL) {
         soap_binding_release_reference(self->connection, id);
      }
      if (object == NULL) {
         g_free(id); /* the task filter: it lives as long as the session */
      } else if (live && id != NULL) {
         /* Watches made while the filter was on its way counted already. */
         g_hash_table_replace(self->filters, g_object_ref(object), id);
         // The first watch is counted here, later ones when they are made. With three watches
         // before the answer, the second and third bring the count to 2 and this line to 3, so
         // three unwatches end it. The request slot stays taken until the enter update.
         AsProxy(object)->watchCount++;
      } else {
         // The object died while its filter was being created, or the answer named no filter. A
         // filter that does exist is destroyed so that it does not go on reporting, and the slot
         // passes to the next watch.
         if (id != NULL) {
            DestroyFilter(self, id);
         }
         g_free(id);
         EndRequest(self, object);
         Pump(self);
      }
   } else if (object != NULL) {
      // CompleteWatch calls EndRequest again; the second call does nothing.
      EndRequest(self, object);
      if (live) {
         GObject *fault = soap_call_get_fault(call);
         GValue value = G_VALUE_INIT;
         if (fault != NULL) {
            // The value takes its own reference to the fault, so the one returned by
            // soap_call_get_fault can be released straight away.
            ObjectValue(&value, fault);
            g_object_unref(fault);
         }
         CompleteWatch(self, object, FALSE, fault != NULL ? &value : NULL);
         soap_value_clear(&value);
      } else {
         // With the object gone there is no watch to complete, but the slot is free and the queue
         // must move on.
         Pump(self);
      }
   }
   g_object_unref(call);
}

/* ---- applying changes ---- */

/* The key between brackets matches element (quoted text or a decimal number). */
bool
KeyMatches(const GValue *element, const std::string &key)
{
   // A quoted key such as "vm-12" is compared as text without its quotes; a bare key such as 4000
   // is compared as a number. The length test keeps a lone quote character from counting as both
   // the opening and the closing one.
   bool quoted = key.size() >= 2 && key.front() == '"' && key.back() == '"';
   if (!quoted && !key.empty() && key.front() == '"') {
      return false; /* an opening quote without its closing one names nothing */
   }
   std::string text = quoted ? key.substr(1, key.size() - 2) : key;
   gint64 number = 0;
   bool isNumber = false;
   if (!quoted) {
      char *end = NULL;
      number = g_ascii_strtoll(text.c_str(), &end, 10);
      // The whole key must be digits with an optional sign: 12x stops at the x and selects
      // nothing, and neither does an empty key.
      isNumber = !text.empty() && end != NULL && *end == '\0';
      if (!isNumber) {
         return false;
      }
   }
   // Proxies are tested before general objects because they are objects too, and they are selected
   // by server id instead of a "key" property.
   if (G_VALUE_HOLDS(element, soap_proxy_get_type())) {
      GObject *proxy = static_cast<GObject *>(g_value_get_object(element));
      return quoted && proxy != NULL && g_strcmp0(AsProxy(proxy)->id, text.c_str()) == 0;
   }
   if (G_VALUE_HOLDS(element, G_TYPE_OBJECT)) {
      GObject *object = static_cast<GObject *>(g_value_get_object(element));
      // Data objects are matched by their "key" property, which may be text or a number. An object
      // of a class without that property cannot be selected.
      GParamSpec *spec =
         object != NULL ? g_object_class_find_property(G_OBJECT_GET_CLASS(object), "key") : NULL;
      if (spec == NULL) {
         return false;
      }
      GValue keyValue = G_VALUE_INIT;
      g_value_init(&keyValue, spec->value_type);
      g_object_get_property(object, "key", &keyValue);
      bool match = false;
      if (G_VALUE_HOLDS_STRING(&keyValue)) {
         match = quoted && g_strcmp0(g_value_get_string(&keyValue), text.c_str()) == 0;
      } else if (isNumber && g_value_type_transformable(spec->value_type, G_TYPE_INT64)) {
         GValue n = G_VALUE_INIT;
         g_value_init(&n, G_TYPE_INT64);
         g_value_transform(&keyValue, &n);
         match = g_value_get_int64(&n) == number;
      }
      g_value_unset(&keyValue);
      return match;
   }
   if (G_VALUE_HOLDS_STRING(element)) {
      return quoted && g_strcmp0(g_value_get_string(element), text.c_str()) == 0;
   }
   if (isNumber && g_value_type_transformable(G_VALUE_TYPE(element), G_TYPE_INT64)) {
      GValue n = G_VALUE_INIT;
      g_value_init(&n, G_TYPE_INT64);
      g_value_transform(element, &n);
      return g_value_get_int64(&n) == number;
   }
   return false;
}

/* Splits "name[key]" into its name and key; false without a selector. */
bool
SplitSelector(const std::string &component, std::string *name, std::string *key)
{
   // For device[4000] the bracket is at position 6 and the length is 12, so the name is the first
   // 6 characters and the key the 12 - 6 - 2 = 4 characters between the brackets. The npos test
   // also guards back() against an empty component.
   size_t open = component.find('[');
   if (open == std::string::npos || component.back() != ']') {
      return false;
   }
   *name = component.substr(0, open);
   *key = component.substr(open + 1, component.size() - open - 2);
   return true;
}

/* The index of the element of array property name of holder that key selects, or -1. */
int
FindElement(GObject *holder, const std::string &name, const std::string &key, GValueArray **out)
{
   GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(holder), name.c_str());
   if (spec == NULL || spec->value_type != SOAP_TYPE_VALUE_ARRAY) {
      return -1;
   }
   GValueArray *array = NULL;
   // Reading a boxed property yields a copy. On a match it is handed to the caller through out,
   // who must free it; in the other cases it is freed here and out is not set.
   g_object_get(holder, name.c_str(), &array, NULL);
   if (array == NULL) {
      return -1;
   }
   for (guint i = 0; i < array->n_values; i++) {
      if (KeyMatches(g_value_array_get_nth(array, i), key)) {
         *out = array;
         return (int)i;
      }
   }
   g_value_array_free(array);
   return -1;
}

/* The path's components, with bracketed keys that hold dots joined again. */
std::vector<std::string>
SplitPath(const char *path)
{
   // The path device["a.b"].label is first cut into device["a, b"] and label. The first piece
   // opens a bracket without closing it, so the pieces up to the closing one are joined with dots
   // again, giving device["a.b"] and label.
   std::vector<std::string> parts;
   char **pieces = g_strsplit(path, ".", -1);
   std::string joined;
   bool open = false;
   for (char **p = pieces; *p != NULL; p++) {
      if (open) {
         joined += ".";
         joined += *p;
         if (strchr(*p, ']') != NULL) {
            parts.push_back(joined);
            open = false;
         }
         continue;
      }
      if (strchr(*p, '[') != NULL && strchr(*p, ']') == NULL) {
         joined = *p;
         open = true;
         continue;
      }
      parts.push_back(*p);
   }
   // A bracket that is never closed leaves one last component with everything after it.
   // SplitSelector then rejects it, since it does not end in a closing bracket.
   if (open) {
      parts.push_back(joined);
   }
   g_strfreev(pieces);
   return parts;
}

/*
 * The object that holds the path's last component (a new reference), or
 * NULL when the walk ends early.
 */
GObject *
ResolvePath(GObject *object, const std::vector<std::string> &parts)
{
   // One reference is held at each step of the walk: the next object is referenced before the
   // current holder is released, so the holder cannot vanish in between.
   GObject *holder = G_OBJECT(g_object_ref(object));
   // The last component is left for the caller. For config.name the walk visits config and returns
   // it; a path with one component returns the object itself.
   for (size_t i = 0; i + 1 < parts.size(); i++) {
      std::string name, key;
      GObject *next = NULL;
      if (SplitSelector(parts[i], &name, &key)) {
         GValueArray *array = NULL;
         int index = FindElement(holder, name, key, &array);
         if (index >= 0) {
            const GValue *element = g_value_array_get_nth(array, index);
            if (G_VALUE_HOLDS(element, G_TYPE_OBJECT) && g_value_get_object(element) != NULL) {
               // The element belongs to the array copy, which is freed below, so it needs a
               // reference of its own.
               next = G_OBJECT(g_value_dup_object(element));
            }
            g_value_array_free(array);
         }
      } else {
         GParamSpec *spec =
            g_object_class_find_property(G_OBJECT_GET_CLASS(holder), parts[i].c_str());
         if (spec != NULL && g_type_is_a(spec->value_type, G_TYPE_OBJECT)) {
            g_object_get(holder, parts[i].c_str(), &next, NULL);
            // A change can reach into a data object that has not been set yet. An empty one is
            // created and stored in its holder, so a change to config.name works while config is
            // still NULL. An abstract type cannot be instantiated, and the walk ends there.
            if (next == NULL && !G_TYPE_IS_ABSTRACT(spec->value_type)) {
               next = G_OBJECT(g_object_new(spec->value_type, NULL));
               g_object_set(holder, parts[i].c_str(), next, NULL);
            }
         }
      }
      g_object_unref(holder);
      if (next == NULL) {
         return NULL;
      }
      holder = next;
   }
   return holder;
}

/* Sets property spec of holder to value, or to an empty value of its type when value is unset. */
void
AssignProperty(GObject *holder, GParamSpec *spec, const GValue *value)
{
   // A property that itself holds a GValue takes a value of any type, so the incoming one is
   // passed on whole and not converted.
   if (spec->value_type == G_TYPE_VALUE) {
      if (value != NULL && G_IS_VALUE(value)) {
         soap_object_set_value_property(holder, spec->name, value);
      } else {
         GValue empty = G_VALUE_INIT;
         g_value_init(&empty, G_TYPE_VALUE);
         g_object_set_property(holder, spec->name, &empty);
         g_value_unset(&empty);
      }
      return;
   }
   GValue typed = G_VALUE_INIT;
   // Initialized but not filled, this is the type's empty value: 0, FALSE or NULL. It is what gets
   // stored when no value is given, which is how ResetProperties clears an object.
   g_value_init(&typed, spec->value_type);
   if (value != NULL && G_IS_VALUE(value)) {
      // A value that cannot be converted to the property's type leaves the property as it was.
      if (!g_value_type_transformable(G_VALUE_TYPE(value), spec->value_type) ||
          !g_value_transform(value, &typed)) {
         g_value_unset(&typed);
         return;
      }
   }
   g_object_set_property(holder, spec->name, &typed);
   g_value_unset(&typed);
}

/* Emits the holder's property-updated signal (detail: the property's name). */
void
EmitUpdated(GObject *holder, GParamSpec *spec, gboolean added, const GValue *value)
{
   GValue empty = G_VALUE_INIT;
   // The property name is the signal's detail, so a listener can connect for a single property. An
   // absent value is sent as an unset GValue, not as a NULL pointer.
   g_signal_emit_by_name(holder, (std::string("property-updated::") + spec->name).c_str(), spec,
                         added, value != NULL && G_IS_VALUE(value) ? value : &empty);
}

} // namespace

gboolean
SoapProxyManager_ApplyChange(GObject *object, const char *path, int op, const GValue *value)
{
   g_return_val_if_fail(G_IS_OBJECT(object) && path != NULL, FALSE);
   std::vector<std::string> parts = SplitPath(path);
   if (parts.empty()) {
      return FALSE;
   }
   // Resolving may create data objects along the path, even when the last component then turns out
   // to name no property.
   GObject *holder = ResolvePath(object, parts);
   if (holder == NULL) {
      return FALSE;
   }
   std::string last = parts.back(), name, key;
   bool selected = SplitSelector(last, &name, &key);
   // For a selector the property is looked up by the name before the bracket, since the brackets
   // are no part of the GObject property name.
   GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(holder),
                                                   selected ? name.c_str() : last.c_str());
   gboolean applied = FALSE;
   if (spec == NULL) {
      /* nothing to change */
   } else if (op == SOAP_CHANGE_ASSIGN && !selected) {
      AssignProperty(holder, spec, value);
      applied = TRUE;
   } else if (op == SOAP_CHANGE_ADD && !selected &&
              spec->value_type == SOAP_TYPE_VALUE_ARRAY && value != NULL && G_IS_VALUE(value)) {
      GValueArray *array = NULL;
      // A copy of the current array, changed locally and then stored as a whole. NULL means no
      // element has been added yet.
      g_object_get(holder, spec->name, &array, NULL);
      if (array == NULL) {
         array = g_value_array_new(1);
      }
      g_value_array_append(array, value);
      // The notify signal is held back until the thaw, so listeners first get property-updated
      // with the one element, while the property still has its old contents, and then notify with
      // the new array in place.
      g_object_freeze_notify(holder);
      EmitUpdated(holder, spec, TRUE, value);
      g_object_set(holder, spec->name, array, NULL);
      g_object_thaw_notify(holder);
      g_value_array_free(array);
      applied = TRUE;
   } else if ((op == SOAP_CHANGE_REMOVE ||
               op == SOAP_CHANGE_INDIRECT_REMOVE) &&
              selected) {
      GValueArray *array = NULL;
      // When nothing matches the key, the array has already been freed, and the change counts as
      // not applied.
      int index = FindElement(holder, name, key, &array);
      if (index >= 0) {
         g_object_freeze_notify(holder);
         // The signal goes out before the removal, because the element passed to it lives in the
         // array and is cleared by g_value_array_remove.
         EmitUpdated(holder, spec, FALSE, g_value_array_get_nth(array, index));
         g_value_array_remove(array, index);
         g_object_set(holder, spec->name, array, NULL);
         g_object_thaw_notify(holder);
         g_value_array_free(array);
         applied = TRUE;
      }
   }
   g_object_unref(holder);
   return applied;
}

namespace {

/* Applies every change of a change set to object. */
void
ApplyChanges(GObject *object, GValueArray *changes)
{
   for (guint i = 0; changes != NULL && i < changes->n_values; i++) {
      GObject *change = static_cast<GObject *>(g_value_get_object(g_value_array_get_nth(changes, i)));
      if (change == NULL) {
         continue;
      }
      char *name = NULL;
      int op = 0;
      // Both outputs are preset because their values are used after the read. The name is an owned
      // copy, freed at the end of each round.
      g_object_get(change, "name", &name, "op", &op, NULL);
      if (name != NULL) {
         GValue value = G_VALUE_INIT;
         soap_object_get_value_property(change, "val", &value);
         // The result is not used: a change whose path leads nowhere is skipped, and the rest of
         // the set is still applied in order.
         SoapProxyManager_ApplyChange(object, name, op, &value);
         soap_value_clear(&value);
      }
      g_free(name);
   }
}

bool
IsTask(GObject *object)
{
   return G_TYPE_CHECK_INSTANCE_TYPE(object, quarn_ombrel_task_get_type());
}

void
ApplyObjectUpdate(SoapProxyManager *self, GObject *update)
{
   GObject *object = NULL;
   int kind = 0;
   GValueArray *changes = NULL;
   // The object and the array are the caller's after this read, so each way out of the function
   // must release them.
   g_object_get(update, "obj", &object, "kind", &kind, "changeSet", &changes, NULL);
   if (object == NULL) {
      if (changes != NULL) {
         g_value_array_free(changes);
      }
      return;
   }
   if (kind != SOAP_UPDATE_LEAVE) {
      // Changes go in before the enter handling below, so a watch that completes there already
      // finds the object's properties filled.
      ApplyChanges(object, changes);
   } else {
      g_signal_emit_by_name(object, "object-leave");
      // Releasing a kept task may drop its last table reference, but the reference read from the
      // update still keeps the object valid for the rest of the function.
      if (IsTask(object) && !SoapTask_IsWatchedId(AsProxy(object)->id)) {
         g_hash_table_remove(self->keptTasks, object);
      }
   }
   if (kind == SOAP_UPDATE_ENTER) {
      if (!IsTask(object) || SoapTask_IsWatchedId(AsProxy(object)->id)) {
         // The first report of a watched object is what completes its watch, not the creation of
         // the filter. Objects without a pending watch need nothing more.
         if (g_hash_table_contains(self->pendingObjects, object)) {
            CompleteWatch(self, object, TRUE, NULL);
         }
      } else if (!g_hash_table_contains(self->keptTasks, object)) {
         // Proxies are not referenced by the id tables, so a task that nobody holds would vanish
         // after this update. The reference belongs to the table and is dropped on leave or when
         // the manager is finalized.
         g_hash_table_add(self->keptTasks, g_object_ref(object));
      }
   }
   if (changes != NULL) {
      g_value_array_free(changes);
   }
   /* Read through the manager: a proxy nobody claimed goes with this reference. */
   char *id = g_strdup(AsProxy(object)->id);
   g_object_unref(object);
   soap_binding_release_reference(self->connection, id);
   g_free(id);
}

void
ApplyUpdateSet(SoapProxyManager *self, GObject *set)
{
   char *version = NULL;
   GValueArray *filters = NULL;
   g_object_get(set, "version", &version, "filterSet", &filters, NULL);
   // The new version is stored before any change is applied, so a handler that asks for it during
   // the updates sees the version of this set. The text is taken over, not copied.
   g_free(self->version);
   self->version = version;
   for (guint i = 0; filters != NULL && i < filters->n_values; i++) {
      GObject *filter = static_cast<GObject *>(g_value_get_object(g_value_array_get_nth(filters, i)));
      GValueArray *objects = NULL;
      if (filter != NULL) {
         g_object_get(filter, "objectSet", &objects, NULL);
      }
      for (guint j = 0; objects != NULL && j < objects->n_values; j++) {
         GObject *update =
            static_cast<GObject *>(g_value_get_object(g_value_array_get_nth(objects, j)));
         if (update != NULL) {
            ApplyObjectUpdate(self, update);
         }
      }
      if (objects != NULL) {
         g_value_array_free(objects);
      }
   }
   if (filters != NULL) {
      g_value_array_free(filters);
   }
}

void
RetryFire(void *data)
{
   SoapProxyManager *self = static_cast<SoapProxyManager *>(data);
   // The poll callback runs once and has now been used up. The flag must be cleared, or
   // CancelRetry would try to remove a callback that no longer exists.
   self->retryArmed = FALSE;
   if (!self->stop) {
      UpdateLoop(self);
   }
}

void
CancelRetry(SoapProxyManager *self)
{
   if (self->retryArmed) {
      SoapPollRemove(0, RetryFire, self, POLL_REALTIME);
      self->retryArmed = FALSE;
   }
}

void
ClearCurrent(SoapProxyManager *self)
{
   if (self->current == NULL) {
      return;
   }
   // Clearing the ids along with the connections lets the same two slots serve the next wait
   // request.
   for (gulong &h : self->handlers) {
      if (h != 0) {
         g_signal_handler_disconnect(self->current, h);
         h = 0;
      }
   }
   g_clear_object(&self->current);
}

void
UpdateDone(SoapCall *call, SoapProxyManager *self)
{
   g_assert(call == self->current);
   self->updating = FALSE;
   // ClearCurrent releases the manager's reference, and the call is still needed for its result or
   // fault.
   g_object_ref(call);
   // The finished call is detached before updates are applied. A handler that stops the manager
   // meanwhile finds no current call to abort and just sets the stop flag, which is tested further
   // down.
   ClearCurrent(self);
   bool retry = false;
   GValue result = G_VALUE_INIT;
   if (soap_call_get_result(call, &result)) {
      GObject *set = G_VALUE_HOLDS(&result, G_TYPE_OBJECT)
                        ? static_cast<GObject *>(g_value_get_object(&result))
                        : NULL;
      if (set != NULL) {
         ApplyUpdateSet(self, set);
      }
      soap_value_clear(&result);
      // Any success starts the delays over, so a later failure waits one second again and not the
      // last long delay.
      self->retryUs = 0;
   } else {
      GObject *fault = soap_call_get_fault(call);
      if (fault != NULL &&
          G_TYPE_CHECK_INSTANCE_TYPE(fault, quarn_zelmo_fault_invalid_collector_version_get_type())) {
         // The next wait is sent with a NULL version, at once and without a retry delay.
         g_clear_pointer(&self->version, g_free);
      } else if (fault != NULL &&
                 (G_TYPE_CHECK_INSTANCE_TYPE(fault, soap_not_authenticated_fault_get_type()) ||
                  (G_TYPE_CHECK_INSTANCE_TYPE(fault, soap_call_fault_get_type()) &&
                   soap_call_fault_get_kind(fault) == SOAP_TRANSPORT_CONNECT_FAILED))) {
         // The session or the server is gone, so asking again would not help. The state is tested
         // first so that a connection that is no longer connected is not marked lost.
         self->stop = TRUE;
         if (soap_connection_get_state(self->connection) == SOAP_CONNECTION_CONNECTED) {
            soap_connection_mark_lost(self->connection);
         }
      } else if (fault != NULL && G_TYPE_CHECK_INSTANCE_TYPE(fault, soap_call_fault_get_type()) &&
                 (soap_call_fault_get_kind(fault) == SOAP_TRANSPORT_TIMED_OUT ||
                  soap_call_fault_get_kind(fault) == SOAP_TRANSPORT_STALLED)) {
         /* The transport's deadline ended a wait with nothing to report: ask again at once. */
      } else {
         retry = true;
      }
      if (fault != NULL) {
         g_object_unref(fault);
      }
   }
   g_object_unref(call);
   // Covers both a stop decided above and one made by a handler while the updates were applied.
   if (self->stop) {
      return;
   }
   if (!retry) {
      UpdateLoop(self);
      return;
   }
   /* Another failure: ask again after a delay that grows to a minute. */
   self->retryUs = self->retryUs == 0 ? SOAP_RETRY_FIRST_US
                                      : MIN(self->retryUs * 2, (gint64)SOAP_RETRY_LAST_US);
   // The flag is set only when the poll loop took the callback, in keeping with what CancelRetry
   // expects.
   if (SoapPollAdd(0, RetryFire, self, POLL_REALTIME, (intptr_t)self->retryUs) == 0) {
      self->retryArmed = TRUE;
   }
}

void
UpdateLoop(SoapProxyManager *self)
{
   // One wait at a time, and none before a collector is set. Calling this again while a wait is
   // out has no effect.
   if (self->updating || self->collector == NULL) {
      return;
   }
   SoapCall *call = soap_call_new();
   // Success and failure share one handler, which tells them apart by whether the call has a
   // result.
   self->handlers[0] = g_signal_connect(call, "succeeded", G_CALLBACK(UpdateDone), self);
   self->handlers[1] = g_signal_connect(call, "failed", G_CALLBACK(UpdateDone), self);
   g_assert(self->current == NULL);
   self->current = call;
   // The state is complete before the request is sent, so an answer that arrives during the send
   // meets the assertion in UpdateDone.
   self->updating = TRUE;
   self->stop = FALSE;
   quarn_zelmo_core_property_collector_wait_for_updates(Collector(self), self->version, call);
}

void
DropWeak(gpointer proxy, gpointer, gpointer manager)
{
   // Used when the manager goes before its proxies: the notification carries the manager's
   // pointer, which would be stale once a proxy died later.
   g_object_weak_unref(G_OBJECT(proxy), ProxyGone, manager);
}

void
DropPendingWeak(gpointer object, gpointer call, gpointer manager)
{
   g_object_weak_unref(G_OBJECT(object), PendingObjectGone, manager);
   if (call != NULL) {
      g_object_weak_unref(G_OBJECT(call), PendingCallGone, manager);
   }
}

void
SoapProxyManagerFinalize(GObject *object)
{
   SoapProxyManager *self = reinterpret_cast<SoapProxyManager *>(object);
   CancelRetry(self);
   if (self->current != NULL) {
      /*
       * A session dropped without logging out: the update wait is still
       * out. Its answer must find no manager, and nothing is sent.
       */
      SoapCall *call = self->current;
      // Held across ClearCurrent, which would otherwise release what may be the last reference
      // before the abort.
      g_object_ref(call);
      ClearCurrent(self);
      // The call is aborted only if it is recorded as belonging to this connection.
      if (g_object_get_data(G_OBJECT(call), SOAP_CALL_CONNECTION_KEY) == self->connection) {
         SoapConnection_AbortCall(self->connection, call);
      }
      g_object_unref(call);
      self->updating = FALSE;
   }
   // The keys are copied to a list first, because EndInternal changes the table and a table must
   // not change while it is iterated.
   GList *calls = g_hash_table_get_keys(self->internal);
   for (GList *l = calls; l != NULL; l = l->next) {
      EndInternal(self, static_cast<SoapCall *>(l->data));
   }
   g_list_free(calls);
   g_hash_table_unref(self->internal);
   /* No weak reference of the manager may run once its tables start to go. */
   GList *proxies = g_hash_table_get_keys(self->idOf);
   // From here on proxies can be finalized without ProxyGone running, which matters because the
   // releases below may end some of them while the tables are being freed.
   g_hash_table_foreach(self->idOf, DropWeak, self);
   g_hash_table_foreach(self->pendingObjects, DropPendingWeak, self);
   g_hash_table_unref(self->pendingObjects);
   g_hash_table_unref(self->pendingCalls);
   g_hash_table_unref(self->requested);
   g_queue_free_full(self->queue, g_free);
   /* Proxies made only to hand out a value (still floating) go with the manager. */
   for (GList *l = proxies; l != NULL; l = l->next) {
      // A floating proxy has been claimed by no one. Sinking and releasing it drops just that
      // first reference, so a proxy that others still hold survives.
      if (g_object_is_floating(l->data)) {
         g_object_ref_sink(l->data);
         g_object_unref(l->data);
      }
   }
   g_list_free(proxies);
   // Drops the references that watches held. The proxies list must have been used up by now, since
   // its pointers may be stale after this.
   g_hash_table_unref(self->filters);
   g_hash_table_unref(self->keptTasks);
   g_clear_object(&self->collector);
   g_free(self->version);
   g_hash_table_unref(self->byId);
   g_hash_table_unref(self->idOf);
   G_OBJECT_CLASS(gParentClass)->finalize(object);
}

void
SoapProxyManagerClassInit(gpointer klass, gpointer)
{
   gParentClass = g_type_class_peek_parent(klass);
   G_OBJECT_CLASS(klass)->finalize = SoapProxyManagerFinalize;
}

void
SoapProxyManagerInit(GTypeInstance *instance, gpointer)
{
   SoapProxyManager *self = reinterpret_cast<SoapProxyManager *>(instance);
   // The two id tables keep separate copies of the text: byId frees its key and idOf frees its
   // value. Neither references the proxy, or no proxy could ever be finalized while the manager
   // lives.
   self->byId = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
   self->idOf = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, g_free);
   self->filters = g_hash_table_new_full(g_direct_hash, g_direct_equal, g_object_unref, g_free);
   self->pendingCalls = g_hash_table_new(g_direct_hash, g_direct_equal);
   self->pendingObjects = g_hash_table_new(g_direct_hash, g_direct_equal);
   self->requested = g_hash_table_new(g_direct_hash, g_direct_equal);
   self->keptTasks = g_hash_table_new_full(g_direct_hash, g_direct_equal, g_object_unref, NULL);
   self->internal = g_hash_table_new(g_direct_hash, g_direct_equal);
   self->queue = g_queue_new();
}

/* Resets every readable property of object to an empty value of its type. */
void
ResetProperties(GObject *object)
{
   guint count = 0;
   GParamSpec **specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(object), &count);
   // Notifications are held until all properties are cleared, so a listener does not see the
   // object half reset.
   g_object_freeze_notify(object);
   for (guint i = 0; i < count; i++) {
      // Properties that can be set only at construction are skipped, as GObject refuses to change
      // them later.
      if ((specs[i]->flags & G_PARAM_READABLE) && (specs[i]->flags & G_PARAM_WRITABLE) &&
          !(specs[i]->flags & G_PARAM_CONSTRUCT_ONLY)) {
         AssignProperty(object, specs[i], NULL);
      }
   }
   g_object_thaw_notify(object);
   // Only the array is the caller's; the param specs belong to the class.
   g_free(specs);
}

void
Retrieved(SoapCall *internal, SoapProxyManager *self)
{
   // Keeps the internal call valid to the end of the function, past EndInternal.
   g_object_ref(internal);
   // The application's call is linked to the internal one by soap_proxy_manager_retrieve. It may
   // be NULL here; the properties are then still applied to the proxies, and only the completion
   // is left out.
   SoapCall *caller = soap_call_get_link(G_OBJECT(internal));
   soap_call_unlink(G_OBJECT(internal));
   GValue result = G_VALUE_INIT;
   if (soap_call_get_result(internal, &result)) {
      GValueArray *contents = G_VALUE_HOLDS(&result, SOAP_TYPE_VALUE_ARRAY)
                                 ? static_cast<GValueArray *>(g_value_get_boxed(&result))
                                 : NULL;
      GValueArray *proxies = g_value_array_new(0);
      for (guint i = 0; contents != NULL && i < contents->n_values; i++) {
         GObject *content =
            static_cast<GObject *>(g_value_get_object(g_value_array_get_nth(contents, i)));
         GObject *object = NULL;
         GValueArray *props = NULL;
         if (content != NULL) {
            g_object_get(content, "obj", &object, "propSet", &props, NULL);
         }
         for (guint j = 0; object != NULL && props != NULL && j < props->n_values; j++) {
            GObject *prop =
               static_cast<GObject *>(g_value_get_object(g_value_array_get_nth(props, j)));
            char *name = NULL;
            if (prop != NULL) {
               g_object_get(prop, "name", &name, NULL);
            }
            if (name != NULL) {
               GValue value = G_VALUE_INIT;
               soap_object_get_value_property(prop, "val", &value);
               // Retrieved properties take the same route as a plain assignment from an update
               // set, so paths and type conversion behave alike.
               SoapProxyManager_ApplyChange(object, name, SOAP_CHANGE_ASSIGN,
                                            &value);
               soap_value_clear(&value);
            }
            g_free(name);
         }
         if (props != NULL) {
            g_value_array_free(props);
         }
         if (object != NULL) {
            // The reference read from the record passes to the array, which keeps the proxy alive
            // for the caller.
            AppendObject(proxies, object, TRUE);
         }
      }
      soap_value_clear(&result);
      if (caller != NULL) {
         GValue out = G_VALUE_INIT;
         g_value_init(&out, SOAP_TYPE_VALUE_ARRAY);
         // The value takes over the array, so unsetting the value frees it. On the path without a
         // caller it is freed directly.
         g_value_take_boxed(&out, proxies);
         gboolean isArray = FALSE;
         // If the caller's call has no result type yet, it becomes an array of proxies; a type
         // that is already set is kept.
         if (soap_call_get_result_type(caller, &isArray) == 0) {
            soap_call_set_result_type(caller, soap_proxy_get_type(), TRUE);
         }
         soap_call_complete(caller, TRUE, &out);
         g_value_unset(&out);
      } else {
         g_value_array_free(proxies);
      }
   } else if (caller != NULL) {
      GObject *fault = soap_call_get_fault(internal);
      GValue value = G_VALUE_INIT;
      if (fault != NULL) {
         ObjectValue(&value, fault);
         g_object_unref(fault);
      }
      soap_call_complete(caller, FALSE, fault != NULL ? &value : NULL);
      soap_value_clear(&value);
   }
   EndInternal(self, internal);
   g_object_unref(internal);
}

} // namespace

GType
soap_proxy_manager_get_type(void)
{
   static gsize id;
   // GLib's once guard registers the type a single time, even if several threads ask for it first
   // at the same moment.
   if (g_once_init_enter(&id)) {
      GType type = g_type_register_static_simple(
         G_TYPE_OBJECT, g_intern_static_string("SoapProxyManager"),
         sizeof(SoapProxyManagerClass), SoapProxyManagerClassInit, sizeof(SoapProxyManager),
         SoapProxyManagerInit, (GTypeFlags)0);
      g_once_init_leave(&id, type);
   }
   return id;
}

SoapProxyManager *
soap_proxy_manager_new(SoapConnection *connection)
{
   SoapProxyManager *manager =
      static_cast<SoapProxyManager *>(g_object_new(soap_proxy_manager_get_type(), NULL));
   manager->connection = connection;
   return manager;
}

GObject *
SoapProxyManager_LookupProxy(SoapProxyManager *manager, const char *id)
{
   g_return_val_if_fail(manager != NULL && id != NULL, NULL);
   // The proxy is returned without a new reference, or NULL when the id has no live proxy.
   return static_cast<GObject *>(g_hash_table_lookup(manager->byId, id));
}

GObject *
SoapProxyManager_GetProxy(SoapProxyManager *manager, const char *id, GType type)
{
   g_return_val_if_fail(manager != NULL && id != NULL, NULL);
   GObject *known = SoapProxyManager_LookupProxy(manager, id);
   if (known != NULL) {
      // For a known id the requested type is ignored: the proxy keeps the class it was first
      // created with.
      return known;
   }
   g_return_val_if_fail(g_type_is_a(type, soap_proxy_get_type()), NULL);
   GObject *object = G_OBJECT(g_object_new(type, NULL));
   g_assert(object != NULL);
   SoapProxy *proxy = AsProxy(object);
   SoapConnection_RecordHolder(&proxy->connection, manager->connection);
   g_free(proxy->id);
   proxy->id = g_strdup(id);
   // Both tables and the weak reference belong together: ProxyGone relies on finding the id in
   // idOf. The proxy is returned without an added reference, so a caller that wants to keep it
   // must take one.
   g_hash_table_replace(manager->byId, g_strdup(id), object);
   g_hash_table_replace(manager->idOf, object, g_strdup(id));
   g_object_weak_ref(object, ProxyGone, manager);
   return object;
}

void
soap_proxy_manager_watch(SoapProxyManager *manager, gboolean partial, GObject *object,
                         SoapCall *call)
{
   g_return_if_fail(manager != NULL && G_IS_OBJECT(object));
   if (call != NULL && soap_call_get_state(call) == SOAP_CALL_NEW) {
      soap_call_mark_sent(call);
   }
   SoapProxy *proxy = AsProxy(object);
   // The filter already exists, so one more watch just raises the count and completes at once. The
   // partial argument has no effect here; the first watch decided it.
   if (g_hash_table_contains(manager->filters, object)) {
      proxy->watchCount++;
      if (call != NULL) {
         soap_call_complete(call, TRUE, NULL);
      }
      return;
   }
   if (g_hash_table_contains(manager->pendingObjects, object)) {
      /* Its filter is on the way: this watch shares it. */
      proxy->watchCount++;
      if (call != NULL) {
         soap_call_complete(call, TRUE, NULL);
      }
      return;
   }
   proxy->partialUpdates = partial;
   // The first watch of an object does not raise the count yet; FilterRegistered does that when
   // the filter arrives. A NULL call is stored too, which marks the object as pending without a
   // caller.
   g_hash_table_insert(manager->pendingObjects, object, call);
   g_object_weak_ref(object, PendingObjectGone, manager);
   if (call != NULL) {
      g_hash_table_insert(manager->pendingCalls, call, object);
      g_object_weak_ref(G_OBJECT(call), PendingCallGone, manager);
   }
   WatchRequest *request = g_new0(WatchRequest, 1);
   request->object = object;
   request->partial = partial;
   g_queue_push_tail(manager->queue, request);
   Pump(manager);
}

void
soap_proxy_manager_unwatch(SoapProxyManager *manager, GObject *object)
{
   g_return_if_fail(manager != NULL && G_IS_OBJECT(object));
   SoapProxy *proxy = AsProxy(object);
   if (!g_hash_table_contains(manager->filters, object)) {
      if (g_hash_table_contains(manager->pendingObjects, object)) {
         // While the filter is on its way the count covers just the extra watches. With two
         // watches made it is 1, so the first unwatch lowers it to 0 and returns, and the second
         // drops the pending watch itself.
         if (proxy->watchCount > 0) {
            proxy->watchCount--;
            return;
         }
         /* Unwatched before its filter answered: the watch is dropped. */
         Unpend(manager, object);
         return;
      }
      g_warning("unwatching %s, which is not watched", proxy->id != NULL ? proxy->id : "(none)");
      return;
   }
   if (proxy->watchCount == 0) {
      g_warning("unwatching %s, which is not watched", proxy->id != NULL ? proxy->id : "(none)");
      return;
   }
   // The filter is shared by all watches of the object and stays until the last one ends.
   if (--proxy->watchCount > 0) {
      return;
   }
   // Borrowed from the table, so it must be used before the entry is removed below.
   const char *id = static_cast<const char *>(g_hash_table_lookup(manager->filters, object));
   if (manager->collector != NULL && id != NULL) {
      DestroyFilter(manager, id);
   }
   ResetProperties(object);
   // This has to come last: it frees the filter id and drops the watch's reference, which may be
   // the one that kept the object alive.
   g_hash_table_remove(manager->filters, object);
}

gboolean
soap_proxy_manager_is_watched(SoapProxyManager *manager, GObject *proxy)
{
   g_return_val_if_fail(manager != NULL, FALSE);
   // A watch counts from the moment it is requested, before its filter exists.
   return g_hash_table_contains(manager->filters, proxy) ||
          g_hash_table_contains(manager->pendingObjects, proxy);
}

void
soap_proxy_manager_retrieve(SoapProxyManager *manager, gpointer specs, SoapCall *call)
{
   // Unlike a watch, a retrieval is not queued: the manager must have been started.
   g_return_if_fail(manager != NULL && manager->collector != NULL && SOAP_IS_CALL(call));
   if (soap_call_get_state(call) == SOAP_CALL_NEW) {
      soap_call_mark_sent(call);
   }
   // The request goes out on an internal call, so the results can be applied to the proxies before
   // the application's call completes with them.
   SoapCall *internal = NewInternal(manager, G_CALLBACK(Retrieved));
   soap_call_link(G_OBJECT(internal), call);
   quarn_zelmo_core_property_collector_retrieve_contents(Collector(manager),
                                                         static_cast<GValueArray *>(specs), internal);
}

void
soap_proxy_manager_start(SoapProxyManager *manager, GObject *collector)
{
   g_return_if_fail(manager != NULL && collector != NULL);
   g_assert(manager->collector == NULL);
   // Takes over a floating collector or adds a reference to an owned one; finalizing releases it.
   // The assertion above allows a single start per manager.
   manager->collector = G_OBJECT(g_object_ref_sink(collector));
   manager->stop = FALSE;
   UpdateLoop(manager);
   // The task filter is not set up when the connection uses a stub adapter.
   if (!soap_connection_has_stub_adapter(manager->connection)) {
      GObject *content = SoapConnection_GetContent(manager->connection);
      GObject *tasks = NULL;
      if (content != NULL) {
         g_object_get(content, "rootFolder", &tasks, NULL);
      }
      if (tasks != NULL) {
         GObject *traversal = NewSpec(quarn_zelmo_core_traversal_spec_get_type());
         if (traversal != NULL) {
            const char *schema = static_cast<const char *>(
               g_type_get_qdata(G_OBJECT_TYPE(tasks), soap_type_info_quark()));
            g_object_set(traversal, "name", SOAP_TASK_TRAVERSAL_NAME, "type", schema, "path",
                         SOAP_TASK_TRAVERSAL_PATH, "skip", FALSE, NULL);
         }
         std::vector<gpointer> items = {
            PropertySpec(quarn_ombrel_task_get_type(), TRUE, NULL),
            ObjectSpec(tasks, FALSE, {traversal})};
         // The NULL object tells FilterRegistered that no watch belongs to this filter, so it
         // takes no request slot and its id is not kept.
         CreateFilter(manager, FilterSpec(items), FALSE, NULL);
         // The id is copied first because releasing the reference may finalize the proxy together
         // with its own text.
         char *id = g_strdup(AsProxy(tasks)->id);
         g_object_unref(tasks);
         soap_binding_release_reference(manager->connection, id);
         g_free(id);
      }
   }
   // Sends the filters for watches made before the start, which have waited in the queue for a
   // collector.
   Pump(manager);
}

void
soap_proxy_manager_stop(SoapProxyManager *manager, SoapCall *call)
{
   g_return_if_fail(manager != NULL);
   CancelRetry(manager);
   if (manager->current != NULL && soap_call_get_state(manager->current) != SOAP_CALL_SUCCEEDED) {
      SoapCall *current = manager->current;
      g_object_ref(current);
      // The handlers are disconnected before the abort, so the failure it may cause does not reach
      // UpdateDone and start a retry.
      ClearCurrent(manager);
      manager->updating = FALSE;
      if (g_object_get_data(G_OBJECT(current), SOAP_CALL_CONNECTION_KEY) == manager->connection) {
         SoapConnection_AbortCall(manager->connection, current);
      }
      g_object_unref(current);
   }
   // Set even when no wait was out, so a loop that is in the middle of applying an update set ends
   // after it.
   manager->stop = TRUE;
   if (manager->collector != NULL) {
      quarn_zelmo_core_property_collector_cancel_wait_for_updates(Collector(manager), call);
   }
}

const char *
SoapProxyManager_Version(SoapProxyManager *manager)
{
   // The text stays the manager's and is freed when the next update set arrives, so a caller that
   // keeps it must copy it.
   return manager->version;
}

gboolean
SoapProxyManager_RetryArmed(SoapProxyManager *manager)
{
   return manager->retryArmed;
}

gint64
SoapProxyManager_RetryDelay(SoapProxyManager *manager)
{
   return manager->retryUs;
}

guint
SoapProxyManager_FilterRequests(SoapProxyManager *manager)
{
   return manager->inFlight;
}

void
SoapProxyManager_ApplyUpdateSet(SoapProxyManager *manager, GObject *set)
{
   g_return_if_fail(manager != NULL && G_IS_OBJECT(set));
   ApplyUpdateSet(manager, set);
}

guint
SoapProxyManager_Queued(SoapProxyManager *manager)
{
   // This can be more than the number of watches still waiting, since dropped ones stay in the
   // queue until Pump reaches them.
   return g_queue_get_length(manager->queue);
}

gboolean
SoapTask_IsWatchedId(const char *id)
{
   // The comparison is case-sensitive, so haTask-7 does not contain task- and the longer prefixes
   // need entries of their own.
   static const char *const kTaskIds[] = {"task-", "haTask-", "hostTask-", "vmTask-",
                                          "agentTask-"};
   if (id == NULL) {
      return FALSE;
   }
   for (const char *text : kTaskIds) {
      // The text may stand anywhere in the id, so an id with something in front of task-12 matches
      // as well.
      if (strstr(id, text) != NULL) {
         return TRUE;
      }
   }
   return FALSE;
}

G_GNUC_END_IGNORE_DEPRECATIONS
