/*
 * ruxDeviceFixture.h --
 *
 *    Test support of device, backing and USB handles: a VM handle of the
 *    local host whose VMDB read and write contexts stand on a database
 *    of its own carrying the host services' schema, with the machine's
 *    tree at a fixed element of "/vm/#"; helpers that write the
 *    configuration state and dump what a writer left in a subtree.
 *    Header only.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tamblor/ruxDevice.h"
#include "tamblor/ruxVM.h"
#include "tamblor/testHelpers/ruxLocalHostFixture.h"
#include "tamblor/testHelpers/vmdbDump.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchemaHostServices.h"

class RuxDeviceFixture : public RuxLocalHostFixture {
protected:
   static constexpr const char *kVm = "/vm/#_t/";
   static constexpr const char *kCfg = "/vm/#_t/qor/cfgState/val/";
   static constexpr const char *kRequest = "/vm/#_t/cmd/##_1/op/setCfgState/";

   void SetUp() override
   {
      RuxLocalHostFixture::SetUp();
      ASSERT_GE(Vmdb_AllocDb(&vmDb_), 0);
      ASSERT_GE(VmdbSchema_DeclareHostServices(vmDb_, VMDB_HOST_SERVICES_NO_POLICIES), 0);
      ASSERT_GE(Vmdb_AllocCtx(vmDb_, &read_), 0);
      ASSERT_GE(Vmdb_AllocCtx(vmDb_, &write_), 0);
      ASSERT_GE(Vmdb_AllocCtx(vmDb_, &test_), 0);
      record_ = RuxVMCreateHandle(hostRecord_, &info_);
      ASSERT_NE(record_, nullptr);
      record_->vmdbPath = strdup(kVm);
      record_->vmdbReadCtx = read_;
      record_->vmdbWriteCtx = write_;
      Set("qor/execState/val", "poweredOff");
   }
   void TearDown() override
   {
      if (record_ != nullptr) {
         RuxHandle vm = record_->handle;
         /* The contexts are the test's; the handle must not unwatch them. */
         record_->vmdbReadCtx = nullptr;
         record_->vmdbWriteCtx = nullptr;
         Rux_ReleaseHandle(vm);
         RuxHandle_DestroyPending();
      }
      Vmdb_FreeCtx(test_);
      Vmdb_FreeCtx(write_);
      Vmdb_FreeCtx(read_);
      Vmdb_ReleaseDb(vmDb_);
      RuxLocalHostFixture::TearDown();
   }
   /* Writes a node below the machine's root (path relative to kVm). */
   void Set(const std::string &rel, const std::string &value)
   {
      std::string path = std::string(kVm) + rel;
      ASSERT_GE(Vmdb_Set(test_, path.c_str(), value.c_str()), 0) << path << " = " << value;
   }
   /* Writes the nodes of one configuration device element (relative to the element). */
   void Device(const std::string &element,
               const std::vector<std::pair<std::string, std::string>> &nodes)
   {
      for (const auto &n : nodes) {
         Set("qor/cfgState/val/dev/" + element + "/" + n.first, n.second);
      }
   }
   /* "relative path = value" lines of the set nodes below path, in key order. */
   std::string Dump(const std::string &path) { return VmdbDumpValues(test_, path); }
   /* The device handles of the VM's list with their data. */
   std::vector<RuxDeviceInfo *> Devices()
   {
      std::vector<RuxDeviceInfo *> out;
      for (int32_t i = 0; i < info_->devices.count; i++) {
         out.push_back(RuxDevice_GetInfo(
            RuxHandle_Lookup(info_->devices.items[i], RUX_HANDLETYPE_DEVICE, nullptr)));
      }
      return out;
   }
   RuxDeviceInfo *DeviceWithId(int32_t id)
   {
      for (RuxDeviceInfo *d : Devices()) {
         if (d != nullptr && d->uniqueId == id) {
            return d;
         }
      }
      return nullptr;
   }

   VmdbDb *vmDb_ = nullptr;
   VmdbCtx *read_ = nullptr;
   VmdbCtx *write_ = nullptr;
   VmdbCtx *test_ = nullptr;
   RuxHandleRecord *record_ = nullptr;
   RuxVMInfo *info_ = nullptr;
};
