// The page's HTML and its live state: plain HTML forms that work without
// the script, the state as JSON for the script's updates.
#pragma once

#include "BoxView.h"
#include "VoltageHistory.h"

#include <ctime>
#include <string>

// What the page shows besides the box: the voltage's last sample or why
// there is none, and the history.
struct VoltageView {
    const VoltageHistory* history = nullptr;
    std::string failure;  // the last measurement's failure, or ""
    std::time_t now = 0;
};

// Text made safe inside HTML, as element content or a quoted attribute.
std::string html(const std::string& text);

std::string loginPage(const std::string& message);
// The box's page of a session: its CSRF token in every form, and the notice
// of its last form.
std::string boxPage(const BoxView& box, const VoltageView& voltage, const std::string& csrf, const std::string& notice);
// A refusal for people: the status and the reason, a way back.
std::string refusalPage(int status, const std::string& reason);
// The state the script applies to the page.
std::string stateJson(const BoxView& box, const VoltageView& voltage);

extern const char* const PAGE_CSS;
extern const char* const PAGE_SCRIPT;
