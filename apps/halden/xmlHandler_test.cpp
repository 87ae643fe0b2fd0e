/*
 * xmlHandler_test.cpp --
 *
 *    The XML document wrapper: a second root refused, tags and attribute
 *    values found without regard to case, attributes replaced, absent
 *    attributes probed without a report, a failed load that keeps the
 *    document, and the saved form (no declaration, no whitespace).
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "halden/haldenTestSupport.h"
#include "halden/xmlHandler.h"

namespace {

/* The handler with its path open to the test. */
class TestXmlHandler : public CXMLHandler {
public:
   void SetPath(const std::string &path) { m_path = TextFromUtf8(path.c_str()); }
};

class XmlHandlerTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
   }
};

/* One walk for several tags finds, for each, the child FindChildNode finds for it alone. */
TEST_F(XmlHandlerTest, ChildrenOfSeveralTagsFoundInOneWalk)
{
   TestXmlHandler xml;
   XmlNode *root = nullptr;
   ASSERT_EQ(xml.CreateRootNode(u"Configuration", &root), S_OK);
   const char16_t *children[] = {u"StartMode", u"remoteVM", u"STARTMODE", u"Copy", u"remotevm"};
   XmlNode *made[5] = {};
   for (int i = 0; i < 5; i++) {
      ASSERT_EQ(xml.AddNode(root, children[i], u"", &made[i]), S_OK);
   }
   XmlNode *text = xmlNewDocText(root->doc, reinterpret_cast<const xmlChar *>("x"));
   ASSERT_NE(xmlAddChild(root, text), nullptr);

   struct Case {
      const char *tag;
      const char16_t *wide;
      XmlNode *expected;
   };
   const Case cases[] = {
      {"startmode", u"startmode", made[0]},   /* the first of two, case folded */
      {"RemoteVm", u"RemoteVm", made[1]},
      {"copy", u"copy", made[3]},
      {"Absent", u"Absent", nullptr},
      {"#text", u"#text", text},             /* a text node answers to its node name */
      {"StartMode", u"StartMode", made[0]},   /* a tag asked twice */
   };
   const char *tags[6];
   for (int i = 0; i < 6; i++) {
      tags[i] = cases[i].tag;
   }
   XmlNode *nodes[6];
   ASSERT_EQ(xml.FindChildNodes(root, tags, 6, nodes), S_OK);
   for (int i = 0; i < 6; i++) {
      SCOPED_TRACE(cases[i].tag);
      EXPECT_EQ(nodes[i], cases[i].expected);
      XmlNode *alone = nullptr;
      EXPECT_EQ(xml.FindChildNode(root, cases[i].wide, &alone),
                cases[i].expected != nullptr ? S_OK : S_FALSE);
      EXPECT_EQ(alone, cases[i].expected);
   }
}

TEST_F(XmlHandlerTest, BuildSearchAndSave)
{
   TestXmlHandler xml;
   XmlNode *root = nullptr;
   ASSERT_EQ(xml.CreateRootNode(u"Configurations", &root), S_OK);
   XmlNode *second = nullptr;
   size_t mark = LogText().size();
   EXPECT_EQ(xml.CreateRootNode(u"Other", &second), E_FAIL);
   EXPECT_NE(LogText().find("ERROR: ", mark), std::string::npos);

   XmlNode *a = nullptr;
   XmlNode *b = nullptr;
   ASSERT_EQ(xml.AddNode(root, u"Configuration", u"", &a), S_OK);
   ASSERT_EQ(xml.AddNode(root, u"Item", u"some <text> & more", &b), S_OK);
   XmlAttribute *att = nullptr;
   ASSERT_EQ(xml.AddAttribute(a, u"name", u"Debug", &att), S_OK);
   att = nullptr;
   ASSERT_EQ(xml.AddAttribute(a, u"name", u"R\u00e9lease \"1\"", &att), S_OK);

   XmlNode *found = nullptr;
   EXPECT_EQ(xml.FindChildNode(root, u"configuration", &found), S_OK);
   EXPECT_EQ(found, a);
   found = nullptr;
   EXPECT_EQ(xml.FindChildNode(a, u"Configuration", &found), S_FALSE);
   EXPECT_EQ(found, nullptr);
   EXPECT_EQ(xml.FindChildNodeByAttribute(root, u"name", u"r\u00e9LEASE \"1\"", &found), S_OK);
   EXPECT_EQ(found, a);
   found = nullptr;
   EXPECT_EQ(xml.FindChildNodeByAttribute(root, u"name", u"Debug", &found), S_FALSE);
   /* An out parameter that is not empty is refused. */
   EXPECT_EQ(xml.FindChildNode(root, u"Item", &a), E_FAIL);

   mark = LogText().size();
   std::u16string value;
   EXPECT_EQ(xml.GetAttributeValue(b, u"name", value), E_FAIL);
   EXPECT_EQ(xml.SetAttributeValue(a, u"name", u"Final"), S_OK);
   EXPECT_EQ(xml.GetAttributeValue(a, u"name", value), S_OK);
   EXPECT_EQ(value, u"Final");
   EXPECT_EQ(LogText().size(), mark);   /* probes report nothing */

   xml.SetPath(root_.path("out.xml"));
   ASSERT_EQ(xml.Save(), S_OK);
   EXPECT_EQ(TestSupport_ReadFile(root_.path("out.xml")),
             "<Configurations><Configuration name=\"Final\"/>"
             "<Item>some &lt;text&gt; &amp; more</Item></Configurations>");

   ASSERT_EQ(xml.DeleteChildNode(root, b), S_OK);
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("bad.xml"), "<a><b></a>"));
   xml.SetPath(root_.path("bad.xml"));
   mark = LogText().size();
   EXPECT_EQ(xml.Load(), E_FAIL);
   xml.SetPath(root_.path("missing.xml"));
   EXPECT_EQ(xml.Load(), E_FAIL);
   EXPECT_EQ(LogText().size(), mark);
   /* The document held before is still there. */
   xml.SetPath(root_.path("out.xml"));
   ASSERT_EQ(xml.Save(), S_OK);
   EXPECT_EQ(TestSupport_ReadFile(root_.path("out.xml")),
             "<Configurations><Configuration name=\"Final\"/></Configurations>");
}

TEST_F(XmlHandlerTest, FailedSaveLeavesTheOldFile)
{
   TestXmlHandler xml;
   XmlNode *root = nullptr;
   ASSERT_EQ(xml.CreateRootNode(u"Preferences", &root), S_OK);
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("keep.xml"), "<Old/>"));
   /* A directory where the new file would be made: the save cannot start. */
   ASSERT_EQ(mkdir(root_.path("keep.xml.new").c_str(), 0755), 0);
   xml.SetPath(root_.path("keep.xml"));
   size_t mark = LogText().size();
   EXPECT_EQ(xml.Save(), E_FAIL);
   EXPECT_NE(LogText().find("ERROR: m_pDoc->save(varPath)", mark), std::string::npos);
   EXPECT_EQ(TestSupport_ReadFile(root_.path("keep.xml")), "<Old/>");
}

}  // namespace
