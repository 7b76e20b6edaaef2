/* The driver core's model: request allocation, completion and freeing,
 * queue-pair state, payload type and controller locking, with the layout
 * facts that cannot be checked at compile time. */
#include "velk_internal/cunit.h"

#include "lib/nvme/nvme_internal.h"

#include <pthread.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

/* Distinct from 0, so stamping it is visible. */
pid_t g_velk_nvme_pid = 4242;

namespace {

struct model {
	struct velk_nvme_qpair qpair;
	struct nvme_request reqs[3];
};

struct model g_m;

/* A queue pair whose free list holds reqs[0], reqs[1], reqs[2] in order. */
void model_setup(void)
{
	memset(&g_m, 0, sizeof(g_m));
	STAILQ_INIT(&g_m.qpair.free_req);
	TAILQ_INIT(&g_m.qpair.err_cmd_head);
	for (struct nvme_request &req : g_m.reqs) {
		STAILQ_INSERT_TAIL(&g_m.qpair.free_req, &req, stailq);
	}
}

/* What a completion callback saw, including the free list at that time. */
struct cb_record {
	int calls;
	void *arg;
	const struct velk_nvme_cpl *cpl_ptr;
	struct velk_nvme_cpl cpl;
	struct nvme_request *free_first;
	uint32_t outstanding;
};

struct cb_record g_rec;

void record_cb(void *arg, const struct velk_nvme_cpl *cpl)
{
	g_rec.calls++;
	g_rec.arg = arg;
	g_rec.cpl_ptr = cpl;
	g_rec.cpl = *cpl;
	g_rec.free_first = STAILQ_FIRST(&g_m.qpair.free_req);
	g_rec.outstanding = g_m.qpair.num_outstanding_reqs;
}

int g_wrong_cb_calls;
void wrong_cb(void *, const struct velk_nvme_cpl *)
{
	g_wrong_cb_calls++;
}

void test_free_list(void)
{
	struct nvme_request *a = &g_m.reqs[0], *b = &g_m.reqs[1], *c = &g_m.reqs[2];
	struct nvme_request *req;

	model_setup();

	/* a stack: the request freed last is the next one taken */
	req = nvme_allocate_request_null(&g_m.qpair, NULL, NULL);
	CU_ASSERT_PTR_EQUAL(req, a);
	CU_ASSERT_PTR_EQUAL(STAILQ_FIRST(&g_m.qpair.free_req), b);
	CU_ASSERT_EQUAL(g_m.qpair.num_outstanding_reqs, 1);
	_nvme_free_request(req, &g_m.qpair);
	CU_ASSERT_PTR_EQUAL(STAILQ_FIRST(&g_m.qpair.free_req), a);
	CU_ASSERT_EQUAL(g_m.qpair.num_outstanding_reqs, 0);
	CU_ASSERT_PTR_EQUAL(nvme_allocate_request_null(&g_m.qpair, NULL, NULL), a);

	/* taking the last one leaves the empty form; an empty list changes
	 * nothing */
	CU_ASSERT_PTR_EQUAL(nvme_allocate_request_null(&g_m.qpair, NULL, NULL), b);
	CU_ASSERT_PTR_EQUAL(nvme_allocate_request_null(&g_m.qpair, NULL, NULL), c);
	CU_ASSERT(STAILQ_EMPTY(&g_m.qpair.free_req));
	CU_ASSERT_PTR_EQUAL(g_m.qpair.free_req.stqh_last, &g_m.qpair.free_req.stqh_first);
	CU_ASSERT_PTR_NULL(nvme_allocate_request_null(&g_m.qpair, NULL, NULL));
	CU_ASSERT_EQUAL(g_m.qpair.num_outstanding_reqs, 3);

	/* freeing onto the empty list makes the request first and last; the
	 * plain form frees onto the request's own queue pair */
	b->qpair = &g_m.qpair;
	nvme_free_request(b);
	CU_ASSERT_PTR_EQUAL(STAILQ_FIRST(&g_m.qpair.free_req), b);
	CU_ASSERT_PTR_EQUAL(g_m.qpair.free_req.stqh_last, &b->stailq.stqe_next);
	CU_ASSERT_EQUAL(g_m.qpair.num_outstanding_reqs, 2);

	/* the reserved request is neither listed nor counted */
	model_setup();
	req = nvme_allocate_request_null(&g_m.qpair, NULL, NULL);
	g_m.qpair.reserved_req = c;
	_nvme_free_request(c, &g_m.qpair);
	CU_ASSERT_PTR_EQUAL(STAILQ_FIRST(&g_m.qpair.free_req), b);
	CU_ASSERT_EQUAL(g_m.qpair.num_outstanding_reqs, 1);
	_nvme_free_request(req, &g_m.qpair);
	CU_ASSERT_EQUAL(g_m.qpair.num_outstanding_reqs, 0);

	/* a zero-filled head reads as empty */
	memset(&g_m.qpair, 0, sizeof(g_m.qpair));
	CU_ASSERT_PTR_NULL(nvme_allocate_request_null(&g_m.qpair, NULL, NULL));
	CU_ASSERT_EQUAL(g_m.qpair.num_outstanding_reqs, 0);
}

void reset_sgl(void *, uint32_t) {}
int next_sge(void *, void **, uint32_t *)
{
	return 0;
}

void test_allocate_clears_span(void)
{
	struct nvme_request want;
	struct nvme_request *req = &g_m.reqs[0];
	struct nvme_payload payload;
	int arg, md;

	model_setup();
	STAILQ_INIT(&g_m.qpair.free_req);
	/* a previous user's leftovers in every byte */
	memset(req, 0xA5, sizeof(*req));
	STAILQ_INSERT_HEAD(&g_m.qpair.free_req, req, stailq);

	payload = nvme_payload_from_sgl_callbacks(reset_sgl, next_sge, &arg, &md);
	memcpy(&want, req, sizeof(want));
	memset(&want, 0, offsetof(struct nvme_request, payload_size));
	want.cb_fn = record_cb;
	want.cb_arg = &arg;
	want.payload = payload;
	want.payload_size = 4096;
	want.md_size = 8;
	want.pid = 4242;
	want.submit_tick = 0;
	want.accel_sequence = NULL;

	CU_ASSERT_PTR_EQUAL(nvme_allocate_request(&g_m.qpair, &payload, 4096, 8, record_cb, &arg),
			    req);
	/* the span and the allocation's own fields, and not a byte more */
	CU_ASSERT(memcmp(req, &want, sizeof(want)) == 0);
	CU_ASSERT_EQUAL(req->cmd.opc, 0);
	CU_ASSERT_EQUAL(req->retries, 0);
	CU_ASSERT_EQUAL(req->md_offset, 0);
	CU_ASSERT_PTR_EQUAL(req->qpair, want.qpair);
	CU_ASSERT_EQUAL(req->cpl.cdw0, 0xA5A5A5A5);

	/* the data-less form */
	_nvme_free_request(req, &g_m.qpair);
	CU_ASSERT_PTR_EQUAL(nvme_allocate_request_null(&g_m.qpair, wrong_cb, &md), req);
	CU_ASSERT_PTR_NULL(req->payload.reset_sgl_fn);
	CU_ASSERT_PTR_NULL(req->payload.next_sge_fn);
	CU_ASSERT_PTR_NULL(req->payload.opts);
	CU_ASSERT_PTR_NULL(req->payload.contig_or_cb_arg);
	CU_ASSERT_PTR_NULL(req->payload.md);
	CU_ASSERT_EQUAL(req->payload_size, 0);
	CU_ASSERT_EQUAL(req->md_size, 0);
	CU_ASSERT_PTR_EQUAL(req->cb_fn, wrong_cb);
	CU_ASSERT_PTR_EQUAL(req->cb_arg, &md);
}

struct inj_entry {
	bool present;
	bool do_not_submit;
	uint8_t opc;
	uint32_t err_count;
	uint8_t sct;
	uint8_t sc;
};

void test_error_injection(void)
{
	/* Every request reads opcode 0x02. Status words: p bit 0, sc bits 1-8,
	 * sct 9-11, crd 12-13, m 14, dnr 15. */
	const struct {
		const char *name;
		uint16_t status_raw;
		struct inj_entry e[2];
		uint16_t want_raw;
		uint32_t want_count[2];
	} cases[] = {
		{"no entries", 0x0001, {}, 0x0001, {0, 0}},
		{"first live match; p and dnr kept", 0x8001,
		 {{true, false, 0x02, 0, 1, 5}, {true, false, 0x02, 2, 0, 2}}, 0x8005, {0, 1}},
		{"an error completion is left alone", 0x0008,
		 {{true, false, 0x02, 1, 0, 2}}, 0x0008, {1, 0}},
		{"a type-only error too", 0x0200, {{true, false, 0x02, 1, 0, 2}}, 0x0200, {1, 0}},
		{"do_not_submit passed over", 0x0001,
		 {{true, true, 0x02, 1, 0, 2}, {true, false, 0x02, 1, 1, 3}}, 0x0207, {1, 0}},
		{"only do_not_submit", 0x0000, {{true, true, 0x02, 5, 0, 2}}, 0x0000, {5, 0}},
		{"other opcode", 0x0000, {{true, false, 0x01, 1, 0, 2}}, 0x0000, {1, 0}},
		{"crd and m kept", 0x6000, {{true, false, 0x02, 1, 7, 0xFF}}, 0x6FFE, {0, 0}},
	};

	for (const auto &c : cases) {
		struct nvme_error_cmd entries[2] = {};
		struct velk_nvme_cpl cpl = {}, orig;
		struct nvme_request *req;

		model_setup();
		memset(&g_rec, 0, sizeof(g_rec));
		for (int i = 0; i < 2; i++) {
			if (!c.e[i].present) {
				continue;
			}
			entries[i].do_not_submit = c.e[i].do_not_submit;
			entries[i].opc = c.e[i].opc;
			entries[i].err_count = c.e[i].err_count;
			entries[i].status.sct = c.e[i].sct & 0x7;
			entries[i].status.sc = c.e[i].sc;
			TAILQ_INSERT_TAIL(&g_m.qpair.err_cmd_head, &entries[i], link);
		}
		req = nvme_allocate_request_null(&g_m.qpair, NULL, NULL);
		req->cmd.opc = 0x02;
		cpl.cdw0 = 0x11223344;
		cpl.cid = 7;
		cpl.status_raw = c.status_raw;
		orig = cpl;

		nvme_complete_request(record_cb, &g_rec, &g_m.qpair, req, &cpl);

		CU_ASSERT_EQUAL(g_rec.calls, 1);
		CU_ASSERT_EQUAL(g_rec.cpl.status_raw, c.want_raw);
		CU_ASSERT_EQUAL(g_rec.cpl.cdw0, 0x11223344);
		CU_ASSERT_EQUAL(g_rec.cpl.cid, 7);
		/* an unaltered completion is the caller's own record */
		CU_ASSERT_EQUAL(g_rec.cpl_ptr == &cpl, c.want_raw == c.status_raw);
		CU_ASSERT(memcmp(&cpl, &orig, sizeof(cpl)) == 0);
		CU_ASSERT_EQUAL(entries[0].err_count, c.want_count[0]);
		CU_ASSERT_EQUAL(entries[1].err_count, c.want_count[1]);
		if (g_rec.cpl.status_raw != c.want_raw) {
			fprintf(stderr, "case \"%s\": status 0x%04x\n", c.name, g_rec.cpl.status_raw);
		}
	}
}

/* A callback that takes a request again on the same queue pair and reads
 * its completion afterwards. */
struct realloc_ctx {
	struct nvme_request *got;
	uint32_t cdw0_after;
};

void realloc_cb(void *arg, const struct velk_nvme_cpl *cpl)
{
	struct realloc_ctx *ctx = (struct realloc_ctx *)arg;

	ctx->got = nvme_allocate_request_null(&g_m.qpair, NULL, NULL);
	ctx->cdw0_after = cpl->cdw0;
}

void *g_aborted_seq;
int g_abort_calls;
void abort_sequence(void *seq)
{
	g_abort_calls++;
	g_aborted_seq = seq;
}

void test_complete_request(void)
{
	struct velk_nvme_qpair other = {};
	struct velk_nvme_cpl cpl = {};
	struct nvme_request *req;

	/* the caller's callback and argument, not the request's; the
	 * request is back on the free list of the queue pair passed in
	 * before the callback runs */
	model_setup();
	memset(&g_rec, 0, sizeof(g_rec));
	g_wrong_cb_calls = 0;
	req = nvme_allocate_request_null(&g_m.qpair, wrong_cb, NULL);
	req->qpair = &other;
	nvme_complete_request(record_cb, &g_rec, &g_m.qpair, req, &cpl);
	CU_ASSERT_EQUAL(g_rec.calls, 1);
	CU_ASSERT_PTR_EQUAL(g_rec.arg, &g_rec);
	CU_ASSERT_PTR_EQUAL(g_rec.cpl_ptr, &cpl);
	CU_ASSERT_PTR_EQUAL(g_rec.free_first, req);
	CU_ASSERT_EQUAL(g_rec.outstanding, 0);
	CU_ASSERT_EQUAL(g_wrong_cb_calls, 0);
	CU_ASSERT_PTR_NULL(STAILQ_FIRST(&other.free_req));

	/* without a callback the request is only freed */
	req = nvme_allocate_request_null(&g_m.qpair, wrong_cb, NULL);
	nvme_complete_request(NULL, NULL, &g_m.qpair, req, &cpl);
	CU_ASSERT_EQUAL(g_wrong_cb_calls, 0);
	CU_ASSERT_PTR_EQUAL(STAILQ_FIRST(&g_m.qpair.free_req), req);
	CU_ASSERT_EQUAL(g_m.qpair.num_outstanding_reqs, 0);

	/* a parked completion lives in the request itself: allocating the
	 * record again inside the callback leaves it readable */
	struct realloc_ctx ctx = {};
	req = nvme_allocate_request_null(&g_m.qpair, NULL, NULL);
	req->cpl.cdw0 = 0xC0FFEE;
	nvme_complete_request(realloc_cb, &ctx, &g_m.qpair, req, &req->cpl);
	CU_ASSERT_PTR_EQUAL(ctx.got, req);
	CU_ASSERT_EQUAL(ctx.cdw0_after, 0xC0FFEE);
	CU_ASSERT_EQUAL(g_m.qpair.num_outstanding_reqs, 1);

	/* an attached acceleration sequence is aborted on the error path */
	struct velk_nvme_poll_group pg = {};
	struct velk_nvme_transport_poll_group tgroup = {};
	int seq;

	model_setup();
	memset(&g_rec, 0, sizeof(g_rec));
	g_abort_calls = 0;
	pg.accel_fn_table.abort_sequence = abort_sequence;
	tgroup.group = &pg;
	g_m.qpair.poll_group = &tgroup;
	req = nvme_allocate_request_null(&g_m.qpair, NULL, NULL);
	req->accel_sequence = &seq;
	cpl.status.sc = VELK_NVME_SC_ABORTED_BY_REQUEST;
	nvme_complete_request(record_cb, &g_rec, &g_m.qpair, req, &cpl);
	CU_ASSERT_EQUAL(g_abort_calls, 1);
	CU_ASSERT_PTR_EQUAL(g_aborted_seq, &seq);
	CU_ASSERT_PTR_NULL(req->accel_sequence);
	CU_ASSERT_EQUAL(g_rec.calls, 1);
}

void test_cleanup_user_req(void)
{
	const struct {
		bool user_buffer;
		uint32_t payload_size;
		bool driver_copy; /* payload buffer from environment memory */
	} cases[] = {
		{true, 4096, true},
		{true, 0, false}, /* nothing to free: the user buffer stays */
		{false, 4096, false},
	};

	for (const auto &c : cases) {
		struct nvme_request req = {};
		char own[16];
		int user;

		req.user_buffer = c.user_buffer ? &user : NULL;
		req.payload_size = c.payload_size;
		req.payload.contig_or_cb_arg =
			c.driver_copy ? velk_zmalloc(c.payload_size, 64, NULL, VELK_ENV_ANY_SOCKET, 0)
				      : own;
		req.user_cb_fn = wrong_cb;
		req.user_cb_arg = &user;

		/* a buffer that is not the driver's would make the free fail
		 * under the sanitizers; one that is and stays would leak */
		nvme_cleanup_user_req(&req);
		if (c.user_buffer && c.payload_size != 0) {
			CU_ASSERT_PTR_NULL(req.user_buffer);
		} else {
			CU_ASSERT_PTR_EQUAL(req.user_buffer, c.user_buffer ? &user : NULL);
		}
		CU_ASSERT_PTR_NULL(req.user_cb_fn);
		CU_ASSERT_PTR_NULL(req.user_cb_arg);
	}
}

/* The bit-field bytes after the queue identifier, as a shifting reader
 * loads them. */
uint8_t qpair_bits(const struct velk_nvme_qpair *qpair, size_t n)
{
	uint8_t byte;

	memcpy(&byte, (const char *)qpair + offsetof(struct velk_nvme_qpair, id) + 2 + n, 1);
	return byte;
}

void test_qpair_state(void)
{
	const struct {
		int state;
		enum nvme_qpair_state want;
		bool want_new;
	} cases[] = {
		{NVME_QPAIR_DISCONNECTED, NVME_QPAIR_DISCONNECTED, true},
		{NVME_QPAIR_DISCONNECTING, NVME_QPAIR_DISCONNECTING, true},
		{NVME_QPAIR_CONNECTING, NVME_QPAIR_CONNECTING, true},
		{NVME_QPAIR_CONNECTED, NVME_QPAIR_CONNECTED, true},
		{NVME_QPAIR_ENABLING, NVME_QPAIR_ENABLING, true},
		{NVME_QPAIR_ENABLED, NVME_QPAIR_ENABLED, false},
		{NVME_QPAIR_DESTROYING, NVME_QPAIR_DESTROYING, true},
		{8, NVME_QPAIR_DISCONNECTED, true},
		/* stores ENABLED's bits, but is not ENABLED */
		{13, NVME_QPAIR_ENABLED, true},
	};

	for (const auto &c : cases) {
		struct velk_nvme_qpair qpair = {};

		qpair.qprio = VELK_NVME_QPRIO_LOW;
		qpair.async = 1;
		qpair.is_new_qpair = 1;
		qpair.abort_dnr = 1;
		qpair.in_completion_context = 1;
		nvme_qpair_set_state(&qpair, (enum nvme_qpair_state)c.state);
		CU_ASSERT_EQUAL(nvme_qpair_get_state(&qpair), c.want);
		CU_ASSERT_EQUAL((qpair_bits(&qpair, 0) >> 2) & 0x7, (unsigned)c.want);
		CU_ASSERT_EQUAL(qpair.is_new_qpair, c.want_new);
		CU_ASSERT_EQUAL(qpair.qprio, VELK_NVME_QPRIO_LOW);
		CU_ASSERT_EQUAL(qpair.async, 1);
		CU_ASSERT_EQUAL(qpair.abort_dnr, 1);
		CU_ASSERT_EQUAL(qpair_bits(&qpair, 1), 0x01);
	}

	/* last_fuse is bits 3-4 of the second byte, nothing else */
	struct velk_nvme_qpair qpair = {};
	qpair.in_completion_context = 1;
	qpair.no_deletion_notification_needed = 1;
	uint8_t before = qpair_bits(&qpair, 1);
	qpair.last_fuse = VELK_NVME_CMD_FUSE_FIRST;
	CU_ASSERT_EQUAL(qpair_bits(&qpair, 1) ^ before, 1u << 3);
	CU_ASSERT_EQUAL(qpair.in_completion_context, 1);
	CU_ASSERT_EQUAL(qpair.no_deletion_notification_needed, 1);

	/* the admin queue is queue 0, whatever the controller says */
	struct velk_nvme_ctrlr ctrlr = {};
	struct velk_nvme_qpair io = {};
	ctrlr.adminq = &io;
	qpair.ctrlr = &ctrlr;
	qpair.id = 0;
	io.id = 1;
	CU_ASSERT(nvme_qpair_is_admin_queue(&qpair));
	CU_ASSERT(!nvme_qpair_is_admin_queue(&io));
}

void test_payload_type(void)
{
	struct nvme_payload p = {};
	int buf, md;

	CU_ASSERT_EQUAL(nvme_payload_type(&p), NVME_PAYLOAD_TYPE_CONTIG);
	p.next_sge_fn = next_sge;
	CU_ASSERT_EQUAL(nvme_payload_type(&p), NVME_PAYLOAD_TYPE_CONTIG);
	p.next_sge_fn = NULL;
	p.reset_sgl_fn = reset_sgl;
	CU_ASSERT_EQUAL(nvme_payload_type(&p), NVME_PAYLOAD_TYPE_SGL);

	p = nvme_payload_from_buffer(&buf, &md);
	CU_ASSERT_EQUAL(nvme_payload_type(&p), NVME_PAYLOAD_TYPE_CONTIG);
	CU_ASSERT_PTR_NULL(p.next_sge_fn);
	CU_ASSERT_PTR_NULL(p.opts);
	CU_ASSERT_PTR_EQUAL(p.contig_or_cb_arg, &buf);
	CU_ASSERT_PTR_EQUAL(p.md, &md);

	p = nvme_payload_from_sgl_callbacks(reset_sgl, next_sge, &buf, NULL);
	CU_ASSERT_EQUAL(nvme_payload_type(&p), NVME_PAYLOAD_TYPE_SGL);
	CU_ASSERT_PTR_EQUAL(p.next_sge_fn, next_sge);
	CU_ASSERT_PTR_NULL(p.opts);
	CU_ASSERT_PTR_EQUAL(p.contig_or_cb_arg, &buf);
	CU_ASSERT_PTR_NULL(p.md);
}

struct velk_nvme_ctrlr g_ctrlr;

void ctrlr_mutex_init(int type, int robust)
{
	pthread_mutexattr_t attr;

	memset(&g_ctrlr, 0, sizeof(g_ctrlr));
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, type);
	pthread_mutexattr_setrobust(&attr, robust);
	pthread_mutex_init(&g_ctrlr.ctrlr_lock, &attr);
	pthread_mutexattr_destroy(&attr);
}

void test_ctrlr_lock_depth(void)
{
	ctrlr_mutex_init(PTHREAD_MUTEX_DEFAULT, PTHREAD_MUTEX_STALLED);
	CU_ASSERT_EQUAL(nvme_ctrlr_lock(&g_ctrlr), 0);
	CU_ASSERT_EQUAL(g_ctrlr.lock_depth, 1);
	CU_ASSERT_EQUAL(nvme_ctrlr_unlock(&g_ctrlr), 0);
	CU_ASSERT_EQUAL(g_ctrlr.lock_depth, 0);
	pthread_mutex_destroy(&g_ctrlr.ctrlr_lock);

	ctrlr_mutex_init(PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_STALLED);
	CU_ASSERT_EQUAL(nvme_ctrlr_lock(&g_ctrlr), 0);
	CU_ASSERT_EQUAL(nvme_ctrlr_lock(&g_ctrlr), 0);
	CU_ASSERT_EQUAL(nvme_ctrlr_unlock(&g_ctrlr), 0);
	CU_ASSERT_EQUAL(g_ctrlr.lock_depth, 1);
	CU_ASSERT_EQUAL(nvme_ctrlr_unlock(&g_ctrlr), 0);
	pthread_mutex_destroy(&g_ctrlr.ctrlr_lock);

	/* failed calls pass their error through and still move the count */
	ctrlr_mutex_init(PTHREAD_MUTEX_ERRORCHECK, PTHREAD_MUTEX_STALLED);
	CU_ASSERT_EQUAL(nvme_ctrlr_lock(&g_ctrlr), 0);
	CU_ASSERT_EQUAL(nvme_ctrlr_lock(&g_ctrlr), EDEADLK);
	CU_ASSERT_EQUAL(g_ctrlr.lock_depth, 2);
	CU_ASSERT_EQUAL(nvme_ctrlr_unlock(&g_ctrlr), 0);
	CU_ASSERT_EQUAL(nvme_ctrlr_unlock(&g_ctrlr), EPERM);
	CU_ASSERT_EQUAL(g_ctrlr.lock_depth, 0);
	pthread_mutex_destroy(&g_ctrlr.ctrlr_lock);
}

/* Takes the lock and ends without giving it back. */
void *die_holding_lock(void *mtx)
{
	pthread_mutex_lock((pthread_mutex_t *)mtx);
	return NULL;
}

void test_ctrlr_lock_owner_died(void)
{
	pthread_t owner;

	ctrlr_mutex_init(PTHREAD_MUTEX_DEFAULT, PTHREAD_MUTEX_ROBUST);
	VELK_UT_FATAL_CHECK(pthread_create(&owner, NULL, die_holding_lock, &g_ctrlr.ctrlr_lock) ==
			    0);
	pthread_join(owner, NULL);

	CU_ASSERT_EQUAL(nvme_ctrlr_lock(&g_ctrlr), 0);
	CU_ASSERT_EQUAL(g_ctrlr.lock_depth, 1);
	CU_ASSERT_EQUAL(nvme_ctrlr_unlock(&g_ctrlr), 0);
	/* consistent again: an unrepaired one would now be unrecoverable */
	CU_ASSERT_EQUAL(nvme_robust_mutex_lock(&g_ctrlr.ctrlr_lock), 0);
	CU_ASSERT_EQUAL(nvme_robust_mutex_unlock(&g_ctrlr.ctrlr_lock), 0);
	CU_ASSERT_EQUAL(g_ctrlr.lock_depth, 0);
	pthread_mutex_destroy(&g_ctrlr.ctrlr_lock);
}

/* Bit positions inside records that hold unions, which constant
 * expressions cannot inspect. */
void test_layout_bits(void)
{
	const struct {
		uint8_t opc;
		uint8_t fuse;
		uint8_t psdt;
		uint16_t want;
	} words[] = {
		{0, 0, VELK_NVME_PSDT_SGL_MPTR_CONTIG, 0x4000},
		{0, 0, VELK_NVME_PSDT_SGL_MPTR_SGL, 0x8000},
		{VELK_NVME_OPC_CREATE_IO_CQ, 0, 0, 0x0005},
		{0, VELK_NVME_CMD_FUSE_FIRST, 0, 0x0100},
		{0, VELK_NVME_CMD_FUSE_SECOND, 0, 0x0200},
	};
	for (const auto &w : words) {
		struct velk_nvme_cmd cmd = {};
		uint16_t word0;

		cmd.opc = w.opc;
		cmd.fuse = w.fuse & 0x3;
		cmd.psdt = w.psdt & 0x3;
		memcpy(&word0, &cmd, sizeof(word0));
		CU_ASSERT_EQUAL(word0, w.want);
	}

	const struct {
		uint16_t status_raw;
		bool error;
	} statuses[] = {
		{0x0000, false},
		{0x0001, false}, /* phase */
		{0x3000, false}, /* crd */
		{0x4000, false}, /* more */
		{0x8000, false}, /* dnr */
		{0x0002, true},  /* sc 1 */
		{0x0200, true},  /* sct 1 */
	};
	for (const auto &s : statuses) {
		struct velk_nvme_cpl cpl = {};

		cpl.status_raw = s.status_raw;
		CU_ASSERT_EQUAL(velk_nvme_cpl_is_error(&cpl), s.error);
	}

	/* byte 15 of an unkeyed descriptor */
	struct velk_nvme_sgl_descriptor sgl = {};
	uint8_t bytes[16];
	sgl.unkeyed.type = VELK_NVME_SGL_TYPE_LAST_SEGMENT;
	sgl.unkeyed.subtype = 0;
	memcpy(bytes, &sgl, sizeof(bytes));
	CU_ASSERT_EQUAL(bytes[15], 0x30);

	/* the header's table, checked here too for compilers that cannot at
	 * compile time */
	for (const auto &r : velk_nvme_spec_check::bit_rows()) {
		CU_ASSERT_EQUAL(r.got, r.want);
		if (r.got != r.want) {
			fprintf(stderr, "row \"%s\": 0x%016" PRIx64 "\n", r.id, r.got);
		}
	}
}

} // namespace

int main(int argc, char **argv)
{
	CU_initialize_registry();
	CU_pSuite s = CU_add_suite("nvme_model", NULL, NULL);
	CU_add_test(s, "test_free_list", test_free_list);
	CU_add_test(s, "test_allocate_clears_span", test_allocate_clears_span);
	CU_add_test(s, "test_error_injection", test_error_injection);
	CU_add_test(s, "test_complete_request", test_complete_request);
	CU_add_test(s, "test_cleanup_user_req", test_cleanup_user_req);
	CU_add_test(s, "test_qpair_state", test_qpair_state);
	CU_add_test(s, "test_payload_type", test_payload_type);
	CU_add_test(s, "test_ctrlr_lock_depth", test_ctrlr_lock_depth);
	CU_add_test(s, "test_ctrlr_lock_owner_died", test_ctrlr_lock_owner_died);
	CU_add_test(s, "test_layout_bits", test_layout_bits);
	int rc = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return rc;
}
