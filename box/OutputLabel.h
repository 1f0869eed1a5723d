// An output as people read it, with the owner's name from the names file:
// "port 3 (router)" where the output is the subject, "router (port 3)"
// where the name is, as in a list of the names; the plain label without a
// name.
#pragma once

#include "common/BoxWiring.h"
#include "common/OutputNames.h"

#include <string>

namespace box {

std::string outputLabel(const OutputNames& names, const Output& output);
std::string nameFirstLabel(const OutputNames& names, const Output& output);

}  // namespace box
