/*
 * Tests for the log queue: building a record from a level name and format arguments, dropping
 * records while no indexer is attached, and queueing for an attached indexer. Each test calls Init
 * first. The queue test detaches its indexer at the end, so later tests start with none attached.
 */
#include "baseutil/esLogUtil/esLogUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace keel::baseutil::esLogUtil {
namespace {

struct TestIndexer : Indexer {};

TEST(EsLogUtil, BuildsRecordsWithTheLevelName) {
  const auto before = std::chrono::system_clock::now();
  const AnyValue args[] = {AnyValue("x"), AnyValue(3)};
  // With arguments, buildLog fills the verbs in order: "m %s %d" with "x" and 3 becomes "m x 3".
  EsLog r = internal::buildLog("Debug", "m %s %d", args);
  EXPECT_EQ(r.LogType, "Debug");
  EXPECT_EQ(r.Message, "m x 3");
  EXPECT_EQ(r.InnerId, "");
  EXPECT_GE(r.CrTime, before);
  // Without arguments the text is kept as it is, verbs included.
  EXPECT_EQ(internal::buildLog("Info", "100%d", {}).Message, "100%d");
}

TEST(EsLogUtil, DropsEverythingWithoutAnIndexer) {
  // With no indexer attached, NormalLog discards every record whatever its level number, so the
  // queue count stays zero.
  Init();
  NormalLog("dropped", 2, {});
  NormalLog("dropped too", 9, {});
  EXPECT_EQ(QueuedCount(), 0u);
}

TEST(EsLogUtil, QueuesForAnIndexerAndBlocksWhenFull) {
  Init();
  AttachIndexer(std::make_shared<TestIndexer>());
  // Fills the queue exactly to capacity with level-0 records "m0", "m1" and so on.
  for (std::size_t i = 0; i < kQueueCapacity; ++i) NormalLog("m%d", 0, std::vector<AnyValue>{AnyValue(int(i))});
  EXPECT_EQ(QueuedCount(), kQueueCapacity);

  std::atomic<bool> done{false};
  // One record past capacity: the producer thread must wait inside NormalLog until Take frees a
  // slot.
  std::thread producer([&] {
    NormalLog("the 2049th", 9, {});
    done = true;
  });
  // The 150 ms pause is a timing window. If done is still false afterwards, the producer was
  // blocked rather than the record being dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load()) << "the 2049th record did not wait for room";

  // Take hands out the oldest record first. Level 0 comes back as "Info". Freeing this slot lets
  // the blocked producer finish.
  auto first = Take(std::chrono::milliseconds(1000));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Message, "m0");
  EXPECT_EQ(first->LogType, "Info");
  producer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(QueuedCount(), kQueueCapacity);
  std::optional<EsLog> last;
  // Draining the whole queue ends with the blocked record, which shows it was appended at the
  // back. Level 9 is named "LogTypeDefault".
  for (std::size_t i = 0; i < kQueueCapacity; ++i) last = Take(std::chrono::milliseconds(1000));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Message, "the 2049th");
  EXPECT_EQ(last->LogType, "LogTypeDefault");
  // On an empty queue, Take waits out its timeout and returns no value.
  EXPECT_FALSE(Take(std::chrono::milliseconds(1)));
  DetachIndexerForTesting();
}

}  // namespace
}  // namespace keel::baseutil::esLogUtil
