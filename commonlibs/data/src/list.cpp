/*
 * Implements a singly linked list whose handle is simply its first node, with null as the empty
 * list. Functions that may change the head return it, so callers must store the result. The data
 * pointers are freed only through a function that the caller supplies.
 */
#include "data/list.h"

#include <cstdlib>

extern "C" {

ListNode *listAppend(ListNode *list, void *data) {
  auto *node = static_cast<ListNode *>(std::malloc(sizeof(ListNode)));
  // On failure the list comes back unchanged and data still belongs to the caller.
  if (!node) return list;
  node->next = nullptr;
  node->data = data;
  if (!list) return node;
  ListNode *last = list;
  while (last->next) last = last->next;
  last->next = node;
  return list;
}

ListNode *listConcat(ListNode *first, ListNode *second) {
  if (!first) return second;
  ListNode *last = first;
  while (last->next) last = last->next;
  last->next = second;
  return first;
}

ListNode *listFilterEx(ListNode *list, ListFilter filter, ListFreeFunction freeFunction, void *context) {
  if (!filter) return list;
  ListNode *head = nullptr;
  ListNode **tail = &head;
  while (list) {
    ListNode *node = list;
    list = list->next;
    // Detaching each node first means the last one kept ends the list: keeping 1 and 3 of 1, 2, 3
    // gives 1, 3.
    node->next = nullptr;
    if (filter(context, node->data)) {
      *tail = node;
      tail = &node->next;
    } else {
      if (freeFunction) freeFunction(node->data);
      std::free(node);
    }
  }
  return head;
}

ListNode *listFind(ListNode *list, const void *key, ListComparator comparator) {
  if (!comparator) return nullptr;
  for (; list; list = list->next)
    if (comparator(key, list->data) == 0) return list;
  return nullptr;
}

// Null means either an index past the end or a stored null.
void *listGet(const ListNode *list, size_t index) {
  for (; list; list = list->next, --index)
    if (index == 0) return list->data;
  return nullptr;
}

size_t listCount(const ListNode *list) {
  size_t count = 0;
  for (; list; list = list->next) ++count;
  return count;
}

void listRelease(ListNode *list, ListFreeFunction freeFunction) {
  while (list) {
    ListNode *next = list->next;
    if (freeFunction) freeFunction(list->data);
    std::free(list);
    list = next;
  }
}

}  // extern "C"
