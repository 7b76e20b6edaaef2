/* Builds PRP lists for contiguous payloads of 1, 8, 64 and 503 pages, each
 * size in its own function, so that callgrind can give the appender's and the
 * translation's costs per size (bench/prp_cost.sh reads them).
 *
 * Usage: prp_bench [ITERATIONS]   (default 1000) */
#include <cstdint>

/* Out of line, as the environment's translation is to the transport, so that
 * callgrind counts it apart: inlined, the double's checks could leave the
 * loop and the figure would no longer hold a translation per page. */
[[gnu::noinline]] uint64_t velk_vtophys(const void *buf, uint64_t *size);

#include "lib/nvme/nvme_pcie.cpp"

#include "doubles/test_env.cpp"
#include "doubles/nvme/common_stubs.h"
#include "suite/nvme_pcie_doubles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kPageSize = 4096;
/* Never dereferenced: the translation double maps it to itself. */
constexpr uintptr_t kPayload = 0x100000;
/* Marks PRP2 as pointing at the list, not at a page. */
constexpr uint64_t kListBusAddr = 0xDEADBEEF;

/* Through a volatile pointer, so the appender stays one function in the
 * profile even where the compiler would inline it into the loop. */
auto *volatile g_append = nvme_pcie_prp_list_append;

struct bench_ctx {
	struct velk_nvme_ctrlr ctrlr;
	struct nvme_request req;
	struct nvme_tracker tr;
};

struct bench_ctx g_ctx;

/* Inlined into each size's function: the profile names the caller. */
[[gnu::always_inline]] inline bool bench_pages(uint32_t pages, unsigned long iterations)
{
	struct bench_ctx *ctx = &g_ctx;
	uint64_t prp2 = pages == 1 ? 0 : pages == 2 ? kPayload + kPageSize : kListBusAddr;
	uint32_t prp_index;
	unsigned long failed = 0;

	for (unsigned long n = 0; n < iterations; n++) {
		prp_index = 0;
		int rc = g_append(&ctx->ctrlr, &ctx->tr, &prp_index, (void *)kPayload,
				  (size_t)pages * kPageSize, kPageSize);
		failed += rc != 0 || prp_index != pages || ctx->req.cmd.dptr.prp.prp2 != prp2;
	}
	printf("pages %3u: %lu appends, prp_index %u, %s\n", pages, iterations, prp_index,
	       failed == 0 ? "ok" : "FAILED");
	return failed == 0;
}

[[gnu::noinline]] bool bench_pages_1(unsigned long iterations)
{
	return bench_pages(1, iterations);
}

[[gnu::noinline]] bool bench_pages_8(unsigned long iterations)
{
	return bench_pages(8, iterations);
}

[[gnu::noinline]] bool bench_pages_64(unsigned long iterations)
{
	return bench_pages(64, iterations);
}

[[gnu::noinline]] bool bench_pages_503(unsigned long iterations)
{
	return bench_pages(NVME_MAX_PRP_LIST_ENTRIES, iterations);
}

} // namespace

int main(int argc, char **argv)
{
	unsigned long iterations = 1000;
	char *end = NULL;
	bool ok = true;

	if (argc == 2) {
		iterations = strtoul(argv[1], &end, 10);
	}
	if (argc > 2 || iterations == 0 || (end != NULL && *end != '\0')) {
		fprintf(stderr, "usage: %s [ITERATIONS]\n", argv[0]);
		return 1;
	}

	/* Every page goes through velk_vtophys, as for a real PCIe device. */
	g_ctx.ctrlr.trid.trtype = VELK_NVME_TRANSPORT_PCIE;
	g_ctx.tr.req = &g_ctx.req;
	g_ctx.tr.prp_sgl_bus_addr = kListBusAddr;

	ok &= bench_pages_1(iterations);
	ok &= bench_pages_8(iterations);
	ok &= bench_pages_64(iterations);
	ok &= bench_pages_503(iterations);
	return ok ? 0 : 1;
}
