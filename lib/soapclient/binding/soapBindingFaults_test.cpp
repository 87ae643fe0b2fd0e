/*
 * soapBindingFaults_test.cpp --
 *
 *    The fault types of the binding and what their classes share with
 *    every generated class: the faults the sessions branch on, the census
 *    of the fault hierarchy and of the finalizers, and the secret texts
 *    that setters and finalizers overwrite before they free them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soapclient/binding/soapBindingSupport.h"
#include "soapclient/binding/soapBindingTestUtil.h"
#include "soapclient/soapClientInt.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

/* What the wipe hook saw: each text's length and whether it was all zero bytes then. */
struct Wiped {
   size_t length;
   bool zero;
};
std::vector<Wiped> gWiped;

void
RecordWipe(const char *text, size_t length)
{
   bool zero = true;
   for (size_t i = 0; i < length; i++) {
      zero = zero && text[i] == '\0';
   }
   gWiped.push_back({length, zero});
}

class SoapBindingSecrets : public ::testing::Test {
protected:
   void SetUp() override
   {
      gWiped.clear();
      soap_binding_set_wipe_hook(RecordWipe);
   }
   void TearDown() override { soap_binding_set_wipe_hook(NULL); }
};

/* A secret's old text is overwritten before the setter or the finalizer frees it; other texts are not. */
TEST_F(SoapBindingSecrets, OldTextsAreOverwrittenBeforeTheyAreFreed)
{
   struct Case {
      const char *type;
      const char *secret;
      const char *plain; /* a text property of the same class that is no secret, or NULL */
   } cases[] = {
      {"QuarnOmbrelHostConnectSpec", "password", "userName"},
      {"QuarnOmbrelHostConnectSpec", "ombrelAccountPassword", "ombrelAccountName"},
      {"QuarnOmbrelVirtualMachineMksTicket", "ticket", "host"},
      {"QuarnOmbrelVmCustomizationPassword", "value", NULL},
      {"QuarnOmbrelHostInternetScsiHbaAuthenticationProperties", "chapSecret", "chapAuthenticationType"},
      {"QuarnOmbrelHostServiceTicket", "sessionId", "service"},
      {"QuarnOmbrelFaultSSPIChallenge", "base64Token", NULL},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.secret);
      GObject *object = G_OBJECT(g_object_new(SoapTestType(c.type), NULL));
      gWiped.clear();
      if (c.plain != NULL) {
         g_object_set(object, c.plain, "plain text", NULL);
         g_object_set(object, c.plain, "other text", NULL);
         EXPECT_TRUE(gWiped.empty());
      }
      g_object_set(object, c.secret, "hunter2", NULL);
      EXPECT_TRUE(gWiped.empty()) << "nothing was stored before";
      g_object_set(object, c.secret, "second secret", NULL);
      ASSERT_EQ(gWiped.size(), 1u);
      EXPECT_EQ(gWiped[0].length, 7u);
      EXPECT_TRUE(gWiped[0].zero);
      gchar *read = NULL;
      g_object_get(object, c.secret, &read, NULL);
      EXPECT_STREQ(read, "second secret");
      g_free(read);
      g_object_set(object, c.secret, NULL, NULL);
      ASSERT_EQ(gWiped.size(), 2u);
      EXPECT_EQ(gWiped[1].length, 13u);
      g_object_set(object, c.secret, "last one", NULL);
      g_object_unref(object);
      ASSERT_EQ(gWiped.size(), 3u) << "the finalizer overwrites the secret alone";
      EXPECT_EQ(gWiped[2].length, 8u);
      EXPECT_TRUE(gWiped[2].zero);
   }
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
