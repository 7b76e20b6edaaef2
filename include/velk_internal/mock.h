/* The mock-return convention of every test double.
 *
 * A double of a function <fn> returning T owns, with external linkage:
 *   struct ut_mqh_<fn> ut_mqh_<fn>   queue of return values (taken from the head)
 *   bool ut_<fn>_mocked              the set flag
 *   T ut_<fn>                        the set value
 *   T ut_mq_dequeue_<fn>(void)       takes the first queued value
 *
 * Kinds:
 *   ut_stub_fixed(fn, T, dft, (params))  queue, else the set value (default dft)
 *   ut_overridable(fn, T)                globals only; the double's own body
 *                                        begins with ut_override_check(fn)
 *   ut_stub_void(fn, (params))           does nothing
 *   ut_wrapper(fn, T, (params), (args))  the set value when flagged, else the
 *                                        real C-library function (link-time)
 * ut_declare(fn, T) declares the types and globals; it must be visible
 * before the definer (usually from the header that declares <fn>).
 */
#ifndef VELK_INTERNAL_MOCK_H
#define VELK_INTERNAL_MOCK_H

#include "velk/queue.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace velk_ut_mock {

template <typename Head> auto take(Head &head)
{
	auto *e = head.tqh_first;
	TAILQ_REMOVE(&head, e, link);
	auto val = e->val;
	free(e);
	return val;
}

template <typename Head> void drain(Head &head)
{
	while (head.tqh_first != NULL) {
		auto *e = head.tqh_first;
		TAILQ_REMOVE(&head, e, link);
		free(e);
	}
}

template <typename Head> using entry_t = std::remove_pointer_t<decltype(Head::tqh_first)>;

/* The value converts to the double's own type, as a return would. */
template <typename Head> void push(Head &head, decltype(entry_t<Head>::val) val)
{
	using Entry = entry_t<Head>;
	/* Plain malloc, never calloc or malloc+memset (which the compiler may
	 * turn into calloc): a test may have mocked calloc. */
	auto *e = static_cast<Entry *>(malloc(sizeof(Entry)));
	if (e == NULL) {
		fprintf(stderr, "ut_override_queue: out of memory\n");
		abort();
	}
	e->val = val;
	TAILQ_INSERT_TAIL(&head, e, link);
}

} // namespace velk_ut_mock

#define VELK_UT_MOCK_TYPES_(fn, T)                                             \
	struct ut_mqe_##fn {                                                   \
		T val;                                                         \
		TAILQ_ENTRY(ut_mqe_##fn) link;                                 \
	};                                                                     \
	TAILQ_HEAD(ut_mqh_##fn, ut_mqe_##fn)

#define ut_declare(fn, T)                                                      \
	VELK_UT_MOCK_TYPES_(fn, T);                                            \
	extern struct ut_mqh_##fn ut_mqh_##fn;                                 \
	extern bool ut_##fn##_mocked;                                          \
	extern T ut_##fn;                                                      \
	T ut_mq_dequeue_##fn(void)

#define VELK_UT_MOCK_GLOBALS_(fn, T, mocked, dft)                              \
	struct ut_mqh_##fn ut_mqh_##fn = TAILQ_HEAD_INITIALIZER(ut_mqh_##fn);  \
	bool ut_##fn##_mocked = (mocked);                                      \
	T ut_##fn = dft;                                                       \
	T ut_mq_dequeue_##fn(void)                                             \
	{                                                                      \
		return velk_ut_mock::take(ut_mqh_##fn);                        \
	}

/* Stubs ignore their arguments; names in the parameter list are welcome. */
#define VELK_UT_IGNORE_PARAMS_BEGIN_                                           \
	_Pragma("GCC diagnostic push")                                         \
	_Pragma("GCC diagnostic ignored \"-Wunused-parameter\"")
#define VELK_UT_IGNORE_PARAMS_END_ _Pragma("GCC diagnostic pop")

#define ut_stub_fixed(fn, T, dft, params)                                      \
	VELK_UT_MOCK_GLOBALS_(fn, T, true, dft)                                \
	VELK_UT_IGNORE_PARAMS_BEGIN_                                           \
	T fn params                                                            \
	{                                                                      \
		if (ut_mqh_##fn.tqh_first != NULL) {                           \
			return ut_mq_dequeue_##fn();                           \
		}                                                              \
		return ut_##fn;                                                \
	}                                                                      \
	VELK_UT_IGNORE_PARAMS_END_

#define ut_overridable(fn, T) VELK_UT_MOCK_GLOBALS_(fn, T, false, {})

#define ut_override_check(fn)                                                  \
	do {                                                                   \
		if (ut_mqh_##fn.tqh_first != NULL) {                           \
			return ut_mq_dequeue_##fn();                           \
		}                                                              \
		if (ut_##fn##_mocked) {                                        \
			return ut_##fn;                                        \
		}                                                              \
	} while (0)

#define ut_stub_void(fn, params)                                               \
	VELK_UT_IGNORE_PARAMS_BEGIN_                                           \
	void fn params {}                                                      \
	VELK_UT_IGNORE_PARAMS_END_

#define ut_wrapper(fn, T, params, args)                                        \
	VELK_UT_MOCK_GLOBALS_(fn, T, false, {})                                \
	extern "C" T __real_##fn params;                                       \
	extern "C" T __wrap_##fn params                                        \
	{                                                                      \
		if (ut_##fn##_mocked) {                                        \
			return ut_##fn;                                        \
		}                                                              \
		return __real_##fn args;                                       \
	}

#define ut_override_set(fn, v)                                                 \
	do {                                                                   \
		ut_##fn##_mocked = true;                                       \
		ut_##fn = (v);                                                 \
	} while (0)

#define ut_override_clear(fn)                                                  \
	do {                                                                   \
		ut_##fn##_mocked = false;                                      \
		velk_ut_mock::drain(ut_mqh_##fn);                              \
	} while (0)

#define ut_override_queue(fn, v) velk_ut_mock::push(ut_mqh_##fn, (v))

/* The link-time wrappers of C-library functions. */
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

ut_declare(calloc, void *);
ut_declare(pthread_mutex_init, int);
ut_declare(pthread_mutexattr_init, int);
ut_declare(recvmsg, ssize_t);
ut_declare(sendmsg, ssize_t);
ut_declare(writev, ssize_t);

/* unlink never removes anything: it succeeds only for g_unlink_path. */
extern char *g_unlink_path;
extern void (*g_unlink_callback)(void);

#endif /* VELK_INTERNAL_MOCK_H */
