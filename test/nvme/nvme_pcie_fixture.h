/* The shared fixture of the transport's test programs: the transport
 * source and the suite's doubles in one unit, a PCIe controller with its
 * doorbells in host memory and one queue pair, and the request and
 * callback the programs submit and complete.
 *
 * Definitions, not declarations: include this header into exactly one
 * translation unit of a test program. Everything here is inline, so a
 * program that uses only part of it builds without unused warnings.
 */
#ifndef VELK_TEST_NVME_PCIE_FIXTURE_H
#define VELK_TEST_NVME_PCIE_FIXTURE_H

#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"

#include "lib/nvme/nvme_pcie.cpp"

#include "doubles/test_env.cpp"
#include "doubles/nvme/common_stubs.h"
#include "suite/nvme_pcie_doubles.h"
#include "test/common/capture.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

/* A check in a table of cases: a failure names the row and the condition. */
inline void check_row_at(bool ok, const char *id, const char *cond, const char *file,
			 unsigned line)
{
	char text[256];

	snprintf(text, sizeof(text), "row %s: %s", id, cond);
	CU_assertImplementation(ok, line, text, file, "", CU_FALSE);
}

#define CHECK_ROW(id, cond) check_row_at((cond), (id), #cond, __FILE__, __LINE__)

/* Puts a double back to answering dft with nothing queued: a fixed-value
 * stub keeps its last set answer after a clear. */
#define fixture_stub_reset(fn, dft)                                            \
	do {                                                                   \
		ut_override_set(fn, dft);                                      \
		ut_override_clear(fn);                                         \
	} while (0)

/* After a row checked with plain assertions: names the row when any of them
 * failed since the count was failures. */
inline void report_row(const char *id, unsigned int failures)
{
	if (CU_get_number_of_failures() != failures) {
		printf("  row \"%s\" failed\n", id);
	}
}

/* Exactly one line was logged since the last reset, and it was text. */
inline bool logged_once(const char *text)
{
	return g_log_capture.calls == 1 && strcmp(g_log_capture.last, text) == 0;
}

/* With text: exactly that line was logged, at level. Without: nothing. */
inline bool logged(const char *text, int level = VELK_LOG_ERROR)
{
	return text == NULL ? g_log_capture.calls == 0
			    : logged_once(text) && g_log_capture.level == level;
}

/* Answers still queued on a double: how often it was not called. */
template <typename Head> size_t queued(const Head &head)
{
	size_t n = 0;

	for (auto *e = head.tqh_first; e != NULL; e = e->link.tqe_next) {
		n++;
	}
	return n;
}

/* A value queued on a double is taken only when the double is called. */
template <typename Head> bool called(const Head &queue)
{
	return queued(queue) == 0;
}

/* Whether fn dies of a failed assertion. */
inline bool dies_by_assertion(void (*fn)(void))
{
	char err[1024];

	return run_in_child(fn, err, sizeof(err)) == SIGABRT && strstr(err, "Assertion") != NULL;
}

/* A PCIe controller with a doorbell array in host memory, and one queue
 * pair record allocated as the transport allocates its own. */
struct fixture {
	struct nvme_pcie_ctrlr pctrlr;
	uint32_t doorbells[64];
	struct velk_nvme_pcie_stat stat;
	struct nvme_pcie_qpair *pqpair;
	struct velk_nvme_qpair *qpair;
};

inline struct fixture g_fx;

inline constexpr uint32_t DOORBELL_UNTOUCHED = 0xA5A5A5A5;

inline void fixture_ctrlr(void)
{
	memset(&g_fx, 0, sizeof(g_fx));
	g_fx.pctrlr.ctrlr.trid.trtype = VELK_NVME_TRANSPORT_PCIE;
	g_fx.pctrlr.doorbell_base = g_fx.doorbells;
	g_fx.pctrlr.doorbell_stride_u32 = 1;
	std::fill(std::begin(g_fx.doorbells), std::end(g_fx.doorbells), DOORBELL_UNTOUCHED);
}

inline void fixture_qpair(uint16_t id, uint16_t num_entries)
{
	g_fx.pqpair = (struct nvme_pcie_qpair *)velk_zmalloc(
		sizeof(struct nvme_pcie_qpair), 64, NULL, VELK_ENV_ANY_SOCKET, VELK_MEM_SHARED);
	g_fx.qpair = &g_fx.pqpair->qpair;
	g_fx.qpair->ctrlr = &g_fx.pctrlr.ctrlr;
	g_fx.qpair->id = id;
	g_fx.pqpair->num_entries = num_entries;
	g_fx.pqpair->stat = &g_fx.stat;
}

/* What queue-pair destruction would free. */
inline void fixture_qpair_free(void)
{
	struct nvme_pcie_qpair *pqpair = g_fx.pqpair;

	if (pqpair->sq_vaddr == NULL && !pqpair->sq_in_cmb) {
		velk_free(pqpair->cmd);
	}
	if (pqpair->cq_vaddr == NULL) {
		velk_free(pqpair->cpl);
	}
	velk_free(pqpair->tr);
	velk_free(pqpair);
	g_fx.pqpair = NULL;
	g_fx.qpair = NULL;
}

/* A constructed queue pair of the fixture's controller. */
inline void fixture_ready(uint16_t id, uint16_t num_entries)
{
	fixture_ctrlr();
	fixture_qpair(id, num_entries);
	VELK_UT_FATAL_CHECK(nvme_pcie_qpair_construct(g_fx.qpair, NULL) == 0);
}

/* What request submission does before the ring: the tracker freed last
 * becomes outstanding with the request. */
inline struct nvme_tracker *bind_request(struct nvme_request *req)
{
	struct nvme_pcie_qpair *pqpair = g_fx.pqpair;
	struct nvme_tracker *tr = TAILQ_FIRST(&pqpair->free_tr);

	VELK_UT_FATAL_CHECK(tr != NULL);
	TAILQ_REMOVE(&pqpair->free_tr, tr, tq_list);
	TAILQ_INSERT_TAIL(&pqpair->outstanding_tr, tr, tq_list);
	tr->req = req;
	tr->cb_fn = req->cb_fn;
	tr->cb_arg = req->cb_arg;
	req->cmd.cid = tr->cid;
	req->qpair = g_fx.qpair;
	req->pid = getpid();
	g_fx.qpair->queue_depth++;
	g_fx.qpair->num_outstanding_reqs++;
	return tr;
}

inline int g_cb_count;
inline struct velk_nvme_cpl g_cb_cpl;

inline void count_cb(void * /* arg */, const struct velk_nvme_cpl *cpl)
{
	g_cb_count++;
	g_cb_cpl = *cpl;
}

inline struct nvme_request g_req;

inline void request_init(struct nvme_request *req, uint8_t opc, uint32_t fuse)
{
	memset(req, 0, sizeof(*req));
	req->cmd.opc = opc;
	req->cmd.fuse = fuse & 0x3;
	req->cmd.cdw10 = 0x12345678;
	req->cmd.cdw12 = 0x9abcdef0;
	req->cmd.dptr.prp.prp1 = 0x100000;
	req->cb_fn = count_cb;
}

/* Finished: the tracker is free again, at the head, and the request is back
 * on its queue pair. */
inline void check_finished(struct nvme_tracker *tr, struct nvme_request *req)
{
	CU_ASSERT(TAILQ_FIRST(&g_fx.pqpair->free_tr) == tr);
	CU_ASSERT_PTR_NULL(tr->req);
	CU_ASSERT(TAILQ_EMPTY(&g_fx.pqpair->outstanding_tr));
	CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 0);
	CU_ASSERT(STAILQ_FIRST(&g_fx.qpair->free_req) == req);
	CU_ASSERT_EQUAL(g_fx.qpair->num_outstanding_reqs, 0);
}

/* How often the velk_free double was given p since its count was zeroed. */
inline int times_freed(const void *p)
{
	int n = 0;

	VELK_UT_FATAL_CHECK(g_ut_free_num_calls <= UT_FREE_CALLS_KEPT);
	for (size_t i = 0; i < g_ut_free_num_calls; i++) {
		n += g_ut_free_calls[i] == p;
	}
	return n;
}

/* Surprise removal for real: a shared mapping of a file that was then
 * truncated faults like the window of a vanished device. */
inline void *vanishing_window(size_t size)
{
	int fd = memfd_create("regs", 0);
	void *win;

	VELK_UT_FATAL_CHECK(fd >= 0);
	VELK_UT_FATAL_CHECK(ftruncate(fd, (off_t)size) == 0);
	win = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	VELK_UT_FATAL_CHECK(win != MAP_FAILED);
	VELK_UT_FATAL_CHECK(ftruncate(fd, 0) == 0);
	close(fd);
	return win;
}

/* Whether a test of real faults skips itself here, with a notice naming
 * what. Valgrind resumes a faulting access with stale registers once the
 * signal handler returns; it maps its preloaded objects into the process
 * it runs. */
inline bool skipped_under_valgrind(const char *what)
{
	FILE *maps = fopen("/proc/self/maps", "r");
	char *line = NULL;
	size_t cap = 0;
	bool found = false;

	if (maps == NULL) {
		return false;
	}
	while (!found && getline(&line, &cap, maps) != -1) {
		found = strstr(line, "vgpreload") != NULL;
	}
	free(line);
	fclose(maps);
	if (found) {
		printf("%s: skipped under valgrind, which resumes a faulting access with "
		       "stale registers once the signal handler returns\n",
		       what);
	}
	return found;
}

/* The bus-error action: hands the fault to the transport's handler as the
 * PCI layer would, and gives up on a fault the transport did not take,
 * which would otherwise repeat forever: armed, by a jump back to the test;
 * unarmed, by letting it kill the process. */
inline sigjmp_buf g_fault_jmp;
inline volatile sig_atomic_t g_fault_armed;
inline volatile sig_atomic_t g_fault_count; /* faults since the test cleared it */

inline void on_sigbus(int sig, siginfo_t *info, void * /* uctx */)
{
	g_fault_count = g_fault_count + 1;
	nvme_sigbus_fault_sighandler(info->si_addr, NULL);
	if (g_fx.pctrlr.is_remapped || g_fx.pctrlr.cmb.is_remapped) {
		return;
	}
	if (g_fault_armed) {
		g_fault_armed = 0;
		siglongjmp(g_fault_jmp, 1);
	}
	signal(sig, SIG_DFL);
}

inline int sigbus_install(struct sigaction *old)
{
	struct sigaction sa = {};

	sa.sa_sigaction = on_sigbus;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	return sigaction(SIGBUS, &sa, old);
}

/* A fault the transport takes but that repeats would hang the run: the
 * child gets this long. */
inline constexpr unsigned FAULT_CHILD_SECONDS = 5;
inline void (*g_fault_child_fn)(void);

inline void fault_child(void)
{
	alarm(FAULT_CHILD_SECONDS);
	if (sigbus_install(NULL) == 0) {
		g_fault_child_fn();
	}
}

/* Runs fn in a child process with on_sigbus installed, unarmed, and a time
 * limit; returns the signal that ended the child, or 0 when fn returned. */
inline int run_fault_child(void (*fn)(void))
{
	char err[1024];

	g_fault_child_fn = fn;
	int sig = run_in_child(fault_child, err, sizeof(err));
	if (sig != 0) {
		printf("\n  the child ended by %s\n%s", strsignal(sig), err);
	}
	return sig;
}

/* A program's whole main: one suite of these tests, run by the runner, with
 * the log lines of the whole run going to g_log_capture instead of standard
 * error. */
struct fixture_test {
	const char *name;
	CU_TestFunc fn;
};

#define FIXTURE_TEST(fn) fixture_test{#fn, fn}

inline int fixture_main(int argc, char **argv, const char *suite,
			std::initializer_list<fixture_test> tests, CU_TearDownFunc teardown = NULL)
{
	velk_log_open(log_capture_hook);
	CU_initialize_registry();
	CU_pSuite s = CU_add_suite_with_setup_and_teardown(suite, NULL, NULL, NULL, teardown);
	for (const auto &t : tests) {
		CU_add_test(s, t.name, t.fn);
	}
	int rc = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return rc;
}

#endif /* VELK_TEST_NVME_PCIE_FIXTURE_H */
