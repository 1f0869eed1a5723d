// What veltrane_status prints of a reading, in each of its formats. Only the
// table holds the failure lines; the other formats leave them to the caller.
#pragma once

#include "box/BoxStatus.h"

#include <string>

namespace status {

using box::BoxStatus;
using box::OUTPUTS;
using box::OutputState;
using box::Part;

enum class Format { Table, Json, Prometheus, Config };

// The table for people, failure lines at its end.
std::string formatTable(const BoxStatus& status);
// One JSON object; a part that could not be read is null, with its reason
// under the same key with "_error" appended.
std::string formatJson(const BoxStatus& status);
// The text exposition format: a part that could not be read has no samples,
// and its chip's veltrane_chip_up is 0.
std::string formatPrometheus(const BoxStatus& status);
// One line of /etc/veltrane.conf with the outputs as the chip drives them;
// empty unless every output was read and configRefusal has nothing to say.
std::string formatConfig(const BoxStatus& status);
// Why the outputs read cannot be kept as a line that veltrane_init would
// set the same way (a PWM output at 1/4096 or 4095/4096, which the levels
// turn off or fully on), as one line; empty when they can.
std::string configRefusal(const BoxStatus& status);

std::string format(Format format, const BoxStatus& status);

}  // namespace status
