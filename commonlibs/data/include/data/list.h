#pragma once
// Singly linked lists. An empty list is NULL; functions that change a list
// return its new head. Nodes are allocated by the list functions; the data
// they point to belongs to the caller unless a function says otherwise.
#include <stddef.h>

#include "data/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ListNode {
  struct ListNode *next;
  void *data;
} ListNode;

// Frees one element's data (for example `free`).
typedef void (*ListFreeFunction)(void *data);
// Non-zero keeps the element.
typedef int (*ListFilter)(void *context, void *data);
// 0 when the element matches the key (as strcmp).
typedef int (*ListComparator)(const void *key, const void *data);

// Appends one node holding data. When no node can be allocated the list is
// returned unchanged.
DATA_API ListNode *listAppend(ListNode *list, void *data);
// Joins second behind first; both are consumed into the result.
DATA_API ListNode *listConcat(ListNode *first, ListNode *second);
// Consumes list: keeps, in order, the elements that filter accepts and frees
// each rejected node, and its data with freeFunction when that is not NULL.
// A NULL filter keeps every element.
DATA_API ListNode *listFilterEx(ListNode *list, ListFilter filter, ListFreeFunction freeFunction, void *context);
// The first node whose data matches key, or NULL (also for a NULL comparator).
DATA_API ListNode *listFind(ListNode *list, const void *key, ListComparator comparator);
// The data of the node at index, or NULL past the end.
DATA_API void *listGet(const ListNode *list, size_t index);
DATA_API size_t listCount(const ListNode *list);
// Frees every node and, with a free function, every node's data.
DATA_API void listRelease(ListNode *list, ListFreeFunction freeFunction);

#ifdef __cplusplus
}
#endif
