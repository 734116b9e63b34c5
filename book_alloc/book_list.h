// The one list shape of the book allocator: circular, doubly linked, with a
// sentinel head. An empty list's head points to itself both ways. A listed
// free block or free span carries its node in its own first 16 bytes.
#ifndef BOOK_ALLOC_BOOK_LIST_H
#define BOOK_ALLOC_BOOK_LIST_H

namespace book_alloc {

struct block_node {
  block_node *next;  // offset 0
  block_node *prev;  // offset 8
};
static_assert(sizeof(block_node) == 16, "a node fills the first 16 bytes");

inline void list_make_empty(block_node *head) {
  head->next = head;
  head->prev = head;
}

inline bool list_is_empty(const block_node *head) { return head->next == head; }

// Inserts n directly before q (q may be the head: then n becomes the last).
inline void list_insert_before(block_node *n, block_node *q) {
  n->next = q;
  n->prev = q->prev;
  q->prev->next = n;
  q->prev = n;
}

// Inserts n directly after the head.
inline void list_push_front(block_node *head, block_node *n) {
  n->next = head->next;
  n->prev = head;
  n->next->prev = n;
  head->next = n;
}

// Removes n from its list; n's own links keep their old values.
inline void list_remove(block_node *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
}

// Moves every node of from onto to (which must be empty) by relinking the
// first and last nodes; from is left empty. The nodes themselves stay put,
// so a list whose head lives in one thread's storage can change hands.
inline void list_move(block_node *to, block_node *from) {
  if (list_is_empty(from)) {
    list_make_empty(to);
    return;
  }
  to->next = from->next;
  to->prev = from->prev;
  to->next->prev = to;
  to->prev->next = to;
  list_make_empty(from);
}

}  // namespace book_alloc

#endif
