#include "GuardLabels.h"

GuardLabels::GuardLabels() {
    std::string ignored;
    if (loadOutputNames(names_, ignored) != NAMES_OK) names_ = OutputNames();
}

std::string GuardLabels::operator()(const box::Output* output) const {
    const std::string& name = names_.nameOf(*output);
    return name.empty() ? output->label : std::string(output->label) + " (" + name + ")";
}
