/*
 * Reads the camera's factory calibration for one image size out of the settings tool's INI text.
 * readRegularFile loads the whole file, and readIni flattens it into a map keyed "group/key".
 * readSettings then picks the kResolutions row that matches the size, requires at least one of
 * that row's twelve keys, and fills both cameras and the stereo fields, falling back on the row's
 * defaults. The values read go to standard output; faults and defaulted keys go to standard error.
 * p is first written only after every refusal check has passed.
 */
#include "camera_settings.h"

#include <RegularFile.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace kq::demo {

namespace {

// The INI text of the settings tool: "[group]" lines and "key=value" lines; ';' and '#' start
// comment lines; a value may be written in double quotes. Returns "group/key" -> value text.
bool readIni(const std::string& file, std::map<std::string, std::string>& values)
{
    std::string text;
    if (!readRegularFile(file, text)) return false;
    std::istringstream in(text);
    // Strips blanks, tabs and CRs from both ends, so CR LF line ends lose the CR that getline
    // leaves; for example "  x\r" gives "x", and an all-blank line gives "" because b is npos.
    auto trim = [](std::string s) {
        const size_t b = s.find_first_not_of(" \t\r");
        const size_t e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    // Keys above any group line fall into "General", so a leading "fx=1" is stored as "General/fx"
    // and never matches a camera key.
    std::string line, group = "General";
    bool first = true;
    while (std::getline(in, line)) {
        // A byte-order mark before the first group is not part of it.
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        first = false;
        line = trim(line);
        // Trimming happens first, so an indented "  # x" still counts as a comment; the empty
        // check also makes front() and back() below safe.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // A '[' line without its closing ']' falls through; having no '=', it is dropped and the
        // current group stays.
        if (line.front() == '[' && line.back() == ']') {
            group = trim(line.substr(1, line.size() - 2));
            continue;
        }
        // Splits at the first '=', so "fx=512=1" gives key "fx" and value "512=1", which number()
        // reads as 0.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = trim(line.substr(eq + 1));
        // Quotes come off only when both ends have one: "\"\"" becomes "", while a lone "\"512"
        // keeps its quote.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // A repeated key overwrites the earlier one, so the last line wins; keys are
        // case-sensitive, so "FX" never matches "fx".
        values[group + "/" + trim(line.substr(0, eq))] = value;
    }
    return true;
}

// The settings tool's conversion: a present text that is no number reads 0.
double number(const std::map<std::string, std::string>& values, const std::string& key,
              double fallback)
{
    const auto it = values.find(key);
    if (it == values.end()) return fallback;
    const char* text = it->second.c_str();
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod must consume the whole text: "512 px" stops at the blank and "" stops at once, and
    // both read 0, not the fallback.
    return end == text || *end != '\0' ? 0.0 : v;
}

// One row per supported image size: the tag used in group names, the exact size to match, and the
// defaults (one focal length shared by fx and fy).
struct Resolution {
    const char* tag;
    int width, height;
    double focal, cx, cy;  // the settings tool's defaults
};
// The default cx and cy are half the width and height, e.g. 2208 x 1242 gives 1104, 621.
constexpr Resolution kResolutions[] = {{"2K", 2208, 1242, 1400, 1104, 621},
                                       {"FHD", 1920, 1080, 1400, 960, 540},
                                       {"HD", 1280, 720, 700, 640, 360},
                                       {"VGA", 640, 480, 700, 320, 240}};

}  // namespace

bool readRegularFile(const std::string& file, std::string& text)
{
    kq::file::RegularFileReader reader;
    if (!reader.open(file.c_str())) return false;
    // The reader acts as the stream buffer; the copy runs to end of data, and failed() is checked
    // afterwards so that a read error partway still returns false.
    text.assign(std::istreambuf_iterator<char>(&reader), std::istreambuf_iterator<char>());
    return !reader.failed();
}

bool readSettings(const std::string& file, cv::Size size, kq::calib::StereoParameters& p)
{
    std::map<std::string, std::string> values;
    if (!readIni(file, values)) {
        std::fprintf(stderr, "cannot read %s: not a readable regular file\n", file.c_str());
        return false;
    }
    const Resolution* res = nullptr;
    // Width and height must both match, so 480 x 640 (VGA turned) matches nothing; the sizes are
    // distinct, so at most one row matches.
    for (const Resolution& r : kResolutions)
        if (r.width == size.width && r.height == size.height) res = &r;
    if (res == nullptr) {
        std::fprintf(stderr, "%d x %d is none of the settings file's resolutions\n", size.width,
                     size.height);
        return false;
    }
    const std::string tag = res->tag;
    // The keys of the resolution; those missing take the settings tool's defaults, but a file
    // with none of them is no calibration of this resolution (an empty file, another
    // resolution's, a file of another kind).
    std::vector<std::string> keys;
    // The order here (left five, right five, baseline, rotation) is the order in which missing
    // keys are listed.
    for (const char* group : {"LEFT_CAM_", "RIGHT_CAM_"})
        for (const char* key : {"fx", "fy", "cx", "cy", "k1"})
            keys.push_back(group + tag + "/" + key);
    keys.push_back("STEREO/BaseLine");
    keys.push_back("STEREO/CV_" + tag);
    std::string missing;
    size_t found = 0;
    for (const std::string& key : keys) {
        if (values.count(key) != 0)
            ++found;
        else
            missing += (missing.empty() ? "" : ", ") + key;
    }
    // Refusing here, before any write to p, leaves p unchanged on this failure.
    if (found == 0) {
        std::fprintf(stderr, "cannot use %s: it has none of the keys of the %s resolution (%s)\n",
                     file.c_str(), tag.c_str(), missing.c_str());
        return false;
    }
    // Sets distortion terms 1 to 4 to zero, whatever the file holds, so a "k2" line has no effect.
    auto camera = [&](const std::string& group, kq::calib::CameraParameters& c) {
        c.fx = float(number(values, group + "/fx", res->focal));
        c.fy = float(number(values, group + "/fy", res->focal));
        c.cx = float(number(values, group + "/cx", res->cx));
        c.cy = float(number(values, group + "/cy", res->cy));
        c.distortion[0] = float(number(values, group + "/k1", -0.165));
        for (int i = 1; i < 5; ++i) c.distortion[i] = 0.0;
    };
    camera("LEFT_CAM_" + tag, p.left);
    camera("RIGHT_CAM_" + tag, p.right);
    p.baseline = float(number(values, "STEREO/BaseLine", 120.0));
    p.rotationY = float(number(values, "STEREO/CV_" + tag, 0.0));
    std::printf("settings %s [%s]: baseline %g mm, rotation about the vertical axis %g rad\n",
                file.c_str(), tag.c_str(), p.baseline, p.rotationY);
    for (auto [name, c] : {std::pair{"left", &p.left}, std::pair{"right", &p.right}})
        std::printf("  %s camera: fx %g, fy %g, cx %g, cy %g, k1 %g\n", name, c->fx, c->fy, c->cx,
                    c->cy, c->distortion[0]);
    // Printed after the values and only when some key was absent; defaults still count as success.
    if (!missing.empty())
        std::fprintf(stderr,
                     "settings %s: not in the file, the settings tool's defaults taken: %s\n",
                     file.c_str(), missing.c_str());
    return true;
}

}  // namespace kq::demo
