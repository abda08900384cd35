// SPDX-License-Identifier: GPL-2.0
// Intrusive doubly linked lists with the kernel's semantics, including the
// RCU variants: writers serialise on their own lock and publish with release
// stores; readers inside an RCU read section walk with list_for_each_entry_rcu
// and never see a half-linked node. Unlinked nodes keep their `next` so that
// a reader standing on them still finds its way out of the list.
#pragma once

#include "lib/compiler.h"

namespace kel {

struct list_head {
	list_head *next;
	list_head *prev;
};

KEL_ALWAYS_INLINE void init_list_head(list_head *h)
{
	write_once(h->next, h);
	h->prev = h;
}

KEL_ALWAYS_INLINE bool list_empty(const list_head *h) { return read_once(h->next) == h; }

namespace detail {
KEL_ALWAYS_INLINE void list_link(list_head *n, list_head *prev, list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	write_once(prev->next, n);
}
KEL_ALWAYS_INLINE void list_link_rcu(list_head *n, list_head *prev, list_head *next)
{
	n->next = next;
	n->prev = prev;
	rcu_assign_pointer(prev->next, n); // publishes n's contents
	next->prev = n;
}
KEL_ALWAYS_INLINE void list_unlink(list_head *prev, list_head *next)
{
	next->prev = prev;
	write_once(prev->next, next);
}
} // namespace detail

KEL_ALWAYS_INLINE void list_add(list_head *n, list_head *h) { detail::list_link(n, h, h->next); }
KEL_ALWAYS_INLINE void list_add_tail(list_head *n, list_head *h) { detail::list_link(n, h->prev, h); }

KEL_ALWAYS_INLINE void list_del(list_head *e)
{
	detail::list_unlink(e->prev, e->next);
	e->next = nullptr;
	e->prev = nullptr;
}

// list_add_rcu / list_add_tail_rcu: caller holds the writer lock.
KEL_ALWAYS_INLINE void list_add_rcu(list_head *n, list_head *h) { detail::list_link_rcu(n, h, h->next); }
KEL_ALWAYS_INLINE void list_add_tail_rcu(list_head *n, list_head *h) { detail::list_link_rcu(n, h->prev, h); }

// list_del_rcu: `next` stays valid for readers still on the node; the node
// may be freed only after a grace period.
KEL_ALWAYS_INLINE void list_del_rcu(list_head *e)
{
	detail::list_unlink(e->prev, e->next);
	e->prev = nullptr;
}

// list_replace_rcu: readers see either `old` or `n` at this position.
KEL_ALWAYS_INLINE void list_replace_rcu(list_head *old, list_head *n)
{
	n->next = old->next;
	n->prev = old->prev;
	rcu_assign_pointer(n->prev->next, n);
	n->next->prev = n;
	old->prev = nullptr;
}

// Singly headed lists for hash chains (hlist), changed with the RCU variants
// only: a chain ends in null, so a reader standing on an unlinked node still
// walks out.
struct hlist_node {
	hlist_node *next;
	hlist_node **pprev;
};
struct hlist_head {
	hlist_node *first;
};

// hlist_add_head_rcu: caller holds the writer lock.
KEL_ALWAYS_INLINE void hlist_add_head_rcu(hlist_node *n, hlist_head *h)
{
	hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	rcu_assign_pointer(h->first, n); // publishes n's contents
	if (first)
		first->pprev = &n->next;
}

// hlist_del_rcu: `next` stays valid for readers still on the node.
KEL_ALWAYS_INLINE void hlist_del_rcu(hlist_node *n)
{
	hlist_node *next = n->next;
	write_once(*n->pprev, next);
	if (next)
		next->pprev = n->pprev;
	n->pprev = nullptr;
}

KEL_ALWAYS_INLINE void init_hlist_head(hlist_head *h) { write_once(h->first, nullptr); }

// hlist_replace_rcu: caller holds the writer lock; readers see either `old`
// or `n` at this position, and a reader on `old` walks on along the chain.
KEL_ALWAYS_INLINE void hlist_replace_rcu(hlist_node *old, hlist_node *n)
{
	hlist_node *next = old->next;
	n->next = next;
	n->pprev = old->pprev;
	rcu_assign_pointer(*n->pprev, n); // publishes n's contents
	if (next)
		next->pprev = &n->next;
	old->pprev = nullptr;
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)

// Caller is inside an RCU read section or holds the writer lock.
#define hlist_for_each_entry_rcu(pos, head, member)                                        \
	for (::kel::hlist_node *pos##_n_ = ::kel::rcu_dereference((head)->first);           \
	     pos##_n_ && ((pos = list_entry(pos##_n_, __typeof__(*pos), member)), true);     \
	     pos##_n_ = ::kel::rcu_dereference(pos##_n_->next))

// Caller holds the writer lock or owns the chain; `n` keeps the walk going
// when `pos` is unlinked and freed.
#define hlist_for_each_entry_safe(pos, n, head, member)                                  \
	for (::kel::hlist_node *pos##_n_ = (head)->first;                                  \
	     pos##_n_ && ((pos = list_entry(pos##_n_, __typeof__(*pos), member)), (n = pos##_n_->next), true); \
	     pos##_n_ = n)

#define list_for_each_entry(pos, head, member)                                          \
	for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_safe(pos, n, head, member)                                   \
	for (pos = list_entry((head)->next, __typeof__(*pos), member),                      \
	    n = list_entry(pos->member.next, __typeof__(*pos), member);                     \
	     &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

// Caller is inside an RCU read section or holds the writer lock.
#define list_for_each_entry_rcu(pos, head, member)                                      \
	for (pos = list_entry(::kel::rcu_dereference((head)->next), __typeof__(*pos), member); \
	     &pos->member != (head);                                                         \
	     pos = list_entry(::kel::rcu_dereference(pos->member.next), __typeof__(*pos), member))

} // namespace kel
