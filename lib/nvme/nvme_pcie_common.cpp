/* The PCIe transport's queue pairs: construction, the submission ring,
 * tracker completion and request building (PRP lists, SGLs, metadata). */
#include "lib/nvme/nvme_pcie_internal.h"
#include "velk/init_order.h"
#include "velk/trace.h"
#include "velk_internal/trace_defs.h"
#include "velk/util.h"

#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

__thread struct nvme_pcie_ctrlr *g_thread_mmio_ctrlr;

/* Tracepoints */

static void nvme_pcie(void)
{
	static const struct velk_trace_tpoint_opts opts[] = {
		{
			.name = "NVME_PCIE_SUBMIT",
			.tpoint_id = TPOINT_NVME_PCIE_SUBMIT,
			.owner_type = OWNER_TYPE_PCIE_QPAIR,
			.object_type = OBJECT_PCIE_REQUEST,
			.new_object = 1,
			.args = {{"ctx", VELK_TRACE_ARGUMENT_POINTER, 8},
				 {"cid", VELK_TRACE_ARGUMENT_INTEGER, 4},
				 {"opc", VELK_TRACE_ARGUMENT_INTEGER, 4},
				 {"dw10", VELK_TRACE_ARGUMENT_POINTER, 4},
				 {"dw11", VELK_TRACE_ARGUMENT_POINTER, 4},
				 {"dw12", VELK_TRACE_ARGUMENT_POINTER, 4},
				 {"qd", VELK_TRACE_ARGUMENT_INTEGER, 4}},
		},
		{
			.name = "NVME_PCIE_COMPLETE",
			.tpoint_id = TPOINT_NVME_PCIE_COMPLETE,
			.owner_type = OWNER_TYPE_PCIE_QPAIR,
			.object_type = OBJECT_PCIE_REQUEST,
			.new_object = 0,
			.args = {{"ctx", VELK_TRACE_ARGUMENT_POINTER, 8},
				 {"cid", VELK_TRACE_ARGUMENT_INTEGER, 4},
				 {"cpl", VELK_TRACE_ARGUMENT_POINTER, 4},
				 {"qd", VELK_TRACE_ARGUMENT_INTEGER, 4}},
		},
	};

	velk_trace_register_object(OBJECT_PCIE_REQUEST, 'p');
	velk_trace_register_owner_type(OWNER_TYPE_PCIE_QPAIR, 'q');
	velk_trace_register_description_ext(opts, sizeof(opts) / sizeof(opts[0]));
}

struct velk_trace_register_fn reg_nvme_pcie = {
	.name = "nvme_pcie",
	.tgroup_id = TGROUP_NVME_PCIE,
	.reg_fn = nvme_pcie,
	.next = NULL,
};

__attribute__((constructor(VELK_INIT_PRIO_TRACE_GROUP))) static void _nvme_pcie(void)
{
	velk_trace_add_register_fn(&reg_nvme_pcie);
}

/* Queue-pair construction */

/* A bump allocator: CMB space is never given back. */
static void *nvme_pcie_ctrlr_alloc_cmb(struct velk_nvme_ctrlr *ctrlr, uint64_t size,
				       uint64_t alignment, uint64_t *phys_addr)
{
	struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(ctrlr);
	uint64_t base = (uintptr_t)pctrlr->cmb.bar_va;
	/* Measured from the BAR's start, so a ring never passes the CMB's end
	 * even when the CMB starts inside its BAR. */
	uint64_t end = base + pctrlr->cmb.size;
	uint64_t start;

	if (pctrlr->cmb.mem_register_addr != NULL) {
		/* the CMB serves as an I/O window */
		return NULL;
	}
	start = (base + pctrlr->cmb.current_offset + alignment - 1) & ~(alignment - 1);
	if (start > end || size > end - start) {
		VELK_LOG_AT_ERROR("Tried to allocate past valid CMB range!\n");
		return NULL;
	}
	*phys_addr = pctrlr->cmb.bar_pa + (start - base);
	pctrlr->cmb.current_offset = start + size - base;
	return (void *)(uintptr_t)start;
}

/* Only PCIe controllers see memory through the bus; for the others memory
 * is its own bus address. */
static bool nvme_pcie_ctrlr_translates(const struct velk_nvme_ctrlr *ctrlr)
{
	return ctrlr->trid.trtype == VELK_NVME_TRANSPORT_PCIE;
}

static uint64_t nvme_pcie_vtophys(struct velk_nvme_ctrlr *ctrlr, const void *buf, uint64_t *size)
{
	if (nvme_pcie_ctrlr_translates(ctrlr)) {
		return velk_vtophys(buf, size);
	}
	return (uint64_t)(uintptr_t)buf;
}

/* A ring in host memory: the caller's, or allocated here aligned to a page
 * and to its own size rounded up to a power of two; at the caller's bus
 * address, or at the translated one. */
template <typename Entry>
static int nvme_pcie_qpair_place_ring(struct velk_nvme_ctrlr *ctrlr, uint16_t num_entries,
				      size_t page_size, uint32_t flags, Entry *vaddr,
				      uint64_t paddr, Entry **ring, uint64_t *bus_addr,
				      const char *alloc_failed, const char *vtophys_failed)
{
	size_t size = num_entries * sizeof(Entry);

	*ring = vaddr;
	if (*ring == NULL) {
		*ring = (Entry *)velk_zmalloc(
			size, std::max<size_t>(page_size, velk_align32pow2((uint32_t)size)), NULL,
			VELK_ENV_ANY_SOCKET, flags);
		if (*ring == NULL) {
			VELK_LOG_AT_ERROR("%s", alloc_failed);
			return -ENOMEM;
		}
	}
	if (paddr != 0) {
		*bus_addr = paddr;
		return 0;
	}
	*bus_addr = nvme_pcie_vtophys(ctrlr, *ring, NULL);
	if (*bus_addr == VELK_VTOPHYS_FAILED) {
		VELK_LOG_AT_ERROR("%s", vtophys_failed);
		return -EFAULT;
	}
	return 0;
}

static void nvme_qpair_construct_tracker(struct nvme_tracker *tr, uint16_t cid, uint64_t phys_addr)
{
	tr->prp_sgl_bus_addr = phys_addr + offsetof(struct nvme_tracker, u);
	tr->cid = cid;
	tr->req = NULL;
}

int nvme_pcie_qpair_construct(struct velk_nvme_qpair *qpair,
			      const struct velk_nvme_io_qpair_opts *opts)
{
	struct velk_nvme_ctrlr *ctrlr = qpair->ctrlr;
	struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(ctrlr);
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct nvme_tracker *tr;
	size_t page_size = (size_t)sysconf(_SC_PAGESIZE);
	uint32_t flags = VELK_MEM_DMA_CAPABLE;
	uint64_t sq_paddr = 0;
	uint64_t cq_paddr = 0;
	uint16_t num_trackers;
	uint64_t phys_addr;
	int rc;

	/* One entry leaves no tracker, and a count of 0 would wrap it. */
	if (pqpair->num_entries < 2) {
		VELK_LOG_AT_ERROR("queue of %u entries is too small\n", pqpair->num_entries);
		return -EINVAL;
	}

	if (opts != NULL) {
		pqpair->sq_vaddr = (struct velk_nvme_cmd *)opts->sq.vaddr;
		pqpair->cq_vaddr = (struct velk_nvme_cpl *)opts->cq.vaddr;
		pqpair->flags.disable_pcie_sgl_merge = opts->disable_pcie_sgl_merge;
		sq_paddr = opts->sq.paddr;
		cq_paddr = opts->cq.paddr;
	}

	pqpair->retry_count = ctrlr->opts.transport_retry_count;

	/* A quarter of the ring per completion pass, within 1 to 128; the
	 * trackers take the rest, so the ring never fills up. */
	pqpair->max_completions_cap = std::clamp<uint16_t>(pqpair->num_entries / 4, 1, 128);
	num_trackers = pqpair->num_entries - pqpair->max_completions_cap;

	VELK_LOG_AT_INFO(VELK_LOG_nvme, "max_completions_cap = %u num_trackers = %u\n",
			 pqpair->max_completions_cap, num_trackers);

	assert(num_trackers != 0);

	pqpair->sq_in_cmb = false;

	if (nvme_qpair_is_admin_queue(qpair)) {
		flags |= VELK_MEM_SHARED;
	}

	if (ctrlr->opts.use_cmb_sqs) {
		pqpair->cmd = (struct velk_nvme_cmd *)nvme_pcie_ctrlr_alloc_cmb(
			ctrlr, pqpair->num_entries * sizeof(struct velk_nvme_cmd), page_size,
			&pqpair->cmd_bus_addr);
		if (pqpair->cmd != NULL) {
			pqpair->sq_in_cmb = true;
		}
	}

	if (!pqpair->sq_in_cmb) {
		if (sq_paddr != 0) {
			assert(pqpair->sq_vaddr != NULL);
		}
		rc = nvme_pcie_qpair_place_ring(ctrlr, pqpair->num_entries, page_size, flags,
						pqpair->sq_vaddr, sq_paddr, &pqpair->cmd,
						&pqpair->cmd_bus_addr, "alloc qpair_cmd failed\n",
						"velk_vtophys(pqpair->cmd) failed\n");
		if (rc != 0) {
			return rc;
		}
	}

	if (cq_paddr != 0) {
		assert(pqpair->cq_vaddr != NULL);
	}
	rc = nvme_pcie_qpair_place_ring(ctrlr, pqpair->num_entries, page_size, flags,
					pqpair->cq_vaddr, cq_paddr, &pqpair->cpl, &pqpair->cpl_bus_addr,
					"alloc qpair_cpl failed\n", "velk_vtophys(pqpair->cpl) failed\n");
	if (rc != 0) {
		return rc;
	}

	pqpair->sq_tdbl = pctrlr->doorbell_base + (2u * qpair->id + 0) * pctrlr->doorbell_stride_u32;
	pqpair->cq_hdbl = pctrlr->doorbell_base + (2u * qpair->id + 1) * pctrlr->doorbell_stride_u32;

	/* One tracker per 4096-byte block, so that no PRP list crosses a page. */
	pqpair->tr = (struct nvme_tracker *)velk_zmalloc(num_trackers * sizeof(struct nvme_tracker),
							 sizeof(struct nvme_tracker), NULL,
							 VELK_ENV_ANY_SOCKET, VELK_MEM_SHARED);
	if (pqpair->tr == NULL) {
		VELK_LOG_AT_ERROR("nvme_tr failed\n");
		return -ENOMEM;
	}

	TAILQ_INIT(&pqpair->free_tr);
	TAILQ_INIT(&pqpair->outstanding_tr);
	qpair->queue_depth = 0;

	for (uint16_t i = 0; i < num_trackers; i++) {
		tr = &pqpair->tr[i];
		phys_addr = nvme_pcie_vtophys(ctrlr, tr, NULL);
		/* A list address derived from a failed translation would send
		 * the device to arbitrary memory. */
		if (phys_addr == VELK_VTOPHYS_FAILED) {
			VELK_LOG_AT_ERROR("velk_vtophys(tr) failed\n");
			return -EFAULT;
		}
		nvme_qpair_construct_tracker(tr, i, phys_addr);
		/* the first submission takes the highest cid */
		TAILQ_INSERT_HEAD(&pqpair->free_tr, tr, tq_list);
	}

	nvme_pcie_qpair_reset(qpair);
	return 0;
}

int nvme_pcie_qpair_reset(struct velk_nvme_qpair *qpair)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);

	pqpair->last_sq_tail = pqpair->sq_tail = pqpair->sq_head = pqpair->cq_head = 0;
	/* The device starts with phase 1, so stale entries must read 0. */
	pqpair->flags.phase = 1;
	for (uint32_t i = 0; i < pqpair->num_entries; i++) {
		pqpair->cpl[i].status.p = 0;
	}
	return 0;
}

int nvme_pcie_ctrlr_construct_admin_qpair(struct velk_nvme_ctrlr *ctrlr, uint16_t num_entries)
{
	struct nvme_pcie_qpair *pqpair;
	int rc;

	pqpair = (struct nvme_pcie_qpair *)velk_zmalloc(sizeof(*pqpair), 64, NULL,
							VELK_ENV_ANY_SOCKET, VELK_MEM_SHARED);
	if (pqpair == NULL) {
		return -ENOMEM;
	}

	pqpair->num_entries = num_entries;
	pqpair->flags.delay_cmd_submit = 0;
	pqpair->pcie_state = NVME_PCIE_QPAIR_READY;

	/* From here on the controller's teardown destroys the queue pair. */
	ctrlr->adminq = &pqpair->qpair;

	rc = nvme_qpair_init(ctrlr->adminq, 0, ctrlr, VELK_NVME_QPRIO_URGENT, num_entries, false);
	if (rc != 0) {
		return rc;
	}

	pqpair->stat = (struct velk_nvme_pcie_stat *)velk_zmalloc(
		sizeof(*pqpair->stat), 64, NULL, VELK_ENV_ANY_SOCKET, VELK_MEM_SHARED);
	if (pqpair->stat == NULL) {
		VELK_LOG_AT_ERROR("Failed to allocate admin qpair statistics\n");
		return -ENOMEM;
	}

	return nvme_pcie_qpair_construct(ctrlr->adminq, NULL);
}

/* Submission ring */

/* Four streaming stores, unfenced: the doorbell's store fence orders them. */
static void nvme_pcie_copy_command(struct velk_nvme_cmd *dst, const struct velk_nvme_cmd *src)
{
	__m128i *d = (__m128i *)dst;
	const __m128i *s = (const __m128i *)src;

	_mm_stream_si128(&d[0], _mm_load_si128(&s[0]));
	_mm_stream_si128(&d[1], _mm_load_si128(&s[1]));
	_mm_stream_si128(&d[2], _mm_load_si128(&s[2]));
	_mm_stream_si128(&d[3], _mm_load_si128(&s[3]));
}

/* For controller memory that takes only 8-byte accesses: volatile stores,
 * which the compiler may not merge into wider ones. */
static void nvme_pcie_copy_command_mmio(struct velk_nvme_cmd *dst, const struct velk_nvme_cmd *src)
{
	volatile uint64_t *d = (volatile uint64_t *)dst;
	const char *s = (const char *)src;
	uint64_t word;

	for (size_t i = 0; i < sizeof(*dst) / sizeof(word); i++) {
		memcpy(&word, s + i * sizeof(word), sizeof(word));
		velk_mmio_write_8(&d[i], word);
	}
}

/* A ring in controller memory is device memory: the copy can fault when the
 * device vanishes, so it runs with the controller published for the
 * bus-error handler. */
static __attribute__((cold, noinline)) void
nvme_pcie_copy_command_cmb(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_cmd *dst,
			   const struct velk_nvme_cmd *src)
{
	nvme_pcie_mmio_access(nvme_pcie_ctrlr(ctrlr), [&] {
		if (ctrlr->quirks & NVME_QUIRK_CMB_8BYTE_ACCESS) {
			nvme_pcie_copy_command_mmio(dst, src);
		} else {
			nvme_pcie_copy_command(dst, src);
		}
	});
}

/* Places the command of req, whose tracker is outstanding, at the
 * submission tail and announces it. */
static __attribute__((always_inline)) inline void
nvme_pcie_qpair_submit_command(struct velk_nvme_qpair *qpair, struct nvme_request *req)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	uint16_t sq_tail;
	uint8_t fuse;

	velk_trace_record_if_enabled(TPOINT_NVME_PCIE_SUBMIT, qpair->id, 0, (uintptr_t)req, 7,
				     (uint64_t)(uintptr_t)req->cb_arg, (uint32_t)req->cmd.cid,
				     (uint32_t)req->cmd.opc, req->cmd.cdw10, req->cmd.cdw11,
				     req->cmd.cdw12, (uint32_t)qpair->queue_depth);

	/* Written on every submission: a FIRST left behind by a command without
	 * its partner would silence the doorbell for good. */
	fuse = req->cmd.fuse;
	qpair->last_fuse = fuse;

	sq_tail = pqpair->sq_tail;
	if (pqpair->sq_in_cmb) {
		nvme_pcie_copy_command_cmb(qpair->ctrlr, &pqpair->cmd[sq_tail], &req->cmd);
	} else {
		nvme_pcie_copy_command(&pqpair->cmd[sq_tail], &req->cmd);
	}

	if (++sq_tail == pqpair->num_entries) {
		sq_tail = 0;
	}
	pqpair->sq_tail = sq_tail;
	if (sq_tail == pqpair->sq_head) {
		VELK_LOG_AT_ERROR("sq_tail is passing sq_head!\n");
	}

	/* the doorbell rule on the value just stored, not read back */
	if (!pqpair->flags.delay_cmd_submit && !nvme_pcie_fuse_holds_doorbell(fuse)) {
		nvme_pcie_qpair_ring_doorbell<true>(qpair, sq_tail);
	}
}

void nvme_pcie_qpair_submit_tracker(struct velk_nvme_qpair *qpair, struct nvme_tracker *tr)
{
	struct nvme_request *req = tr->req;

	assert(req != NULL);
	nvme_pcie_qpair_submit_command(qpair, req);
}

/* Tracker completion */

void nvme_pcie_qpair_insert_pending_admin_request(struct velk_nvme_qpair *qpair,
						  struct nvme_request *active_req,
						  const struct velk_nvme_cpl *cpl)
{
	struct velk_nvme_ctrlr_process *active_proc;

	assert(nvme_qpair_is_admin_queue(qpair));
	assert(active_req->pid != getpid());

	active_proc = nvme_ctrlr_get_process(qpair->ctrlr, active_req->pid);
	if (active_proc != NULL) {
		/* the owner completes it with this entry when it polls */
		memcpy(&active_req->cpl, cpl, sizeof(*cpl));
		STAILQ_INSERT_TAIL(&active_proc->active_reqs, active_req, stailq);
	} else {
		VELK_LOG_AT_ERROR("The owning process (pid %d) is not found. Dropping the request.\n",
				  active_req->pid);
		nvme_cleanup_user_req(active_req);
		nvme_free_request(active_req);
	}
}

/* An error completion, or any under the "nvme" flag: whether the command is
 * to be retried, after printing what is to be printed. */
static __attribute__((cold, noinline)) bool
nvme_pcie_qpair_should_retry(struct velk_nvme_qpair *qpair, struct nvme_tracker *tr,
			     const struct velk_nvme_cpl *cpl, bool print_on_error)
{
	struct nvme_request *req = tr->req;
	bool error = velk_nvme_cpl_is_error(cpl);
	/* A request whose data description failed to build must never reach
	 * the device again with its half-written data pointer. */
	bool retry = error && nvme_completion_is_retry(cpl) && !tr->bad_vtophys &&
		     req->retries < nvme_pcie_qpair(qpair)->retry_count;
	bool print_error = error && print_on_error && !qpair->ctrlr->opts.disable_error_logging;

	if (print_error) {
		velk_nvme_qpair_print_command(qpair, &req->cmd);
	}
	if (print_error || VELK_LOG_nvme.enabled) {
		velk_nvme_qpair_print_completion(qpair, (struct velk_nvme_cpl *)cpl);
	}
	return retry;
}

/* The same tracker, its command unchanged, goes to the ring again. */
static __attribute__((cold, noinline)) void nvme_pcie_qpair_retry_tracker(struct velk_nvme_qpair *qpair,
									 struct nvme_tracker *tr)
{
	tr->req->retries++;
	nvme_pcie_qpair_submit_tracker(qpair, tr);
}

/* Inlined where trackers complete, the completion pass above all: an I/O
 * command that succeeded meets no call but the request's callback. */
__attribute__((always_inline)) inline void
nvme_pcie_qpair_complete_tracker(struct velk_nvme_qpair *qpair, struct nvme_tracker *tr,
				 const struct velk_nvme_cpl *cpl, bool print_on_error)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct nvme_request *req = tr->req;
	bool retry = false;

	velk_trace_record_if_enabled(TPOINT_NVME_PCIE_COMPLETE, qpair->id, 0, (uintptr_t)req, 4,
				     (uint64_t)(uintptr_t)req->cb_arg, (uint32_t)req->cmd.cid,
				     (uint32_t)cpl->status_raw, (uint32_t)qpair->queue_depth);

	assert(req != NULL);

	if (velk_nvme_cpl_is_error(cpl) || VELK_LOG_nvme.enabled) {
		retry = nvme_pcie_qpair_should_retry(qpair, tr, cpl, print_on_error);
	}

	assert(cpl->cid == req->cmd.cid);

	if (retry) {
		nvme_pcie_qpair_retry_tracker(qpair, tr);
		return;
	}

	TAILQ_REMOVE(&pqpair->outstanding_tr, tr, tq_list);
	qpair->queue_depth--;

	if (nvme_qpair_is_admin_queue(qpair) && req->pid != getpid()) {
		nvme_pcie_qpair_insert_pending_admin_request(qpair, req, cpl);
	} else {
		nvme_complete_request(tr->cb_fn, tr->cb_arg, qpair, req, cpl);
	}

	tr->req = NULL;
	/* the next request on this tracker starts unmarked */
	tr->bad_vtophys = 0;
	TAILQ_INSERT_HEAD(&pqpair->free_tr, tr, tq_list);
}

void nvme_pcie_qpair_manual_complete_tracker(struct velk_nvme_qpair *qpair,
					     struct nvme_tracker *tr, uint32_t sct, uint32_t sc,
					     uint32_t dnr, bool print_on_error)
{
	struct velk_nvme_cpl cpl;

	memset(&cpl, 0, sizeof(cpl));
	cpl.sqid = qpair->id;
	cpl.cid = tr->cid;
	cpl.status.sct = sct & 0x7;
	cpl.status.sc = sc & 0xff;
	cpl.status.dnr = dnr & 0x1;
	nvme_pcie_qpair_complete_tracker(qpair, tr, &cpl, print_on_error);
}

/* PRP request builders */

/* A request's buffers cannot be described. Outside completion processing
 * the request stays outstanding and the next completion pass fails it;
 * inside, it completes now. */
void nvme_pcie_fail_request_bad_vtophys(struct velk_nvme_qpair *qpair, struct nvme_tracker *tr)
{
	/* Marked in both cases: the half-written data pointer must never be
	 * resubmitted by a retry. */
	tr->bad_vtophys = 1;
	if (!qpair->in_completion_context) {
		nvme_pcie_qpair(qpair)->flags.has_pending_vtophys_failures = 1;
		return;
	}

	VELK_LOG_AT_ERROR("vtophys or other payload buffer related error\n");
	nvme_pcie_qpair_manual_complete_tracker(qpair, tr, VELK_NVME_SCT_GENERIC,
						VELK_NVME_SC_INVALID_FIELD, 1, true);
}

/* List slots i - 1 up to end - 2: one whole page each, from a virtual
 * address that advances a page per entry. One instantiation per controller
 * type and debug flag, so the loop tests neither; debug lines carry the
 * appender's name (func). Returns the index reached; below end, that entry
 * was refused with bus address *bad_phys. */
template <bool Translate, bool Debug>
static uint32_t nvme_pcie_prp_list_fill(struct nvme_tracker *tr, uint32_t i, uint32_t end,
					uintptr_t addr, uint32_t page_size, uint64_t *bad_phys,
					const char *func)
{
	uint64_t page_mask = page_size - 1;
	uint64_t *slot = &tr->u.prp[i - 1];
	uint64_t *last = &tr->u.prp[end - 1];
	uint64_t phys_addr;

	for (; slot != last; slot++, addr += page_size) {
		phys_addr = Translate ? velk_vtophys((const void *)addr, NULL) : addr;
		/* VELK_VTOPHYS_FAILED is all ones, never page aligned: one test
		 * catches both */
		if (__builtin_expect((phys_addr & page_mask) != 0, 0)) {
			*bad_phys = phys_addr;
			break;
		}
		if (Debug) {
			velk_log(VELK_LOG_DEBUG, __FILE__, __LINE__, func, "prp[%u] = %p\n",
				 (uint32_t)(slot - tr->u.prp), (void *)(uintptr_t)phys_addr);
		}
		*slot = phys_addr;
	}
	return (uint32_t)(slot - tr->u.prp) + 1;
}

/* Adds one virtually contiguous buffer to the request's PRP entries, going
 * on from *prp_index. On failure *prp_index, psdt and PRP2 are left alone.
 * The page size is a power of two. */
int nvme_pcie_prp_list_append(struct velk_nvme_ctrlr *ctrlr, struct nvme_tracker *tr,
			      uint32_t *prp_index, void *virt_addr, size_t len, uint32_t page_size)
{
	using fill_fn = uint32_t (*)(struct nvme_tracker *, uint32_t, uint32_t, uintptr_t,
				     uint32_t, uint64_t *, const char *);
	static constexpr fill_fn fills[2][2] = {
		{nvme_pcie_prp_list_fill<false, false>, nvme_pcie_prp_list_fill<false, true>},
		{nvme_pcie_prp_list_fill<true, false>, nvme_pcie_prp_list_fill<true, true>},
	};
	struct velk_nvme_cmd *cmd = &tr->req->cmd;
	bool debug = VELK_LOG_nvme.enabled;
	uintptr_t addr = (uintptr_t)virt_addr;
	uintptr_t page_mask = page_size - 1;
	uint64_t phys_addr;
	uint64_t pages, end;
	size_t seg_len;
	uint32_t i, reached;

	VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "prp_index:%u virt_addr:%p len:%u\n", *prp_index,
			  virt_addr, (uint32_t)len);

	if ((addr & 3) != 0) {
		VELK_LOG_AT_ERROR("virt_addr %p not dword aligned\n", virt_addr);
		return -EFAULT;
	}

	/* Entry 0 is PRP1, entry i the list's slot i - 1. Only the first entry
	 * may start inside a page. */
	i = *prp_index;
	if (len > 0 && i == 0) {
		phys_addr = nvme_pcie_vtophys(ctrlr, (const void *)addr, NULL);
		if (phys_addr == VELK_VTOPHYS_FAILED) {
			reached = 0;
			goto refused;
		}
		VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "prp1 = %p\n", (void *)(uintptr_t)phys_addr);
		cmd->dptr.prp.prp1 = phys_addr;
		seg_len = std::min<size_t>(page_size - (addr & page_mask), len);
		addr += seg_len;
		len -= seg_len;
		i = 1;
	}

	if (len > 0) {
		/* a mask of 0 would let a failed translation through */
		assert(page_size > 1);
		pages = len / page_size + (len % page_size != 0);
		/* The entries that fit are placed and checked before the limit
		 * is reported, as they would be one at a time. */
		end = std::min<uint64_t>(i + pages, NVME_MAX_PRP_LIST_ENTRIES + 1);
		reached = i;
		if (i < end) {
			reached = fills[nvme_pcie_ctrlr_translates(ctrlr)][debug](
				tr, i, (uint32_t)end, addr, page_size, &phys_addr, __func__);
		}
		if (reached < end) {
			addr += (uintptr_t)(reached - i) * page_size;
			goto refused;
		}
		if (i + pages > end) {
			VELK_LOG_AT_ERROR("out of PRP entries\n");
			return -EFAULT;
		}
		i = (uint32_t)end;
	}

	cmd->psdt = VELK_NVME_PSDT_PRP;
	if (i <= 1) {
		cmd->dptr.prp.prp2 = 0;
	} else if (i == 2) {
		cmd->dptr.prp.prp2 = tr->u.prp[0];
		VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "prp2 = %p\n",
				  (void *)(uintptr_t)cmd->dptr.prp.prp2);
	} else {
		cmd->dptr.prp.prp2 = tr->prp_sgl_bus_addr;
		VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "prp2 = %p (PRP list)\n",
				  (void *)(uintptr_t)cmd->dptr.prp.prp2);
	}

	*prp_index = i;
	return 0;

refused:
	/* entry reached, at virtual address addr, translated to phys_addr */
	if (phys_addr == VELK_VTOPHYS_FAILED) {
		VELK_LOG_AT_ERROR("vtophys(%p) failed\n", (void *)addr);
	} else {
		VELK_LOG_AT_ERROR("PRP %u not page aligned (%p)\n", reached, (void *)addr);
	}
	return -EFAULT;
}

/* The builders touch the PCIe record around qpair only on failure. */

int nvme_pcie_qpair_build_contig_request(struct velk_nvme_qpair *qpair, struct nvme_request *req,
					 struct nvme_tracker *tr, bool /* dword_aligned */)
{
	uint8_t *buf = (uint8_t *)req->payload.contig_or_cb_arg + req->payload_offset;
	uint32_t prp_index = 0;
	int rc;

	rc = nvme_pcie_prp_list_append(qpair->ctrlr, tr, &prp_index, buf, req->payload_size,
				       qpair->ctrlr->page_size);
	if (rc != 0) {
		nvme_pcie_fail_request_bad_vtophys(qpair, tr);
		return rc;
	}

	VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "Number of PRP entries: %u\n", prp_index);
	return 0;
}

/* The payload callbacks may leave this frame by longjmp: nothing here may
 * need a destructor. */
int nvme_pcie_qpair_build_prps_sgl_request(struct velk_nvme_qpair *qpair, struct nvme_request *req,
					   struct nvme_tracker *tr, bool /* dword_aligned */)
{
	uint32_t page_size = qpair->ctrlr->page_size;
	uint32_t remaining_transfer_len, length;
	uint32_t prp_index = 0;
	void *virt_addr;
	int rc;

	assert(nvme_payload_type(&req->payload) == NVME_PAYLOAD_TYPE_SGL);
	assert(req->payload.reset_sgl_fn != NULL);
	req->payload.reset_sgl_fn(req->payload.contig_or_cb_arg, req->payload_offset);

	remaining_transfer_len = req->payload_size;
	while (remaining_transfer_len > 0) {
		assert(req->payload.next_sge_fn != NULL);
		rc = req->payload.next_sge_fn(req->payload.contig_or_cb_arg, &virt_addr, &length);
		if (rc != 0) {
			nvme_pcie_fail_request_bad_vtophys(qpair, tr);
			return -EFAULT;
		}

		length = std::min(remaining_transfer_len, length);

		/* The caller must hand elements that end the transfer or a
		 * page: PRP entries cannot describe the rest without covering
		 * bytes outside the element. Refused here rather than asserted,
		 * so that a broken caller fails its request instead of the
		 * process. */
		if (length != remaining_transfer_len &&
		    !_is_page_aligned((uintptr_t)virt_addr + length, page_size)) {
			VELK_LOG_AT_ERROR("element %p of %u bytes ends inside a page\n", virt_addr,
					  length);
			nvme_pcie_fail_request_bad_vtophys(qpair, tr);
			return -EFAULT;
		}

		rc = nvme_pcie_prp_list_append(qpair->ctrlr, tr, &prp_index, virt_addr, length,
					       page_size);
		if (rc != 0) {
			nvme_pcie_fail_request_bad_vtophys(qpair, tr);
			return rc;
		}

		remaining_transfer_len -= length;
	}

	VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "Number of PRP entries: %u\n", prp_index);
	return 0;
}

/* SGL request builders and metadata */

/* The bus address of addr, and in *mapped how many of the wanted bytes it
 * maps contiguously (the translation may report more or fewer). */
static uint64_t nvme_pcie_vtophys_mapped(struct velk_nvme_ctrlr *ctrlr, const void *addr,
					 uint64_t wanted, uint64_t *mapped)
{
	uint64_t len = wanted;
	uint64_t phys_addr = nvme_pcie_vtophys(ctrlr, addr, &len);

	*mapped = std::min(wanted, len);
	return phys_addr;
}

/* Writes type, length and address; the reserved bytes stay as they are. */
static void nvme_pcie_sgl_set(struct velk_nvme_sgl_descriptor *sgl, uint8_t type,
			      uint32_t length, uint64_t address)
{
	sgl->unkeyed.type = type;
	sgl->unkeyed.length = length;
	sgl->address = address;
	sgl->unkeyed.subtype = 0;
}

/* SGL1 once the list is written: a lone data block goes inline; anything
 * else goes through the list, a lone bit bucket too (inline as a data block
 * it would send the device to bus address 0). */
static void nvme_pcie_sgl1_finish(struct velk_nvme_cmd *cmd, struct nvme_tracker *tr,
				  uint32_t nseg)
{
	struct velk_nvme_sgl_descriptor *sgl1 = &cmd->dptr.sgl1;

	if (nseg == 1 && tr->u.sgl[0].unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK) {
		sgl1->unkeyed.type = VELK_NVME_SGL_TYPE_DATA_BLOCK;
		sgl1->unkeyed.length = tr->u.sgl[0].unkeyed.length;
		sgl1->address = tr->u.sgl[0].address;
	} else {
		sgl1->unkeyed.type = VELK_NVME_SGL_TYPE_LAST_SEGMENT;
		sgl1->unkeyed.length = nseg * sizeof(struct velk_nvme_sgl_descriptor);
		sgl1->address = tr->prp_sgl_bus_addr;
	}
	VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "Number of SGL descriptors: %u\n", nseg);
}

/* Adds the bus mappings of length bytes at addr to the tracker's list,
 * which holds *nseg descriptors. With merge, a mapping that starts where a
 * data block ends extends it; only a data block grows, since bytes merged
 * into a bit bucket would be discarded. A full list refuses any further
 * mapping, one that would merge too. Returns 0, or -EFAULT for the caller
 * to fail the request. */
static int nvme_pcie_sgl_append(struct velk_nvme_ctrlr *ctrlr, struct nvme_tracker *tr,
				uint32_t *nseg, uint8_t *addr, uint32_t length, bool dword_aligned,
				bool merge, bool log_full)
{
	struct velk_nvme_sgl_descriptor *prev;
	uint64_t phys_addr, mapping_length;

	while (length > 0) {
		if (*nseg >= NVME_TRACKER_MAX_SGL_DESCRIPTORS) {
			if (log_full) {
				VELK_LOG_AT_ERROR("Too many SGL entries\n");
			}
			return -EFAULT;
		}
		if (dword_aligned && ((uintptr_t)addr & 3) != 0) {
			VELK_LOG_AT_ERROR("virt_addr %p not dword aligned\n", (void *)addr);
			return -EFAULT;
		}
		phys_addr = nvme_pcie_vtophys_mapped(ctrlr, addr, length, &mapping_length);
		/* a mapping of no bytes would never get the transfer done */
		if (phys_addr == VELK_VTOPHYS_FAILED || mapping_length == 0) {
			return -EFAULT;
		}
		length -= (uint32_t)mapping_length;
		addr += mapping_length;

		prev = *nseg > 0 ? &tr->u.sgl[*nseg - 1] : NULL;
		if (merge && prev != NULL && prev->unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK &&
		    prev->address + prev->unkeyed.length == phys_addr) {
			prev->unkeyed.length += (uint32_t)mapping_length;
			continue;
		}
		nvme_pcie_sgl_set(&tr->u.sgl[(*nseg)++], VELK_NVME_SGL_TYPE_DATA_BLOCK,
				  (uint32_t)mapping_length, phys_addr);
	}
	return 0;
}

/* One descriptor per translated mapping, never merged. */
int nvme_pcie_qpair_build_contig_hw_sgl_request(struct velk_nvme_qpair *qpair,
						struct nvme_request *req, struct nvme_tracker *tr,
						bool dword_aligned)
{
	uint8_t *virt_addr = (uint8_t *)req->payload.contig_or_cb_arg + req->payload_offset;
	uint32_t nseg = 0;

	assert(req->payload_size != 0);
	assert(nvme_payload_type(&req->payload) == NVME_PAYLOAD_TYPE_CONTIG);

	req->cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_CONTIG;
	req->cmd.dptr.sgl1.unkeyed.subtype = 0;

	if (nvme_pcie_sgl_append(qpair->ctrlr, tr, &nseg, virt_addr, req->payload_size,
				 dword_aligned, false, false) != 0) {
		nvme_pcie_fail_request_bad_vtophys(qpair, tr);
		return -EFAULT;
	}
	nvme_pcie_sgl1_finish(&req->cmd, tr, nseg);
	return 0;
}

/* Elements at the all-ones address are bit buckets: bytes of a READ that
 * are discarded. Mappings that touch on the bus share one descriptor unless
 * the queue pair disables merging. The payload callbacks may leave this
 * frame by longjmp: nothing here may need a destructor. */
int nvme_pcie_qpair_build_hw_sgl_request(struct velk_nvme_qpair *qpair, struct nvme_request *req,
					 struct nvme_tracker *tr, bool dword_aligned)
{
	bool merge = !nvme_pcie_qpair(qpair)->flags.disable_pcie_sgl_merge;
	uint32_t remaining_transfer_len, length;
	uint32_t nseg = 0;
	void *virt_addr;
	int rc;

	assert(req->payload_size != 0);
	assert(nvme_payload_type(&req->payload) == NVME_PAYLOAD_TYPE_SGL);
	assert(req->payload.reset_sgl_fn != NULL);
	assert(req->payload.next_sge_fn != NULL);
	req->payload.reset_sgl_fn(req->payload.contig_or_cb_arg, req->payload_offset);

	req->cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_CONTIG;
	req->cmd.dptr.sgl1.unkeyed.subtype = 0;

	remaining_transfer_len = req->payload_size;
	while (remaining_transfer_len > 0) {
		rc = req->payload.next_sge_fn(req->payload.contig_or_cb_arg, &virt_addr, &length);
		if (rc != 0) {
			goto fail;
		}
		length = std::min(remaining_transfer_len, length);
		remaining_transfer_len -= length;

		if ((uint64_t)(uintptr_t)virt_addr != UINT64_MAX) {
			if (nvme_pcie_sgl_append(qpair->ctrlr, tr, &nseg, (uint8_t *)virt_addr, length,
						 dword_aligned, merge, true) != 0) {
				goto fail;
			}
			continue;
		}
		if (req->cmd.opc != VELK_NVME_OPC_READ) {
			VELK_LOG_AT_ERROR("Only READ command can be supported\n");
			goto fail;
		}
		if (nseg >= NVME_TRACKER_MAX_SGL_DESCRIPTORS) {
			VELK_LOG_AT_ERROR("Too many SGL entries\n");
			goto fail;
		}
		nvme_pcie_sgl_set(&tr->u.sgl[nseg++], VELK_NVME_SGL_TYPE_BIT_BUCKET, length, 0);
	}

	nvme_pcie_sgl1_finish(&req->cmd, tr, nseg);
	return 0;

fail:
	nvme_pcie_fail_request_bad_vtophys(qpair, tr);
	return -EFAULT;
}

/* The command's metadata pointer: a one-descriptor SGL in the tracker, just
 * before its list, when the controller takes one; else the buffer's bus
 * address. The buffer may lie inside a longer bus-contiguous mapping, but
 * never past the end of one. */
int nvme_pcie_qpair_build_metadata(struct velk_nvme_qpair *qpair, struct nvme_tracker *tr,
				   bool sgl_supported, bool mptr_sgl_supported, bool dword_aligned)
{
	struct nvme_request *req = tr->req;
	uint64_t mapping_length;
	uint8_t *md;

	if (req->payload.md == NULL) {
		return 0;
	}

	md = (uint8_t *)req->payload.md + req->md_offset;
	if (dword_aligned && ((uintptr_t)md & 3) != 0) {
		VELK_LOG_AT_ERROR("virt_addr %p not dword aligned\n", (void *)md);
		goto fail;
	}

	if (sgl_supported && mptr_sgl_supported && dword_aligned) {
		assert(req->cmd.psdt == VELK_NVME_PSDT_SGL_MPTR_CONTIG);
		req->cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_SGL;
		tr->meta_sgl.address =
			nvme_pcie_vtophys_mapped(qpair->ctrlr, md, req->md_size, &mapping_length);
		if (tr->meta_sgl.address == VELK_VTOPHYS_FAILED || mapping_length < req->md_size) {
			goto fail;
		}
		tr->meta_sgl.unkeyed.type = VELK_NVME_SGL_TYPE_DATA_BLOCK;
		tr->meta_sgl.unkeyed.length = req->md_size;
		tr->meta_sgl.unkeyed.subtype = 0;
		req->cmd.mptr = tr->prp_sgl_bus_addr - sizeof(struct velk_nvme_sgl_descriptor);
	} else {
		req->cmd.mptr =
			nvme_pcie_vtophys_mapped(qpair->ctrlr, md, req->md_size, &mapping_length);
		if (req->cmd.mptr == VELK_VTOPHYS_FAILED || mapping_length < req->md_size) {
			goto fail;
		}
	}
	return 0;

fail:
	nvme_pcie_fail_request_bad_vtophys(qpair, tr);
	return -EINVAL;
}

/* No payload has this type: submission never picks this builder. */
int nvme_pcie_qpair_build_request_invalid(struct velk_nvme_qpair * /* qpair */,
					  struct nvme_request * /* req */,
					  struct nvme_tracker * /* tr */, bool /* dword_aligned */)
{
	assert(0);
	return -EINVAL;
}

/* Poll groups and statistics */

struct nvme_pcie_poll_group {
	struct velk_nvme_transport_poll_group group; /* first: the two convert by a plain cast */
	struct velk_nvme_pcie_stat stats;           /* of every queue pair connected in it */
};

static_assert(offsetof(struct nvme_pcie_poll_group, group) == 0);
static_assert(std::is_standard_layout_v<struct nvme_pcie_poll_group>);

/* Where queue pairs taken out of a poll group count; nobody reads it. */
struct velk_nvme_pcie_stat g_dummy_stat;

/* Frees an own record before pointing stat elsewhere; defined with the I/O
 * queue lifecycle, whose connection binds to a group the same way. */
static void nvme_pcie_qpair_bind_stat(struct nvme_pcie_qpair *pqpair,
				      struct velk_nvme_pcie_stat *stat);

struct velk_nvme_transport_poll_group *nvme_pcie_poll_group_create(void)
{
	struct nvme_pcie_poll_group *group =
		(struct nvme_pcie_poll_group *)calloc(1, sizeof(struct nvme_pcie_poll_group));

	if (group == NULL) {
		VELK_LOG_AT_ERROR("Unable to allocate poll group.\n");
		return NULL;
	}
	return &group->group;
}

/* A queue pair binds to the group's record when it connects (it reads its
 * poll_group then), not here. */
int nvme_pcie_poll_group_add(struct velk_nvme_transport_poll_group * /* tgroup */,
			     struct velk_nvme_qpair * /* qpair */)
{
	return 0;
}

int nvme_pcie_poll_group_remove(struct velk_nvme_transport_poll_group * /* tgroup */,
				struct velk_nvme_qpair *qpair)
{
	nvme_pcie_qpair_bind_stat(nvme_pcie_qpair(qpair), &g_dummy_stat);
	return 0;
}

int nvme_pcie_poll_group_connect_qpair(struct velk_nvme_qpair * /* qpair */)
{
	return 0;
}

int nvme_pcie_poll_group_disconnect_qpair(struct velk_nvme_qpair * /* qpair */)
{
	return 0;
}

/* Successors are taken before the calls: the callback may unlink the queue
 * pair it is given. After one failure the pass still polls and reports the
 * rest, but answers -ENXIO. */
int64_t nvme_pcie_poll_group_process_completions(
	struct velk_nvme_transport_poll_group *tgroup, uint32_t completions_per_qpair,
	velk_nvme_disconnected_qpair_cb disconnected_qpair_cb)
{
	struct velk_nvme_qpair *qpair, *tmp;
	int64_t total = 0;

	/* The generic group is read only where a queue pair is reported: a
	 * group not yet tied to one may still be polled while empty. */
	STAILQ_FOREACH_SAFE(qpair, &tgroup->disconnected_qpairs, poll_group_stailq, tmp) {
		disconnected_qpair_cb(qpair, tgroup->group->ctx);
	}
	STAILQ_FOREACH_SAFE(qpair, &tgroup->connected_qpairs, poll_group_stailq, tmp) {
		int32_t local = velk_nvme_qpair_process_completions(qpair, completions_per_qpair);

		if (local < 0) {
			disconnected_qpair_cb(qpair, tgroup->group->ctx);
			total = -ENXIO;
		} else if (total >= 0) {
			total += local;
		}
	}
	return total;
}

int nvme_pcie_poll_group_destroy(struct velk_nvme_transport_poll_group *tgroup)
{
	if (!STAILQ_EMPTY(&tgroup->connected_qpairs) ||
	    !STAILQ_EMPTY(&tgroup->disconnected_qpairs)) {
		return -EBUSY;
	}
	free((struct nvme_pcie_poll_group *)tgroup);
	return 0;
}

int nvme_pcie_poll_group_get_stats(struct velk_nvme_transport_poll_group *tgroup,
				   struct velk_nvme_transport_poll_group_stat **_stats)
{
	struct velk_nvme_transport_poll_group_stat *stats;

	if (tgroup == NULL || _stats == NULL) {
		VELK_LOG_AT_ERROR("Invalid stats or group pointer\n");
		return -EINVAL;
	}
	stats = (struct velk_nvme_transport_poll_group_stat *)calloc(1, sizeof(*stats));
	if (stats == NULL) {
		VELK_LOG_AT_ERROR("Can't allocate memory for stats\n");
		return -ENOMEM;
	}
	stats->trtype = VELK_NVME_TRANSPORT_PCIE;
	stats->pcie = ((struct nvme_pcie_poll_group *)tgroup)->stats;
	*_stats = stats;
	return 0;
}

void nvme_pcie_poll_group_free_stats(struct velk_nvme_transport_poll_group * /* tgroup */,
				     struct velk_nvme_transport_poll_group_stat *stats)
{
	free(stats);
}

/* Aborts and destruction */

void nvme_pcie_qpair_abort_trackers(struct velk_nvme_qpair *qpair, uint32_t dnr)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct nvme_tracker *tr, *tmp, *last;

	/* A queue pair whose construction failed early has zeroed list heads. */
	if (TAILQ_EMPTY(&pqpair->outstanding_tr)) {
		return;
	}
	/* Commands that the callbacks submit join behind the last one and
	 * are not aborted. */
	last = TAILQ_LAST(&pqpair->outstanding_tr, nvme_outstanding_tr_head);
	TAILQ_FOREACH_SAFE(tr, &pqpair->outstanding_tr, tq_list, tmp) {
		if (!qpair->ctrlr->opts.disable_error_logging) {
			VELK_LOG_AT_ERROR("aborting outstanding command\n");
		}
		nvme_pcie_qpair_manual_complete_tracker(qpair, tr, VELK_NVME_SCT_GENERIC,
							VELK_NVME_SC_ABORTED_BY_REQUEST, dnr, true);
		if (tr == last) {
			break;
		}
	}
}

void nvme_pcie_qpair_abort_reqs(struct velk_nvme_qpair *qpair, uint32_t dnr)
{
	nvme_pcie_qpair_abort_trackers(qpair, dnr);
}

/* Only asynchronous event requests; the walk restarts at the head after
 * each, as a completion may change the list. */
void nvme_pcie_admin_qpair_abort_aers(struct velk_nvme_qpair *qpair)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct nvme_tracker *tr;

	tr = TAILQ_FIRST(&pqpair->outstanding_tr);
	while (tr != NULL) {
		assert(tr->req != NULL);
		if (tr->req->cmd.opc == VELK_NVME_OPC_ASYNC_EVENT_REQUEST) {
			nvme_pcie_qpair_manual_complete_tracker(qpair, tr, VELK_NVME_SCT_GENERIC,
								VELK_NVME_SC_ABORTED_SQ_DELETION, 0,
								false);
			tr = TAILQ_FIRST(&pqpair->outstanding_tr);
		} else {
			tr = TAILQ_NEXT(tr, tq_list);
		}
	}
}

void nvme_pcie_admin_qpair_destroy(struct velk_nvme_qpair *qpair)
{
	nvme_pcie_admin_qpair_abort_aers(qpair);
}

/* Releases what the transport allocated, whatever construction got to:
 * not rings the creator supplied or that lie in the controller memory
 * buffer, nor statistics of a poll group or of another process. The other
 * outstanding trackers are the caller's to abort first. */
int nvme_pcie_qpair_destroy(struct velk_nvme_qpair *qpair)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	bool admin = nvme_qpair_is_admin_queue(qpair);

	if (admin) {
		nvme_pcie_admin_qpair_destroy(qpair);
	}
	if (pqpair->cmd != NULL && pqpair->sq_vaddr == NULL && !pqpair->sq_in_cmb) {
		velk_free(pqpair->cmd);
	}
	if (pqpair->cpl != NULL && pqpair->cq_vaddr == NULL) {
		velk_free(pqpair->cpl);
	}
	if (pqpair->tr != NULL) {
		velk_free(pqpair->tr);
	}
	nvme_qpair_deinit(qpair);
	if (!pqpair->shared_stats &&
	    (qpair->active_proc == NULL ||
	     qpair->active_proc == nvme_ctrlr_get_current_process(qpair->ctrlr))) {
		/* the admin queue's come from environment memory, an I/O
		 * queue's from the C heap */
		if (admin) {
			velk_free(pqpair->stat);
		} else {
			free(pqpair->stat);
		}
	}
	velk_free(pqpair);
	return 0;
}

/* Request submission */

/* Rows by payload type (invalid, contiguous, scattered), columns by SGL
 * use (PRP, SGL). */
static const build_req_fn g_nvme_pcie_build_req_table[3][2] = {
	{nvme_pcie_qpair_build_request_invalid, nvme_pcie_qpair_build_request_invalid},
	{nvme_pcie_qpair_build_contig_request, nvme_pcie_qpair_build_contig_hw_sgl_request},
	{nvme_pcie_qpair_build_prps_sgl_request, nvme_pcie_qpair_build_hw_sgl_request},
};
static_assert(NVME_PAYLOAD_TYPE_INVALID == 0 && NVME_PAYLOAD_TYPE_CONTIG == 1 &&
	      NVME_PAYLOAD_TYPE_SGL == 2);

/* Whether the request's data goes in SGLs (else PRP entries), as the
 * controller and the command allow (the admin queue takes PRP entries
 * only), and whether its mappings must start on 4-byte boundaries. */
template <bool Admin>
static inline bool nvme_pcie_qpair_use_sgl(struct velk_nvme_qpair *qpair,
					   struct nvme_request *req, bool *dword_aligned)
{
	struct velk_nvme_ctrlr *ctrlr = qpair->ctrlr;
	bool sgl = !Admin && (ctrlr->flags & VELK_NVME_CTRLR_SGL_SUPPORTED);

	if (sgl && (ctrlr->quirks & NVME_QUIRK_DSM_NO_SGL) &&
	    req->cmd.opc == VELK_NVME_OPC_DATASET_MANAGEMENT) {
		sgl = false;
	}
	*dword_aligned = !(sgl && !(ctrlr->flags & VELK_NVME_CTRLR_SGL_REQUIRES_DWORD_ALIGNMENT));
	return sgl;
}

/* The metadata step, with the same decision as the data's builder. */
template <bool Admin>
static __attribute__((noinline)) int nvme_pcie_qpair_describe_metadata(
	struct velk_nvme_qpair *qpair, struct nvme_request *req, struct nvme_tracker *tr)
{
	bool dword_aligned;
	bool sgl = nvme_pcie_qpair_use_sgl<Admin>(qpair, req, &dword_aligned);

	return nvme_pcie_qpair_build_metadata(
		qpair, tr, sgl, !Admin && (qpair->ctrlr->flags & VELK_NVME_CTRLR_MPTR_SGL_SUPPORTED),
		dword_aligned);
}

/* Describes the request's data, and its metadata when it has any; a
 * negative result means the builder has failed the request. */
template <bool Admin>
static inline int nvme_pcie_qpair_describe_request(struct velk_nvme_qpair *qpair,
						   struct nvme_request *req, struct nvme_tracker *tr)
{
	bool dword_aligned;
	bool sgl = nvme_pcie_qpair_use_sgl<Admin>(qpair, req, &dword_aligned);
	int rc;

	rc = g_nvme_pcie_build_req_table[nvme_payload_type(&req->payload)][sgl](qpair, req, tr,
										 dword_aligned);
	/* without metadata the step would change nothing */
	if (rc < 0 || __builtin_expect(req->payload.md == NULL, 1)) {
		return rc;
	}
	return nvme_pcie_qpair_describe_metadata<Admin>(qpair, req, tr);
}

/* Submission without the admin queue's lock. */
template <bool Admin>
static __attribute__((always_inline)) inline int
nvme_pcie_qpair_submit_request_unlocked(struct velk_nvme_qpair *qpair, struct nvme_request *req)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct nvme_tracker *tr = TAILQ_FIRST(&pqpair->free_tr);

	if (__builtin_expect(tr == NULL, 0)) {
		pqpair->stat->queued_requests++;
		return -EAGAIN;
	}

	pqpair->stat->submitted_requests++;
	TAILQ_REMOVE_HEAD(&pqpair->free_tr, tq_list);
	TAILQ_INSERT_TAIL(&pqpair->outstanding_tr, tr, tq_list);
	qpair->queue_depth++;
	tr->req = req;
	tr->cb_fn = req->cb_fn;
	tr->cb_arg = req->cb_arg;
	/* a mark left by an earlier request must not fail this one */
	tr->bad_vtophys = 0;
	req->cmd.cid = tr->cid;
	req->cmd.psdt = VELK_NVME_PSDT_PRP;

	/* A failed build has failed the request itself: nothing goes to the
	 * ring. */
	if (__builtin_expect(req->payload_size == 0, 0) ||
	    nvme_pcie_qpair_describe_request<Admin>(qpair, req, tr) >= 0) {
		nvme_pcie_qpair_submit_command(qpair, req);
	}
	return 0;
}

/* The admin queue is shared with the other threads of the process: the
 * controller lock covers the whole submission. */
static __attribute__((cold, noinline)) int
nvme_pcie_qpair_submit_admin_request(struct velk_nvme_qpair *qpair, struct nvme_request *req)
{
	int rc;

	nvme_ctrlr_lock(qpair->ctrlr);
	rc = nvme_pcie_qpair_submit_request_unlocked<true>(qpair, req);
	nvme_ctrlr_unlock(qpair->ctrlr);
	return rc;
}

/* 0 when the request was taken (submitted, or failed by its builder);
 * -EAGAIN, the request untouched, when no tracker is free. */
int nvme_pcie_qpair_submit_request(struct velk_nvme_qpair *qpair, struct nvme_request *req)
{
	if (nvme_qpair_is_admin_queue(qpair)) {
		return nvme_pcie_qpair_submit_admin_request(qpair, req);
	}
	return nvme_pcie_qpair_submit_request_unlocked<false>(qpair, req);
}

/* Completion processing */

/* A connecting I/O queue pair is driven by its creation commands, which
 * complete on the admin queue; its own ring is not read. The admin queue's
 * poller may fail the creation meanwhile, so the state is read again. */
static __attribute__((cold, noinline)) int32_t
nvme_pcie_qpair_poll_connecting(struct velk_nvme_qpair *qpair)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	volatile uint8_t *pcie_state = &pqpair->pcie_state;
	int32_t rc;

	if (*pcie_state == NVME_PCIE_QPAIR_READY) {
		nvme_qpair_set_state(qpair, NVME_QPAIR_CONNECTED);
		return 0;
	}
	if (*pcie_state != NVME_PCIE_QPAIR_FAILED) {
		rc = velk_nvme_qpair_process_completions(qpair->ctrlr->adminq, 0);
		if (rc < 0) {
			return rc;
		}
		if (*pcie_state != NVME_PCIE_QPAIR_FAILED) {
			return 0;
		}
	}
	nvme_qpair_set_state(qpair, NVME_QPAIR_DISCONNECTED);
	return -ENXIO;
}

/* Trackers whose buffers failed outside completion context fail now. The
 * flag is cleared first, so that a tracker the walk marks again (still
 * outside completion context) keeps it set for a later pass. */
static __attribute__((cold, noinline)) void
nvme_pcie_qpair_fail_marked_trackers(struct velk_nvme_qpair *qpair)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct nvme_tracker *tr, *tmp;

	pqpair->flags.has_pending_vtophys_failures = 0;
	TAILQ_FOREACH_SAFE(tr, &pqpair->outstanding_tr, tq_list, tmp) {
		if (tr->bad_vtophys) {
			tr->bad_vtophys = 0;
			nvme_pcie_fail_request_bad_vtophys(qpair, tr);
		}
	}
}

void nvme_pcie_qpair_complete_pending_admin_request(struct velk_nvme_qpair *qpair)
{
	struct velk_nvme_ctrlr_process *proc;
	struct nvme_request *req;
	pid_t pid = getpid();

	assert(nvme_qpair_is_admin_queue(qpair));

	proc = nvme_ctrlr_get_current_process(qpair->ctrlr);
	if (proc == NULL) {
		VELK_LOG_AT_ERROR("the active process (pid %d) is not found for this controller.\n",
				  pid);
		assert(proc);
		return;
	}

	while ((req = STAILQ_FIRST(&proc->active_reqs)) != NULL) {
		/* unlinked first: completion reuses the link for the free list */
		STAILQ_REMOVE_HEAD(&proc->active_reqs, stailq);
		assert(req->pid == pid);
		nvme_complete_request(req->cb_fn, req->cb_arg, qpair, req, &req->cpl);
	}
}

static void nvme_pcie_qpair_check_timeout(struct velk_nvme_qpair *qpair)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct velk_nvme_ctrlr *ctrlr = qpair->ctrlr;
	struct velk_nvme_ctrlr_process *active_proc;
	struct nvme_tracker *tr, *tmp;
	uint64_t now;

	if (ctrlr->state != NVME_CTRLR_STATE_READY) {
		return;
	}
	active_proc = nvme_qpair_is_admin_queue(qpair) ? nvme_ctrlr_get_current_process(ctrlr)
						       : qpair->active_proc;
	if (active_proc == NULL || active_proc->timeout_cb_fn == NULL) {
		return;
	}

	now = velk_get_ticks();
	TAILQ_FOREACH_SAFE(tr, &pqpair->outstanding_tr, tq_list, tmp) {
		assert(tr->req != NULL);
		/* oldest first: the rest are younger */
		if (nvme_request_check_timeout(tr->req, tr->cid, active_proc, now) != 0) {
			break;
		}
	}
}

/* The entry's phase bit, as the device last wrote it. */
static inline uint16_t nvme_pcie_cpl_phase(const struct velk_nvme_cpl *cpl)
{
	return *(const volatile uint16_t *)&cpl->status_raw & 1;
}

int32_t nvme_pcie_qpair_process_completions(struct velk_nvme_qpair *qpair,
					    uint32_t max_completions)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct velk_nvme_ctrlr *ctrlr = qpair->ctrlr;
	/* cids come from the device: trackers are cids 0 to num_trackers - 1 */
	uint16_t num_trackers = pqpair->num_entries - pqpair->max_completions_cap;
	struct velk_nvme_cpl *cpl, *next_cpl;
	struct nvme_tracker *tr;
	uint32_t num_completions, left;
	uint16_t cq_head, next_cq_head, cid;
	uint8_t phase, next_phase;
	bool next_is_valid = false;
	bool admin;
	int rc;

	if (pqpair->pcie_state == NVME_PCIE_QPAIR_FAILED) {
		return -ENXIO;
	}
	if (nvme_qpair_get_state(qpair) == NVME_QPAIR_CONNECTING) {
		return nvme_pcie_qpair_poll_connecting(qpair);
	}

	admin = nvme_qpair_is_admin_queue(qpair);
	if (admin) {
		nvme_ctrlr_lock(ctrlr);
	}

	if (max_completions == 0 || max_completions > pqpair->max_completions_cap) {
		max_completions = pqpair->max_completions_cap;
	}

	pqpair->stat->polls++;

	left = max_completions;
	cq_head = pqpair->cq_head;
	phase = pqpair->flags.phase;
	while (true) {
		cpl = &pqpair->cpl[cq_head];
		if (!next_is_valid && nvme_pcie_cpl_phase(cpl) != phase) {
			break;
		}
		/* The rest of the entry is read after its phase bit (here, or
		 * by the last turn's look-ahead): the device wrote it first. */
		std::atomic_signal_fence(std::memory_order_acquire);

		/* The next entry's phase is read now: if it is valid, the next
		 * turn need not read it again and its tracker is fetched early
		 * (a cid read too soon only fetches the wrong one). */
		next_cq_head = cq_head + 1;
		next_phase = phase;
		if (__builtin_expect(next_cq_head == pqpair->num_entries, 0)) {
			next_cq_head = 0;
			next_phase = !phase;
			pqpair->flags.phase = next_phase;
		}
		next_cpl = &pqpair->cpl[next_cq_head];
		next_is_valid = nvme_pcie_cpl_phase(next_cpl) == next_phase;
		if (__builtin_expect(next_is_valid, 1)) {
			cid = next_cpl->cid;
			if (cid < num_trackers) {
				__builtin_prefetch(&pqpair->tr[cid]);
			}
		}

		/* the ring moves on before the entry is completed: its callback
		 * sees it consumed */
		cq_head = next_cq_head;
		phase = next_phase;
		pqpair->cq_head = cq_head;

		pqpair->sq_head = cpl->sqhd;
		/* the device's cid, read once: it is bounded, then used */
		cid = cpl->cid;
		if (__builtin_expect(cid < num_trackers && pqpair->tr[cid].req != NULL, 1)) {
			tr = &pqpair->tr[cid];
			__builtin_prefetch(&tr->req->stailq);
			nvme_pcie_qpair_complete_tracker(qpair, tr, cpl, true);
		} else {
			VELK_LOG_AT_ERROR("cpl does not map to outstanding cmd\n");
			velk_nvme_qpair_print_completion(qpair, cpl);
		}

		if (--left == 0) {
			break;
		}
	}
	num_completions = max_completions - left;

	if (num_completions > 0) {
		pqpair->stat->completions += num_completions;
		nvme_pcie_qpair_ring_cq_doorbell(qpair);
	} else {
		pqpair->stat->idle_polls++;
	}

	if (pqpair->flags.delay_cmd_submit && pqpair->last_sq_tail != pqpair->sq_tail) {
		nvme_pcie_qpair_ring_sq_doorbell(qpair);
		pqpair->last_sq_tail = pqpair->sq_tail;
	}

	if (ctrlr->timeout_enabled) {
		nvme_pcie_qpair_check_timeout(qpair);
	}

	if (admin) {
		nvme_pcie_qpair_complete_pending_admin_request(qpair);
		if (nvme_qpair_get_state(qpair) == NVME_QPAIR_DISCONNECTING) {
			rc = nvme_ctrlr_disable_poll(ctrlr);
			if (rc != -EAGAIN) {
				nvme_transport_ctrlr_disconnect_qpair_done(qpair);
			}
		}
	}

	/* Before the admin queue's unlock: the walk edits outstanding_tr,
	 * which submitters on other threads append to under the lock. */
	if (pqpair->flags.has_pending_vtophys_failures) {
		nvme_pcie_qpair_fail_marked_trackers(qpair);
	}

	if (admin) {
		nvme_ctrlr_unlock(ctrlr);
	}
	return (int32_t)num_completions;
}

int nvme_pcie_qpair_iterate_requests(struct velk_nvme_qpair *qpair,
				     int (*iter_fn)(struct nvme_request *req, void *arg), void *arg)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct nvme_tracker *tr, *tmp;
	int rc;

	assert(iter_fn != NULL);
	TAILQ_FOREACH_SAFE(tr, &pqpair->outstanding_tr, tq_list, tmp) {
		assert(tr->req != NULL);
		rc = iter_fn(tr->req, arg);
		if (rc != 0) {
			return rc;
		}
	}
	return 0;
}

/* I/O queue lifecycle */

/* 65536 entries would wrap to 0 in the 16-bit ring size; fewer than 2
 * leave no usable slot. */
static constexpr uint32_t NVME_PCIE_IO_QUEUE_SIZE_MIN = 2;
static constexpr uint32_t NVME_PCIE_IO_QUEUE_SIZE_MAX = UINT16_MAX;

struct velk_nvme_qpair *nvme_pcie_ctrlr_create_io_qpair(struct velk_nvme_ctrlr *ctrlr,
							uint16_t qid,
							const struct velk_nvme_io_qpair_opts *opts)
{
	struct nvme_pcie_qpair *pqpair;
	struct velk_nvme_qpair *qpair;

	assert(ctrlr != NULL);

	if (opts->io_queue_size < NVME_PCIE_IO_QUEUE_SIZE_MIN ||
	    opts->io_queue_size > NVME_PCIE_IO_QUEUE_SIZE_MAX) {
		VELK_LOG_AT_ERROR("Invalid I/O queue size %u\n", opts->io_queue_size);
		return NULL;
	}

	pqpair = (struct nvme_pcie_qpair *)velk_zmalloc(sizeof(*pqpair), 64, NULL,
							VELK_ENV_ANY_SOCKET, VELK_MEM_SHARED);
	if (pqpair == NULL) {
		return NULL;
	}

	pqpair->num_entries = (uint16_t)opts->io_queue_size;
	pqpair->flags.delay_cmd_submit = opts->delay_cmd_submit;
	qpair = &pqpair->qpair;

	if (nvme_qpair_init(qpair, qid, ctrlr, opts->qprio, opts->io_queue_requests,
			    opts->async_mode) != 0 ||
	    nvme_pcie_qpair_construct(qpair, opts) != 0) {
		nvme_pcie_qpair_destroy(qpair);
		return NULL;
	}
	return qpair;
}

/* Builders: the admin request arrives with a zeroed command; only the
 * fields the command defines are written. */

/* One admin command on an I/O queue, from its words. */
static int nvme_pcie_ctrlr_cmd_io_queue(struct velk_nvme_ctrlr *ctrlr, uint8_t opc,
					union velk_nvme_cmd_cdw10 cdw10,
					union velk_nvme_cmd_cdw11 cdw11, uint64_t prp1,
					velk_nvme_cmd_cb cb_fn, void *cb_arg)
{
	struct nvme_request *req = nvme_allocate_request_null(ctrlr->adminq, cb_fn, cb_arg);

	if (req == NULL) {
		return -ENOMEM;
	}
	req->cmd.opc = opc;
	req->cmd.cdw10_bits = cdw10;
	req->cmd.cdw11_bits = cdw11;
	req->cmd.dptr.prp.prp1 = prp1;
	return nvme_ctrlr_submit_admin_request(ctrlr, req);
}

/* Creation names the queue and its size, zero-based. */
static union velk_nvme_cmd_cdw10 nvme_pcie_create_io_q_cdw10(struct velk_nvme_qpair *io_que)
{
	union velk_nvme_cmd_cdw10 cdw10 = {};

	cdw10.create_io_q.qid = io_que->id;
	cdw10.create_io_q.qsize = nvme_pcie_qpair(io_que)->num_entries - 1;
	return cdw10;
}

static union velk_nvme_cmd_cdw10 nvme_pcie_delete_io_q_cdw10(struct velk_nvme_qpair *qpair)
{
	union velk_nvme_cmd_cdw10 cdw10 = {};

	cdw10.delete_io_q.qid = qpair->id;
	return cdw10;
}

int nvme_pcie_ctrlr_cmd_create_io_cq(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *io_que,
				     velk_nvme_cmd_cb cb_fn, void *cb_arg)
{
	union velk_nvme_cmd_cdw11 cdw11 = {};

	/* polled: no interrupt vector */
	cdw11.create_io_cq.pc = 1;
	return nvme_pcie_ctrlr_cmd_io_queue(ctrlr, VELK_NVME_OPC_CREATE_IO_CQ,
					    nvme_pcie_create_io_q_cdw10(io_que), cdw11,
					    nvme_pcie_qpair(io_que)->cpl_bus_addr, cb_fn, cb_arg);
}

int nvme_pcie_ctrlr_cmd_create_io_sq(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *io_que,
				     velk_nvme_cmd_cb cb_fn, void *cb_arg)
{
	union velk_nvme_cmd_cdw11 cdw11 = {};

	cdw11.create_io_sq.pc = 1;
	cdw11.create_io_sq.qprio = io_que->qprio;
	cdw11.create_io_sq.cqid = io_que->id;
	return nvme_pcie_ctrlr_cmd_io_queue(ctrlr, VELK_NVME_OPC_CREATE_IO_SQ,
					    nvme_pcie_create_io_q_cdw10(io_que), cdw11,
					    nvme_pcie_qpair(io_que)->cmd_bus_addr, cb_fn, cb_arg);
}

int nvme_pcie_ctrlr_cmd_delete_io_cq(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair,
				     velk_nvme_cmd_cb cb_fn, void *cb_arg)
{
	return nvme_pcie_ctrlr_cmd_io_queue(ctrlr, VELK_NVME_OPC_DELETE_IO_CQ,
					    nvme_pcie_delete_io_q_cdw10(qpair), {}, 0, cb_fn,
					    cb_arg);
}

int nvme_pcie_ctrlr_cmd_delete_io_sq(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair,
				     velk_nvme_cmd_cb cb_fn, void *cb_arg)
{
	return nvme_pcie_ctrlr_cmd_io_queue(ctrlr, VELK_NVME_OPC_DELETE_IO_SQ,
					    nvme_pcie_delete_io_q_cdw10(qpair), {}, 0, cb_fn,
					    cb_arg);
}

/* A deletion that found this command outstanding left the queue pair to
 * its completion; returns whether it was destroyed here. */
static bool nvme_pcie_qpair_destroy_deferred(struct velk_nvme_qpair *qpair)
{
	if (!nvme_pcie_qpair(qpair)->flags.defer_destruction) {
		return false;
	}
	nvme_pcie_qpair_destroy(qpair);
	return true;
}

/* A deferred clean-up has nobody else left to destroy the queue pair. */
void nvme_completion_sq_error_delete_cq_cb(void *arg, const struct velk_nvme_cpl *cpl)
{
	struct velk_nvme_qpair *qpair = (struct velk_nvme_qpair *)arg;
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);

	if (velk_nvme_cpl_is_error(cpl)) {
		VELK_LOG_AT_ERROR("delete_io_cq failed!\n");
	}
	pqpair->pcie_state = NVME_PCIE_QPAIR_FAILED;
	nvme_pcie_qpair_destroy_deferred(qpair);
}

/* While the clean-up runs, pcie_state keeps its WAIT_* value. */
static void nvme_pcie_qpair_delete_cq_after_error(struct velk_nvme_qpair *qpair)
{
	int rc = nvme_pcie_ctrlr_cmd_delete_io_cq(qpair->ctrlr, qpair,
						  nvme_completion_sq_error_delete_cq_cb, qpair);

	if (rc != 0) {
		VELK_LOG_AT_ERROR("Failed to send request to delete_io_cq with rc=%d\n", rc);
		nvme_pcie_qpair(qpair)->pcie_state = NVME_PCIE_QPAIR_FAILED;
	}
}

void nvme_completion_create_cq_cb(void *arg, const struct velk_nvme_cpl *cpl)
{
	struct velk_nvme_qpair *qpair = (struct velk_nvme_qpair *)arg;
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);

	if (nvme_pcie_qpair_destroy_deferred(qpair)) {
		return;
	}
	if (velk_nvme_cpl_is_error(cpl)) {
		pqpair->pcie_state = NVME_PCIE_QPAIR_FAILED;
		VELK_LOG_AT_ERROR("nvme_create_io_cq failed!\n");
		return;
	}
	if (nvme_pcie_ctrlr_cmd_create_io_sq(qpair->ctrlr, qpair, nvme_completion_create_sq_cb,
					     qpair) != 0) {
		VELK_LOG_AT_ERROR("Failed to send request to create_io_sq, deleting cq!\n");
		nvme_pcie_qpair_delete_cq_after_error(qpair);
		return;
	}
	pqpair->pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_SQ;
}

/* The shadow slots mirror the doorbell registers: the submission tail of
 * queue q at 2q, its completion head at 2q + 1, both scaled by the stride.
 * Without an event-index buffer every doorbell decision would read through
 * a null-based pointer, so both buffers are required. */
static void nvme_pcie_qpair_point_shadow_doorbells(struct velk_nvme_qpair *qpair)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct velk_nvme_ctrlr *ctrlr = qpair->ctrlr;
	uint32_t stride = nvme_pcie_ctrlr(ctrlr)->doorbell_stride_u32;
	uint32_t sq_slot = 2u * qpair->id * stride;
	uint32_t cq_slot = (2u * qpair->id + 1u) * stride;

	if (ctrlr->shadow_doorbell == NULL || ctrlr->eventidx == NULL) {
		pqpair->flags.has_shadow_doorbell = 0;
		return;
	}
	pqpair->shadow_doorbell.sq_tdbl = ctrlr->shadow_doorbell + sq_slot;
	pqpair->shadow_doorbell.cq_hdbl = ctrlr->shadow_doorbell + cq_slot;
	pqpair->shadow_doorbell.sq_eventidx = ctrlr->eventidx + sq_slot;
	pqpair->shadow_doorbell.cq_eventidx = ctrlr->eventidx + cq_slot;
	pqpair->flags.has_shadow_doorbell = 1;
}

void nvme_completion_create_sq_cb(void *arg, const struct velk_nvme_cpl *cpl)
{
	struct velk_nvme_qpair *qpair = (struct velk_nvme_qpair *)arg;
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);

	if (nvme_pcie_qpair_destroy_deferred(qpair)) {
		return;
	}
	if (velk_nvme_cpl_is_error(cpl)) {
		VELK_LOG_AT_ERROR("nvme_create_io_sq failed, deleting cq!\n");
		nvme_pcie_qpair_delete_cq_after_error(qpair);
		return;
	}
	pqpair->pcie_state = NVME_PCIE_QPAIR_READY;
	nvme_pcie_qpair_point_shadow_doorbells(qpair);
	nvme_pcie_qpair_reset(qpair);
}

/* An own record about to be replaced would otherwise be lost: destruction
 * frees only what stat points at last. */
static void nvme_pcie_qpair_bind_stat(struct nvme_pcie_qpair *pqpair,
				      struct velk_nvme_pcie_stat *stat)
{
	if (!pqpair->shared_stats && pqpair->stat != stat) {
		free(pqpair->stat);
	}
	pqpair->stat = stat;
	pqpair->shared_stats = true;
}

int _nvme_pcie_ctrlr_create_io_qpair(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair,
				     uint16_t /* qid */)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	int rc;

	if (qpair->poll_group != NULL) {
		nvme_pcie_qpair_bind_stat(
			pqpair, &((struct nvme_pcie_poll_group *)qpair->poll_group)->stats);
	} else if (pqpair->stat == NULL) {
		pqpair->stat =
			(struct velk_nvme_pcie_stat *)calloc(1, sizeof(struct velk_nvme_pcie_stat));
		if (pqpair->stat == NULL) {
			VELK_LOG_AT_ERROR("Failed to allocate qpair statistics\n");
			nvme_qpair_set_state(qpair, NVME_QPAIR_DISCONNECTED);
			return -ENOMEM;
		}
	}

	rc = nvme_pcie_ctrlr_cmd_create_io_cq(ctrlr, qpair, nvme_completion_create_cq_cb, qpair);
	if (rc != 0) {
		VELK_LOG_AT_ERROR("Failed to send request to create_io_cq\n");
		nvme_qpair_set_state(qpair, NVME_QPAIR_DISCONNECTED);
		return rc;
	}
	pqpair->pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_CQ;
	return 0;
}

int nvme_pcie_ctrlr_connect_qpair(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair)
{
	if (nvme_qpair_is_admin_queue(qpair)) {
		nvme_qpair_set_state(qpair, NVME_QPAIR_CONNECTED);
		return 0;
	}
	return _nvme_pcie_ctrlr_create_io_qpair(ctrlr, qpair, qpair->id);
}

/* The device keeps an I/O queue pair's queues until the deletion. */
void nvme_pcie_ctrlr_disconnect_qpair(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair)
{
	if (nvme_qpair_is_admin_queue(qpair) && ctrlr->is_disconnecting) {
		/* the admin queue's completion pass reports the end */
		nvme_ctrlr_disable(ctrlr);
		return;
	}
	nvme_transport_ctrlr_disconnect_qpair_done(qpair);
}

/* Sends one deletion and waits for it. A timed-out command still holds the
 * record as its callback argument, so the record goes with it. */
static int nvme_pcie_qpair_delete_and_wait(struct velk_nvme_ctrlr *ctrlr,
					   struct velk_nvme_qpair *qpair,
					   struct nvme_completion_poll_status *status, bool sq)
{
	int rc;

	if (sq) {
		rc = nvme_pcie_ctrlr_cmd_delete_io_sq(ctrlr, qpair, nvme_completion_poll_cb, status);
		if (rc != 0) {
			VELK_LOG_AT_ERROR("Failed to send request to delete_io_sq with rc=%d\n", rc);
		}
	} else {
		rc = nvme_pcie_ctrlr_cmd_delete_io_cq(ctrlr, qpair, nvme_completion_poll_cb, status);
		if (rc != 0) {
			VELK_LOG_AT_ERROR("Failed to send request to delete_io_cq with rc=%d\n", rc);
		}
	}
	if (rc != 0) {
		free(status);
		return rc;
	}
	rc = nvme_wait_for_completion(ctrlr->adminq, status);
	if (rc != 0 && !status->timed_out) {
		free(status);
	}
	return rc;
}

/* A creation command, or the clean-up Delete I/O CQ, is outstanding with
 * the queue pair as its argument exactly in these states. */
static bool nvme_pcie_qpair_creating(const struct nvme_pcie_qpair *pqpair)
{
	return pqpair->pcie_state == NVME_PCIE_QPAIR_WAIT_FOR_CQ ||
	       pqpair->pcie_state == NVME_PCIE_QPAIR_WAIT_FOR_SQ;
}

/* Both queues leave the device; the record must stay allocated until
 * nothing outstanding refers to it. Returns whether both deletions
 * completed. */
static bool nvme_pcie_qpair_delete_queues(struct velk_nvme_ctrlr *ctrlr,
					  struct velk_nvme_qpair *qpair)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct nvme_completion_poll_status *status;

	/* the creation callbacks run inside these polls */
	while (nvme_pcie_qpair_creating(pqpair)) {
		if (velk_nvme_qpair_process_completions(ctrlr->adminq, 0) < 0) {
			break;
		}
	}

	status = (struct nvme_completion_poll_status *)calloc(1, sizeof(*status));
	if (status == NULL) {
		VELK_LOG_AT_ERROR("Failed to allocate status tracker\n");
		return false;
	}
	if (nvme_pcie_qpair_delete_and_wait(ctrlr, qpair, status, true) != 0) {
		return false;
	}
	if (qpair->active_proc == nvme_ctrlr_get_current_process(ctrlr)) {
		nvme_pcie_qpair_process_completions(qpair, 0);
	}
	/* the first answer must not pass for the second's */
	memset(status, 0, sizeof(*status));
	if (nvme_pcie_qpair_delete_and_wait(ctrlr, qpair, status, false) != 0) {
		return false;
	}
	free(status);
	return true;
}

static void nvme_pcie_qpair_clear_shadow_doorbells(struct velk_nvme_qpair *qpair)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);

	if (!pqpair->flags.has_shadow_doorbell || qpair->ctrlr->shadow_doorbell == NULL) {
		return;
	}
	*pqpair->shadow_doorbell.sq_tdbl = 0;
	*pqpair->shadow_doorbell.cq_hdbl = 0;
	*pqpair->shadow_doorbell.sq_eventidx = 0;
	*pqpair->shadow_doorbell.cq_eventidx = 0;
}

int nvme_pcie_ctrlr_delete_io_qpair(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);

	assert(ctrlr != NULL);

	if (!ctrlr->is_removed) {
		if (ctrlr->prepare_for_reset) {
			nvme_pcie_qpair_clear_shadow_doorbells(qpair);
		} else if (nvme_pcie_qpair_delete_queues(ctrlr, qpair)) {
			nvme_pcie_qpair_clear_shadow_doorbells(qpair);
		}
	}

	if (!qpair->no_deletion_notification_needed) {
		nvme_pcie_qpair_abort_trackers(qpair, 1);
	}
	/* the outstanding command's completion destroys it */
	if (nvme_pcie_qpair_creating(pqpair)) {
		pqpair->flags.defer_destruction = 1;
	} else {
		nvme_pcie_qpair_destroy(qpair);
	}
	return 0;
}
