/*
 * Implements the handle lifetime and the parameter presets of the interface. createDepthHandle
 * allocates a zeroed StereoDispGpu with calloc. destroyDepthHandle retires it, frees it with
 * std::free and resets the device only once no other handle is enabled, so a handle must come from
 * createDepthHandle. getDepthEngineVersion writes a fixed number. The two presets write only
 * scalar tuning fields of ComputeParam, never its image pointers or pitches, so a host may call
 * them before or after filling those.
 */
#include "fennick.h"

#include <cstdlib>

#include "gpu/runtime.h"
#include "kq_depthorvikmemory.h"

uint32_t createDepthHandle(void** handle)
{
    // A null out-pointer returns 1, the failure code, not the 8 that the other calls give for
    // null.
    if (!handle) return kDepthCudaFailure;
    // Zeroed, so that a fresh handle reads as disabled with no buffers.
    *handle = std::calloc(1, sizeof(StereoDispGpu));
    // On allocation failure *handle is left null and 1 is returned.
    return *handle ? kDepthSuccess : kDepthCudaFailure;
}

uint32_t destroyDepthHandle(void* handle)
{
    if (!handle) return kDepthRefused;
    // The buffers are released before the host block is freed, because retiring reads the context
    // stored in that block.
    retireDepthHandle(*static_cast<StereoDispGpu*>(handle));
    std::free(handle);
    // A reset of a shared (primary) context would free the buffers of the handles still enabled,
    // on any device: it waits for the last one.
    if (enabledDepthHandleCount() > 0) return kDepthSuccess;
    // The reset's cudaError_t is returned as it is, so this call's codes are CUDA errors, with 0
    // for success.
    return static_cast<uint32_t>(cudaDeviceReset());
}

uint32_t getDepthEngineVersion(uint32_t* version)
{
    if (!version) return kDepthRefused;
    *version = 1153004u;
    return kDepthSuccess;
}

// Fields not named here, such as the iteration counts and every pointer and pitch, keep their
// values; a zero-initialised ComputeParam leaves them at 0.
uint32_t setComputeParamDefaultsFlash(ComputeParam* p, bool)
{
    if (!p) return kDepthRefused;
    p->_lambdaAbsoluteDifference = 254.99666f;
    p->_lambdaCensusScore = 14.8959875f;
    p->_lambdaAbsoluteDifferenceGradient = 122.83982f;
    p->_colorThreshold = 62;
    p->_activCrossAggregationLine = true;
    p->_offsetDisparityRefinement = 5;
    p->_tetaCouplingTv = 0.2f;
    p->_tetaCouplingAdCensus = 0.76577616f;
    p->_lambdaDataTv = 70.0f;
    p->_lambdaDataAdCensus = 93.52293f;
    p->_epsilonHuberTv = 0.005f;
    p->_useAlphaBetaTv = true;
    p->_alphaTv = 4.818672f;
    p->_betaTv = 4.995409f;
    p->_activtemporalFiltering = false;
    p->_activMedianFilterTv = true;
    p->_occlusionThreshold = 2.1f;
    p->_activOcclusionDetection = true;
    p->_colorInputImage = true;
    p->_activCbaFilter = false;
    p->_colorThresholdCbaFilter = 16;
    p->_horizontalSpaceThresholdCbaFilter = 9746;
    p->_verticalSpaceThresholdCbaFilter = 5;
    p->_activTvFilter = false;
    p->_tetaCouplingTvFilter = 0.2f;
    p->_lambdaDataTvFilter = 3.0f;
    p->_alphaTvFilter = 16.16724f;
    p->_betaTvFilter = 11036.497f;
    p->_uScaleTvFilter = 8.0f;
    p->_vScaleTvFilter = 8.0f;
    // The preset turns the score download on; a host without a score buffer clears the flag after
    // the call.
    p->_activScoreDownload = true;
    p->_lambdaDataEPROF = 7.0f;
    p->_epsilonEPROF = 20.0f;
    p->_activeCTMF = false;
    p->_ecartTypeCensus = 0.712225f;
    p->_ecartTypeImage = 0.1586796f;
    p->_ecartTypeFindMin = 0.0008455247f;
    p->_scaleLevel3 = 33.395298f;
    p->_scaleLevel2 = 70.48109f;
    p->_scaleLevel1 = 6.037607f;
    p->_scaleLevel0 = 591.5195f;
    return kDepthSuccess;
}

// The Dragon pipeline does not read _betaTvFilter, so its preset leaves it as it was.
uint32_t setComputeParamDefaultsDragon(ComputeParam* p, bool)
{
    if (!p) return kDepthRefused;
    p->_lambdaAbsoluteDifference = 54.312866f;
    p->_lambdaCensusScore = 47.665874f;
    p->_lambdaAbsoluteDifferenceGradient = 172.0073f;
    p->_colorThreshold = 99;
    p->_activCrossAggregationLine = true;
    p->_offsetDisparityRefinement = 39;
    p->_tetaCouplingTv = 0.08675f;
    p->_tetaCouplingAdCensus = 2.7883577f;
    p->_lambdaDataTv = 5.390594f;
    p->_lambdaDataAdCensus = 31.412436f;
    p->_epsilonHuberTv = 0.0805129f;
    p->_useAlphaBetaTv = true;
    p->_alphaTv = 7.5996933f;
    p->_betaTv = 5497.395f;
    p->_activtemporalFiltering = true;
    p->_activMedianFilterTv = false;
    p->_occlusionThreshold = 1.9f;
    p->_activOcclusionDetection = false;
    p->_colorInputImage = true;
    p->_activCbaFilter = true;
    p->_colorThresholdCbaFilter = 16;
    p->_horizontalSpaceThresholdCbaFilter = 8330;
    p->_verticalSpaceThresholdCbaFilter = 5;
    p->_activTvFilter = false;
    p->_tetaCouplingTvFilter = 0.500146f;
    p->_lambdaDataTvFilter = 3.000595f;
    p->_alphaTvFilter = 1.0f;
    p->_uScaleTvFilter = 39.362465f;
    p->_vScaleTvFilter = 14127.586f;
    p->_activScoreDownload = true;
    p->_lambdaDataEPROF = 18.9921f;
    p->_epsilonEPROF = 28.874306f;
    p->_activeCTMF = true;
    p->_ecartTypeCensus = 0.016319f;
    p->_ecartTypeImage = 1.081473f;
    p->_ecartTypeFindMin = 0.07374922f;
    p->_scaleLevel3 = 95.31945f;
    p->_scaleLevel2 = 100.13347f;
    p->_scaleLevel1 = 64.86206f;
    p->_scaleLevel0 = 11.146837f;
    return kDepthSuccess;
}
