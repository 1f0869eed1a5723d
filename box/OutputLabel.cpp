/*
 * Joins an output's fixed label and the owner's name for it, in either order; an empty name gives
 * the label alone, without brackets.
 */
#include "OutputLabel.h"

namespace box {

std::string outputLabel(const OutputNames& names, const Output& output) {
    const std::string& name = names.nameOf(output);
    return name.empty() ? output.label : std::string(output.label) + " (" + name + ")";
}

std::string nameFirstLabel(const OutputNames& names, const Output& output) {
    const std::string& name = names.nameOf(output);
    return name.empty() ? output.label : name + " (" + output.label + ")";
}

}  // namespace box
