/*
 * Tests the linked list and the string-keyed map, above all who frees what. Small integers stand
 * in for element pointers, so order and identity can be checked without allocating. A shared table
 * records the elements passed to the free callback; tests that inspect it clear it first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "data/list.h"
#include "data/map.h"

namespace {

// Counts how often each element is freed.
std::map<void *, int> freed;
// Nothing is really freed: a second call for the same element shows as a count of 2 instead of a
// crash.
void countingFree(void *data) { ++freed[data]; }

// The context carries a call counter, and a non-zero result keeps the element.
int keepEven(void *context, void *data) {
  ++*static_cast<int *>(context);
  return (reinterpret_cast<intptr_t>(data) % 2) == 0;
}

// Returns 0 on a match, like strcmp, but gives no order for unequal elements.
int intComparator(const void *key, const void *data) {
  return reinterpret_cast<intptr_t>(key) == reinterpret_cast<intptr_t>(data) ? 0 : 1;
}

// The integer is stored in the pointer itself, so these elements must not be dereferenced.
void *num(intptr_t n) { return reinterpret_cast<void *>(n); }

TEST(List, AppendConcatCountGetKeepOrder) {
  ListNode *a = nullptr;
  // A null pointer is the empty list, and each append returns the head to use from then on.
  for (intptr_t i = 1; i <= 3; ++i) a = listAppend(a, num(i));
  ListNode *b = listAppend(listAppend(nullptr, num(4)), num(5));
  ListNode *all = listConcat(a, b);
  ASSERT_EQ(listCount(all), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(listGet(all, i), num(intptr_t(i) + 1));
  EXPECT_EQ(listGet(all, 5), nullptr);
  EXPECT_EQ(listConcat(nullptr, all), all);
  EXPECT_EQ(listConcat(all, nullptr), all);
  EXPECT_EQ(listCount(nullptr), 0u);
  // The joined list took over the nodes of both parts, so this one release covers a and b.
  listRelease(all, nullptr);
}

TEST(List, FindGivesTheFirstMatchingNode) {
  ListNode *list = listAppend(listAppend(listAppend(nullptr, num(7)), num(8)), num(7));
  EXPECT_EQ(listFind(list, num(7), intComparator), list);
  EXPECT_EQ(listFind(list, num(8), intComparator), list->next);
  EXPECT_EQ(listFind(list, num(9), intComparator), nullptr);
  EXPECT_EQ(listFind(list, num(7), nullptr), nullptr);
  listRelease(list, nullptr);
}

TEST(List, FilterFreesEachRejectedElementOnce) {
  freed.clear();
  ListNode *list = nullptr;
  for (intptr_t i = 1; i <= 6; ++i) list = listAppend(list, num(i));
  int calls = 0;
  // The first element is rejected, so the old head is gone and the returned one must replace it.
  list = listFilterEx(list, keepEven, countingFree, &calls);
  EXPECT_EQ(calls, 6);
  ASSERT_EQ(listCount(list), 3u);
  EXPECT_EQ(listGet(list, 0), num(2));
  EXPECT_EQ(listGet(list, 1), num(4));
  EXPECT_EQ(listGet(list, 2), num(6));
  EXPECT_EQ(freed, (std::map<void *, int>{{num(1), 1}, {num(3), 1}, {num(5), 1}}));
  freed.clear();
  listRelease(list, countingFree);
  EXPECT_EQ(freed, (std::map<void *, int>{{num(2), 1}, {num(4), 1}, {num(6), 1}}));
  EXPECT_EQ(listFilterEx(nullptr, keepEven, countingFree, &calls), nullptr);
}

TEST(List, FilterDropsEverythingAndKeepsWithoutFilter) {
  ListNode *list = listAppend(listAppend(nullptr, std::malloc(4)), std::malloc(4));
  // These elements are real allocations, which the filter itself hands to free; no release follows
  // because the list is empty.
  list = listFilterEx(
      list, [](void *, void *) { return 0; }, std::free, nullptr);
  EXPECT_EQ(list, nullptr);
  ListNode *kept = listAppend(nullptr, num(1));
  EXPECT_EQ(listFilterEx(kept, nullptr, countingFree, nullptr), kept);
  listRelease(kept, nullptr);
}

TEST(Map, ConstructSetGetRelease) {
  freed.clear();
  Map *map = mapConstruct(521, L"a", num(1), L"b", num(2), static_cast<const wchar_t *>(nullptr));
  ASSERT_TRUE(map);
  EXPECT_EQ(mapCount(map), 2u);
  EXPECT_EQ(mapGet(map, L"a"), num(1));
  EXPECT_EQ(mapGet(map, L"missing"), nullptr);
  void *previous = num(99);
  EXPECT_TRUE(mapSet(map, L"a", num(3), &previous));
  EXPECT_EQ(previous, num(1));
  // A new key sets previous to null, clearing the value left by the call before.
  EXPECT_TRUE(mapSet(map, L"new", num(5), &previous));
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(mapGet(map, L"a"), num(3));
  EXPECT_EQ(mapCount(map), 3u);
  EXPECT_FALSE(mapSet(nullptr, L"a", num(1), &previous));
  EXPECT_FALSE(mapSet(map, nullptr, num(1), &previous));
  EXPECT_EQ(mapGet(nullptr, L"a"), nullptr);
  EXPECT_EQ(mapGet(map, nullptr), nullptr);
  mapRelease(map, countingFree);
  // The replaced value 1 is absent: mapSet handed it back to the caller instead of freeing it.
  EXPECT_EQ(freed, (std::map<void *, int>{{num(3), 1}, {num(2), 1}, {num(5), 1}}));
  mapRelease(nullptr, countingFree);
}

TEST(Map, ManyKeysStayReachable) {
  Map *map = mapConstruct(521, static_cast<const wchar_t *>(nullptr));
  // Values start at 1 because 0 would look like the null result for a missing key. The key text
  // dies with the statement, so the map needs its own copy.
  for (intptr_t i = 0; i < 5000; ++i) ASSERT_TRUE(mapSet(map, std::to_wstring(i).c_str(), num(i + 1), nullptr));
  for (intptr_t i = 0; i < 5000; ++i) EXPECT_EQ(mapGet(map, std::to_wstring(i).c_str()), num(i + 1));
  mapRelease(map, nullptr);
}

}  // namespace
