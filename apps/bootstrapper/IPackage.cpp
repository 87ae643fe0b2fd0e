/*
 * IPackage.cpp --
 *
 *    The lock every package owns.
 */
#include "bootstrapper/IPackage.h"

IPackage::IPackage() : lock_(new CMutexHandle)
{
   lock_->Create(nullptr, false, CString());
}

IPackage::~IPackage()
{
   delete lock_;
}
