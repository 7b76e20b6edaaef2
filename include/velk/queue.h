/* Intrusive singly and doubly linked tail queues.
 *
 * The C library's <sys/queue.h> lacks the FOREACH_SAFE forms, so the kit
 * carries its own. An empty head is {NULL, &first}; a zeroed head reads as
 * empty but has no valid last pointer, so heads are INITed before use.
 */
#ifndef VELK_QUEUE_H
#define VELK_QUEUE_H

#include <cstddef>

/* Singly linked tail queue. */
#define STAILQ_HEAD(name, type)                                                \
	struct name {                                                          \
		struct type *stqh_first;                                       \
		struct type **stqh_last;                                       \
	}
#define STAILQ_HEAD_INITIALIZER(head) {NULL, &(head).stqh_first}
#define STAILQ_ENTRY(type)                                                     \
	struct {                                                               \
		struct type *stqe_next;                                        \
	}
#define STAILQ_FIRST(head) ((head)->stqh_first)
#define STAILQ_EMPTY(head) ((head)->stqh_first == NULL)
#define STAILQ_NEXT(elm, field) ((elm)->field.stqe_next)
#define STAILQ_INIT(head)                                                      \
	do {                                                                   \
		(head)->stqh_first = NULL;                                     \
		(head)->stqh_last = &(head)->stqh_first;                       \
	} while (0)
#define STAILQ_INSERT_HEAD(head, elm, field)                                   \
	do {                                                                   \
		if (((elm)->field.stqe_next = (head)->stqh_first) == NULL)     \
			(head)->stqh_last = &(elm)->field.stqe_next;           \
		(head)->stqh_first = (elm);                                    \
	} while (0)
#define STAILQ_INSERT_TAIL(head, elm, field)                                   \
	do {                                                                   \
		(elm)->field.stqe_next = NULL;                                 \
		*(head)->stqh_last = (elm);                                    \
		(head)->stqh_last = &(elm)->field.stqe_next;                   \
	} while (0)
#define STAILQ_INSERT_AFTER(head, listelm, elm, field)                         \
	do {                                                                   \
		if (((elm)->field.stqe_next = (listelm)->field.stqe_next) == NULL) \
			(head)->stqh_last = &(elm)->field.stqe_next;           \
		(listelm)->field.stqe_next = (elm);                            \
	} while (0)
#define STAILQ_REMOVE_HEAD(head, field)                                        \
	do {                                                                   \
		if (((head)->stqh_first = (head)->stqh_first->field.stqe_next) == NULL) \
			(head)->stqh_last = &(head)->stqh_first;               \
	} while (0)
#define STAILQ_REMOVE(head, elm, type, field)                                  \
	do {                                                                   \
		if ((head)->stqh_first == (elm)) {                             \
			STAILQ_REMOVE_HEAD((head), field);                     \
		} else {                                                       \
			struct type *curelm_ = (head)->stqh_first;             \
			while (curelm_->field.stqe_next != (elm))              \
				curelm_ = curelm_->field.stqe_next;            \
			if ((curelm_->field.stqe_next =                        \
				     curelm_->field.stqe_next->field.stqe_next) == NULL) \
				(head)->stqh_last = &curelm_->field.stqe_next; \
		}                                                              \
	} while (0)
#define STAILQ_FOREACH(var, head, field)                                       \
	for ((var) = (head)->stqh_first; (var); (var) = (var)->field.stqe_next)
#define STAILQ_FOREACH_SAFE(var, head, field, tvar)                            \
	for ((var) = STAILQ_FIRST((head));                                     \
	     (var) && ((tvar) = STAILQ_NEXT((var), field), 1); (var) = (tvar))

/* Doubly linked tail queue. */
#define TAILQ_HEAD(name, type)                                                 \
	struct name {                                                          \
		struct type *tqh_first;                                        \
		struct type **tqh_last;                                        \
	}
#define TAILQ_HEAD_INITIALIZER(head) {NULL, &(head).tqh_first}
#define TAILQ_ENTRY(type)                                                      \
	struct {                                                               \
		struct type *tqe_next;                                         \
		struct type **tqe_prev;                                        \
	}
#define TAILQ_FIRST(head) ((head)->tqh_first)
#define TAILQ_EMPTY(head) ((head)->tqh_first == NULL)
#define TAILQ_NEXT(elm, field) ((elm)->field.tqe_next)
/* The last element's link has the head's layout: its prev pointer leads to
 * the pointer that holds the last element. */
#define TAILQ_LAST(head, headname)                                             \
	(*(((struct headname *)((head)->tqh_last))->tqh_last))
#define TAILQ_INIT(head)                                                       \
	do {                                                                   \
		(head)->tqh_first = NULL;                                      \
		(head)->tqh_last = &(head)->tqh_first;                         \
	} while (0)
#define TAILQ_INSERT_HEAD(head, elm, field)                                    \
	do {                                                                   \
		if (((elm)->field.tqe_next = (head)->tqh_first) != NULL)       \
			(head)->tqh_first->field.tqe_prev = &(elm)->field.tqe_next; \
		else                                                           \
			(head)->tqh_last = &(elm)->field.tqe_next;             \
		(head)->tqh_first = (elm);                                     \
		(elm)->field.tqe_prev = &(head)->tqh_first;                    \
	} while (0)
#define TAILQ_INSERT_TAIL(head, elm, field)                                    \
	do {                                                                   \
		(elm)->field.tqe_next = NULL;                                  \
		(elm)->field.tqe_prev = (head)->tqh_last;                      \
		*(head)->tqh_last = (elm);                                     \
		(head)->tqh_last = &(elm)->field.tqe_next;                     \
	} while (0)
#define TAILQ_REMOVE_HEAD(head, field)                                         \
	do {                                                                   \
		if (((head)->tqh_first = (head)->tqh_first->field.tqe_next) != NULL) \
			(head)->tqh_first->field.tqe_prev = &(head)->tqh_first; \
		else                                                           \
			(head)->tqh_last = &(head)->tqh_first;                 \
	} while (0)
#define TAILQ_REMOVE(head, elm, field)                                         \
	do {                                                                   \
		if (((elm)->field.tqe_next) != NULL)                           \
			(elm)->field.tqe_next->field.tqe_prev = (elm)->field.tqe_prev; \
		else                                                           \
			(head)->tqh_last = (elm)->field.tqe_prev;              \
		*(elm)->field.tqe_prev = (elm)->field.tqe_next;                \
	} while (0)
#define TAILQ_FOREACH(var, head, field)                                        \
	for ((var) = (head)->tqh_first; (var); (var) = (var)->field.tqe_next)
#define TAILQ_FOREACH_SAFE(var, head, field, tvar)                             \
	for ((var) = TAILQ_FIRST((head));                                      \
	     (var) && ((tvar) = TAILQ_NEXT((var), field), 1); (var) = (tvar))

#endif /* VELK_QUEUE_H */
