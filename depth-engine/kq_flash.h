// Internals of the Flash pipeline shared by its entry points and its tests: the deviation of the
// level-0 selection and the record of a frame's first error.
#pragma once

#include <cstdint>

#include "gpu/npp.h"
#include "gpu/runtime.h"

// Deviation of the level-0 winner-take-all selection from the data weight lambda, the coupling
// theta and the hypothesis offset o: 1.4142 * sqrt((lambda + 4 o^2 / (2 theta)) * 81 / 6).
// 4 o^2 is formed in integers (without overflow for any offset), the bracket in single precision,
// the square root and the product in double precision; the result is rounded to single precision.
float flashLevel0Sigma(float lambdaData, float coupling, int32_t offset);

// The first error of one frame. Construction clears any error left pending by earlier calls, so
// that only the frame's own errors are reported. Stage launches report nothing themselves: each
// note() reads (and clears) the pending launch error as well.
class FrameErrors {
public:
    FrameErrors() { cudaGetLastError(); }

    // Records the result of a runtime call (or only the pending launch errors); true while the
    // frame has met no error.
    bool note(cudaError_t result = cudaSuccess)
    {
        const cudaError_t pending = cudaGetLastError();
        if (first_ == cudaSuccess) first_ = result != cudaSuccess ? result : pending;
        return first_ == cudaSuccess;
    }

    // An image function's status: its launch error when one is pending, else a refused call
    // (null pointer, bad step or size) counts as an invalid value.
    bool noteNpp(NppStatus status)
    {
        const cudaError_t pending = cudaGetLastError();
        if (pending != cudaSuccess) return note(pending);
        return note(status == NPP_SUCCESS ? cudaSuccess : cudaErrorInvalidValue);
    }

    cudaError_t first() const { return first_; }

private:
    cudaError_t first_ = cudaSuccess;
};
