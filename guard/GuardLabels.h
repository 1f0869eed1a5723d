// How the guard's lines name an output: "pwm1 (heater)" for one the owner
// has named. Only the lines use the names: a faulty names file leaves them
// plain, and the guard sheds and restores as before.
#pragma once

#include "common/BoxWiring.h"
#include "common/OutputNames.h"

#include <string>

class GuardLabels {
public:
    GuardLabels();
    std::string operator()(const box::Output* output) const;

private:
    OutputNames names_;
};
