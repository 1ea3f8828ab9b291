// PublishedRecord: what a reader holds stays valid when the record is replaced, and switching
// between a few registrations reuses their kept copies instead of growing without end.
#include <gtest/gtest.h>

#include "device/pci_device.h"
#include "device/published_record.h"

namespace libostrel::testing {
namespace {

int g_first_context;
int g_second_context;

TEST(PublishedRecordTest, ReplacedRecordsStayReadableAndEqualOnesAreReused) {
  PublishedRecord<IoRegionOps> record;
  EXPECT_EQ(&record.Current(), &PublishedRecord<IoRegionOps>::kEmpty);

  ASSERT_TRUE(record.Publish({.context = &g_first_context}));
  const IoRegionOps& first = record.Current();
  ASSERT_TRUE(record.Publish({.context = &g_second_context}));
  const IoRegionOps& second = record.Current();
  EXPECT_EQ(first.context, &g_first_context) << "a reader's record changed under it";
  EXPECT_EQ(second.context, &g_second_context);

  ASSERT_TRUE(record.Publish({.context = &g_first_context}));
  EXPECT_EQ(&record.Current(), &first) << "an equal registration made a new copy";
  record.Clear();
  EXPECT_EQ(&record.Current(), &PublishedRecord<IoRegionOps>::kEmpty);
  ASSERT_TRUE(record.Publish({}));
  EXPECT_EQ(&record.Current(), &PublishedRecord<IoRegionOps>::kEmpty) << "an empty registration made a copy";
}

// A sealed record stays current: deletion seals the gone answers, and a registration that
// comes after (from a callback in flight, or on_unregistered) must not replace them.
TEST(PublishedRecordTest, SealedRecordOutlastsEveryLaterPublication) {
  static constexpr IoRegionOps kFinal{.context = &g_second_context};
  PublishedRecord<IoRegionOps> record;
  ASSERT_TRUE(record.Publish({.context = &g_first_context}));
  record.Seal(kFinal);
  EXPECT_EQ(&record.Current(), &kFinal);

  EXPECT_TRUE(record.Publish({.context = &g_first_context})) << "a kept copy";
  EXPECT_TRUE(record.Publish({.context = &g_second_context})) << "a new copy";
  EXPECT_TRUE(record.Publish({})) << "the empty record";
  record.Clear();
  EXPECT_EQ(&record.Current(), &kFinal);
}

}  // namespace
}  // namespace libostrel::testing
