// How the guard's lines name an output: "pwm1 (heater)" for one the owner
// has named.
#pragma once

#include "common/BoxWiring.h"
#include "common/OutputNames.h"

#include <string>

class GuardLabels {
public:
    explicit GuardLabels(const OutputNames& names) : names_(names) {}
    std::string operator()(const box::Output* output) const;

private:
    const OutputNames& names_;
};
