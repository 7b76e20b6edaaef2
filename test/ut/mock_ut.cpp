/* The mock-return convention and the link-time wrappers. */
#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

// Passed by value through the override macros in test_record_values, so the set value and the
// queue are exercised with a struct as well as with an int.
struct rec {
	int a;
	long b;
	char tag[12];
};

// Counts runs of the real body of double_fn. A result alone could not prove that an override
// answered before the body was entered.
int g_body_calls;

} // namespace

// The tests below also use names derived from each function: ut_double_fn is its set value,
// ut_fixed_fn_mocked its flag and ut_mqh_double_fn the head of its queue.
ut_declare(fixed_fn, int);
ut_declare(double_fn, int);
ut_declare(rec_fn, struct rec);

// A stub with no body of its own. It starts out mocked with 7, so callers get 7 until another
// value is queued or set.
ut_stub_fixed(fixed_fn, int, 7, (int ignored))
ut_overridable(double_fn, int)
int double_fn(int x)
{
	// Must stay the first statement: it returns from the function when an override applies, so
	// neither the counter nor the multiplication below is reached.
	ut_override_check(double_fn);
	g_body_calls++;
	return x * 10;
}
ut_overridable(rec_fn, struct rec)
struct rec rec_fn(void)
{
	ut_override_check(rec_fn);
	return {};
}
ut_stub_void(void_fn, (int a, const char *b))

namespace {

void test_overridable_order(void)
{
	/* queue first, then the set value, then the body once cleared */
	ut_override_queue(double_fn, 1);
	// Queued values are used once each, in the order they were queued. The 99 set afterwards has
	// to wait until both are gone.
	ut_override_queue(double_fn, 2);
	ut_override_set(double_fn, 99);
	CU_ASSERT_EQUAL(double_fn(5), 1);
	CU_ASSERT_EQUAL(double_fn(5), 2);
	CU_ASSERT_EQUAL(double_fn(5), 99);
	// A set value is not used up, unlike a queued one, so the second read gives 99 again.
	CU_ASSERT_EQUAL(double_fn(5), 99);
	CU_ASSERT_EQUAL(g_body_calls, 0);
	ut_override_clear(double_fn);
	CU_ASSERT_EQUAL(double_fn(5), 50);
	CU_ASSERT_EQUAL(g_body_calls, 1);
	CU_ASSERT_EQUAL(ut_double_fn, 99); /* clear keeps the set value */
}

void test_fixed_stub(void)
{
	// The flag is up before anything was set, which is what separates a fixed stub from an
	// overridable function.
	CU_ASSERT(ut_fixed_fn_mocked);
	CU_ASSERT_EQUAL(fixed_fn(0), 7);
	ut_override_queue(fixed_fn, 3);
	CU_ASSERT_EQUAL(fixed_fn(0), 3);
	CU_ASSERT_EQUAL(fixed_fn(0), 7);
	ut_override_set(fixed_fn, 11);
	CU_ASSERT_EQUAL(fixed_fn(0), 11);
	ut_override_clear(fixed_fn);
	/* nothing restores the default */
	CU_ASSERT_EQUAL(fixed_fn(0), 11);
	CU_ASSERT(!ut_fixed_fn_mocked);
	// Puts back both the flag and the 7. They are globals that outlive this test, and its first
	// checks depend on them.
	ut_override_set(fixed_fn, 7);
	void_fn(1, "x");
}

void test_clear_frees_and_resets_head(void)
{
	ut_override_queue(double_fn, 1);
	ut_override_queue(double_fn, 2);
	ut_override_queue(double_fn, 3);
	ut_override_clear(double_fn);
	CU_ASSERT_PTR_NULL(ut_mqh_double_fn.tqh_first);
	// An empty tail queue has its last pointer aimed at its own first field, because the next
	// insert writes through that pointer.
	CU_ASSERT_PTR_EQUAL(ut_mqh_double_fn.tqh_last, &ut_mqh_double_fn.tqh_first);
	/* a broken last pointer would lose this value */
	ut_override_queue(double_fn, 4);
	CU_ASSERT_EQUAL(double_fn(0), 4);
	// Taking out the only entry must reset the last pointer too, just as clearing the queue does.
	CU_ASSERT_PTR_EQUAL(ut_mqh_double_fn.tqh_last, &ut_mqh_double_fn.tqh_first);
}

void test_record_values(void)
{
	struct rec q = {1, 2, "queued"}, s = {3, 4, "set"}, r;

	ut_override_queue(rec_fn, q);
	ut_override_set(rec_fn, s);
	r = rec_fn();
	CU_ASSERT(r.a == 1 && r.b == 2 && strcmp(r.tag, "queued") == 0);
	r = rec_fn();
	CU_ASSERT(r.a == 3 && r.b == 4 && strcmp(r.tag, "set") == 0);
	ut_override_clear(rec_fn);
	r = rec_fn();
	// With the queue empty and the flag down, the body runs and returns its zeroed record.
	CU_ASSERT(r.a == 0 && r.tag[0] == '\0');
}

void test_queue_while_calloc_mocked(void)
{
	/* Through a pointer: clang drops a block that is only compared with
	 * null, and the wrapper would never run. */
	void *(*volatile alloc)(size_t, size_t) = calloc;

	// NULL is a valid set value: whether an override applies depends on the flag, not on the
	// value.
	ut_override_set(calloc, NULL);
	// Proves that calloc really fails at this point. Otherwise the queueing below would show
	// nothing about working without it.
	CU_ASSERT_PTR_NULL(alloc(1, 16));
	ut_override_queue(double_fn, 42);
	ut_override_clear(calloc);
	CU_ASSERT_EQUAL(double_fn(0), 42);
}

void test_calloc_wrapper(void)
{
	static char fixed[4];
	unsigned char *p = static_cast<unsigned char *>(calloc(4, 8));

	CU_ASSERT_PTR_NOT_NULL_FATAL(p);
	bool zero = true;
	for (int i = 0; i < 32; i++) {
		zero = zero && p[i] == 0;
	}
	CU_ASSERT(zero);
	free(p);

	/* Through a pointer: the compiler assumes a fresh calloc block never
	 * equals a static object and would fold the comparison. */
	void *(*volatile alloc)(size_t, size_t) = calloc;
	ut_override_set(calloc, fixed);
	CU_ASSERT_PTR_EQUAL(alloc(1, 1), fixed);
	// The arguments play no part while mocked: a million bytes are asked for and the same 4-byte
	// array comes back.
	CU_ASSERT_PTR_EQUAL(alloc(1000, 1000), fixed);
	ut_override_clear(calloc);

	/* a queued value is never answered by a wrapper */
	ut_override_queue(calloc, fixed);
	p = static_cast<unsigned char *>(calloc(1, 1));
	// Queueing does not raise the flag, so this is a real block and has to be freed.
	CU_ASSERT(p != NULL && (void *)p != fixed);
	free(p);
	// The entry is still waiting, so the clear below is needed to drop it.
	CU_ASSERT_PTR_NOT_NULL(ut_mqh_calloc.tqh_first);
	ut_override_clear(calloc);
}

void test_mutex_wrappers(void)
{
	pthread_mutex_t m;
	pthread_mutexattr_t a;
	unsigned char before[sizeof(m)];

	CU_ASSERT_EQUAL(pthread_mutexattr_init(&a), 0);
	CU_ASSERT_EQUAL(pthread_mutex_init(&m, &a), 0);
	CU_ASSERT_EQUAL(pthread_mutex_lock(&m), 0);
	pthread_mutex_unlock(&m);
	pthread_mutex_destroy(&m);
	pthread_mutexattr_destroy(&a);

	// A known pattern makes any write by the mocked init visible in the comparison below.
	memset(&m, 0xa5, sizeof(m));
	memcpy(before, &m, sizeof(m));
	ut_override_set(pthread_mutex_init, EAGAIN);
	ut_override_set(pthread_mutexattr_init, ENOMEM);
	CU_ASSERT_EQUAL(pthread_mutex_init(&m, NULL), EAGAIN);
	CU_ASSERT_EQUAL(pthread_mutexattr_init(&a), ENOMEM);
	// The mocked call left the mutex alone. It was never initialised this time, so it must not be
	// destroyed either.
	CU_ASSERT(memcmp(before, &m, sizeof(m)) == 0);
	ut_override_clear(pthread_mutex_init);
	ut_override_clear(pthread_mutexattr_init);
}

void test_io_wrappers(void)
{
	int fds[2];
	char buf[4] = "abc";
	struct iovec iov = {buf, 3};
	struct msghdr msg = {};

	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	CU_ASSERT_FATAL(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
	CU_ASSERT_EQUAL(sendmsg(fds[0], &msg, 0), 3);
	CU_ASSERT_EQUAL(writev(fds[0], &iov, 1), 3);
	// Six bytes were sent and the buffer takes three, so three stay in the socket for the check at
	// the end.
	CU_ASSERT_EQUAL(recvmsg(fds[1], &msg, 0), 3);

	ut_override_set(sendmsg, -5);
	ut_override_set(recvmsg, 17);
	ut_override_set(writev, 9);
	errno = 0;
	CU_ASSERT_EQUAL(sendmsg(fds[0], &msg, 0), -5);
	// The bad descriptor and null message do no harm, since the mocked wrapper answers without
	// making the real call.
	CU_ASSERT_EQUAL(recvmsg(-1, NULL, 0), 17);
	CU_ASSERT_EQUAL(writev(-1, NULL, 0), 9);
	// Mocked results are handed back as they are. Even the negative one leaves errno alone.
	CU_ASSERT_EQUAL(errno, 0);
	ut_override_clear(sendmsg);
	ut_override_clear(recvmsg);
	ut_override_clear(writev);
	/* nothing was sent while mocked: only the writev bytes remain */
	CU_ASSERT_EQUAL(recvmsg(fds[1], &msg, MSG_DONTWAIT), 3);
	// The socket is empty now. Without MSG_DONTWAIT this call would block for ever, as both ends
	// are still open.
	CU_ASSERT_EQUAL(recvmsg(fds[1], &msg, MSG_DONTWAIT), -1);
	close(fds[0]);
	close(fds[1]);
}

int g_unlink_calls;
void count_unlink(void)
{
	g_unlink_calls++;
}

void test_unlink_wrapper(void)
{
	char path[] = "/tmp/velk_unlink_XXXXXX";
	int fd = mkstemp(path);
	char other[] = "/tmp/velk_unlink_other";

	CU_ASSERT_FATAL(fd >= 0);
	close(fd);
	// Only the named path succeeds and fires the callback. Otherwise the wrapper returns ENOENT
	// itself, not -1 with errno set.
	struct {
		char *named;
		const char *path;
		int rc;
		int calls;
	} rows[] = {
		{NULL, path, ENOENT, 0},
		{path, path, 0, 1},
		{path, other, ENOENT, 0},
	};
	for (auto &row : rows) {
		g_unlink_path = row.named;
		g_unlink_callback = count_unlink;
		g_unlink_calls = 0;
		errno = 0;
		CU_ASSERT_EQUAL(unlink(row.path), row.rc);
		CU_ASSERT_EQUAL(g_unlink_calls, row.calls);
		CU_ASSERT_EQUAL(errno, 0);
	}
	// The callback is optional: a matching path still gives 0 without one.
	g_unlink_callback = NULL;
	CU_ASSERT_EQUAL(unlink(path), 0);
	g_unlink_path = NULL;
	CU_ASSERT_EQUAL(access(path, F_OK), 0); /* never removed */
	// The wrapped unlink leaves the file on disk, so the cleanup goes through remove instead.
	CU_ASSERT_EQUAL(::remove(path), 0);
}

} // namespace

int main(int argc, char **argv)
{
	CU_initialize_registry();
	CU_pSuite s = CU_add_suite("mock", NULL, NULL);
	CU_add_test(s, "test_overridable_order", test_overridable_order);
	CU_add_test(s, "test_fixed_stub", test_fixed_stub);
	CU_add_test(s, "test_clear_frees_and_resets_head", test_clear_frees_and_resets_head);
	CU_add_test(s, "test_record_values", test_record_values);
	CU_add_test(s, "test_queue_while_calloc_mocked", test_queue_while_calloc_mocked);
	CU_add_test(s, "test_calloc_wrapper", test_calloc_wrapper);
	CU_add_test(s, "test_mutex_wrappers", test_mutex_wrappers);
	CU_add_test(s, "test_io_wrappers", test_io_wrappers);
	CU_add_test(s, "test_unlink_wrapper", test_unlink_wrapper);
	int rc = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return rc;
}
