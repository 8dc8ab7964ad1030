// libfennick: GPU stereo depth engine. Public interface for host programs.
#pragma once

#include <cstdint>

// Version of the engine as a decimal number (major, minor and build digits).
uint32_t getDepthEngineVersion();
