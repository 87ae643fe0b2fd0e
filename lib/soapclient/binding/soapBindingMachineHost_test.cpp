/*
 * soapBindingMachineHost_test.cpp --
 *
 *    The virtual machine and host modules of the binding: the property
 *    specifications that set these modules apart (shorts, bytes, arrays
 *    of both, times, links, fault arrays, version tags that differ inside
 *    one class), the 16-bit and 8-bit storage, the schema's own
 *    enumeration texts, the managed classes that hold nothing but the
 *    proxy root's fields, links that never own what they point at, and
 *    trees of records freed whole.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "soapclient/binding/soapBindingTestUtil.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

GParamSpec *
Spec(const char *type, const char *property)
{
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(SoapTestType(type)));
   GParamSpec *spec = g_object_class_find_property(klass, property);
   g_type_class_unref(klass);
   return spec;
}

GObject *
New(const char *type)
{
   return static_cast<GObject *>(g_object_new(SoapTestType(type), NULL));
}

/* The GType name of a spec's value, or of its elements for an array. */
std::string
ValueName(GParamSpec *spec)
{
   GType t = G_PARAM_SPEC_VALUE_TYPE(spec);
   if (t == SOAP_TEST_VALUE_ARRAY) {
      return std::string("array ") +
             g_type_name((GType)GPOINTER_TO_SIZE(g_param_spec_get_qdata(spec, soap_prop_elem_type_quark())));
   }
   if (G_IS_PARAM_SPEC_INT(spec) && G_PARAM_SPEC_INT(spec)->maximum == 32767) {
      return "short";
   }
   return g_type_name(t);
}

/* Assigns an array property, freeing the given array, and reads it back (freed by the caller). */
GValueArray *
SetAndGet(GObject *object, const char *property, GValueArray *array)
{
   g_object_set(object, property, array, NULL);
   g_value_array_free(array);
   GValueArray *back = nullptr;
   g_object_get(object, property, &back, NULL);
   return back;
}

TEST(SoapBindingMachineHost, PropertySpecsAsTheSchemaGivesThem)
{
   struct Case {
      const char *type, *property, *value, *blurb;
      bool optional;
      const char *version;
   } cases[] = {
      /* one class, four version tags */
      {"QuarnOmbrelVmConfigSpec", "name", "gchararray", "", true, "ombrel2/2.0"},
      {"QuarnOmbrelVmConfigSpec", "bootOptions", "QuarnOmbrelVmBootOptions", "", true, "ombrel25/2.5"},
      {"QuarnOmbrelVmConfigSpec", "ftInfo", "QuarnOmbrelVmFaultToleranceConfigInfo", "", true, "ombrel25/4.0"},
      {"QuarnOmbrelVmConfigSpec", "swapDirectory", "gchararray", "", true, "ombrel25/mirlo"},
      {"QuarnOmbrelVmConfigSpec", "npivDesiredNodeWwns", "short", "", true, "ombrel25/4.0"},
      {"QuarnOmbrelVmConfigInfo", "npivDesiredPortWwns", "short", "", true, "ombrel25/4.0"},
      {"QuarnOmbrelVmConfigInfo", "modified", "SoapTime", "", false, "ombrel2/2.0"},
      /* the schema's spelling, whatever it is */
      {"QuarnOmbrelVmCapability", "npivWwnOnNonRdmDoDuvoraved", "gboolean", "", false, "ombrel25/2.5"},
      {"QuarnOmbrelVmCheckResult", "warning", "array SoapFault", "Array of 'SoapFault'", true, "ombrel25/4.0"},
      {"QuarnOmbrelVmCheckResult", "host", "QuarnOmbrelHostSystem", "", true, "ombrel25/4.0"},
      {"QuarnOmbrelVmCustomizationSpecification", "encryptionKey", "array gchar", "Array of 'gint8'", true,
       "ombrel2/2.0"},
      {"QuarnOmbrelVmMessage", "argument", "array GValue", "Array of 'GValue'", true, "ombrel25/2.5"},
      {"QuarnOmbrelVmDeviceVirtualPCIPassthroughDeviceBackingInfo", "vendorId", "short", "", false, "ombrel25/4.0"},
      {"QuarnOmbrelVmSnapshotTree", "childSnapshotList", "array QuarnOmbrelVmSnapshotTree",
       "Array of 'QuarnOmbrelVmSnapshotTree'", true, "ombrel2/2.0"},
      {"QuarnOmbrelVmGXTPolicyInfo", "disksReplicated", "QuarnOmbrelVmGXTPolicyInfoDisksReplicated", "", true,
       "ombrel25/tesk"},
      {"QuarnOmbrelVmDeviceVirtualDiskFlatVer2BackingInfo", "parent", "QuarnOmbrelVmDeviceVirtualDiskFlatVer2BackingInfo",
       "", true, "ombrel25/4.0"},
      {"QuarnOmbrelHostDiskPartitionInfoPartition", "attributes", "gchar", "", false, "ombrel2/2.0"},
      {"QuarnOmbrelHostDigestInfo", "digestValue", "array gchar", "Array of 'gint8'", false, "ombrel25/4.0"},
      {"QuarnOmbrelHostCpuPackage", "threadId", "array gint", "Array of 'gint16'", false, "ombrel2/2.0"},
      {"QuarnOmbrelHostCpuPackage", "index", "short", "", false, "ombrel2/2.0"},
      {"QuarnOmbrelHostCpuInfo", "numCpuThreads", "short", "", false, "ombrel2/2.0"},
      {"QuarnOmbrelHostNumaNode", "cpuID", "array gint", "Array of 'gint16'", false, "ombrel2/2.0"},
      {"QuarnOmbrelHostNumaNode", "typeId", "gchar", "", false, "ombrel2/2.0"},
      {"QuarnOmbrelHostBIOSInfo", "releaseDate", "SoapTime", "", true, "ombrel25/2.5"},
      {"QuarnOmbrelHostDatastoreBrowserFileInfo", "modification", "SoapTime", "", true, "ombrel2/2.0"},
      {"QuarnOmbrelHostIpConfigIpV6Address", "lifetime", "SoapTime", "", true, "ombrel25/4.0"},
      {"QuarnOmbrelHostRulesetRule", "direction", "QuarnOmbrelHostRulesetRuleDirection", "", false, "ombrel2/2.0"},
      {"QuarnOmbrelHostRulesetRule", "protocol", "gchararray", "", false, "ombrel2/2.0"},
      {"QuarnOmbrelHostPortGroup", "vswitch", "QuarnOmbrelHostVirtualSwitch", "", true, "ombrel2/2.0"},
      {"QuarnOmbrelHostMultipathInfoLogicalUnit", "lun", "QuarnOmbrelHostScsiLun", "", false, "ombrel2/2.0"},
      {"QuarnOmbrelHostPciDevice", "function", "gchar", "", false, "ombrel2/2.0"},
      {"QuarnOmbrelHostSummaryHardwareSummary", "numCpuPkgs", "short", "", false, "ombrel2/2.0"},
      {"QuarnOmbrelHostSystem", "runtime", "QuarnOmbrelHostRuntimeInfo", "", false, "ombrel2/2.0"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.property);
      GParamSpec *spec = Spec(c.type, c.property);
      ASSERT_NE(spec, nullptr);
      EXPECT_EQ(spec->owner_type, SoapTestType(c.type));
      EXPECT_EQ(ValueName(spec), c.value);
      EXPECT_STREQ(g_param_spec_get_blurb(spec), c.blurb);
      EXPECT_EQ(spec->flags, G_PARAM_READWRITE | (c.optional ? SOAP_PARAM_OPTIONAL : 0));
      EXPECT_STREQ(static_cast<const char *>(g_param_spec_get_qdata(spec, soap_prop_ns_quark())), c.version);
   }
}

TEST(SoapBindingMachineHost, ShortsAndBytesKeepTheirWidths)
{
   struct Case {
      const char *type, *property;
      int value;
      bool accepted;
   } cases[] = {
      {"QuarnOmbrelVmConfigSpec", "npivDesiredNodeWwns", -32768, true},
      {"QuarnOmbrelVmConfigSpec", "npivDesiredPortWwns", 32767, true},
      {"QuarnOmbrelVmConfigInfo", "npivDesiredNodeWwns", -2, true},
      {"QuarnOmbrelVmConfigInfo", "npivDesiredPortWwns", 40000, false},
      /* vendor 0x8086 as its 16-bit two's complement */
      {"QuarnOmbrelVmDeviceVirtualPCIPassthroughDeviceBackingInfo", "vendorId", (int16_t)0x8086, true},
      {"QuarnOmbrelVmDeviceVirtualPCIPassthroughDeviceBackingInfo", "vendorId", 0x8086, false},
      {"QuarnOmbrelHostPciDevice", "subDeviceId", -1, true},
      {"QuarnOmbrelHostCpuInfo", "numCpuPackages", 32767, true},
      {"QuarnOmbrelHostSummaryHardwareSummary", "numCpuThreads", -32768, true},
      {"QuarnOmbrelHostPciDevice", "bus", -128, true},
      {"QuarnOmbrelHostPciDevice", "slot", 127, true},
      {"QuarnOmbrelHostIntegrityReportQuoteInfo", "versionRevMinor", -1, true},
      {"QuarnOmbrelHostScsiLunDurableName", "namespaceId", -128, true},
      {"QuarnOmbrelHostDiskPartitionInfoPartition", "attributes", -100, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.property + " = " + std::to_string(c.value));
      GObject *object = New(c.type);
      GParamSpec *spec = Spec(c.type, c.property);
      bool isChar = G_PARAM_SPEC_VALUE_TYPE(spec) == G_TYPE_CHAR;
      if (isChar) {
         EXPECT_EQ(G_PARAM_SPEC_CHAR(spec)->minimum, -128);
         EXPECT_EQ(G_PARAM_SPEC_CHAR(spec)->maximum, 127);
      }
      GValue in = G_VALUE_INIT, out = G_VALUE_INIT;
      g_value_init(&in, isChar ? G_TYPE_CHAR : G_TYPE_INT);
      g_value_init(&out, isChar ? G_TYPE_CHAR : G_TYPE_INT);
      if (isChar) {
         g_value_set_schar(&in, (gint8)c.value);
      } else {
         g_value_set_int(&in, c.value);
      }
      {
         SoapLogCounter log;
         g_object_set_property(object, c.property, &in);
         EXPECT_EQ(log.count, c.accepted ? 0 : 1);
      }
      g_object_get_property(object, c.property, &out);
      int back = isChar ? g_value_get_schar(&out) : g_value_get_int(&out);
      EXPECT_EQ(back, c.accepted ? c.value : 0);
      g_value_unset(&in);
      g_value_unset(&out);
      g_object_unref(object);
   }
}

TEST(SoapBindingMachineHost, ArraysOfShortsAndBytesHoldTheirElements)
{
   /* shorts travel as int values, bytes as signed chars (the unsigned texts of a byte array give way) */
   GObject *package = New("QuarnOmbrelHostCpuPackage");
   GValueArray *back = SetAndGet(package, "threadId", SoapTestValueArray(G_TYPE_INT, {-32768, 32767}, g_value_set_int));
   ASSERT_NE(back, nullptr);
   ASSERT_EQ(back->n_values, 2u);
   EXPECT_EQ(g_value_get_int(g_value_array_get_nth(back, 0)), -32768);
   EXPECT_EQ(g_value_get_int(g_value_array_get_nth(back, 1)), 32767);
   g_value_array_free(back);
   g_object_unref(package);

   GObject *spec = New("QuarnOmbrelVmCustomizationSpecification");
   back = SetAndGet(spec, "encryptionKey",
                    SoapTestValueArray<gint8>(G_TYPE_CHAR, {-128, 0, 127}, g_value_set_schar));
   EXPECT_NE(g_object_get_data(spec, "_encryptionKey"), nullptr);
   ASSERT_EQ(back->n_values, 3u);
   EXPECT_EQ(g_value_get_schar(g_value_array_get_nth(back, 0)), -128);
   EXPECT_EQ(g_value_get_schar(g_value_array_get_nth(back, 2)), 127);
   g_value_array_free(back);
   g_object_unref(spec);
}

TEST(SoapBindingMachineHost, EnumerationsCarryTheSchemasOwnTexts)
{
   struct Case {
      const char *type, *wire;
      int value;
      const char *nick;
   } cases[] = {
      {"QuarnOmbrelVmDeviceVirtualDiskOptionDiskMode", "VirtualDiskMode", 3, "independent_persistent"},
      {"QuarnOmbrelVmDeviceVirtualDiskOptionDiskMode", "VirtualDiskMode", 4, "independent_nonpersistent"},
      {"QuarnOmbrelVmConfigInfoNpivWwnType", "VirtualMachineConfigInfoNpivWwnType", 0, "belvor"},
      {"QuarnOmbrelVmDeviceVirtualDeviceOptionFileBackingOptionFileExtension", "VirtualDeviceFileExtension", 0, "iso"},
      {"QuarnOmbrelVmDeviceVirtualDeviceOptionFileBackingOptionFileExtension", "VirtualDeviceFileExtension", 2, "pqdk"},
      {"QuarnOmbrelVmGuestOsDescriptorGuestOsIdentifier", "VirtualMachineGuestOsIdentifier", 87, "otherGuest"},
      {"QuarnOmbrelVmGuestOsDescriptorGuestOsIdentifier", "VirtualMachineGuestOsIdentifier", 88, "otherGuest64"},
      {"QuarnOmbrelVmUsbInfoFamily", "VirtualMachineUsbInfoFamily", 18, "unknownFamily"},
      {"QuarnOmbrelVmFileLayoutExFileType", "VirtualMachineFileLayoutExFileType", 12, "screenshot"},
      {"QuarnOmbrelHostRulesetRuleProtocol", "HostFirewallRuleProtocol", 0, "tcp"},
      {"QuarnOmbrelHostRulesetRuleProtocol", "HostFirewallRuleProtocol", 1, "udp"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.value));
      GType type = SoapTestType(c.type);
      ASSERT_TRUE(G_TYPE_IS_ENUM(type));
      EXPECT_EQ(soap_schema_lookup_type(c.wire), type);
      EXPECT_STREQ(static_cast<const char *>(g_type_get_qdata(type, soap_type_info_quark())), c.wire);
      GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
      GEnumValue *v = g_enum_get_value(klass, c.value);
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v->value_nick, c.nick);
      EXPECT_EQ(g_enum_get_value_by_nick(klass, c.nick), v);
      g_type_class_unref(klass);
   }
   /* the underscored family texts, and the guest identifiers' last value */
   GEnumClass *usb = static_cast<GEnumClass *>(g_type_class_ref(SoapTestType("QuarnOmbrelVmUsbInfoFamily")));
   for (const char *nick : {"hid_bootable", "smart_card", "vendor_specific"}) {
      EXPECT_NE(g_enum_get_value_by_nick(usb, nick), nullptr) << nick;
   }
   g_type_class_unref(usb);
   GEnumClass *os =
      static_cast<GEnumClass *>(g_type_class_ref(SoapTestType("QuarnOmbrelVmGuestOsDescriptorGuestOsIdentifier")));
   EXPECT_EQ(os->n_values, 89u);
   EXPECT_EQ(os->maximum, 88);
   g_type_class_unref(os);
}

TEST(SoapBindingMachineHost, PropertylessManagedClassesAreBareProxies)
{
   for (const char *name :
        {"QuarnOmbrelVmBackupAgent", "QuarnOmbrelVmCheckCompatibilityChecker", "QuarnOmbrelVmCheckProvisioningChecker",
         "QuarnOmbrelVmCustomizationGuestInstallManager", "QuarnOmbrelHostBootDeviceSystem",
         "QuarnOmbrelHostFirmwareSystem"}) {
      SCOPED_TRACE(name);
      GType type = SoapTestType(name);
      ASSERT_TRUE(g_type_is_a(type, soap_proxy_get_type()));
      GTypeQuery self, parent;
      g_type_query(type, &self);
      g_type_query(g_type_parent(type), &parent);
      EXPECT_EQ(self.instance_size, parent.instance_size);
      GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
      guint n = 0;
      GParamSpec **specs = g_object_class_list_properties(klass, &n);
      for (guint i = 0; i < n; i++) {
         EXPECT_NE(specs[i]->owner_type, type) << specs[i]->name;
      }
      g_free(specs);
      g_type_class_unref(klass);
      GObject *proxy = SoapTestProxy(type, "agent-1", nullptr);
      EXPECT_STREQ(G_TYPE_CHECK_INSTANCE_CAST(proxy, soap_proxy_get_type(), SoapProxy)->id, "agent-1");
      g_object_ref_sink(proxy);
      g_object_unref(proxy);
   }
   /* the one managed class of the snapshots holds its configuration */
   GParamSpec *config = Spec("QuarnOmbrelVmSnapshot", "config");
   ASSERT_NE(config, nullptr);
   EXPECT_EQ(config->owner_type, SoapTestType("QuarnOmbrelVmSnapshot"));
}

TEST(SoapBindingMachineHost, LinksNeitherTakeNorDropReferences)
{
   struct Case {
      const char *holder, *property, *linked;
      bool optional;
   } cases[] = {
      {"QuarnOmbrelHostPortGroup", "vswitch", "QuarnOmbrelHostVirtualSwitch", true},
      {"QuarnOmbrelHostPlugStoreTopologyPath", "adapter", "QuarnOmbrelHostPlugStoreTopologyAdapter", true},
      {"QuarnOmbrelHostPlugStoreTopologyPath", "target", "QuarnOmbrelHostPlugStoreTopologyTarget", true},
      {"QuarnOmbrelHostPlugStoreTopologyPath", "device", "QuarnOmbrelHostPlugStoreTopologyDevice", true},
      {"QuarnOmbrelHostScsiTopologyInterface", "adapter", "QuarnOmbrelHostHostBusAdapter", false},
      {"QuarnOmbrelHostMultipathInfoLogicalUnit", "lun", "QuarnOmbrelHostScsiLun", false},
      {"QuarnOmbrelHostMultipathInfoPath", "lun", "QuarnOmbrelHostMultipathInfoLogicalUnit", false},
      {"QuarnOmbrelHostScsiTopologyLun", "scsiLun", "QuarnOmbrelHostScsiLun", false},
      {"QuarnOmbrelHostVirtualNic", "port", "QuarnOmbrelHostPortGroupPort", true},
      {"QuarnOmbrelHostTravoxSystemNetConfig", "selectedVnic", "QuarnOmbrelHostVirtualNic", true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.holder) + "." + c.property);
      GObject *first = New(c.linked);
      GObject *second = New(c.linked);
      GObject *holder = New(c.holder);
      /* the holder's other kinds are filled too, so that finalize has work beside the link */
      guint n = 0;
      GParamSpec **specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(holder), &n);
      for (guint i = 0; i < n; i++) {
         if (specs[i]->owner_type == G_OBJECT_TYPE(holder) && strcmp(specs[i]->name, c.property) != 0 &&
             G_PARAM_SPEC_VALUE_TYPE(specs[i]) != G_PARAM_SPEC_VALUE_TYPE(Spec(c.holder, c.property))) {
            GValue v = G_VALUE_INIT;
            SoapTestSample(specs[i], 0, &v);
            g_object_set_property(holder, specs[i]->name, &v);
            g_value_unset(&v);
         }
      }
      g_free(specs);
      std::string mark = std::string("_") + c.property;
      g_object_set(holder, c.property, first, NULL);
      EXPECT_EQ(g_object_get_data(holder, mark.c_str()) != nullptr, c.optional);
      g_object_set(holder, c.property, second, NULL);
      EXPECT_EQ(first->ref_count, 1u);
      EXPECT_EQ(second->ref_count, 1u);
      GObject *back = nullptr;
      g_object_get(holder, c.property, &back, NULL);
      EXPECT_EQ(back, second);
      g_object_unref(back);
      EXPECT_EQ(second->ref_count, 1u);
      g_object_unref(holder);
      EXPECT_EQ(first->ref_count, 1u);
      EXPECT_EQ(second->ref_count, 1u);
      g_object_unref(first);
      g_object_unref(second);
   }
}

void
Gone(gpointer data, GObject *)
{
   ++*static_cast<int *>(data);
}

/* A node of a snapshot tree whose children are the given nodes (their references go to the node). */
GObject *
Tree(std::vector<GObject *> children, int *gone)
{
   GObject *node = New("QuarnOmbrelVmSnapshotTree");
   g_object_weak_ref(node, Gone, gone);
   if (!children.empty()) {
      GValueArray *list = g_value_array_new((guint)children.size());
      for (GObject *child : children) {
         GValue v = G_VALUE_INIT;
         g_value_init(&v, SoapTestType("QuarnOmbrelVmSnapshotTree"));
         g_value_take_object(&v, child);
         g_value_array_append(list, &v);
         g_value_unset(&v);
      }
      g_object_set(node, "childSnapshotList", list, NULL);
      g_value_array_free(list);
   }
   return node;
}

TEST(SoapBindingMachineHost, NestedRecordsAreFreedWhole)
{
   /* three levels of snapshots, each level owning its children */
   int gone = 0;
   GObject *root = Tree({Tree({Tree({}, &gone), Tree({}, &gone)}, &gone), Tree({}, &gone)}, &gone);
   GValueArray *children = nullptr;
   g_object_get(root, "childSnapshotList", &children, NULL);
   ASSERT_EQ(children->n_values, 2u);
   GObject *middle = static_cast<GObject *>(g_value_get_object(g_value_array_get_nth(children, 0)));
   GValueArray *grandchildren = nullptr;
   g_object_get(middle, "childSnapshotList", &grandchildren, NULL);
   EXPECT_EQ(grandchildren->n_values, 2u);
   g_value_array_free(grandchildren);
   g_value_array_free(children);
   EXPECT_EQ(gone, 0);
   g_object_unref(root);
   EXPECT_EQ(gone, 5);

   /* a chain of disk backings held child to parent: the child's last reference releases the parent */
   const char *backing = "QuarnOmbrelVmDeviceVirtualDiskSparseVer2BackingInfo";
   gone = 0;
   GObject *parent = New(backing);
   g_object_weak_ref(parent, Gone, &gone);
   GObject *child = New(backing);
   g_object_weak_ref(child, Gone, &gone);
   g_object_set(child, "parent", parent, NULL);
   g_object_unref(parent);
   EXPECT_EQ(gone, 0);
   g_object_unref(child);
   EXPECT_EQ(gone, 2);
}

TEST(SoapBindingMachineHost, CheckResultsAndMessagesHoldWhatTheyAreGiven)
{
   /* faults of any class in the fault arrays */
   GObject *result = New("QuarnOmbrelVmCheckResult");
   GObject *fault = New("QuarnZelmoFaultNotSupported");
   GValueArray *back =
      SetAndGet(result, "warning", SoapTestValueArray<gpointer>(soap_fault_get_type(), {fault}, g_value_set_object));
   EXPECT_NE(g_object_get_data(result, "_warning"), nullptr);
   EXPECT_EQ(g_object_get_data(result, "_error"), nullptr);
   ASSERT_EQ(back->n_values, 1u);
   EXPECT_EQ(g_value_get_object(g_value_array_get_nth(back, 0)), fault);
   g_value_array_free(back);
   g_object_unref(result);
   EXPECT_EQ(fault->ref_count, 1u);
   g_object_unref(fault);

   /* a message's arguments: plain values are copied, an empty array stays an empty array */
   GObject *message = New("QuarnOmbrelVmMessage");
   back = SetAndGet(message, "argument",
                    SoapTestValueArray<const char *>(G_TYPE_STRING, {"disk full", "retry"}, g_value_set_string));
   ASSERT_EQ(back->n_values, 2u);
   EXPECT_STREQ(g_value_get_string(g_value_array_get_nth(back, 1)), "retry");
   g_value_array_free(back);
   back = SetAndGet(message, "argument", g_value_array_new(0));
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(back->n_values, 0u);
   g_value_array_free(back);
   g_object_unref(message);
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
