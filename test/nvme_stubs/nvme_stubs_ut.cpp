/* The driver-core stand-ins and the transport suite's doubles that do more
 * than answer a set value: names, type strings, address parsing, queue-pair
 * initialisation, address translation, BAR mapping, hot-plug events and
 * controller failure. */
#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"

#include "doubles/nvme/common_stubs.h"
#include "suite/nvme_pcie_doubles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// A null name in a row means the lookup must return NULL: TCP, vfio-user and both custom types
// have no string in this double, and neither does the cast value 0.
void test_trtype_str(void)
{
	const struct {
		enum velk_nvme_transport_type trtype;
		const char *name;
	} cases[] = {
		{VELK_NVME_TRANSPORT_PCIE, "PCIe"},
		{VELK_NVME_TRANSPORT_RDMA, "RDMA"},
		{VELK_NVME_TRANSPORT_FC, "FC"},
		{VELK_NVME_TRANSPORT_TCP, NULL},
		{VELK_NVME_TRANSPORT_VFIOUSER, NULL},
		{VELK_NVME_TRANSPORT_CUSTOM, NULL},
		{VELK_NVME_TRANSPORT_CUSTOM_FABRICS, NULL},
		{(enum velk_nvme_transport_type)0, NULL},
	};

	for (const auto &c : cases) {
		const char *name = velk_nvme_transport_id_trtype_str(c.trtype);
		if (c.name == NULL) {
			CU_ASSERT_PTR_NULL(name);
		} else {
			// The null test comes before strcmp, so a missing name is recorded as a failed check
			// instead of crashing the run.
			CU_ASSERT(name != NULL && strcmp(name, c.name) == 0);
		}
	}
}

void test_populate_trstring(void)
{
	const char lower31[] = "abcdefghijklmnopqrstuvwxyz01234";
	const char upper31[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
	const char text32[] = "abcdefghijklmnopqrstuvwxyz012345";
	// Pins the texts to both sides of the limit: 31 characters plus the NUL take 32 bytes and are
	// accepted, 32 characters take 33 bytes and are refused with -EINVAL.
	static_assert(sizeof(lower31) == 32 && sizeof(text32) == 33);
	const struct {
		const char *before;
		const char *text;
		int rc;
		const char *after;
	} cases[] = {
		{"", "pcie", 0, "PCIE"},
		{"", lower31, 0, upper31},
		{"RDMA", text32, -EINVAL, "RDMA"},
		{"RDMA", NULL, -EINVAL, "RDMA"},
		{"RDMA", "", 0, ""},
		{"LONGERTEXT", "fc", 0, "FC"},
		/* bytes above 0x7f are folded as unsigned and left alone */
		{"", "t\xe9p", 0, "T\xe9P"},
	};

	for (const auto &c : cases) {
		struct velk_nvme_transport_id trid;
		// The fill has to come before the two fields are set. It gives traddr a known first byte,
		// 0x5a, so a write that strays out of trstring into the address shows up below.
		memset(&trid, 0x5a, sizeof(trid));
		strcpy(trid.trstring, c.before);
		trid.trtype = VELK_NVME_TRANSPORT_RDMA;

		CU_ASSERT_EQUAL(velk_nvme_transport_id_populate_trstring(&trid, c.text), c.rc);
		// A refused text must leave the old string whole: 32 characters over "RDMA" still read
		// "RDMA". A shorter text must end the string itself, so "fc" over "LONGERTEXT" reads "FC"
		// with no tail.
		CU_ASSERT_STRING_EQUAL(trid.trstring, c.after);
		CU_ASSERT_EQUAL(trid.trtype, VELK_NVME_TRANSPORT_RDMA);
		CU_ASSERT_EQUAL((unsigned char)trid.traddr[0], 0x5a);
	}
}

void test_parse_addr(void)
{
	const struct {
		int family;
		const char *addr;
		const char *service;
		int rc;
		// The port is reported even when the call fails. "65536" is out of range yet comes back as
		// 65536, while text that is no number comes back as a negative error: "abc" as -EINVAL,
		// "-5" as -ERANGE.
		long port;
	} cases[] = {
		{AF_INET, "127.0.0.1", "4420", 0, 4420},
		{AF_INET, "10.1.2.3", "1", 0, 1},
		{AF_INET6, "::1", "65535", 0, 65535},
		{AF_INET, "127.0.0.1", "0", -EINVAL, 0},
		{AF_INET, "127.0.0.1", "65536", -EINVAL, 65536},
		{AF_INET, "127.0.0.1", "abc", -EINVAL, -EINVAL},
		{AF_INET, "127.0.0.1", "-5", -EINVAL, -ERANGE},
		{AF_INET, "127.0.0.1", "", -EINVAL, 0},
		/* refused before any lookup: the resolver's own code comes back */
		{AF_UNIX, "127.0.0.1", "4420", EAI_FAMILY, 4420},
	};

	for (const auto &c : cases) {
		struct sockaddr_storage sa;
		// No row expects 12345, so a call that leaves the port unwritten fails its row.
		long port = 12345;
		memset(&sa, 0xa5, sizeof(sa));

		// The result is compared with zero and non-zero codes of two kinds: negative errno values,
		// and the resolver's EAI_FAMILY for the unsupported family.
		CU_ASSERT_EQUAL(nvme_parse_addr(&sa, c.family, c.addr, c.service, &port), c.rc);
		CU_ASSERT_EQUAL(port, c.port);
		if (c.rc != 0) {
			/* untouched */
			CU_ASSERT_EQUAL(((unsigned char *)&sa)[0], 0xa5);
			continue;
		}
		CU_ASSERT_EQUAL(sa.ss_family, c.family);
		if (c.family == AF_INET) {
			const struct sockaddr_in *in = (const struct sockaddr_in *)&sa;
			struct in_addr want;
			CU_ASSERT_EQUAL(inet_pton(AF_INET, c.addr, &want), 1);
			// Both sides are in network byte order, so they compare without conversion. The port
			// does need ntohs before it can match the table.
			CU_ASSERT_EQUAL(in->sin_addr.s_addr, want.s_addr);
			CU_ASSERT_EQUAL(ntohs(in->sin_port), c.port);
		} else {
			const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)&sa;
			// "::1" is the one IPv6 address in the table, which is why a loopback test is enough.
			// A row with another address would need a real comparison.
			CU_ASSERT(IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr));
			CU_ASSERT_EQUAL(ntohs(in6->sin6_port), c.port);
		}
	}

	/* a caller that only validates passes no address record */
	long port = 0;
	CU_ASSERT_EQUAL(nvme_parse_addr(NULL, AF_INET, "127.0.0.1", "4420", &port), 0);
	CU_ASSERT_EQUAL(port, 4420);
}

// Separates what the double writes from what it must leave alone. It stores the id, controller,
// priority and async flag, forces the transport type to TCP, plants a marker as poll group and
// builds empty list heads. The other preset fields keep their values.
void test_qpair_init(void)
{
	const struct {
		uint16_t id;
		enum velk_nvme_qprio qprio;
		bool async;
		uint32_t num_requests;
	} cases[] = {
		{0, VELK_NVME_QPRIO_URGENT, false, 0},
		{1, VELK_NVME_QPRIO_HIGH, true, 128},
		{0xffff, VELK_NVME_QPRIO_LOW, true, 1},
	};

	for (const auto &c : cases) {
		// The controller, process and request objects stay uninitialised because this test just
		// compares their addresses.
		struct velk_nvme_ctrlr ctrlr;
		struct velk_nvme_qpair qpair;
		struct velk_nvme_ctrlr_process proc;
		struct nvme_request req, reserved;
		struct nvme_error_cmd err;

		// Zeroing first leaves every list head with a null tail pointer, so the checks on the
		// tails pass only if the call really set them up. The non-zero presets that follow would
		// reveal a double that clears the whole structure.
		memset(&qpair, 0, sizeof(qpair));
		qpair.trtype = VELK_NVME_TRANSPORT_PCIE;
		qpair.state = NVME_QPAIR_CONNECTED;
		qpair.is_new_qpair = 1;
		qpair.in_completion_context = 1;
		qpair.queue_depth = 7;
		qpair.num_outstanding_reqs = 3;
		qpair.reserved_req = &reserved;
		qpair.active_proc = &proc;

		CU_ASSERT_EQUAL(nvme_qpair_init(&qpair, c.id, &ctrlr, c.qprio, c.num_requests,
						c.async), 0);
		CU_ASSERT_PTR_EQUAL(qpair.ctrlr, &ctrlr);
		CU_ASSERT_EQUAL(qpair.id, c.id);
		CU_ASSERT_EQUAL(qpair.qprio, c.qprio);
		CU_ASSERT_EQUAL(qpair.async, c.async);
		// The field held PCIe before the call, so reading TCP proves that it was overwritten.
		CU_ASSERT_EQUAL(qpair.trtype, VELK_NVME_TRANSPORT_TCP);
		// The poll group is a marker value and not a real object. It is compared as an integer and
		// must not be dereferenced.
		CU_ASSERT_EQUAL((uintptr_t)qpair.poll_group, 0xDEADBEEF);
		/* the rest stays as the caller left it */
		CU_ASSERT_EQUAL(qpair.state, NVME_QPAIR_CONNECTED);
		CU_ASSERT_EQUAL(qpair.is_new_qpair, 1);
		CU_ASSERT_EQUAL(qpair.in_completion_context, 1);
		CU_ASSERT_EQUAL(qpair.queue_depth, 7);
		CU_ASSERT_EQUAL(qpair.num_outstanding_reqs, 3);
		CU_ASSERT_PTR_EQUAL(qpair.reserved_req, &reserved);
		CU_ASSERT_PTR_EQUAL(qpair.active_proc, &proc);

		/* no requests made, and every list has its empty form */
		CU_ASSERT(STAILQ_EMPTY(&qpair.free_req));
		// STAILQ_EMPTY looks at the first pointer alone. An empty list must also have its tail
		// pointer aimed at its own head, because a tail insert stores through that pointer and
		// would write through NULL on a merely zeroed head.
		CU_ASSERT_PTR_EQUAL(qpair.free_req.stqh_last, &qpair.free_req.stqh_first);
		CU_ASSERT_PTR_EQUAL(qpair.queued_req.stqh_last, &qpair.queued_req.stqh_first);
		CU_ASSERT_PTR_EQUAL(qpair.err_req_head.stqh_last, &qpair.err_req_head.stqh_first);
		CU_ASSERT_PTR_EQUAL(qpair.aborting_queued_req.stqh_last,
				    &qpair.aborting_queued_req.stqh_first);
		CU_ASSERT_PTR_NULL(qpair.err_cmd_head.tqh_first);
		CU_ASSERT_PTR_EQUAL(qpair.err_cmd_head.tqh_last, &qpair.err_cmd_head.tqh_first);

		/* appending at the tail works on the fresh heads */
		STAILQ_INSERT_TAIL(&qpair.free_req, &req, stailq);
		CU_ASSERT_PTR_EQUAL(STAILQ_FIRST(&qpair.free_req), &req);
		TAILQ_INSERT_TAIL(&qpair.err_cmd_head, &err, link);
		CU_ASSERT_PTR_EQUAL(qpair.err_cmd_head.tqh_first, &err);
	}
}

// Checks which source answers: a queued value is used up first, then the set value applies, and
// with neither the address translates to itself. With 0x1000 queued and 0x2000 set, two calls give
// 0x1000 and then 0x2000.
void test_vtophys(void)
{
	// The marker works because no row expects a real translation of 1.
	constexpr uint64_t same = 1; /* stands for the buffer's own address */
	const struct {
		uint64_t map_len;  /* g_vtophys_size */
		bool set;
		uint64_t set_val;
		bool queue;
		uint64_t queued;
		bool with_size;
		uint64_t first, second; /* answers of two calls */
		uint64_t size;          /* *size after them (preset 0x1234) */
	} cases[] = {
		{0, false, 0, false, 0, true, same, same, 0x1234},
		{100, false, 0, false, 0, true, same, same, 100},
		{100, false, 0, false, 0, false, same, same, 0},
		{100, true, 0xDEADBEEF, false, 0, true, 0xDEADBEEF, 0xDEADBEEF, 100},
		{0, true, 0x2000, true, 0x1000, true, 0x1000, 0x2000, 0x1234},
		{4096, false, 0, true, 0x1000, true, 0x1000, same, 4096},
		{0, true, VELK_VTOPHYS_FAILED, false, 0, true, VELK_VTOPHYS_FAILED,
		 VELK_VTOPHYS_FAILED, 0x1234},
	};
	static char buf[64];
	const uint64_t self = (uint64_t)(uintptr_t)&buf[3];

	for (const auto &c : cases) {
		// The preset shows whether the size was written: a g_vtophys_size of 0 leaves 0x1234 in
		// place, while 100 replaces it with 100, even when the address comes from an override.
		uint64_t size = 0x1234;
		uint64_t *sizep = c.with_size ? &size : NULL;

		g_vtophys_size = c.map_len;
		if (c.set) {
			ut_override_set(velk_vtophys, c.set_val);
		}
		if (c.queue) {
			ut_override_queue(velk_vtophys, c.queued);
		}
		// The two calls must stay in this order, since the first one consumes the queued answer.
		CU_ASSERT_EQUAL(velk_vtophys(&buf[3], sizep), c.first == same ? self : c.first);
		CU_ASSERT_EQUAL(velk_vtophys(&buf[3], sizep), c.second == same ? self : c.second);
		if (c.with_size) {
			CU_ASSERT_EQUAL(size, c.size);
		}

		// The last call of each row is a control: with the overrides cleared and the length back
		// at 0, the identity answer must return. This also keeps a row's settings from leaking
		// into the next row or test.
		ut_override_clear(velk_vtophys);
		g_vtophys_size = 0;
		size = 0x1234;
		CU_ASSERT_EQUAL(velk_vtophys(&buf[3], &size), self);
		CU_ASSERT_EQUAL(size, 0x1234);
	}
}

void test_map_bar(void)
{
	static char bar_mem[0x100];
	// The double takes its device pointer to be one of these records, hence the cast below. The
	// physical address, length and mapped address must come back as stored, whichever BAR index is
	// asked for.
	struct dev_mem_resource res = {0xF0000000, 0x4000, bar_mem};
	const uint32_t bars[] = {0, 2, 5};

	for (uint32_t bar : bars) {
		void *addr = NULL;
		uint64_t phys = 0, size = 0;

		CU_ASSERT_EQUAL(velk_pci_device_map_bar((struct velk_pci_device *)&res, bar, &addr,
							&phys, &size), 0);
		CU_ASSERT_PTR_EQUAL(addr, bar_mem);
		CU_ASSERT_EQUAL(phys, 0xF0000000);
		CU_ASSERT_EQUAL(size, 0x4000);
	}
}

void test_event_queue(void)
{
	struct velk_event_entry entries[2];
	// Clears the link fields too, so both entries start out unlinked.
	memset(entries, 0, sizeof(entries));
	entries[0].event.action = VELK_UEVENT_ADD;
	entries[0].event.traddr = {0x0000, 0x05, 0x00, 0x0};
	entries[1].event.action = VELK_UEVENT_REMOVE;
	// The domain needs more than 16 bits, so a copy through a narrower field would lose its top
	// digit and fail the comparison.
	entries[1].event.traddr = {0x12345, 0xff, 0x1f, 0x7};

	enum { APPEND, GET };
	const struct {
		int op;
		int entry; /* APPEND: which; GET: expected, -1 for none */
		int rc;
	} steps[] = {
		{GET, -1, 0},
		{APPEND, 0, 0},
		{APPEND, 0, -EBUSY}, /* would link the entry to itself */
		{APPEND, 1, 0},
		{APPEND, 1, -EBUSY},
		{APPEND, 0, -EBUSY},
		{GET, 0, 1},
		{APPEND, 0, 0}, /* taken entries keep a stale link */
		{GET, 1, 1},
		{GET, 0, 1},
		{GET, -1, 0},
		{APPEND, 1, 0}, /* a drained queue appends at its head again */
		{GET, 1, 1},
		{GET, -1, 0},
	};

	// Fatal, because the first step expects an empty queue and entries left by another user would
	// throw off every later step.
	CU_ASSERT_FATAL(STAILQ_EMPTY(&g_events));
	for (const auto &s : steps) {
		if (s.op == APPEND) {
			CU_ASSERT_EQUAL(ut_event_append(&entries[s.entry]), s.rc);
			continue;
		}
		struct velk_pci_event ev;
		memset(&ev, 0xa5, sizeof(ev));
		CU_ASSERT_EQUAL(velk_pci_get_event(123, &ev), s.rc);
		if (s.entry < 0) {
			// With nothing queued the call returns 0 and must not touch the caller's event, so the
			// fill byte survives.
			CU_ASSERT_EQUAL(((unsigned char *)&ev)[0], 0xa5);
			continue;
		}
		const struct velk_pci_event &want = entries[s.entry].event;
		CU_ASSERT_EQUAL(ev.action, want.action);
		CU_ASSERT_EQUAL(ev.traddr.domain, want.traddr.domain);
		CU_ASSERT_EQUAL(ev.traddr.bus, want.traddr.bus);
		CU_ASSERT_EQUAL(ev.traddr.dev, want.traddr.dev);
		CU_ASSERT_EQUAL(ev.traddr.func, want.traddr.func);
	}
	CU_ASSERT(STAILQ_EMPTY(&g_events));
	// Removing the last entry has to bring the tail pointer back to the head. Otherwise the next
	// append would write into the removed entry and the queue would still look empty.
	CU_ASSERT_PTR_EQUAL(g_events.stqh_last, &g_events.stqh_first);
	/* never leave a stack entry linked into the global queue */
	STAILQ_INIT(&g_events);
}

void test_device_allow(void)
{
	struct velk_pci_addr addr = {0, 5, 0, 0};
	struct velk_pci_addr *addrs[] = {&addr, NULL};

	for (auto *a : addrs) {
		// Reset before each call so that the flag proves this very call set it, for the null
		// address as well as the real one.
		g_device_allowed = false;
		CU_ASSERT_EQUAL(velk_pci_device_allow(a), 0);
		CU_ASSERT(g_device_allowed);
	}
	g_device_allowed = false;
}

/* Runs nvme_ctrlr_fail(NULL, ...) in a child, where the failure it must
 * record cannot count against this run. 0: recorded and returned. */
int ctrlr_fail_null_in_child(bool hot_remove)
{
	// Empties the stdio buffers before the fork, so the child does not inherit pending output that
	// could be printed twice.
	fflush(NULL);
	pid_t pid = fork();
	if (pid == 0) {
		// The child inherits the parent's failure records, so it looks for exactly one more than
		// before and then walks to the last record to check its text.
		unsigned int before = CU_get_number_of_failures();
		nvme_ctrlr_fail(NULL, hot_remove);
		const CU_FailureRecord *last = CU_get_failure_list();
		while (last != NULL && last->pNext != NULL) {
			last = last->pNext;
		}
		bool ok = CU_get_number_of_failures() == before + 1 && last != NULL &&
			  strcmp(last->strCondition, "ctrlr != NULL") == 0;
		// Leaves without the exit handlers and buffers copied from the parent. Code 3 means the
		// call returned but the expected failure was not recorded.
		_exit(ok ? 0 : 3);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid) {
		return -1;
	}
	// A child killed by a signal gives 128 plus the signal number, for example 139 for signal 11,
	// so a crash cannot pass for the expected 0.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void test_ctrlr_fail(void)
{
	// Hot removal sets is_removed, and a plain failure leaves the flag as it was. A controller
	// already marked removed therefore stays so in both cases.
	const struct {
		bool hot_remove;
		bool removed_before;
		bool removed_after;
	} cases[] = {
		{false, false, false},
		{false, true, true},
		{true, false, true},
		{true, true, true},
	};

	for (const auto &c : cases) {
		struct velk_nvme_ctrlr ctrlr;
		memset(&ctrlr, 0, sizeof(ctrlr));
		ctrlr.is_removed = c.removed_before;
		ctrlr.state = NVME_CTRLR_STATE_READY;
		// The count is taken just before the call to show that a valid controller triggers no
		// failure inside the double itself.
		unsigned int failures = CU_get_number_of_failures();

		nvme_ctrlr_fail(&ctrlr, c.hot_remove);
		CU_ASSERT_EQUAL(CU_get_number_of_failures(), failures);
		CU_ASSERT(ctrlr.is_failed);
		CU_ASSERT_EQUAL(ctrlr.is_removed, c.removed_after);
		CU_ASSERT_EQUAL(ctrlr.state, NVME_CTRLR_STATE_READY);
	}

	/* a null controller is reported, never written through */
	CU_ASSERT_EQUAL(ctrlr_fail_null_in_child(false), 0);
	CU_ASSERT_EQUAL(ctrlr_fail_null_in_child(true), 0);
}

void test_startup_globals(void)
{
	/* requests of this process must not look like another process's */
	CU_ASSERT_EQUAL(g_velk_nvme_pid, getpid());

	// This test is registered last, so it also shows that the earlier ones left the driver pointer
	// null and the log flag off.
	CU_ASSERT_PTR_NULL(g_velk_nvme_driver);
	CU_ASSERT_FALSE(velk_log_get_flag("nvme"));
	bool found = false;
	for (struct velk_log_flag *f = velk_log_get_first_flag(); f != NULL;
	     f = velk_log_get_next_flag(f)) {
		// Compared by address, so a different flag with the same name would not count.
		found = found || f == &VELK_LOG_nvme;
	}
	CU_ASSERT(found);
}

} // namespace

int main(int argc, char **argv)
{
	CU_initialize_registry();
	// The suite has no setup or teardown, so each test must itself restore the globals it changes,
	// such as g_vtophys_size, g_events and g_device_allowed.
	CU_pSuite s = CU_add_suite("nvme_stubs", NULL, NULL);
	CU_add_test(s, "test_trtype_str", test_trtype_str);
	CU_add_test(s, "test_populate_trstring", test_populate_trstring);
	CU_add_test(s, "test_parse_addr", test_parse_addr);
	CU_add_test(s, "test_qpair_init", test_qpair_init);
	CU_add_test(s, "test_vtophys", test_vtophys);
	CU_add_test(s, "test_map_bar", test_map_bar);
	CU_add_test(s, "test_event_queue", test_event_queue);
	CU_add_test(s, "test_device_allow", test_device_allow);
	CU_add_test(s, "test_ctrlr_fail", test_ctrlr_fail);
	CU_add_test(s, "test_startup_globals", test_startup_globals);
	int rc = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return rc;
}
