/*
 * fwTables_test.cpp --
 *
 *    The firmware table fix-ups: the SMBIOS string setting on small
 *    hand-made tables, command 37 through the guest channel with the
 *    patched table read back by dmidecode from a dump, the replay of a
 *    recorded patch, and command 43 on DSDTs that iasl compiled (the first
 *    "_S1" renamed, the checksum repaired, iasl -d still reading it).
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/platform/fwTables.h"
#include "qor/guestrpc/guestChan.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* A structure: type, formatted area (after the 4-byte header) and its strings. */
Bytes
Structure(uint8_t type, uint16_t handle, const Bytes &formatted,
          const std::vector<std::string> &strings)
{
   Bytes s = {type, (uint8_t)(4 + formatted.size()), (uint8_t)handle, (uint8_t)(handle >> 8)};
   s.insert(s.end(), formatted.begin(), formatted.end());
   for (const std::string &text : strings) {
      s.insert(s.end(), text.begin(), text.end());
      s.push_back(0);
   }
   if (strings.empty()) {
      s.push_back(0);
   }
   s.push_back(0);
   return s;
}

/* System information: manufacturer, product, version, serial string numbers. */
Bytes
System(uint8_t manufacturer, uint8_t product, uint8_t serial, const std::vector<std::string> &strings)
{
   Bytes f(23, 0);
   f[0] = manufacturer;
   f[1] = product;
   f[2] = 0;
   f[3] = serial;
   f[20] = 6;   // wake-up type: power switch
   return Structure(1, 0x100, f, strings);
}

Bytes
Enclosure(uint8_t assetTag, const std::vector<std::string> &strings)
{
   Bytes f(13, 0);
   f[0] = strings.empty() ? 0 : 1;
   f[1] = 3;           // desktop
   f[4] = assetTag;
   f[5] = f[6] = f[7] = 3;
   return Structure(3, 0x300, f, strings);
}

Bytes
End()
{
   return Structure(127, 0x7F00, {}, {});
}

Bytes
Cat(std::initializer_list<Bytes> parts)
{
   Bytes out;
   for (const Bytes &p : parts) {
      out.insert(out.end(), p.begin(), p.end());
   }
   return out;
}

std::string
Str(const Bytes &b, int32_t at)
{
   return at < 0 ? std::string("(none)") : std::string(reinterpret_cast<const char *>(b.data() + at));
}

TEST(SmbiosStrings, SettingStrings)
{
   /* A serial field of 0 after two strings: the serial becomes string 3. */
   Bytes t = Cat({System(1, 2, 0, {"Maker", "Model"}), End()});
   uint32_t length = (uint32_t)t.size();
   t.resize(256);
   ASSERT_TRUE(Smbios_SetString(t.data(), &length, 256, 0, 7, "SER-1"));
   EXPECT_EQ(length, 27 + 12 + 1 + 6 + 6);
   EXPECT_EQ(t[7], 3);
   EXPECT_EQ(Str(t, Smbios_FindString(t.data(), length, 0, 3)), "SER-1");
   EXPECT_EQ(Smbios_FindStructure(t.data(), length, 127), (int32_t)(length - 6));

   /* The first string of an empty set: the string and one extra NUL. */
   t = Cat({Enclosure(0, {}), End()});
   length = (uint32_t)t.size();
   uint32_t before = length;
   t.resize(256);
   ASSERT_TRUE(Smbios_SetString(t.data(), &length, 256, 0, 8, "TAG"));
   EXPECT_EQ(length, before + 3);
   EXPECT_EQ(t[8], 1);
   EXPECT_EQ(memcmp(t.data() + 17, "TAG\0\0", 5), 0);
   EXPECT_EQ(Smbios_FindStructure(t.data(), length, 127), 22);

   /* Five characters replaced by three: the rest moves down by 2. */
   t = Cat({System(1, 2, 3, {"Maker", "Model", "ABCDE"}), End()});
   length = (uint32_t)t.size();
   before = length;
   t.resize(256);
   ASSERT_TRUE(Smbios_SetString(t.data(), &length, 256, 0, 7, "XYZ"));
   EXPECT_EQ(length, before - 2);
   EXPECT_EQ(Str(t, Smbios_FindString(t.data(), length, 0, 3)), "XYZ");
   EXPECT_EQ(Smbios_FindStructure(t.data(), length, 127), (int32_t)(length - 6));

   struct Refused {
      const char *what;
      uint32_t field;
      const char *text;
      uint32_t capacity;
   } refused[] = {
      {"a field outside the formatted area", 40, "x", 256},
      {"a string number without a string", 6, "x", 256},
      {"a table that would outgrow its buffer", 7, "a much longer text", 0},
   };
   for (const Refused &r : refused) {
      Bytes u = Cat({System(1, 2, 3, {"Maker", "Model", "ABCDE"}), End()});
      u[6] = 9;   // version: string 9, which does not exist
      uint32_t n = (uint32_t)u.size();
      Bytes copy = u;
      uint32_t capacity = r.capacity == 0 ? n : r.capacity;
      u.resize(n + 256);
      EXPECT_FALSE(Smbios_SetString(u.data(), &n, capacity, 0, r.field, r.text)) << r.what;
      EXPECT_EQ(n, copy.size()) << r.what;
      EXPECT_EQ(Bytes(u.begin(), u.begin() + n), copy) << r.what;
   }
   /* An empty text clears the field. */
   ASSERT_TRUE(Smbios_SetString(t.data(), &length, 256, 0, 4, ""));
   EXPECT_EQ(t[4], 0);
}

class FwTablesTest : public DeviceHarness {
protected:
   static constexpr uint32_t kBuffer = 0x10000;
   static constexpr uint32_t kCapacity = 0x800;
   void SetUp() override
   {
      DeviceHarness::SetUp();
      SetUpRam(2);
   }
   void TearDown() override
   {
      FwTables_Remove();
      (void)FwTables_SetDiskValueSource(nullptr);
      DeviceHarness::TearDown();
   }
   void Create(const std::string &settings)
   {
      LoadSettings("uuid.bios = \"56 4d 12 34 56 78 9a bc-de f0 11 22 33 44 55 66\"\n" +
                   settings);
      ASSERT_TRUE(FwTables_Create());
   }
   /* Runs command 37 on table in the guest buffer; the table the guest then holds. */
   Bytes Patch(const Bytes &table, uint32_t capacity = kCapacity, GuestRegFile *out = nullptr)
   {
      Bytes fill(kCapacity, 0xCC);
      EXPECT_TRUE(GuestMem_Write(kCapacity, kBuffer, 0, fill.data()));
      EXPECT_TRUE(GuestMem_Write((uint32_t)table.size(), kBuffer, 0, table.data()));
      GuestRegFile regs{};
      regs.r[GUESTREG_EDI] = kBuffer;
      regs.r[GUESTREG_EBX] = capacity << 16 | (uint32_t)table.size();
      regs.r[GUESTREG_ESI] = 0xBEEF;
      EXPECT_TRUE(GuestCommand(FWTABLES_SMBIOS_CMD, regs));
      EXPECT_EQ(regs.r[GUESTREG_EAX], (uint32_t)GUESTCHAN_MAGIC);
      if (out != nullptr) {
         *out = regs;
      }
      uint32_t n = regs.r[GUESTREG_EBX] & 0xFFFF;
      Bytes got(n);
      EXPECT_TRUE(GuestMem_ReadPhys(n, kBuffer, 0, got.data()));
      return got;
   }
   /* A host firmware entry point at 0xF0100 for a table at 0x20000. */
   void HostFirmware(const Bytes &table)
   {
      ASSERT_TRUE(GuestMem_Write((uint32_t)table.size(), 0x20000, 0, table.data()));
      Bytes e = EntryPoint(table, 0x20000);
      ASSERT_TRUE(GuestMem_Write((uint32_t)e.size(), 0xF0100, 0, e.data()));
   }
   static Bytes EntryPoint(const Bytes &table, uint32_t address)
   {
      Bytes e(31, 0);
      memcpy(e.data(), "_SM_", 4);
      e[5] = 31;
      e[6] = 2;
      e[7] = 4;
      e[8] = 0x80;
      memcpy(e.data() + 16, "_DMI_", 5);
      e[22] = (uint8_t)table.size();
      e[23] = (uint8_t)(table.size() >> 8);
      memcpy(e.data() + 24, &address, 4);
      e[28] = 3;
      e[30] = 0x24;
      uint8_t sum = 0;
      for (int i = 16; i < 31; i++) sum = (uint8_t)(sum + e[i]);
      e[21] = (uint8_t)-sum;
      sum = 0;
      for (int i = 0; i < 31; i++) sum = (uint8_t)(sum + e[i]);
      e[4] = (uint8_t)-sum;
      return e;
   }
   /* dmidecode's report of a dump of table (entry point at 0, table at 32). */
   std::string Dmidecode(const Bytes &table)
   {
      Bytes dump = EntryPoint(table, 32);
      dump.resize(32, 0);
      dump.insert(dump.end(), table.begin(), table.end());
      std::string path = root_.path("smbios.dump");
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(dump.data()),
                                                   (std::streamsize)dump.size());
      std::string cmd = std::string(PQ_DMIDECODE) + " --from-dump " + path + " 2>&1";
      std::string text;
      FILE *p = popen(cmd.c_str(), "r");
      if (p == nullptr) {
         return text;
      }
      char line[512];
      while (fgets(line, sizeof line, p) != nullptr && text.size() < 65536) {
         text += line;
      }
      pclose(p);
      return text;
   }
   Bytes Table() const
   {
      return Cat({System(1, 2, 0, {"Pelqar", "Virtual Platform"}), Enclosure(0, {"Pelqar"}),
                  End()});
   }
};

TEST_F(FwTablesTest, ThePatchedTableAsDmidecodeReadsIt)
{
   Create("smbios.assetTag = \"ASSET-42\"\n");
   GuestRegFile regs{};
   Bytes t = Patch(Table(), kCapacity, &regs);
   EXPECT_EQ(regs.r[GUESTREG_ESI], 0xBEEFu);
   std::string report = Dmidecode(t);
   EXPECT_NE(report.find("Serial Number: PQ-56 4d 12 34 56 78 9a bc-de f0 11 22 33 44 55 66"),
             std::string::npos)
      << report;
   EXPECT_NE(report.find("Asset Tag: ASSET-42"), std::string::npos) << report;
   EXPECT_NE(report.find("Manufacturer: Pelqar"), std::string::npos) << report;
   EXPECT_NE(report.find("Product Name: Virtual Platform"), std::string::npos) << report;
   auto inv = GuestMem_TakeInvalidated();
   ASSERT_FALSE(inv.empty());
   EXPECT_EQ(inv.back().first, 0xC0000u);
   EXPECT_EQ(inv.back().lengthMinus1, 0x3FFFFu);
}

TEST_F(FwTablesTest, Base64SerialAndTheHostFirmwaresStrings)
{
   Create("smbios.uuidBase64 = \"TRUE\"\nsmbios.reflectHost = \"TRUE\"\n");
   HostFirmware(Cat({System(1, 0, 0, {"Host Maker"}), End()}));
   std::string report = Dmidecode(Patch(Table()));
   EXPECT_NE(report.find("Serial Number: PQ64-Vk0SNFZ4mrze8BEiM0RVZg"), std::string::npos)
      << report;
   EXPECT_NE(report.find("Manufacturer: Host Maker"), std::string::npos) << report;
   EXPECT_NE(report.find("Product Name: Not Specified"), std::string::npos)
      << "the host has no product string: none" << report;
}

TEST_F(FwTablesTest, ACapacityBelowTheLengthChangesNothing)
{
   Create("smbios.assetTag = \"ASSET-42\"\n");
   Bytes table = Table();
   GuestRegFile regs{};
   uint32_t capacity = (uint32_t)table.size() - 1;
   Bytes got = Patch(table, capacity, &regs);
   EXPECT_EQ(regs.r[GUESTREG_EBX], capacity << 16 | (uint32_t)table.size());
   EXPECT_EQ(got, table);
   EXPECT_NE(LogText().find("holds a table of"), std::string::npos);
   /* A refused caller gets all ones. */
   callerAllowed_ = false;
   regs = GuestRegFile{};
   ASSERT_TRUE(GuestCommand(FWTABLES_SMBIOS_CMD, regs));
   EXPECT_EQ(regs.r[GUESTREG_EAX], 0xFFFFFFFFu);
}

TEST_F(FwTablesTest, ARecordedRunReplaysTheSameTable)
{
   Create("smbios.assetTag = \"ASSET-42\"\n");
   StartRecording();
   GuestRegFile recordedRegs{};
   Bytes recorded = Patch(Table(), kCapacity, &recordedRegs);
   ASSERT_EQ(RecordedEntries(FWTABLES_STREAM_NAME).size(), 1u);
   EXPECT_EQ(RecordedEntries(FWTABLES_STREAM_NAME)[0].size(), 36 + recorded.size());
   /* The settings differ now; the replay gives the recorded bytes. */
   LoadSettings("uuid.bios = \"00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 01\"\n");
   StartReplaying();
   GuestRegFile regs{};
   Bytes replayed = Patch(Table(), kCapacity, &regs);
   EXPECT_EQ(replayed, recorded);
   EXPECT_EQ(regs.r[GUESTREG_EBX], recordedRegs.r[GUESTREG_EBX]);
   EXPECT_EQ(regs.r[GUESTREG_ESI], 0xBEEFu);
   StopRecordReplay();
}

/* ---- the DSDT ---- */

Bytes
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint8_t
Sum(const Bytes &b)
{
   uint8_t s = 0;
   for (uint8_t v : b) s = (uint8_t)(s + v);
   return s;
}

class FwTablesAcpiTest : public FwTablesTest {
protected:
   static constexpr uint32_t kRsdp = 0xF0200;
   static constexpr uint32_t kRsdt = 0x30000;
   static constexpr uint32_t kFadt = 0x30100;
   static constexpr uint32_t kDsdt = 0x31000;
   static Bytes Header(const char *sig, uint32_t length)
   {
      Bytes t(length, 0);
      memcpy(t.data(), sig, 4);
      memcpy(t.data() + 4, &length, 4);
      t[8] = 1;
      memcpy(t.data() + 10, "PELQAR", 6);
      return t;
   }
   static void Checksum(Bytes *t, size_t at, size_t n)
   {
      uint8_t s = 0;
      for (size_t i = 0; i < n; i++) s = (uint8_t)(s + (*t)[i]);
      (*t)[at] = (uint8_t)((*t)[at] - s);
   }
   void Place(const Bytes &dsdt)
   {
      Bytes rsdp(20, 0);
      memcpy(rsdp.data(), "RSD PTR ", 8);
      memcpy(rsdp.data() + 9, "PELQAR", 6);
      memcpy(rsdp.data() + 16, &kRsdt, 4);
      Checksum(&rsdp, 8, 20);
      Bytes rsdt = Header("RSDT", 40);
      memcpy(rsdt.data() + 36, &kFadt, 4);
      Checksum(&rsdt, 9, rsdt.size());
      Bytes fadt = Header("FACP", 116);
      memcpy(fadt.data() + 40, &kDsdt, 4);
      Checksum(&fadt, 9, fadt.size());
      ASSERT_TRUE(GuestMem_Write(20, kRsdp, 0, rsdp.data()));
      ASSERT_TRUE(GuestMem_Write((uint32_t)rsdt.size(), kRsdt, 0, rsdt.data()));
      ASSERT_TRUE(GuestMem_Write((uint32_t)fadt.size(), kFadt, 0, fadt.data()));
      ASSERT_TRUE(GuestMem_Write((uint32_t)dsdt.size(), kDsdt, 0, dsdt.data()));
   }
   Bytes RunCommand(size_t length)
   {
      GuestRegFile regs{};
      EXPECT_TRUE(GuestCommand(FWTABLES_ACPI_CMD, regs));
      EXPECT_EQ(regs.r[GUESTREG_EAX], (uint32_t)GUESTCHAN_MAGIC);
      Bytes got(length);
      EXPECT_TRUE(GuestMem_ReadPhys((uint32_t)length, kDsdt, 0, got.data()));
      return got;
   }
   static int32_t One() { return 1; }
   static int32_t Zero() { return 0; }
};

TEST_F(FwTablesAcpiTest, TheFirstS1IsRenamedAndTheTableStillDisassembles)
{
   Create("");
   (void)FwTables_SetDiskValueSource(One);
   Bytes dsdt = ReadFile(std::string(DEVICE_ACPI_DIR) + "/dsdtS1.aml");
   ASSERT_GT(dsdt.size(), 36u);
   ASSERT_EQ(Sum(dsdt), 0);
   Place(dsdt);
   Bytes got = RunCommand(dsdt.size());
   std::string before(dsdt.begin(), dsdt.end());
   std::string after(got.begin(), got.end());
   size_t first = before.find("_S1");
   size_t second = before.find("_S1", first + 1);
   ASSERT_NE(second, std::string::npos);
   EXPECT_EQ(after.substr(first, 4), "XS1_");
   EXPECT_EQ(after.substr(second, 4), "_S1D") << "only the first is renamed";
   EXPECT_EQ(Sum(got), 0);
   for (size_t i = 0; i < got.size(); i++) {
      if (i != 9 && (i < first || i >= first + 3)) {
         ASSERT_EQ(got[i], dsdt[i]) << "byte " << i;
      }
   }
   std::string aml = root_.path("patched.aml");
   std::ofstream(aml, std::ios::binary).write(after.data(), (std::streamsize)after.size());
   std::string cmd = std::string(PQ_IASL) + " -d " + aml + " > " + root_.path("iasl.log") + " 2>&1";
   ASSERT_EQ(system(cmd.c_str()), 0);
   Bytes dsl = ReadFile(root_.path("patched.dsl"));
   std::string text(dsl.begin(), dsl.end());
   EXPECT_NE(text.find("Name (XS1,"), std::string::npos) << text;
   EXPECT_EQ(text.find("Name (_S1,"), std::string::npos);
}

TEST_F(FwTablesAcpiTest, UntouchedWithoutS1OrOutsideTheDiskValuesRange)
{
   Create("");
   (void)FwTables_SetDiskValueSource(One);
   Bytes nos1 = ReadFile(std::string(DEVICE_ACPI_DIR) + "/dsdtNoS1.aml");
   ASSERT_GT(nos1.size(), 36u);
   Place(nos1);
   EXPECT_EQ(RunCommand(nos1.size()), nos1);
   Bytes dsdt = ReadFile(std::string(DEVICE_ACPI_DIR) + "/dsdtS1.aml");
   Place(dsdt);
   (void)FwTables_SetDiskValueSource(Zero);
   EXPECT_EQ(RunCommand(dsdt.size()), dsdt);
   /* A broken checksum is refused. */
   (void)FwTables_SetDiskValueSource(One);
   Bytes bad = dsdt;
   bad[9] ^= 1;
   Place(bad);
   EXPECT_EQ(RunCommand(bad.size()), bad);
   EXPECT_NE(LogText().find("no valid DSDT"), std::string::npos);
}

}  // namespace
