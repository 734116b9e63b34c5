// Intrusive, circular, doubly-linked lists with a head node. A list is empty
// when its head points to itself both ways. The operations touch only the
// nodes they name and never allocate; every list is used as a stack (added
// and taken at the front, or unlinked where the entry stands).
#ifndef SPAN_ALLOC_SPAN_LIST_H
#define SPAN_ALLOC_SPAN_LIST_H

namespace span_alloc {

struct list_node {
  list_node *prev;
  list_node *next;
};
static_assert(sizeof(list_node) == 16, "a free 16-byte block holds exactly one node");

inline void list_init(list_node *head) {
  head->prev = head;
  head->next = head;
}

inline void __list_add(list_node *node, list_node *prev, list_node *next) {
  node->next = next;
  next->prev = node;
  prev->next = node;
  node->prev = prev;
}

inline void list_add(list_node *node, list_node *head) { __list_add(node, head, head->next); }

inline void __list_del(list_node *prev, list_node *next) {
  prev->next = next;
  next->prev = prev;
}

// The entry's own pointers are left as they were.
inline void list_del(list_node *entry) { __list_del(entry->prev, entry->next); }

inline int list_empty(const list_node *head) {
  return head->next == head && head->prev == head;
}

}  // namespace span_alloc

#endif
