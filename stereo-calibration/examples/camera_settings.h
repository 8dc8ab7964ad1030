// The camera's factory calibration in a settings file of the camera's settings tool
// (SN<serial>.conf), as the calibration demo reads it: INI text whose groups LEFT_CAM_<R>,
// RIGHT_CAM_<R> and STEREO hold the calibration of each resolution R.
#pragma once

#include <KQCalibration.h>

#include <opencv2/core.hpp>
#include <string>

namespace kq::demo {

// The whole content of a readable regular file; false for a file that cannot be opened, is not a
// regular file (a directory, a device, a FIFO) or fails to read. The demo reads its images so
// too, so that a FIFO or a device is refused instead of read for ever.
bool readRegularFile(const std::string& file, std::string& text);

// Reads into p the groups of the resolution `size` from the settings file `file` and prints what
// it read. R = 2K (2208 x 1242), FHD (1920 x 1080), HD (1280 x 720) or VGA (640 x 480); keys fx,
// fy, cx, cy, k1 of each camera (the other distortion terms are 0), STEREO/BaseLine (the
// baseline, millimetres) and STEREO/CV_<R> (the rotation about the vertical axis, radians). A
// missing key takes the settings tool's default, named on one line of the standard error, and a
// present value that is no number reads 0, as the settings tool converts it. False, with the
// fault printed on the standard error and p unchanged, for a file that is no readable regular
// file, a size that is none of the resolutions and a file that has none of the twelve keys of
// the resolution (those are named).
bool readSettings(const std::string& file, cv::Size size, kq::calib::StereoParameters& p);

}  // namespace kq::demo
