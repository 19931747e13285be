#include "common/ring/spsc_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace cv {
namespace {

// One step on a ring of ints: push `count` entries numbered from `value`
// (all or none), or pop `count` entries; `ok` is what the push must answer,
// `after` what the ring then holds, oldest first.
struct Step {
  enum { Push, Pop } op;
  std::size_t count;
  int value;
  bool ok;
  std::vector<int> after;
};

std::vector<int> Contents(SpscRing<int>& ring) {
  // Read by popping everything, then put it back in the same order.
  std::vector<int> out;
  while (const int* v = ring.Front()) {
    out.push_back(*v);
    ring.Pop();
  }
  for (int v : out) EXPECT_TRUE(ring.Push(v));
  return out;
}

TEST(SpscRing, StepsOnOneThread) {
  struct Case {
    const char* what;
    std::size_t capacity;
    std::vector<Step> steps;
  } cases[] = {
      {"fills to capacity and refuses one more", 3,
       {{Step::Push, 1, 1, true, {1}},
        {Step::Push, 2, 2, true, {1, 2, 3}},
        {Step::Push, 1, 9, false, {1, 2, 3}},
        {Step::Pop, 1, 0, true, {2, 3}},
        {Step::Push, 1, 4, true, {2, 3, 4}}}},
      {"a group that does not fit is refused whole", 4,
       {{Step::Push, 3, 1, true, {1, 2, 3}},
        {Step::Push, 2, 7, false, {1, 2, 3}},
        {Step::Push, 1, 4, true, {1, 2, 3, 4}}}},
      {"wraps around the end of its storage", 3,
       {{Step::Push, 3, 1, true, {1, 2, 3}},
        {Step::Pop, 2, 0, true, {3}},
        {Step::Push, 2, 4, true, {3, 4, 5}},
        {Step::Pop, 3, 0, true, {}},
        {Step::Push, 3, 6, true, {6, 7, 8}}}},
      {"capacity zero holds one entry", 0,
       {{Step::Push, 1, 1, true, {1}}, {Step::Push, 1, 2, false, {1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpscRing<int> ring(c.capacity);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      if (s.op == Step::Push) {
        EXPECT_EQ(ring.PushEach(s.count, [&](int& e, std::size_t k) { e = s.value + static_cast<int>(k); }), s.ok);
      } else {
        for (std::size_t k = 0; k < s.count; ++k) {
          ASSERT_NE(ring.Front(), nullptr);
          ring.Pop();
        }
      }
      EXPECT_EQ(ring.Size(), s.after.size());
      EXPECT_EQ(ring.Empty(), s.after.empty());
      EXPECT_EQ(Contents(ring), s.after);
    }
  }
}

// A producer and a consumer on their own threads: every entry arrives once,
// in order, and a group is never seen in part.
TEST(SpscRing, TwoThreadsSeeEveryEntryInOrderAndGroupsWhole) {
  struct Entry {
    std::uint64_t number = 0;
    std::uint32_t group_size = 0;  // on a group's first entry: its size
  };
  constexpr std::uint64_t kEntries = 200000;
  SpscRing<Entry> ring(16);

  std::thread producer([&] {
    std::uint64_t next = 0;
    std::uint32_t size = 1;
    while (next < kEntries) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kEntries - next));
      if (ring.PushEach(n, [&](Entry& e, std::size_t k) { e = {next + k, k == 0 ? n : 0u}; })) {
        next += n;
        size = size % 5 + 1;
      } else {
        std::this_thread::yield();
      }
    }
  });

  std::uint64_t expected = 0;
  std::uint64_t partial_groups = 0, out_of_order = 0;
  while (expected < kEntries) {
    const Entry* e = ring.Front();
    if (!e) {
      std::this_thread::yield();
      continue;
    }
    if (e->group_size != 0 && ring.Size() < e->group_size) ++partial_groups;
    if (e->number != expected) ++out_of_order;
    expected = e->number + 1;
    ring.Pop();
  }
  producer.join();
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(partial_groups, 0u);
  EXPECT_TRUE(ring.Empty());
}

}  // namespace
}  // namespace cv
