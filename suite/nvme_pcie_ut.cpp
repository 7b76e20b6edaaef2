/* The PCIe transport's test suite. One unit with the transport and the
 * doubles, so that the tests reach the transport's file-local functions. */
#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"

#include "lib/nvme/nvme_pcie.cpp"

#include "doubles/test_env.cpp"
#include "doubles/nvme/common_stubs.h"
#include "suite/nvme_pcie_doubles.h"

#include <sys/uio.h>

#include <cstdint>

/* A scattered payload: the builders walk it only through the two callbacks
 * below, with a pointer to this record as their argument. */
struct nvme_pcie_ut_bdev_io {
	struct iovec iovs[NVME_TRACKER_MAX_SGL_DESCRIPTORS];
	int iovpos;
};

/* An offset may only fall on an element boundary. */
[[maybe_unused]] static void nvme_pcie_ut_reset_sgl(void *cb_arg, uint32_t offset)
{
	struct nvme_pcie_ut_bdev_io *bio = (struct nvme_pcie_ut_bdev_io *)cb_arg;
	struct iovec *iov;

	for (bio->iovpos = 0; bio->iovpos < (int)NVME_TRACKER_MAX_SGL_DESCRIPTORS; bio->iovpos++) {
		iov = &bio->iovs[bio->iovpos];
		if (offset == 0) {
			break;
		}
		VELK_UT_FATAL_CHECK(offset >= iov->iov_len);
		offset -= iov->iov_len;
	}

	VELK_UT_FATAL_CHECK(offset == 0);
	VELK_UT_FATAL_CHECK(bio->iovpos < (int)NVME_TRACKER_MAX_SGL_DESCRIPTORS);
}

[[maybe_unused]] static int nvme_pcie_ut_next_sge(void *cb_arg, void **address, uint32_t *length)
{
	struct nvme_pcie_ut_bdev_io *bio = (struct nvme_pcie_ut_bdev_io *)cb_arg;
	struct iovec *iov;

	VELK_UT_FATAL_CHECK(bio->iovpos < (int)NVME_TRACKER_MAX_SGL_DESCRIPTORS);

	iov = &bio->iovs[bio->iovpos];
	*address = iov->iov_base;
	*length = (uint32_t)iov->iov_len;
	bio->iovpos++;

	return 0;
}

static void test_shadow_doorbell_update(void)
{
	bool ret;

	/* 5 past the event index but only 1 past the old index: the event
	 * index was passed before this update */
	ret = nvme_pcie_qpair_need_event(10, 15, 14);
	CU_ASSERT(ret == false);

	/* the update from 14 to 15 crosses the event index */
	ret = nvme_pcie_qpair_need_event(14, 15, 14);
	CU_ASSERT(ret == true);
}

static void test_nvme_pcie_ctrlr_regs_get_set(void)
{
	struct nvme_pcie_ctrlr pctrlr = {};
	volatile struct velk_nvme_registers regs = {};
	uint32_t value_4;
	uint64_t value_8;
	int rc;

	pctrlr.regs = &regs;

	rc = nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 8, 4);
	CU_ASSERT(rc == 0);

	rc = nvme_pcie_ctrlr_get_reg_4(&pctrlr.ctrlr, 8, &value_4);
	CU_ASSERT(rc == 0);
	CU_ASSERT(value_4 == 4);

	rc = nvme_pcie_ctrlr_set_reg_8(&pctrlr.ctrlr, 0, 0x100000000);
	CU_ASSERT(rc == 0);

	rc = nvme_pcie_ctrlr_get_reg_8(&pctrlr.ctrlr, 0, &value_8);
	CU_ASSERT(rc == 0);
	CU_ASSERT(value_8 == 0x100000000);
}

int main(int argc, char **argv)
{
	CU_pSuite suite = NULL;
	unsigned int num_failures;

	CU_initialize_registry();

	suite = CU_add_suite("nvme_pcie", NULL, NULL);
	CU_ADD_TEST(suite, test_shadow_doorbell_update);
	CU_ADD_TEST(suite, test_nvme_pcie_ctrlr_regs_get_set);

	num_failures = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return num_failures;
}
