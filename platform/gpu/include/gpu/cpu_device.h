// The CPU device: the subset of the CUDA runtime, driver API and device dialect that the
// project's GPU code uses, executed on the host's cores.
#pragma once
#error "The CPU device is not built yet"
