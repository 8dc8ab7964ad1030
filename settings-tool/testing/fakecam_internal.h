// Internals of the fake camera: descriptor state, the device answers, scenario text and files.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fakecam.h"

namespace fakecam {

struct Buffer {
    bool queued = false;
    uint32_t sequence = 0;
};

struct Descriptor {
    int node = -1;
    uint64_t generation = 0;
    int flags = 0;
    std::map<std::string, int> counts;
    Bytes64 pending{};  // what the next GET_CUR answers
    // Streaming: the buffers of this descriptor live in its own memfd, buffer i at i * stride;
    // `length` is the buffer length reported to the program.
    uint32_t width = 0, height = 0, sizeimage = 0, length = 0;
    size_t stride = 0;
    std::vector<Buffer> buffers;
    std::deque<uint32_t> queue;
    bool streaming = false;
    uint32_t sequence = 0;
    uint32_t fps = 0;
};

// The next call of `op` on a node: true with *error set when a failure is injected for it.
bool injected(const Node& node, std::map<std::string, int>& counts, const std::string& op,
              int* error);

// VIDIOC_QUERYCAP for a request code, null when unknown; the failure name ("querycap").
const char* requestName(uint32_t request);
std::string operationName(uint32_t request);

// Answers ioctl `code` on descriptor `fd` of `node`: 0, or the errno of the failure.
int answerIoctl(int fd, Node& node, Descriptor& d, uint32_t code, void* arg, Call& call);

// Parses scenario text (README.md) into the nodes it plugs. False with "line N: ..." on error.
bool parseScenario(const std::string& text, std::map<int, Node>* nodes, std::string* error);
bool readFile(const std::string& path, std::string* text, std::string* error);

}  // namespace fakecam
