// The wiring moved to common/, where every program finds it.
#pragma once

#include "common/BoxWiring.h"
