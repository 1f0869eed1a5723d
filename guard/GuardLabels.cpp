/*
 * Turns an output into its label through box::outputLabel.
 */
#include "GuardLabels.h"

#include "box/OutputLabel.h"

std::string GuardLabels::operator()(const box::Output* output) const {
    // Dereferenced here, so output must not be null.
    return box::outputLabel(names_, *output);
}
