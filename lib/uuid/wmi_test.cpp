/*
 * wmi_test.cpp --
 *
 *    Tests of the WMI client: this host's answer (no WMI service), and the
 *    client's own logic over an installed namespace: first instances,
 *    attribute conversions, all-or-nothing product queries, and what
 *    WMI_Log lets through.
 */
#include "uuid/wmi.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "uuid/uuidTestSupport.h"
#include "uuid/wmiInt.h"
#include "platform/platDynLib.h"

namespace {

WmiValue
Text(const std::u16string &text)
{
   WmiValue v;
   v.type = WMI_VT_BSTR;
   v.text = text;
   return v;
}

WmiValue
Flag(bool flag)
{
   WmiValue v;
   v.type = WMI_VT_BOOL;
   v.flag = flag;
   return v;
}

WmiValue
Typed(uint16_t type)
{
   WmiValue v;
   v.type = type;
   v.number = 7;
   return v;
}

class WmiTest : public UuidFreshProcess {
protected:
   void SetUp() override
   {
      UuidFreshProcess::SetUp();
      WmiObject product;
      product.properties = {{u"Name", Text(u"Model 7")},
                            {u"UUID", Text(u"4C4C4544-0037-3010-8052-B4C04F333732")},
                            {u"Vendor", Text(u"Acme \u00e9")},
                            {u"Flag", Flag(true)},
                            {u"Off", Flag(false)},
                            {u"Nothing", Typed(WMI_VT_NULL)},
                            {u"Count", Typed(WMI_VT_I4)}};
      cimv2_ = WmiNamespace{u"root\\cimv2",
                            {WmiClass{u"Win32_ComputerSystemProduct", {product}},
                             WmiClass{u"Win32_Empty", {}}}};
   }
   WmiNamespace cimv2_;
};

TEST_F(WmiTest, ThisHostHasNoWmi)
{
   UuidLogCapture log;
   WmiServices *services = reinterpret_cast<WmiServices *>(1);
   EXPECT_FALSE(WMI_ConnectToWMI(u"root\\cimv2", &services));
   EXPECT_EQ(services, nullptr);
   EXPECT_EQ(log.Count("WMI_ConnectToWMI: Failed to connect to namespace server: 0x80040154 "
                       "0x00000154\n"), 1u);

   char *name = reinterpret_cast<char *>(1), *uuid = name, *vendor = name;
   EXPECT_FALSE(WMI_GetSystemProduct(&name, &uuid, &vendor));
   EXPECT_EQ(name, nullptr);
   EXPECT_EQ(uuid, nullptr);
   EXPECT_EQ(vendor, nullptr);
   EXPECT_EQ(log.Count("Failed to connect to WMI\n"), 1u);
}

TEST_F(WmiTest, AMissingNamespaceIsOnlyANote)
{
   WmiSetNamespace(&cimv2_);
   UuidLogCapture log;
   WmiServices *services;
   EXPECT_FALSE(WMI_ConnectToWMI(u"root\\wmi", &services));
   EXPECT_EQ(services, nullptr);
   EXPECT_EQ(log.Text(), "");
   ASSERT_TRUE(WMI_ConnectToWMI(u"ROOT\\CimV2", &services));
   WMI_ReleaseServices(services);
}

TEST_F(WmiTest, SystemProduct)
{
   WmiSetNamespace(&cimv2_);
   char *name = nullptr, *uuid = nullptr, *vendor = nullptr;
   ASSERT_TRUE(WMI_GetSystemProduct(&name, &uuid, &vendor));
   EXPECT_STREQ(name, "Model 7");
   EXPECT_STREQ(uuid, "4C4C4544-0037-3010-8052-B4C04F333732");
   EXPECT_STREQ(vendor, "Acme \xc3\xa9");
   free(name);
   free(uuid);
   free(vendor);

   uuid = nullptr;
   ASSERT_TRUE(WMI_GetSystemProduct(nullptr, &uuid, nullptr));
   EXPECT_STREQ(uuid, "4C4C4544-0037-3010-8052-B4C04F333732");
   free(uuid);
}

TEST_F(WmiTest, AProductWithoutAnAttributeGivesNothing)
{
   cimv2_.classes[0].instances[0].properties.pop_back();   /* keep Name and UUID ... */
   auto &props = cimv2_.classes[0].instances[0].properties;
   props.erase(props.begin() + 2);                         /* ... but drop Vendor */
   WmiSetNamespace(&cimv2_);
   UuidLogCapture log;
   char *name = nullptr, *uuid = nullptr, *vendor = nullptr;
   EXPECT_FALSE(WMI_GetSystemProduct(&name, &uuid, &vendor));
   EXPECT_EQ(name, nullptr);
   EXPECT_EQ(uuid, nullptr);
   EXPECT_EQ(vendor, nullptr);
   EXPECT_EQ(log.Count("GetWMIObjectAttribute: failed to get attribute: 0x80041002 'Vendor'\n"),
             1u);
}

TEST_F(WmiTest, FirstInstanceOfAClass)
{
   WmiSetNamespace(&cimv2_);
   WmiServices *services;
   ASSERT_TRUE(WMI_ConnectToWMI(u"root\\cimv2", &services));
   UuidLogCapture log;
   WmiObject *object = reinterpret_cast<WmiObject *>(1);
   EXPECT_FALSE(WMI_CreateWMIObjectInstance(services, u"Win32_Empty", &object));
   EXPECT_EQ(object, nullptr);
   EXPECT_EQ(log.Count("WMI_CreateWMIObjectInstance: failed to enum an instance of class: "
                       "0x00000001 0 'Win32_Empty'\n"), 1u);
   EXPECT_FALSE(WMI_CreateWMIObjectInstance(services, u"Win32_None", &object));
   EXPECT_EQ(log.Count("WMI_CreateWMIObjectEnum: failed to enum class: 0x80041010 "
                       "'Win32_None'\n"), 1u);

   ASSERT_TRUE(WMI_CreateWMIObjectInstance(services, u"win32_computersystemproduct", &object));
   WMI_ReleaseObject(object);
   WMI_ReleaseServices(services);
}

TEST_F(WmiTest, AttributeConversions)
{
   WmiObject &product = cimv2_.classes[0].instances[0];
   const struct {
      const char16_t *attribute;
      bool ok;
      const char *text;   /* NULL: no string */
   } cases[] = {
      {u"Name", true, "Model 7"},
      {u"Flag", true, "TRUE"},
      {u"Off", true, "FALSE"},
      {u"Nothing", true, nullptr},
      {u"Count", false, nullptr},
      {u"Absent", false, nullptr},
   };
   for (const auto &c : cases) {
      char *text = reinterpret_cast<char *>(1);
      EXPECT_EQ(WMI_GetWMIObjectAttributeAsString(&product, c.attribute, &text), c.ok);
      if (c.text == nullptr) {
         EXPECT_EQ(text, nullptr);
      } else {
         EXPECT_STREQ(text, c.text);
      }
      free(text);
   }
   UuidLogCapture log;
   char16_t *bstr = nullptr;
   EXPECT_FALSE(WMI_GetWMIObjectAttributeAsBstr(&product, u"Count", &bstr));
   EXPECT_EQ(log.Count("WMI_GetWMIObjectAttributeAsBstr: unsupported type 3 of attribute "
                       "'Count'\n"), 1u);
   ASSERT_TRUE(WMI_GetWMIObjectAttributeAsBstr(&product, u"Flag", &bstr));
   EXPECT_EQ(std::u16string(bstr), u"TRUE");
   free(bstr);
}

TEST_F(WmiTest, OnlyErrorsAreLogged)
{
   UuidLogCapture log;
   WMI_Log(WMI_LOG_NOTE, "note %d", 4);
   WMI_Log(WMI_LOG_PROGRESS, "progress %d", 16);
   WMI_Log(WMI_LOG_DETAIL, "detail %d", 32);
   WMI_Log(WMI_LOG_ERROR | WMI_LOG_NOTE, "error %S", u"wide");
   EXPECT_EQ(log.Count("note"), 0u);
   EXPECT_EQ(log.Count("progress"), 0u);
   EXPECT_EQ(log.Count("detail"), 0u);
   EXPECT_EQ(log.Count("error wide\n"), 1u);

   /* The text is cut to the 4096-byte buffer (its NUL included). */
   std::string big(5000, 'w');
   WMI_Log(WMI_LOG_ERROR, "%s", big.c_str());
   EXPECT_EQ(log.Count(std::string(4095, 'w')), 1u);
   EXPECT_EQ(log.Count(std::string(4096, 'w')), 0u);
}

}  // namespace

TEST_F(WmiTest, EachConnectionsProxyTakesCallLevelSecurity)
{
   WmiSetNamespace(&cimv2_);
   WmiServices *services;
   ASSERT_TRUE(WMI_ConnectToWMI(u"root\\cimv2", &services));
   WmiProxyBlanket fresh;
   EXPECT_EQ(services->blanket.authnLevel, (uint32_t)WMI_RPC_C_AUTHN_LEVEL_CALL);
   EXPECT_EQ(services->blanket.impLevel, (uint32_t)WMI_RPC_C_IMP_LEVEL_IMPERSONATE);
   EXPECT_EQ(services->blanket.authnService, fresh.authnService);
   EXPECT_EQ(services->blanket.authzService, fresh.authzService);
   EXPECT_EQ(services->blanket.capabilities, fresh.capabilities);

   /* The other values are kept as they were. */
   services->blanket.authnLevel = WMI_RPC_C_AUTHN_LEVEL_CONNECT;
   services->blanket.capabilities = 0x20;
   services->blanket.serverPrincipal = u"host/server";
   EXPECT_TRUE(AdjustSecurity(services));
   EXPECT_EQ(services->blanket.authnLevel, (uint32_t)WMI_RPC_C_AUTHN_LEVEL_CALL);
   EXPECT_EQ(services->blanket.capabilities, 0x20u);
   EXPECT_EQ(services->blanket.serverPrincipal, u"host/server");
   WMI_ReleaseServices(services);

   UuidLogCapture log;
   EXPECT_FALSE(AdjustSecurity(nullptr));
   EXPECT_EQ(log.Count("AdjustSecurity: failed to query the proxy blanket: 0x80004003\n"), 1u);
}

/*
 * DynaLink binds once per process, so each case runs in a child of its
 * own and answers through its exit code.
 */
TEST(WmiDynaLinkDeathTest, BindsOnlyALoadedAutomationLibraryAndOnce)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         UuidLogCapture log;
         bool first = DynaLink();
         PlatModule stub = PlatDynLib_Load(OLEAUT32_STUB);   /* too late: the outcome stays */
         bool second = DynaLink();
         bool logged = log.Count("DynaLink: False\n") == 1;
         exit(!first && !second && stub != nullptr && wmiOleAut.variantClear == nullptr &&
                    logged
                 ? 2
                 : 1);
      },
      ::testing::ExitedWithCode(2), "");
   EXPECT_EXIT(
      {
         UuidLogCapture log;
         PlatModule stub = PlatDynLib_Load(OLEAUT32_STUB);
         bool linked = stub != nullptr && DynaLink() && DynaLink();
         bool calls = linked && wmiOleAut.variantClear(nullptr) == 0x11 &&
                      wmiOleAut.sysAllocString(u"x") == nullptr;
         exit(calls && log.Count("DynaLink: True\n") == 1 ? 3 : 1);
      },
      ::testing::ExitedWithCode(3), "");
}

namespace {

/* The processors of the host's namespace, refreshed from a stat file in the test's procfs. */
TEST_F(WmiTest, RefresherReadsTheProcessorsFromTheStatFile)
{
   mkdir(root_->path("procfs").c_str(), 0755);
   ASSERT_TRUE(TestSupport_WriteFile(root_->path("procfs/stat"),
                                     "cpu  9 9 9 9 9 9 9 9\n"
                                     "cpu0 1 2 3 4 5 6 7 8\n"
                                     "cpu1 10 0 20 30 40 0 0 0 0 0\n"
                                     "intr 1 2 3\n"));
   UuidLogCapture log;
   WmiServices *services = nullptr;
   ASSERT_TRUE(WMI_ConnectToWMI(WMI_HOSTPERF_NAMESPACE, &services));
   WmiRefresher *refresher = nullptr;
   WmiRefresherConfig *config = nullptr;
   ASSERT_TRUE(WMI_CreateRefresher(&refresher, &config));
   WmiHiPerfObject *cpu[3] = {};
   const char16_t *paths[3] = {WMI_HOSTPERF_CLASS u".Name=\"0\"", WMI_HOSTPERF_CLASS u".Name=\"1\"",
                               WMI_HOSTPERF_CLASS u".Name=\"2\""};
   for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(WMI_AddRefresherObject(services, config, paths[i], &cpu[i]));
   }
   for (const char16_t *bad : {u"Win32_Other.Name=\"0\"", WMI_HOSTPERF_CLASS u".Name=\"x\"",
                               WMI_HOSTPERF_CLASS u".Name=\"\""}) {
      WmiHiPerfObject *none = reinterpret_cast<WmiHiPerfObject *>(1);
      EXPECT_FALSE(WMI_AddRefresherObject(services, config, bad, &none));
      EXPECT_EQ(nullptr, none);
   }
   ASSERT_TRUE(WMI_Refresh(refresher));
   long hz = sysconf(_SC_CLK_TCK);
   const uint64_t unit = 10000000ull / (uint64_t)hz;
   struct Case {
      int cpu;
      const char16_t *property;
      uint64_t ticks;
   } cases[] = {
      {0, u"UserTime", 1},  {0, u"NiceTime", 2},      {0, u"SystemTime", 3},
      {0, u"IdleTime", 4},  {0, u"IOWaitTime", 5},    {0, u"InterruptTime", 6},
      {0, u"BusyTime", 27}, {0, u"WaitTime", 9},      {0, u"Timestamp_Sys100NS", 36},
      {1, u"UserTime", 10}, {1, u"busytime", 30},     {1, u"WaitTime", 70},
   };
   for (const Case &c : cases) {
      int32_t handle = -1;
      ASSERT_TRUE(WMI_GetPropertyHandle(cpu[c.cpu], c.property, &handle));
      uint64_t value = 0;
      ASSERT_TRUE(WMI_ReadQwordProperty(cpu[c.cpu], handle, &value));
      EXPECT_EQ(c.ticks * unit, value) << c.cpu;
   }
   int32_t handle = -1;
   EXPECT_FALSE(WMI_GetPropertyHandle(cpu[0], u"Nope", &handle));
   ASSERT_TRUE(WMI_GetPropertyHandle(cpu[2], u"UserTime", &handle));
   uint64_t value = 0;
   EXPECT_FALSE(WMI_ReadQwordProperty(cpu[2], handle, &value));   /* no such processor */
   /* A stat file that is gone fails the refresh. */
   ASSERT_EQ(0, unlink(root_->path("procfs/stat").c_str()));
   EXPECT_FALSE(WMI_Refresh(refresher));
   EXPECT_EQ(1u, log.Count("WMI_Refresh: failed to refresh: 0x80041001\n"));
   WMI_ReleaseHiPerfObject(cpu[0]);
   WMI_ReleaseRefresherConfig(config);
   WMI_ReleaseRefresher(refresher);
   WMI_ReleaseHiPerfObject(cpu[1]);
   WMI_ReleaseHiPerfObject(cpu[2]);
   WMI_ReleaseServices(services);
   /* Other namespaces still find no WMI here. */
   EXPECT_FALSE(WMI_ConnectToWMI(u"root\\cimv2", &services));
}

WmiValue
Wide(uint16_t type, int64_t value)
{
   WmiValue v;
   v.type = type;
   v.wide = value;
   return v;
}

TEST_F(WmiTest, IntegerAndStringArrayAttributes)
{
   WmiValue list;
   list.type = WMI_VT_ARRAY_BSTR;
   list.texts = {u"first", u"\u00e9t\u00e9"};
   WmiValue empty;
   empty.type = WMI_VT_ARRAY_BSTR;
   WmiObject o;
   o.properties = {{u"I4", Typed(WMI_VT_I4)},          {u"U4", Wide(WMI_VT_UI4, 0xFFFFFFFFll)},
                   {u"I8", Wide(WMI_VT_I8, 0x100000005ll)}, {u"Yes", Flag(true)},
                   {u"No", Flag(false)},                {u"Num", Text(u"-42")},
                   {u"Junk", Text(u"12x")},             {u"Huge", Text(u"99999999999")},
                   {u"Blank", Text(u"")},               {u"Null", Typed(WMI_VT_NULL)},
                   {u"List", list},                     {u"None", empty}};
   struct Case {
      const char16_t *name;
      bool ok;
      int32_t value;
   } cases[] = {
      {u"I4", true, 7},    {u"U4", true, -1},    {u"I8", true, 5},     {u"Yes", true, 1},
      {u"No", true, 0},    {u"Num", true, -42},  {u"Junk", false, 0},  {u"Huge", false, 0},
      {u"Blank", false, 0}, {u"Null", false, 0}, {u"List", false, 0},  {u"Absent", false, 0},
   };
   for (const Case &c : cases) {
      int32_t value = 0;
      EXPECT_EQ(c.ok, WMI_GetIntegerAttribute(&o, c.name, &value)) << (int)c.name[0];
      if (c.ok) {
         EXPECT_EQ(c.value, value);
      }
   }
   char **array = nullptr;
   ASSERT_TRUE(WMI_GetStringArrayAttribute(&o, u"List", &array));
   ASSERT_NE(nullptr, array);
   EXPECT_STREQ("first", array[0]);
   EXPECT_STREQ("\xc3\xa9t\xc3\xa9", array[1]);
   EXPECT_EQ(nullptr, array[2]);
   for (char **p = array; *p != nullptr; p++) {
      free(*p);
   }
   free(array);
   ASSERT_TRUE(WMI_GetStringArrayAttribute(&o, u"None", &array));
   EXPECT_EQ(nullptr, array[0]);
   free(array);
   for (const char16_t *bad : {u"Num", u"Absent"}) {
      array = reinterpret_cast<char **>(1);
      EXPECT_FALSE(WMI_GetStringArrayAttribute(&o, bad, &array));
      EXPECT_EQ(nullptr, array);
   }
   EXPECT_FALSE(WMI_GetStringArrayAttribute(nullptr, u"List", &array));
}

}  // namespace
