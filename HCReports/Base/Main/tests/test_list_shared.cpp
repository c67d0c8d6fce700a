// A list made here is filled by one shared library and emptied by another,
// as the console's list is filled by the client library: one list_mgr, one
// heap. The leak checker sees any record that is not freed.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "helpers/list_share.h"
#include "hc/list_mgr.h"

namespace {

TEST(ListSharedTest, FilledInOneLibraryEmptiedInAnother) {
  int iFreedBefore = DrainerFreedCount();
  {
    hc::list_mgr list(0, nullptr);
    ASSERT_EQ(FillList(&list, 100), 100);
    EXPECT_EQ(list.count(), 100);
    EXPECT_EQ(DrainEverySecond(&list), 100);
    EXPECT_EQ(list.count(), 50);
    EXPECT_EQ(DrainerFreedCount() - iFreedBefore, 50);
    void* pvData = nullptr;
    ASSERT_EQ(list.find(2, &pvData), nullptr);
    EXPECT_STREQ(static_cast<SharedRecord*>(pvData)->text, "record 2");
    EXPECT_STREQ(list.find(3, &pvData), "LIST_MGR: Key not Found");
  }  // the rest are freed here, through the drainer's destructor
  EXPECT_EQ(DrainerFreedCount() - iFreedBefore, 100);
}

TEST(ListSharedTest, OneDefinitionInHCBase) {
  const void* pvFiller = FillerAppendAddress();
  const void* pvDrainer = DrainerAppendAddress();
  const char* (*pfAppend)(hc::list_mgr*, void*) = &hc::list_mgr::append;
  EXPECT_EQ(pvFiller, pvDrainer);
  EXPECT_EQ(pvFiller, reinterpret_cast<const void*>(pfAppend));
  Dl_info info{};
  ASSERT_NE(dladdr(pvFiller, &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  EXPECT_NE(std::string(info.dli_fname).find("libHCBase.so"), std::string::npos) << info.dli_fname;
}

}  // namespace
