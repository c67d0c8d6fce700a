// Executive resources: shared readers together, one writer alone, the
// writer's own re-acquisitions, and the no-wait forms.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "nt/Resource.h"

namespace {

TEST(Resource, ReadersShareAndAWriterIsAlone) {
  ERESOURCE r;
  ExInitializeResourceLite(&r);
  ASSERT_TRUE(ExAcquireResourceSharedLite(&r, TRUE));
  std::thread other([&] {
    EXPECT_TRUE(ExAcquireResourceSharedLite(&r, FALSE));  // a second reader gets in
    ExReleaseResourceLite(&r);
    EXPECT_FALSE(ExAcquireResourceExclusiveLite(&r, FALSE));  // a writer does not
  });
  other.join();
  ExReleaseResourceLite(&r);

  ASSERT_TRUE(ExAcquireResourceExclusiveLite(&r, TRUE));
  EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&r));
  EXPECT_TRUE(ExAcquireResourceExclusiveLite(&r, FALSE));  // the owner again
  EXPECT_TRUE(ExAcquireResourceSharedLite(&r, FALSE));     // and as a reader
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    ExAcquireResourceSharedLite(&r, TRUE);
    got = true;
    ExReleaseResourceLite(&r);
  });
  ExReleaseResourceLite(&r);
  ExReleaseResourceLite(&r);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);  // still held once
  ExReleaseResourceLite(&r);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&r));
  ExDeleteResourceLite(&r);
}

}  // namespace
