#include "GuardLabels.h"

#include "box/OutputLabel.h"

GuardLabels::GuardLabels() {
    std::string ignored;
    if (!loadOutputNames(names_, ignored)) names_ = OutputNames();
}

std::string GuardLabels::operator()(const box::Output* output) const {
    return box::outputLabel(names_, *output);
}
