/*
 * soapBindingReferences_test.cpp --
 *
 *    Properties that name server objects, against a real connection and
 *    its proxy table: what is kept (id and type), what reads hand out,
 *    which proxies a store or a finalizer drops, mixed lists of any
 *    values, links that outlive their record, holders that outlive
 *    their connection, and finalizers that touch nothing else.
 */
#include <gtest/gtest.h>

#include "soapclient/binding/soapBindingTestUtil.h"
#include "soapclient/soapClientInt.h"
#include "soapfixture/soapFixtureInt.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

void
Gone(gpointer data, GObject *)
{
   (*static_cast<int *>(data))++;
}

class SoapBindingReferences : public ::testing::Test {
protected:
   void SetUp() override
   {
      SoapRegistry_SetRegistration(NULL);
      connection_ = soap_connection_new();
      manager_ = soap_connection_get_proxy_manager(connection_);
   }

   void TearDown() override
   {
      if (connection_ != nullptr) {
         g_object_unref(connection_);
      }
      EXPECT_EQ(log_.count, 0) << log_.last;
   }

   /* The manager's proxy for id (floating when new), with a counter of its end. */
   GObject *Proxy(const char *id, GType type = 0, int *gone = nullptr)
   {
      GObject *p = soap_connection_get_proxy(connection_, id,
                                             type != 0 ? type : soap_fixture_proxy_get_type());
      if (gone != nullptr) {
         g_object_weak_ref(p, Gone, gone);
      }
      return p;
   }

   GObject *New(GType type) { return static_cast<GObject *>(g_object_new(type, NULL)); }

   GObject *Registered(const char *id) { return SoapProxyManager_LookupProxy(manager_, id); }

   /* An array of values of type holding objects (NULL allowed). */
   static GValueArray *Array(GType type, std::initializer_list<GObject *> objects)
   {
      return SoapTestValueArray(type, objects, [](GValue *v, GObject *o) { g_value_set_object(v, o); });
   }

   void SetArray(GObject *holder, const char *name, GValueArray *array)
   {
      g_object_set(holder, name, array, NULL);
      g_value_array_free(array);
   }

   GValueArray *GetArray(GObject *holder, const char *name)
   {
      GValueArray *array = nullptr;
      g_object_get(holder, name, &array, NULL);
      return array;
   }

   static GObject *At(GValueArray *array, guint i)
   {
      return static_cast<GObject *>(g_value_get_object(g_value_array_get_nth(array, i)));
   }

   TempRoot root_;
   SoapLogCounter log_;
   SoapConnection *connection_ = nullptr;
   SoapProxyManager *manager_ = nullptr;
};

TEST_F(SoapBindingReferences, AReferenceKeepsItsClassAndReadsTheRegisteredProxy)
{
   /* A subclass proxy, dropped once stored: a later read makes one of the subclass. */
   GObject *holder = New(soap_fixture_reference_get_type());
   int gone = 0;
   GObject *sub = Proxy("sub-1", soap_fixture_sub_proxy_get_type(), &gone);
   g_object_set(holder, "req", sub, NULL);
   g_object_ref_sink(sub);
   g_object_unref(sub);
   EXPECT_EQ(gone, 1);
   EXPECT_EQ(Registered("sub-1"), nullptr);
   GObject *read = nullptr, *again = nullptr;
   g_object_get(holder, "req", &read, "req", &again, NULL);
   ASSERT_NE(read, nullptr);
   EXPECT_EQ(G_OBJECT_TYPE(read), soap_fixture_sub_proxy_get_type());
   EXPECT_EQ(read, again); /* the same proxy while it lives */
   EXPECT_EQ(Registered("sub-1"), read);
   EXPECT_STREQ(((SoapProxy *)read)->id, "sub-1");
   EXPECT_EQ(((SoapProxy *)read)->connection, connection_);
   g_object_unref(read);
   g_object_unref(again);

   /* Another holder's release destroys the unclaimed proxy; the next read makes a new one. */
   GObject *other = New(soap_fixture_reference_get_type());
   int readGone = 0;
   g_object_weak_ref(Registered("sub-1"), Gone, &readGone);
   g_object_set(other, "req", Registered("sub-1"), NULL);
   g_object_unref(other);
   EXPECT_EQ(readGone, 1);
   EXPECT_EQ(Registered("sub-1"), nullptr);
   g_object_get(holder, "req", &read, NULL);
   ASSERT_NE(read, nullptr);
   EXPECT_EQ(Registered("sub-1"), read);
   g_object_unref(read);

   /* NULL keeps the declared class and reads as nothing, making no proxy. */
   g_object_set(holder, "req", NULL, NULL);
   SoapFixtureReference *r = reinterpret_cast<SoapFixtureReference *>(holder);
   EXPECT_EQ(r->req, nullptr);
   EXPECT_EQ(r->req_type, soap_fixture_proxy_get_type());
   EXPECT_EQ(Registered("sub-1"), nullptr); /* the store released the floating one */
   g_object_get(holder, "req", &read, NULL);
   EXPECT_EQ(read, nullptr);
   g_object_unref(holder);
}

TEST_F(SoapBindingReferences, ReplacingOrFinalizingDropsOnlyUnclaimedProxies)
{
   struct Case {
      const char *what;
      bool sink;      /* the application claims the proxy */
      bool plainRef;  /* someone holds a plain reference besides the floating one */
      bool finalize;  /* the holder goes instead of its value being replaced */
      bool survives;
   };
   const Case cases[] = {
      {"floating, replaced", false, false, false, false},
      {"floating, holder finalized", false, false, true, false},
      {"sunk, replaced", true, false, false, true},
      {"sunk, holder finalized", true, false, true, true},
      {"floating and referenced, holder finalized", false, true, true, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      int gone = 0;
      GObject *p = Proxy("vm-1", 0, &gone);
      if (c.sink) {
         g_object_ref_sink(p);
      }
      if (c.plainRef) {
         g_object_ref(p);
      }
      guint refs = G_OBJECT(p)->ref_count;
      GObject *holder = New(soap_fixture_reference_get_type());
      g_object_set(holder, "req", p, NULL);
      if (c.finalize) {
         g_object_unref(holder);
      } else {
         GObject *q = Proxy("vm-2");
         g_object_set(holder, "req", q, NULL);
         g_object_unref(holder); /* q dies with it */
         EXPECT_EQ(Registered("vm-2"), nullptr);
      }
      EXPECT_EQ(gone, c.survives ? 0 : 1);
      if (c.survives) {
         EXPECT_EQ(Registered("vm-1"), p);
         if (c.plainRef) {
            EXPECT_FALSE(g_object_is_floating(p)); /* only its floating state went */
            EXPECT_EQ(G_OBJECT(p)->ref_count, refs - 1);
         } else {
            EXPECT_EQ(G_OBJECT(p)->ref_count, refs);
         }
         /* A second holder naming the same id releases the claimed proxy no further. */
         g_object_unref(p);
         EXPECT_EQ(gone, 1);
      } else {
         EXPECT_EQ(Registered("vm-1"), nullptr);
         /* A second holder that named the same id finds nothing to release. */
         SoapFixtureReference *second =
            static_cast<SoapFixtureReference *>(g_object_new(soap_fixture_reference_get_type(), NULL));
         second->req = g_strdup("vm-1");
         SoapConnection_RecordHolder(&((SoapObject *)second)->connection, connection_);
         g_object_unref(second);
         EXPECT_EQ(Registered("vm-1"), nullptr);
      }
   }
}

TEST_F(SoapBindingReferences, ArraysOfReferencesSkipEmptyElements)
{
   GObject *p = Proxy("p"), *q = Proxy("q");
   g_object_ref_sink(p);
   g_object_ref_sink(q);

   GObject *holder = New(soap_fixture_reference_array_get_type());
   SoapFixtureReferenceArray *ra = reinterpret_cast<SoapFixtureReferenceArray *>(holder);
   EXPECT_EQ(GetArray(holder, "req"), nullptr); /* never set */
   SetArray(holder, "req", Array(soap_fixture_proxy_get_type(), {p, nullptr, q}));
   ASSERT_EQ(ra->req->n_values, 2u);
   EXPECT_EQ(ra->req_types->len, 2u);
   EXPECT_EQ(((SoapObject *)holder)->connection, connection_);
   GValueArray *read = GetArray(holder, "req");
   ASSERT_EQ(read->n_values, 2u);
   EXPECT_EQ(At(read, 0), p);
   EXPECT_EQ(At(read, 1), q);
   g_value_array_free(read);

   /* Element 0 empty: one id, and the link stays as it was. */
   GObject *linkless = New(soap_fixture_reference_array_get_type());
   SetArray(linkless, "req", Array(soap_fixture_proxy_get_type(), {nullptr, p}));
   EXPECT_EQ(reinterpret_cast<SoapFixtureReferenceArray *>(linkless)->req->n_values, 1u);
   EXPECT_EQ(((SoapObject *)linkless)->connection, nullptr);
   g_object_unref(linkless);

   /* An empty array reads back empty. */
   SetArray(holder, "req", g_value_array_new(0));
   read = GetArray(holder, "req");
   ASSERT_NE(read, nullptr);
   EXPECT_EQ(read->n_values, 0u);
   g_value_array_free(read);

   /* Replacing a list releases the floating proxies it named. */
   int gone = 0;
   GObject *f = Proxy("f", 0, &gone);
   SetArray(holder, "req", Array(soap_fixture_proxy_get_type(), {f}));
   SetArray(holder, "req", g_value_array_new(0));
   EXPECT_EQ(gone, 1);
   g_object_unref(holder);
   EXPECT_EQ(Registered("p"), p);
   g_object_unref(p);
   g_object_unref(q);
}

TEST_F(SoapBindingReferences, AnyValuesHoldPlainValuesOrProxies)
{
   GObject *holder = New(soap_fixture_any_get_type());
   GValue v = G_VALUE_INIT, out = G_VALUE_INIT;
   g_value_init(&v, G_TYPE_INT);
   g_value_set_int(&v, 42);
   soap_object_set_value_property(holder, "req", &v);
   g_value_unset(&v);
   soap_object_get_value_property(holder, "req", &out);
   ASSERT_TRUE(G_VALUE_HOLDS_INT(&out));
   EXPECT_EQ(g_value_get_int(&out), 42);
   g_value_unset(&out);

   int gone = 0;
   GObject *p = Proxy("any-1", soap_fixture_sub_proxy_get_type(), &gone);
   g_value_init(&v, soap_fixture_proxy_get_type());
   g_value_set_object(&v, p);
   soap_object_set_value_property(holder, "req", &v);
   g_value_unset(&v);
   soap_object_get_value_property(holder, "req", &out);
   EXPECT_EQ(G_VALUE_TYPE(&out), soap_fixture_proxy_get_type()); /* the type the value had */
   EXPECT_EQ(g_value_get_object(&out), p);
   g_value_unset(&out);

   /* A proxy value holding no object reads back as its class holding NULL; p is released. */
   g_value_init(&v, soap_fixture_proxy_get_type());
   soap_object_set_value_property(holder, "req", &v);
   g_value_unset(&v);
   EXPECT_EQ(gone, 1);
   soap_object_get_value_property(holder, "req", &out);
   EXPECT_EQ(G_VALUE_TYPE(&out), soap_fixture_proxy_get_type());
   EXPECT_EQ(g_value_get_object(&out), nullptr);
   g_value_unset(&out);
   g_object_unref(holder);
}

TEST_F(SoapBindingReferences, ListsOfAnyValuesAreProxiesOnlyWhenEveryElementIsOne)
{
   GObject *p = Proxy("p");
   g_object_ref_sink(p);
   GObject *record = New(soap_fixture_string_get_type());
   g_object_set(record, "req", "kept", NULL);

   struct Case {
      const char *what;
      int second;    /* 0 a proxy, 1 a data object, 2 a text, 3 a NULL proxy */
      bool first;    /* element 0 is the proxy (else a text) */
      bool proxyMode;
   };
   const Case cases[] = {
      {"two proxies", 0, true, true},
      {"a proxy and an empty proxy value", 3, true, true},
      {"a proxy and a data object", 1, true, false},
      {"a proxy and a text", 2, true, false},
      {"a text and a proxy", 0, false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      GValueArray *given = g_value_array_new(0);
      GValue v = G_VALUE_INIT;
      if (c.first) {
         g_value_init(&v, soap_fixture_proxy_get_type());
         g_value_set_object(&v, p);
      } else {
         g_value_init(&v, G_TYPE_STRING);
         g_value_set_string(&v, "text");
      }
      g_value_array_append(given, &v);
      g_value_unset(&v);
      switch (c.second) {
      case 0:
         g_value_init(&v, soap_fixture_proxy_get_type());
         g_value_set_object(&v, p);
         break;
      case 1:
         g_value_init(&v, soap_fixture_string_get_type());
         g_value_set_object(&v, record);
         break;
      case 2:
         g_value_init(&v, G_TYPE_STRING);
         g_value_set_string(&v, "more");
         break;
      default: g_value_init(&v, soap_fixture_proxy_get_type());
      }
      g_value_array_append(given, &v);
      g_value_unset(&v);

      GObject *holder = New(soap_fixture_any_array_get_type());
      SoapFixtureAnyArray *aa = reinterpret_cast<SoapFixtureAnyArray *>(holder);
      SetArray(holder, "req", given);
      ASSERT_NE(aa->req, nullptr);
      EXPECT_EQ(aa->req_types != nullptr, c.proxyMode);
      GValueArray *read = GetArray(holder, "req");
      ASSERT_NE(read, nullptr);
      if (c.proxyMode) {
         EXPECT_EQ(read->n_values, c.second == 3 ? 1u : 2u);
         EXPECT_EQ(At(read, 0), p);
      } else {
         /* Every value kept as given. */
         ASSERT_EQ(read->n_values, 2u);
         const GValue *second = g_value_array_get_nth(read, 1);
         if (c.second == 1) {
            EXPECT_EQ(g_value_get_object(second), record);
         } else if (c.second == 2) {
            EXPECT_STREQ(g_value_get_string(second), "more");
         } else {
            EXPECT_EQ(g_value_get_object(second), p);
         }
         EXPECT_EQ(((SoapObject *)holder)->connection, nullptr);
      }
      g_value_array_free(read);
      g_object_unref(holder);
   }
   g_object_unref(record);
   EXPECT_EQ(Registered("p"), p);
   g_object_unref(p);
}

TEST_F(SoapBindingReferences, LinksTakeNoReferenceAndReadNullOnceTheirRecordIsGone)
{
   GObject *first = New(soap_fixture_string_get_type());
   GObject *second = New(soap_fixture_string_get_type());
   GObject *holder = New(soap_fixture_link_get_type());
   g_object_set(holder, "req", first, NULL);
   g_object_set(holder, "req", second, NULL);
   EXPECT_EQ(first->ref_count, 1u);
   EXPECT_EQ(second->ref_count, 1u);
   GObject *read = nullptr;
   g_object_get(holder, "req", &read, NULL);
   EXPECT_EQ(read, second);
   g_object_unref(read);
   g_object_unref(first); /* no longer linked: nothing to notice */
   g_object_unref(second);
   g_object_get(holder, "req", &read, NULL);
   EXPECT_EQ(read, nullptr);

   /* A holder that goes first leaves its record untouched. */
   GObject *record = New(soap_fixture_string_get_type());
   g_object_set(holder, "opt", record, NULL);
   g_object_unref(holder);
   EXPECT_EQ(record->ref_count, 1u);
   g_object_unref(record);
}

TEST_F(SoapBindingReferences, HoldersOutliveTheirConnection)
{
   GObject *p = Proxy("host-1");
   GObject *holder = New(soap_fixture_reference_get_type());
   GObject *list = New(soap_fixture_reference_array_get_type());
   g_object_set(holder, "req", p, NULL);
   g_object_ref_sink(p); /* the application keeps the proxy past its connection */
   SetArray(list, "req", Array(soap_fixture_proxy_get_type(), {p}));
   EXPECT_EQ(((SoapObject *)holder)->connection, connection_);
   g_object_unref(connection_);
   connection_ = nullptr;
   EXPECT_EQ(((SoapObject *)holder)->connection, nullptr);
   EXPECT_EQ(((SoapProxy *)p)->connection, nullptr);
   GObject *read = nullptr;
   g_object_get(holder, "req", &read, NULL);
   EXPECT_EQ(read, nullptr); /* no proxy handed out */
   GValueArray *array = GetArray(list, "req");
   EXPECT_EQ(array, nullptr);
   EXPECT_STREQ(reinterpret_cast<SoapFixtureReference *>(holder)->req, "host-1");
   g_object_unref(holder);
   g_object_unref(list);
   g_object_unref(p);
}

TEST_F(SoapBindingReferences, EveryFinalizerFormLeavesTheTableAsItWas)
{
   /* Never-set fields, empty lists and plain any values: no proxy is made or dropped. */
   int gone = 0;
   GObject *bystander = Proxy("bystander", 0, &gone);
   const GType types[] = {soap_fixture_string_get_type(), soap_fixture_reference_get_type(),
                          soap_fixture_reference_array_get_type(), soap_fixture_any_get_type(),
                          soap_fixture_any_array_get_type(), soap_fixture_int_get_type(),
                          soap_fixture_link_get_type(), soap_fixture_sub_proxy_get_type()};
   for (GType type : types) {
      GObject *o = New(type);
      if (type == soap_fixture_reference_array_get_type() || type == soap_fixture_any_array_get_type()) {
         SetArray(o, "req", g_value_array_new(0));
      } else if (type == soap_fixture_any_get_type()) {
         GValue v = G_VALUE_INIT;
         g_value_init(&v, G_TYPE_STRING);
         g_value_set_string(&v, "bystander"); /* a text equal to an id is no reference */
         soap_object_set_value_property(o, "req", &v);
         g_value_unset(&v);
      } else if (type == soap_fixture_string_get_type()) {
         g_object_set(o, "req", "bystander", NULL);
      }
      g_object_unref(o);
   }
   EXPECT_EQ(gone, 0);
   EXPECT_EQ(Registered("bystander"), bystander);
   g_object_ref_sink(bystander);
   g_object_unref(bystander);
   EXPECT_EQ(gone, 1);
}

TEST_F(SoapBindingReferences, FaultsKeepOneSessionLinkInTheirRoot)
{
   GType vmType = SoapTestType("QuarnOmbrelVirtualMachine");
   GType hostType = SoapTestType("QuarnOmbrelHostSystem");
   SoapConnection *other = soap_connection_new();

   /* Two references from two connections: both read through the one stored last. */
   GObject *fault = New(SoapTestType("QuarnOmbrelFaultFaultTolerancePrimaryPowerOnNotAttempted"));
   GObject *secondary = soap_connection_get_proxy(other, "vm-2", vmType);
   g_object_ref_sink(secondary);
   GObject *primary = Proxy("vm-1", vmType);
   g_object_ref_sink(primary);
   g_object_set(fault, "secondaryVm", secondary, "primaryVm", primary, NULL);
   EXPECT_EQ(((SoapFault *)fault)->connection, connection_);
   GObject *read = nullptr;
   g_object_get(fault, "secondaryVm", &read, NULL);
   ASSERT_NE(read, nullptr);
   EXPECT_EQ(((SoapProxy *)read)->connection, connection_); /* a proxy of the primary's connection */
   EXPECT_NE(read, secondary);
   g_object_unref(read);
   g_object_unref(fault);

   /* Three hosts in order, the same objects while they live; NULL releases them and marks. */
   GObject *hosts[] = {Proxy("host-1", hostType), Proxy("host-2", hostType), Proxy("host-3", hostType)};
   int gone = 0;
   for (GObject *h : hosts) {
      g_object_weak_ref(h, Gone, &gone);
   }
   GObject *blocking = New(SoapTestType("QuarnOmbrelFaultActiveVMsBlockingTolvex"));
   SetArray(blocking, "host", Array(hostType, {hosts[0], hosts[1], hosts[2]}));
   GValueArray *list = GetArray(blocking, "host");
   ASSERT_EQ(list->n_values, 3u);
   for (guint i = 0; i < 3; i++) {
      EXPECT_EQ(At(list, i), hosts[i]);
   }
   g_value_array_free(list);
   EXPECT_EQ(((SoapFault *)blocking)->connection, connection_);
   g_object_set(blocking, "host", NULL, NULL);
   EXPECT_EQ(gone, 3);
   EXPECT_EQ(GetArray(blocking, "host"), nullptr);
   EXPECT_NE(g_object_get_data(blocking, "_host"), nullptr);
   SetArray(blocking, "host", g_value_array_new(0));
   list = GetArray(blocking, "host");
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(list->n_values, 0u);
   g_value_array_free(list);
   g_object_unref(blocking);

   /* A reference declared with the base managed class keeps any class, and the base one after NULL. */
   GObject *duplicate = New(SoapTestType("QuarnOmbrelFaultDuplicateName"));
   g_object_set(duplicate, "object", primary, NULL);
   g_object_get(duplicate, "object", &read, NULL);
   EXPECT_EQ(read, primary);
   g_object_unref(read);
   g_object_set(duplicate, "object", NULL, NULL);
   g_object_get(duplicate, "object", &read, NULL);
   EXPECT_EQ(read, nullptr);
   g_object_unref(duplicate);

   EXPECT_EQ(G_OBJECT(primary)->ref_count, 1u); /* claimed proxies are left as they were */
   g_object_unref(primary);
   g_object_unref(secondary);
   g_object_unref(other);
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
