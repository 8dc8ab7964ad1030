// Camera access: discovery of the ORVIK camera among /dev/video0 to /dev/video9,
// its opening, the two reads through the UVC extension unit (serial number, firmware version),
// and a V4L2 streaming capture path that nothing in the tool calls.
#pragma once

#include <linux/videodev2.h>

#include <string>
#include <vector>

// Finds the camera: true with `index` = n when /dev/video<n> answers as the ORVIK camera (driver
// "uvcvideo", card "ORVIK", every capture format "YUV 4:2:2 (YUYV)"); false with `index`
// unchanged when none of the nodes 0 to 9 does. Every node it opens is closed again.
bool findDevicePath_linux(int& index);

// One camera, opened on the process-wide descriptor. Only one grabber may be alive at a time: a
// caller that builds a new one destroys the old one first.
class LinuxStereoGrabber {
public:
    // Opens `path` with SimpleOpen (its result is not kept: later reads then fail).
    explicit LinuxStereoGrabber(std::string path);
    // Stops streaming if it was started and closes the descriptor this grabber opened.
    ~LinuxStereoGrabber();

    LinuxStereoGrabber(const LinuxStereoGrabber&) = delete;
    LinuxStereoGrabber& operator=(const LinuxStereoGrabber&) = delete;

    // Opens the character device `path` read-write and non-blocking as the process-wide
    // descriptor: 1 on success, 0 after one failure line on standard error.
    int SimpleOpen(std::string path);

    // The serial number (decimal) and the firmware version of the camera, or -1 after a
    // failure line on standard output.
    int getORVIKSerialNumber();
    int getORVIKFirmwareVersion();

    // Streaming path. init_grabber opens `path`, sets the format, maps the driver's buffers and
    // starts streaming; it returns 1 on success and 0 (with the failure printed) otherwise.
    int init_grabber(std::string path);
    // Thread body: captures frames into the copy buffer until exit is requested (requestExit, or
    // the destructor). Whoever starts it stops it and joins it before destroying the grabber.
    static void* grabThreadFunc(void* arg);
    // The last captured frame (width x height x 2 bytes of YUYV, both sensors side by side), or
    // null when no new frame arrived since the last call.
    unsigned char* getFrames();
    // The size of one sensor's image: half the frame's width, the frame's height.
    void getImageSize(int& width, int& height);
    // Sets a V4L2 control; values above 6500 (taken as unsigned) are ignored.
    void updateCameraSettings(int id, int value);
    // Queries control `id` into `query`: 1 when grabbed, 0 for an odd control type, -1 when the
    // query fails, the control is disabled or it is of another type (logged).
    int isv4l2Control(int id, v4l2_queryctrl* query);

    // Asks the capture thread to stop (the destructor does so too).
    static void requestExit();
    // The process-wide camera descriptor, -1 when none is open.
    static int descriptor();

    bool isInit;

private:
    int heldFd = -1;  // the descriptor this grabber opened, still open
    std::vector<unsigned char> imageBuffer;
};

// Streaming helpers on the process-wide descriptor.
int read_frame();                                      // 1 when a frame was copied, else 0
int xioctl(int fd, unsigned long request, void* arg);  // ioctl, repeated while it fails with EINTR
int setORVIKMode(int width, int height);               // frame size for the next init_grabber
int input_get_framerate();
int input_set_framerate(int framerate);
