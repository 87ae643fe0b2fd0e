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
