// Scenario text and file reading, shared by the control API and the preload mode.
#pragma once

#include <map>
#include <string>

#include "fakecam.h"

namespace fakecam {

// Parses scenario text (README.md) into the nodes it plugs. False with "line N: ..." on error.
bool parseScenario(const std::string& text, std::map<int, Node>* nodes, std::string* error);
bool readFile(const std::string& path, std::string* text, std::string* error);

}  // namespace fakecam
