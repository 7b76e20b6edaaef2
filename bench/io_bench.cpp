/* Submits contiguous one-page requests on an I/O queue pair of 512 entries
 * and completes them by writing completion entries into its ring, as the
 * device would, batch after batch, so that both rings wrap. Submission and
 * the completion pass each sit behind their own call, so that callgrind
 * gives their costs apart from the builder's and the callback's
 * (bench/io_cost.sh reads them).
 *
 * Usage: io_bench [BATCHES]   (default 1000, of 128 commands each) */
#include "lib/nvme/nvme_pcie.cpp"

#include "doubles/test_env.cpp"
#include "doubles/nvme/common_stubs.h"
#include "suite/nvme_pcie_doubles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint16_t kEntries = 512;
constexpr uint32_t kBatch = 128; /* the queue pair's completion cap */
constexpr uint32_t kPageSize = 4096;

/* Through volatile pointers, so that each stays one function in the
 * profile. */
auto *volatile g_submit = nvme_pcie_qpair_submit_request;
auto *volatile g_process = nvme_pcie_qpair_process_completions;

struct bench_ctx {
	struct nvme_pcie_ctrlr pctrlr;
	uint32_t doorbells[4];
	struct velk_nvme_pcie_stat stat;
	struct nvme_pcie_qpair *pqpair;
	struct nvme_request reqs[kEntries];
	/* the device's side of the completion ring */
	uint16_t cq_tail;
	uint16_t phase;
	uint16_t cids[kBatch];
	unsigned long done;
};

struct bench_ctx g_ctx;
alignas(4096) uint8_t g_page[kPageSize];

[[gnu::noinline]] void io_done(void *arg, const struct velk_nvme_cpl *cpl)
{
	struct bench_ctx *ctx = (struct bench_ctx *)arg;

	ctx->done += !velk_nvme_cpl_is_error(cpl);
}

bool setup(void)
{
	struct bench_ctx *ctx = &g_ctx;
	struct velk_nvme_qpair *qpair;

	ctx->pctrlr.ctrlr.trid.trtype = VELK_NVME_TRANSPORT_PCIE;
	ctx->pctrlr.ctrlr.page_size = kPageSize;
	ctx->pctrlr.doorbell_base = ctx->doorbells;
	ctx->pctrlr.doorbell_stride_u32 = 1;
	ctx->pqpair = (struct nvme_pcie_qpair *)velk_zmalloc(sizeof(*ctx->pqpair), 64, NULL,
							     VELK_ENV_ANY_SOCKET, VELK_MEM_SHARED);
	if (ctx->pqpair == NULL) {
		return false;
	}
	qpair = &ctx->pqpair->qpair;
	ctx->pqpair->num_entries = kEntries;
	ctx->pqpair->stat = &ctx->stat;
	nvme_qpair_init(qpair, 1, &ctx->pctrlr.ctrlr, VELK_NVME_QPRIO_URGENT, kEntries, false);
	if (nvme_pcie_qpair_construct(qpair, NULL) != 0) {
		return false;
	}
	nvme_qpair_set_state(qpair, NVME_QPAIR_CONNECTED);
	for (auto &req : ctx->reqs) {
		req.qpair = qpair;
		STAILQ_INSERT_HEAD(&qpair->free_req, &req, stailq);
	}
	ctx->phase = 1;
	return true;
}

[[gnu::noinline]] bool bench_submit(void)
{
	struct bench_ctx *ctx = &g_ctx;
	struct velk_nvme_qpair *qpair = &ctx->pqpair->qpair;

	for (uint32_t i = 0; i < kBatch; i++) {
		struct nvme_request *req =
			nvme_allocate_request_contig(qpair, g_page, kPageSize, io_done, ctx);

		if (req == NULL) {
			return false;
		}
		req->cmd.opc = VELK_NVME_OPC_WRITE;
		if (g_submit(qpair, req) != 0) {
			return false;
		}
		ctx->cids[i] = req->cmd.cid;
	}
	return true;
}

/* The device completes the batch in submission order. */
void device_complete(void)
{
	struct bench_ctx *ctx = &g_ctx;
	struct nvme_pcie_qpair *pqpair = ctx->pqpair;

	for (uint32_t i = 0; i < kBatch; i++) {
		struct velk_nvme_cpl *cpl = &pqpair->cpl[ctx->cq_tail];

		memset(cpl, 0, sizeof(*cpl));
		cpl->cid = ctx->cids[i];
		cpl->sqhd = pqpair->sq_tail;
		cpl->status.p = ctx->phase;
		if (++ctx->cq_tail == kEntries) {
			ctx->cq_tail = 0;
			ctx->phase = !ctx->phase;
		}
	}
}

[[gnu::noinline]] bool bench_complete(void)
{
	struct bench_ctx *ctx = &g_ctx;

	device_complete();
	return g_process(&ctx->pqpair->qpair, 0) == (int32_t)kBatch;
}

} // namespace

int main(int argc, char **argv)
{
	unsigned long batches = 1000;
	char *end = NULL;

	if (argc == 2) {
		batches = strtoul(argv[1], &end, 10);
	}
	if (argc > 2 || batches == 0 || (end != NULL && *end != '\0')) {
		fprintf(stderr, "usage: %s [BATCHES]\n", argv[0]);
		return 1;
	}
	if (!setup()) {
		fprintf(stderr, "io_bench: queue pair construction failed\n");
		return 1;
	}

	for (unsigned long n = 0; n < batches; n++) {
		if (!bench_submit() || !bench_complete()) {
			fprintf(stderr, "io_bench: batch %lu failed\n", n);
			return 1;
		}
	}

	bool ok = g_ctx.done == batches * kBatch && g_ctx.pqpair->qpair.queue_depth == 0;
	printf("%lu batches of %u commands, %lu completed, %s\n", batches, kBatch, g_ctx.done,
	       ok ? "ok" : "FAILED");
	return ok ? 0 : 1;
}
