/*
 * soapCall.cpp --
 *
 *    SoapCall, the caller's handle on the outcome of one request. When the
 *    server answers with a server task instead of a result, the call
 *    follows the task's information until the task ends, so quick methods
 *    and long-running tasks look alike to the caller.
 *
 *    States (single bits) and what moves between them:
 *
 *       New --soap_call_mark_sent (SoapConnection_Invoke)--> Sent
 *       Sent --soap_call_complete: a result or a fault--> Accepted --> Succeeded | Failed
 *       Sent --soap_call_complete: a task--> (stays) --task handler-->
 *            queued: Accepted; running: Running; success: Succeeded; error: Failed
 *
 *    Signals (run-last, no arguments): "accepted" on entering Accepted,
 *    "progress" when the followed task reports a new progress, "succeeded"
 *    and "failed" on entering the final states; each change of state is
 *    notified on "state" first.
 *
 *    Ownership: the call owns its result value, its fault and the task it
 *    follows. Poll-loop thread only.
 */
#include "soapclient/soapClientInt.h"

#include "soapclient/soapBinding.h"
#include "soapclient/soapBindingInt.h"

#include <climits>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

/* The task information's states, as the binding's enumeration numbers them. */
enum { TASK_QUEUED = 0, TASK_RUNNING = 1, TASK_SUCCESS = 2, TASK_ERROR = 3 };

struct SoapCallPrivate {
   SoapCallState state;
   GValue result;
   GObject *fault;
   GObject *task;
   gint32 progress;
   GType elementType;
   gulong taskHandler;
};

struct SoapCallClass {
   GObjectClass parent;
   void (*accepted)(SoapCall *call);
   void (*progress)(SoapCall *call);
   void (*succeeded)(SoapCall *call);
   void (*failed)(SoapCall *call);
};

enum { PROP_0, PROP_STATE, PROP_RESULT, PROP_FAULT };
enum { SIGNAL_ACCEPTED, SIGNAL_PROGRESS, SIGNAL_SUCCEEDED, SIGNAL_FAILED, SIGNAL_COUNT };

guint gSignals[SIGNAL_COUNT];
gpointer gParentClass;
gint gPrivateOffset;

} // namespace

struct _SoapCall {
   GObject parent;
   SoapCallPrivate *priv;
};

namespace {

SoapCallPrivate *
Priv(SoapCall *call)
{
   return call->priv;
}

SoapConnection *
TaskConnection(GObject *task)
{
   SoapProxy *proxy = G_TYPE_CHECK_INSTANCE_CAST(task, soap_proxy_get_type(), SoapProxy);
   return static_cast<SoapConnection *>(proxy->connection);
}

void
SoapCallGetProperty(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
   SoapCallPrivate *p = Priv(reinterpret_cast<SoapCall *>(object));
   switch (id) {
   case PROP_STATE:
      g_value_set_enum(value, p->state);
      break;
   case PROP_RESULT:
      g_value_set_boxed(value, G_IS_VALUE(&p->result) ? &p->result : NULL);
      break;
   case PROP_FAULT:
      g_value_set_object(value, p->fault);
      break;
   default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
   }
}

void
StopFollowing(SoapCall *call)
{
   SoapCallPrivate *p = Priv(call);
   if (p->task == NULL) {
      return;
   }
   if (p->taskHandler != 0) {
      g_signal_handler_disconnect(p->task, p->taskHandler);
      p->taskHandler = 0;
   }
   SoapProxy *proxy = G_TYPE_CHECK_INSTANCE_CAST(p->task, soap_proxy_get_type(), SoapProxy);
   SoapConnection *connection = TaskConnection(p->task);
   if (connection != NULL && SoapTask_IsWatchedId(proxy->id)) {
      soap_proxy_manager_unwatch(soap_connection_get_proxy_manager(connection), p->task);
   }
   g_clear_object(&p->task);
}

void
SoapCallDispose(GObject *object)
{
   SoapCall *call = reinterpret_cast<SoapCall *>(object);
   StopFollowing(call);
   G_OBJECT_CLASS(gParentClass)->dispose(object);
}

void
SoapCallFinalize(GObject *object)
{
   SoapCallPrivate *p = Priv(reinterpret_cast<SoapCall *>(object));
   g_clear_object(&p->fault);
   soap_value_clear(&p->result);
   G_OBJECT_CLASS(gParentClass)->finalize(object);
}

void
SoapCallClassInit(gpointer klass, gpointer)
{
   gParentClass = g_type_class_peek_parent(klass);
   g_type_class_adjust_private_offset(klass, &gPrivateOffset);
   GObjectClass *object = G_OBJECT_CLASS(klass);
   object->get_property = SoapCallGetProperty;
   object->dispose = SoapCallDispose;
   object->finalize = SoapCallFinalize;
   g_object_class_install_property(object, PROP_STATE,
      g_param_spec_enum("state", "state", "the call's state", soap_call_state_get_type(),
                        SOAP_CALL_NEW, G_PARAM_READABLE));
   g_object_class_install_property(object, PROP_RESULT,
      g_param_spec_boxed("result", "result", "the result value", G_TYPE_VALUE,
                         G_PARAM_READABLE));
   g_object_class_install_property(object, PROP_FAULT,
      g_param_spec_object("fault", "fault", "the fault", soap_fault_get_type(),
                          G_PARAM_READABLE));
   GType type = G_TYPE_FROM_CLASS(klass);
   const char *names[SIGNAL_COUNT] = {"accepted", "progress", "succeeded", "failed"};
   const guint offsets[SIGNAL_COUNT] = {
      G_STRUCT_OFFSET(SoapCallClass, accepted), G_STRUCT_OFFSET(SoapCallClass, progress),
      G_STRUCT_OFFSET(SoapCallClass, succeeded), G_STRUCT_OFFSET(SoapCallClass, failed)};
   for (int i = 0; i < SIGNAL_COUNT; i++) {
      gSignals[i] = g_signal_new(names[i], type, G_SIGNAL_RUN_LAST, offsets[i], NULL, NULL,
                                 NULL, G_TYPE_NONE, 0);
   }
}

void
SoapCallInit(GTypeInstance *instance, gpointer)
{
   SoapCall *call = reinterpret_cast<SoapCall *>(instance);
   call->priv = static_cast<SoapCallPrivate *>(G_STRUCT_MEMBER_P(call, gPrivateOffset));
   call->priv->state = SOAP_CALL_NEW;
   call->priv->progress = G_MININT32;
}

/* The followed task's information object (a new reference), or NULL. */
GObject *
TaskInfo(SoapCall *call)
{
   SoapCallPrivate *p = Priv(call);
   if (!G_TYPE_CHECK_INSTANCE_TYPE(p->task, quarn_ombrel_task_get_type())) {
      g_critical("soapclient: the followed object is no server task");
      return NULL;
   }
   GObject *info = NULL;
   g_object_get(p->task, "info", &info, NULL);
   return info;
}

void
TaskChanged(SoapCall *call)
{
   SoapCallPrivate *p = Priv(call);
   g_assert(p->task != NULL);
   GObject *info = TaskInfo(call);
   if (info == NULL) {
      return;
   }
   gint state = 0;
   gboolean cancelled = FALSE;
   gint progress = 0;
   g_object_get(info, "state", &state, "cancelled", &cancelled, "progress", &progress, NULL);
   g_object_ref(call);
   if (progress != p->progress) {
      p->progress = progress;
      g_signal_emit(call, gSignals[SIGNAL_PROGRESS], 0);
   }
   if (cancelled) {
      state = TASK_ERROR;
   }
   switch (state) {
   case TASK_QUEUED:
      soap_call_set_state(call, SOAP_CALL_ACCEPTED);
      break;
   case TASK_RUNNING:
      soap_call_set_state(call, SOAP_CALL_RUNNING);
      break;
   case TASK_SUCCESS:
      soap_value_clear(&p->result);
      soap_object_get_value_property(info, "result", &p->result);
      g_object_notify(G_OBJECT(call), "result");
      soap_call_set_state(call, SOAP_CALL_SUCCEEDED);
      break;
   case TASK_ERROR: {
      g_clear_object(&p->fault);
      if (cancelled) {
         p->fault = G_OBJECT(g_object_new(quarn_zelmo_fault_request_canceled_get_type(), NULL));
      } else {
         g_object_get(info, "error", &p->fault, NULL);
      }
      g_object_notify(G_OBJECT(call), "fault");
      soap_call_set_state(call, SOAP_CALL_FAILED);
      break;
   }
   default:
      g_assert_not_reached();
   }
   g_object_unref(info);
   g_object_unref(call);
}

/* A link between an internal request's object and a caller's call; either may go first. */
struct CallLink {
   GObject *object;
   SoapCall *call;   /* NULL once the call is gone */
};

void CallLinkGone(gpointer link, GObject *call);

/* The object's data went (unlinked, replaced, or the object finalized). */
void
CallLinkFree(gpointer data)
{
   CallLink *link = static_cast<CallLink *>(data);
   if (link->call != NULL) {
      g_object_weak_unref(G_OBJECT(link->call), CallLinkGone, link);
   }
   g_free(link);
}

void
CallLinkGone(gpointer data, GObject *)
{
   CallLink *link = static_cast<CallLink *>(data);
   link->call = NULL;
   g_object_set_qdata(link->object, soap_call_link_quark(), NULL);
}

} // namespace

GType
soap_call_state_get_type(void)
{
   static gsize id;
   static const GEnumValue values[] = {
      {SOAP_CALL_NEW, "SOAP_CALL_NEW", "new"},
      {SOAP_CALL_SENT, "SOAP_CALL_SENT", "sent"},
      {SOAP_CALL_ACCEPTED, "SOAP_CALL_ACCEPTED", "accepted"},
      {SOAP_CALL_RUNNING, "SOAP_CALL_RUNNING", "running"},
      {SOAP_CALL_SUCCEEDED, "SOAP_CALL_SUCCEEDED", "succeeded"},
      {SOAP_CALL_FAILED, "SOAP_CALL_FAILED", "failed"},
      {0, NULL, NULL}};
   if (g_once_init_enter(&id)) {
      g_once_init_leave(&id, g_enum_register_static(g_intern_static_string("SoapCallState"),
                                                    values));
   }
   return id;
}

GType
soap_call_get_type(void)
{
   static gsize id;
   if (g_once_init_enter(&id)) {
      GType type = g_type_register_static_simple(
         G_TYPE_OBJECT, g_intern_static_string("SoapCall"), sizeof(SoapCallClass),
         SoapCallClassInit, sizeof(SoapCall), SoapCallInit, (GTypeFlags)0);
      gPrivateOffset = g_type_add_instance_private(type, sizeof(SoapCallPrivate));
      g_once_init_leave(&id, type);
   }
   return id;
}

SoapCall *
soap_call_new(void)
{
   return static_cast<SoapCall *>(g_object_new(soap_call_get_type(), NULL));
}

void
soap_call_set_result_type(SoapCall *call, GType type, gboolean isArray)
{
   g_return_if_fail(SOAP_IS_CALL(call));
   SoapCallPrivate *p = Priv(call);
   g_return_if_fail(!G_IS_VALUE(&p->result));
   if (isArray) {
      g_value_init(&p->result, SOAP_TYPE_VALUE_ARRAY);
      p->elementType = type;
   } else {
      if (type != G_TYPE_NONE && type != 0) {
         g_value_init(&p->result, type);
      }
      p->elementType = 0;
   }
}

GType
soap_call_get_result_type(SoapCall *call, gboolean *isArray)
{
   g_return_val_if_fail(SOAP_IS_CALL(call), 0);
   SoapCallPrivate *p = Priv(call);
   if (p->elementType != 0 && G_IS_VALUE(&p->result) &&
       G_VALUE_TYPE(&p->result) == SOAP_TYPE_VALUE_ARRAY) {
      if (isArray != NULL) {
         *isArray = TRUE;
      }
      return p->elementType;
   }
   if (isArray != NULL) {
      *isArray = FALSE;
   }
   return G_IS_VALUE(&p->result) ? G_VALUE_TYPE(&p->result) : 0;
}

SoapCallState
soap_call_get_state(SoapCall *call)
{
   g_return_val_if_fail(SOAP_IS_CALL(call), SOAP_CALL_NEW);
   gint state = SOAP_CALL_NEW;
   g_object_get(call, "state", &state, NULL);
   return (SoapCallState)state;
}

gboolean
soap_call_get_result(SoapCall *call, GValue *value)
{
   g_return_val_if_fail(SOAP_IS_CALL(call) && value != NULL, FALSE);
   SoapCallPrivate *p = Priv(call);
   if (p->state != SOAP_CALL_SUCCEEDED) {
      return FALSE;
   }
   if (G_IS_VALUE(&p->result)) {
      g_value_init(value, G_VALUE_TYPE(&p->result));
      g_value_copy(&p->result, value);
   }
   return TRUE;
}

GObject *
soap_call_get_fault(SoapCall *call)
{
   g_return_val_if_fail(SOAP_IS_CALL(call), NULL);
   SoapCallPrivate *p = Priv(call);
   if (p->state != SOAP_CALL_FAILED || p->fault == NULL) {
      return NULL;
   }
   return G_OBJECT(g_object_ref(p->fault));
}

gboolean
soap_call_has_task(SoapCall *call)
{
   g_return_val_if_fail(SOAP_IS_CALL(call), FALSE);
   return Priv(call)->task != NULL;
}

gint32
soap_call_get_progress(SoapCall *call)
{
   g_return_val_if_fail(SOAP_IS_CALL(call), G_MININT32);
   SoapCallPrivate *p = Priv(call);
   if (p->task == NULL) {
      return p->progress;
   }
   GObject *info = TaskInfo(call);
   if (info == NULL) {
      g_critical("soapclient: the followed task has no information");
      return p->progress;
   }
   gint progress = 0;
   g_object_get(info, "progress", &progress, NULL);
   g_object_unref(info);
   return progress;
}

gboolean
soap_call_task_is_cancelable(SoapCall *call)
{
   g_return_val_if_fail(SOAP_IS_CALL(call), FALSE);
   if (Priv(call)->task == NULL) {
      return FALSE;
   }
   GObject *info = TaskInfo(call);
   if (info == NULL) {
      g_critical("soapclient: the followed task has no information");
      return FALSE;
   }
   gboolean cancelable = FALSE;
   g_object_get(info, "cancelable", &cancelable, NULL);
   g_object_unref(info);
   return cancelable;
}

gboolean
soap_call_cancel_task(SoapCall *call)
{
   if (!soap_call_task_is_cancelable(call)) {
      return FALSE;
   }
   quarn_ombrel_task_cancel(reinterpret_cast<QuarnOmbrelTask *>(Priv(call)->task), NULL);
   return TRUE;
}

void
soap_call_mark_sent(SoapCall *call)
{
   g_assert(SOAP_IS_CALL(call));
   g_assert(Priv(call)->state == SOAP_CALL_NEW);
   soap_call_set_state(call, SOAP_CALL_SENT);
}

void
soap_call_set_state(SoapCall *call, SoapCallState state)
{
   SoapCallPrivate *p = Priv(call);
   if (p->state == state) {
      return;
   }
   int signal = -1;
   switch (state) {
   case SOAP_CALL_NEW:
   case SOAP_CALL_SENT:
   case SOAP_CALL_RUNNING:
      break;
   case SOAP_CALL_ACCEPTED:
      signal = SIGNAL_ACCEPTED;
      break;
   case SOAP_CALL_SUCCEEDED:
      signal = SIGNAL_SUCCEEDED;
      break;
   case SOAP_CALL_FAILED:
      signal = SIGNAL_FAILED;
      break;
   default:
      g_assert_not_reached();
   }
   p->state = state;
   g_object_notify(G_OBJECT(call), "state");
   if (signal >= 0) {
      g_signal_emit(call, gSignals[signal], 0);
   }
}

void
soap_call_complete(SoapCall *call, gboolean ok, GValue *value)
{
   SoapCallPrivate *p = Priv(call);
   g_assert(p->state == SOAP_CALL_SENT && p->task == NULL);
   if (value != NULL && G_IS_VALUE(value) &&
       g_type_is_a(G_VALUE_TYPE(value), quarn_ombrel_task_get_type()) &&
       g_value_get_object(value) != NULL) {
      p->task = G_OBJECT(g_value_dup_object(value));
      p->taskHandler = g_signal_connect_swapped(p->task, "notify::info",
                                                G_CALLBACK(TaskChanged), call);
      SoapProxy *proxy = G_TYPE_CHECK_INSTANCE_CAST(p->task, soap_proxy_get_type(), SoapProxy);
      SoapConnection *connection = TaskConnection(p->task);
      if (connection != NULL && SoapTask_IsWatchedId(proxy->id)) {
         soap_proxy_manager_watch(soap_connection_get_proxy_manager(connection), FALSE, p->task,
                                  NULL);
      }
      TaskChanged(call);
      return;
   }
   if (value != NULL && G_IS_VALUE(value)) {
      if (ok) {
         soap_value_clear(&p->result);
         g_value_init(&p->result, G_VALUE_TYPE(value));
         g_value_copy(value, &p->result);
         g_object_notify(G_OBJECT(call), "result");
      } else {
         g_assert(g_type_is_a(G_VALUE_TYPE(value), soap_fault_get_type()));
         g_clear_object(&p->fault);
         p->fault = G_OBJECT(g_value_dup_object(value));
         g_object_notify(G_OBJECT(call), "fault");
      }
   } else if (ok) {
      /* No result came (a method without one): the call's result stays unset. */
      soap_value_clear(&p->result);
   }
   g_object_ref(call);
   if (p->state != SOAP_CALL_ACCEPTED) {
      soap_call_set_state(call, SOAP_CALL_ACCEPTED);
   }
   soap_call_set_state(call, ok ? SOAP_CALL_SUCCEEDED : SOAP_CALL_FAILED);
   g_object_unref(call);
}

void
soap_call_link(GObject *object, SoapCall *call)
{
   g_return_if_fail(G_IS_OBJECT(object) && SOAP_IS_CALL(call));
   CallLink *link = g_new0(CallLink, 1);
   link->object = object;
   link->call = call;
   g_object_weak_ref(G_OBJECT(call), CallLinkGone, link);
   g_object_set_qdata_full(object, soap_call_link_quark(), link, CallLinkFree);
}

void
soap_call_unlink(GObject *object)
{
   g_return_if_fail(G_IS_OBJECT(object));
   g_object_set_qdata(object, soap_call_link_quark(), NULL);
}

void
SoapInternalCall_Hold(GHashTable *held, SoapCall *call, GCallback handler, gpointer owner)
{
   g_signal_connect(call, "succeeded", handler, owner);
   g_signal_connect(call, "failed", handler, owner);
   g_hash_table_add(held, call);
}

void
SoapInternalCall_Release(GHashTable *held, SoapCall *call, gpointer owner)
{
   g_signal_handlers_disconnect_matched(call, G_SIGNAL_MATCH_DATA, 0, 0, NULL, NULL, owner);
   if (g_hash_table_remove(held, call)) {
      g_object_unref(call);
   }
}

SoapCall *
soap_call_get_link(GObject *object)
{
   g_return_val_if_fail(G_IS_OBJECT(object), NULL);
   CallLink *link = static_cast<CallLink *>(g_object_get_qdata(object, soap_call_link_quark()));
   return link != NULL ? link->call : NULL;
}

G_GNUC_END_IGNORE_DEPRECATIONS
