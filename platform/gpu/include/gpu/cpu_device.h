// The CPU device: the subset of the CUDA runtime, driver API and device dialect that the
// project's GPU code uses, executed on the host's cores. Included through gpu/runtime.h.
#pragma once

#ifndef KQGPU_RUNTIME_H
#error "gpu/cpu_device.h is part of the CPU device: include gpu/runtime.h instead"
#endif

#include "gpu/cpu/dialect.h"
#include "gpu/cpu/host_api.h"
#include "gpu/cpu/launch.h"
#include "gpu/cpu/phases.h"
#include "gpu/cpu/texture.h"
#include "gpu/cpu/types.h"
