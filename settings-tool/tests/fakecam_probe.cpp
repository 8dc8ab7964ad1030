// A program that links no test code, run with the preloaded fake camera: it finds the camera
// and prints what it reads, as the tool's poll does.
//   fakecam_probe [NEXT_SCENARIO]
// With NEXT_SCENARIO, the file is renamed over $ORVIK_FAKECAM_SCENARIO after the first probe and
// the probe runs again in the same process.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "linuxStereoGrabber.h"

namespace {

void probe()
{
    int index = -1;
    if (!findDevicePath_linux(index)) {
        std::printf("no camera\n");
        return;
    }
    LinuxStereoGrabber grabber("/dev/video" + std::to_string(index));
    const int serial = grabber.getORVIKSerialNumber();
    const int firmware = grabber.getORVIKFirmwareVersion();
    std::printf("index=%d serial=%d firmware=%d\n", index, serial, firmware);
}

}  // namespace

int main(int argc, char** argv)
{
    probe();
    if (argc > 1) {
        const char* scenario = std::getenv("ORVIK_FAKECAM_SCENARIO");
        if (!scenario || std::rename(argv[1], scenario) != 0) {
            std::perror("rename");
            return 1;
        }
        probe();
    }
    return 0;
}
