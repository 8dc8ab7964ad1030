// Per-element products of the tracking normal equations: row i holds Ji Jj w for j = i .. 6 and
// Ji w for the offset column 7; the right-hand side Jk times the weighted residual.
#include "Modules/Tracking/kq_trackingElements.h"
#include "Modules/Tracking/tracking.h"

namespace {

// Row products of element e: a[k] = J[0] J[k] w for the row's columns and a[kColumns] = J[0] w,
// J[0] being the row's own column.
template <int kColumns>
__device__ inline void rowProducts(uint32_t e, const float* const (&J)[kColumns],
                                   float* const (&a)[kColumns + 1], const float* weight)
{
    const float j = J[0][e], w = weight[e];
    for (int k = 0; k < kColumns; ++k) a[k][e] = j * J[k][e] * w;
    a[kColumns][e] = j * w;
}

}  // namespace

__global__ void normalEquationsRow0Kernel(const float* J0, const float* J1, const float* J2,
                                          const float* J3, const float* J4, const float* J5,
                                          const float* J6, float* a00, float* a01, float* a02,
                                          float* a03, float* a04, float* a05, float* a06,
                                          float* a07, const float* weight, uint32_t nbElements)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    const float* const J[] = {J0, J1, J2, J3, J4, J5, J6};
    float* const a[] = {a00, a01, a02, a03, a04, a05, a06, a07};
    rowProducts<7>(e, J, a, weight);
}

__global__ void normalEquationsRow1Kernel(const float* J1, const float* J2, const float* J3,
                                          const float* J4, const float* J5, const float* J6,
                                          float* a11, float* a12, float* a13, float* a14,
                                          float* a15, float* a16, float* a17, const float* weight,
                                          uint32_t nbElements)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    const float* const J[] = {J1, J2, J3, J4, J5, J6};
    float* const a[] = {a11, a12, a13, a14, a15, a16, a17};
    rowProducts<6>(e, J, a, weight);
}

__global__ void normalEquationsRow2Kernel(const float* J2, const float* J3, const float* J4,
                                          const float* J5, const float* J6, float* a22, float* a23,
                                          float* a24, float* a25, float* a26, float* a27,
                                          const float* weight, uint32_t nbElements)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    const float* const J[] = {J2, J3, J4, J5, J6};
    float* const a[] = {a22, a23, a24, a25, a26, a27};
    rowProducts<5>(e, J, a, weight);
}

__global__ void normalEquationsRow3Kernel(const float* J3, const float* J4, const float* J5,
                                          const float* J6, float* a33, float* a34, float* a35,
                                          float* a36, float* a37, const float* weight,
                                          uint32_t nbElements)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    const float* const J[] = {J3, J4, J5, J6};
    float* const a[] = {a33, a34, a35, a36, a37};
    rowProducts<4>(e, J, a, weight);
}

__global__ void normalEquationsRow4Kernel(const float* J4, const float* J5, const float* J6,
                                          float* a44, float* a45, float* a46, float* a47,
                                          const float* weight, uint32_t nbElements)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    const float* const J[] = {J4, J5, J6};
    float* const a[] = {a44, a45, a46, a47};
    rowProducts<3>(e, J, a, weight);
}

__global__ void normalEquationsRow5Kernel(const float* J5, const float* J6, float* a55, float* a56,
                                          float* a57, const float* weight, uint32_t nbElements)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    const float* const J[] = {J5, J6};
    float* const a[] = {a55, a56, a57};
    rowProducts<2>(e, J, a, weight);
}

__global__ void normalEquationsRow6Kernel(const float* J6, float* a66, float* a67,
                                          const float* weight, uint32_t nbElements)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    const float* const J[] = {J6};
    float* const a[] = {a66, a67};
    rowProducts<1>(e, J, a, weight);
}

__global__ void normalEquationsRhsKernel(const float* J0, const float* J1, const float* J2,
                                         const float* J3, const float* J4, const float* J5,
                                         const float* J6, float* b0, float* b1, float* b2,
                                         float* b3, float* b4, float* b5, float* b6,
                                         const float* weightedResidu, uint32_t nbElements)
{
    const uint32_t e = elementIndex();
    if (e >= nbElements) return;
    const float r = weightedResidu[e];
    b0[e] = J0[e] * r;
    b1[e] = J1[e] * r;
    b2[e] = J2[e] * r;
    b3[e] = J3[e] * r;
    b4[e] = J4[e] * r;
    b5[e] = J5[e] * r;
    b6[e] = J6[e] * r;
}

void computeNormalEquationsRow0(const float* J0, const float* J1, const float* J2, const float* J3,
                                const float* J4, const float* J5, const float* J6, float* _a00,
                                float* _a01, float* _a02, float* _a03, float* _a04, float* _a05,
                                float* _a06, float* _a07, const float* d_pWeight,
                                uint32_t nbElements, dim3 dimGrid, dim3 dimBlock)
{
    GPU_LAUNCH(normalEquationsRow0Kernel, dimGrid, dimBlock, 0, 0)
    (J0, J1, J2, J3, J4, J5, J6, _a00, _a01, _a02, _a03, _a04, _a05, _a06, _a07, d_pWeight,
     nbElements);
}

void computeNormalEquationsRow1(const float* J1, const float* J2, const float* J3, const float* J4,
                                const float* J5, const float* J6, float* _a11, float* _a12,
                                float* _a13, float* _a14, float* _a15, float* _a16, float* _a17,
                                const float* d_pWeight, uint32_t nbElements, dim3 dimGrid,
                                dim3 dimBlock)
{
    GPU_LAUNCH(normalEquationsRow1Kernel, dimGrid, dimBlock, 0, 0)
    (J1, J2, J3, J4, J5, J6, _a11, _a12, _a13, _a14, _a15, _a16, _a17, d_pWeight, nbElements);
}

void computeNormalEquationsRow2(const float* J2, const float* J3, const float* J4, const float* J5,
                                const float* J6, float* _a22, float* _a23, float* _a24, float* _a25,
                                float* _a26, float* _a27, const float* d_pWeight,
                                uint32_t nbElements, dim3 dimGrid, dim3 dimBlock)
{
    GPU_LAUNCH(normalEquationsRow2Kernel, dimGrid, dimBlock, 0, 0)
    (J2, J3, J4, J5, J6, _a22, _a23, _a24, _a25, _a26, _a27, d_pWeight, nbElements);
}

void computeNormalEquationsRow3(const float* J3, const float* J4, const float* J5, const float* J6,
                                float* _a33, float* _a34, float* _a35, float* _a36, float* _a37,
                                const float* d_pWeight, uint32_t nbElements, dim3 dimGrid,
                                dim3 dimBlock)
{
    GPU_LAUNCH(normalEquationsRow3Kernel, dimGrid, dimBlock, 0, 0)
    (J3, J4, J5, J6, _a33, _a34, _a35, _a36, _a37, d_pWeight, nbElements);
}

void computeNormalEquationsRow4(const float* J4, const float* J5, const float* J6, float* _a44,
                                float* _a45, float* _a46, float* _a47, const float* d_pWeight,
                                uint32_t nbElements, dim3 dimGrid, dim3 dimBlock)
{
    GPU_LAUNCH(normalEquationsRow4Kernel, dimGrid, dimBlock, 0, 0)
    (J4, J5, J6, _a44, _a45, _a46, _a47, d_pWeight, nbElements);
}

void computeNormalEquationsRow5(const float* J5, const float* J6, float* _a55, float* _a56,
                                float* _a57, const float* d_pWeight, uint32_t nbElements,
                                dim3 dimGrid, dim3 dimBlock)
{
    GPU_LAUNCH(normalEquationsRow5Kernel, dimGrid, dimBlock, 0, 0)
    (J5, J6, _a55, _a56, _a57, d_pWeight, nbElements);
}

void computeNormalEquationsRow6(const float* J6, float* _a66, float* _a67, const float* d_pWeight,
                                uint32_t nbElements, dim3 dimGrid, dim3 dimBlock)
{
    GPU_LAUNCH(normalEquationsRow6Kernel, dimGrid, dimBlock, 0, 0)
    (J6, _a66, _a67, d_pWeight, nbElements);
}

void computeNormalEquationsRhs(const float* J0, const float* J1, const float* J2, const float* J3,
                               const float* J4, const float* J5, const float* J6, float* _b0,
                               float* _b1, float* _b2, float* _b3, float* _b4, float* _b5,
                               float* _b6, const float* d_pWeightedResidu, uint32_t nbElements,
                               dim3 dimGrid, dim3 dimBlock)
{
    GPU_LAUNCH(normalEquationsRhsKernel, dimGrid, dimBlock, 0, 0)
    (J0, J1, J2, J3, J4, J5, J6, _b0, _b1, _b2, _b3, _b4, _b5, _b6, d_pWeightedResidu, nbElements);
}
