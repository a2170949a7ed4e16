// The record taken by several I/O threads at once while a reader reads it:
// every entry numbered once, the newest kept within the budget, the rest
// counted as dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "record.h"

namespace veltrox::proxy {
namespace {

TEST(RecordTest, ManyWritersAndAReaderKeepTheNewestWithinTheBudget) {
  constexpr int kWriters = 4;
  constexpr int kEach = 2000;
  const RecordEntry sample{.requestIn = std::string(300, 'h')};
  const std::size_t budget = sample.Size() * 100;
  Record record(budget);
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing.load()) {
      const Record::Slice slice = record.Read(0, -1);
      for (std::size_t i = 1; i < slice.entries.size(); ++i) {
        ASSERT_EQ(slice.entries[i]->id, slice.entries[i - 1]->id + 1);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        RecordEntry entry = sample;
        entry.session = static_cast<std::uint32_t>(w * kEach + i);
        record.Add(std::move(entry));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  writing = false;
  reader.join();

  const Record::Slice all = record.Read(0, -1);
  const std::uint64_t total = kWriters * kEach;
  EXPECT_EQ(all.last, total);
  EXPECT_EQ(all.entries.size(), 100u);
  EXPECT_EQ(all.dropped + all.entries.size(), total);
  EXPECT_EQ(all.entries.front()->id, total - 99);
  // An entry larger than the whole budget is dropped at once, counted.
  RecordEntry huge;
  huge.responseIn = std::string(budget, 'x');
  record.Add(std::move(huge));
  const Record::Slice after = record.Read(0, -1);
  EXPECT_TRUE(after.entries.empty());
  EXPECT_EQ(after.last, 0u);
  EXPECT_EQ(after.dropped, total + 1);
}

}  // namespace
}  // namespace veltrox::proxy
