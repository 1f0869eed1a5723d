/*
 * Builds the web interface's pages and its JSON state as strings, from views the caller has filled
 * in; nothing is kept between calls. The box's page and the JSON take their voltage texts,
 * percentages and plot from the same helpers, so a freshly loaded page and a later update show the
 * same words. Free text enters HTML through html() and JSON through JsonObject or safe::json, and
 * each way out needs its own escaping. Both read voltage.history without testing it, so the
 * pointer, null by default, must be set first.
 */
#include "Page.h"

#include "adc/InputVoltage.h"
#include "common/JsonObject.h"
#include "common/SafeText.h"

namespace {

// The plot's own units; the browser scales it to the screen's width.
constexpr int PLOT_WIDTH = 288;
// The grid path in boxPage is written out by hand for 288 by 100: its upright lines at 72, 144 and
// 216 cut the 24 hours into quarters of 6 hours, its level line at 50 halves the height. A change
// to either constant needs new numbers there.
constexpr int PLOT_HEIGHT = 100;

// Ends after the head element, so each page adds its own body tag: the login and refusal pages
// give it a class, the box's page does not.
const char* const HEAD =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Veltrane box</title>\n<link rel=\"stylesheet\" href=\"/page.css\">\n"
    "<script src=\"/page.js\" defer></script>\n</head>\n";

std::string csrfField(const std::string& csrf) {
    return "<input type=\"hidden\" name=\"csrf\" value=\"" + html(csrf) + "\">";
}

// Neither argument is escaped here. The callers pass literals; text from elsewhere would have to
// go through html() first.
std::string button(const char* action, const char* text) {
    return std::string("<button name=\"action\" value=\"") + action + "\">" + text + "</button>";
}

// What a PWM output's percentage field offers: its level, full for on.
std::string percentValue(const OutputView& output) {
    // Any state but on and off is taken to be the percentage itself and passed on as it stands: on
    // gives 100, off gives 0, 42.5 stays 42.5. The callers do the escaping.
    return output.state == "on" ? "100" : output.state == "off" ? "0" : output.state;
}

std::string outputBlock(const OutputView& output, const std::string& csrf) {
    // The key goes into attributes and labels without html(), so the output table must hold only
    // keys that need no escaping.
    const std::string key = output.output->key;
    const bool port = output.output->kind == box::OutputKind::PowerPort;
    // The opening part of a form, without its end tag, used twice below; each use closes it. Two
    // separate forms keep the seconds or percent field out of what On and Off send.
    const std::string form = "<form method=\"post\" action=\"/switch\">" + csrfField(csrf) +
                             "<input type=\"hidden\" name=\"output\" value=\"" + key + "\">";
    std::string block = "<article class=\"output\" data-output=\"" + key + "\" data-state=\"" + html(output.state) +
                        "\">\n<h2>" + html(output.label) + "</h2><span class=\"state\">" + html(output.text) +
                        "</span>\n<p class=\"holder\">" + html(output.holder) + "</p>\n";
    block += form + button("on", "On") + button("off", "Off") + "</form>\n";
    if (port) {
        // The field names output, action, seconds and percent correspond to the members of
        // SwitchForm. The limits of 1 to 3600 only guide the browser, and a request made without
        // this form can carry any value.
        block += form + "<input type=\"number\" name=\"seconds\" value=\"5\" min=\"1\" max=\"3600\" aria-label=\"" + key +
                 " seconds off\" title=\"seconds off\">" + button("cycle", "Cycle") + "</form>\n";
    } else {
        // A number field accepts whole steps only unless told otherwise; step any lets a level
        // such as 12.5 through.
        block += form + "<input type=\"number\" name=\"percent\" value=\"" + html(percentValue(output)) +
                 "\" min=\"0\" max=\"100\" step=\"any\" aria-label=\"" + key + " percent\">" + button("level", "Set %") +
                 "</form>\n";
    }
    return block + "</article>\n";
}

std::string voltsText(const VoltageView& voltage) {
    const auto& samples = voltage.history->samples();
    // The failure is tested before the samples: the history may still hold older ones, and the
    // last of them would otherwise pass for a current reading.
    if (!voltage.failure.empty()) return "unavailable";
    if (samples.empty()) return "not measured yet";
    return input::formatVolts(samples.back().volts) + " V";
}

std::string voltsAt(const VoltageView& voltage) {
    const auto& samples = voltage.history->samples();
    // Tests in the same order as voltsText, so the two texts belong together: unavailable with the
    // failure's reason, a voltage with its time, or not measured yet with nothing.
    if (!voltage.failure.empty()) return voltage.failure;
    return samples.empty() ? "" : "at " + clockText(samples.back().when);
}

// An empty list means the watcher is not running and is shown as one item saying so. stateJson
// repeats that wording for the script, so the two change together.
std::string watchItems(const BoxView& box) {
    std::string items;
    for (const std::string& line : box.watch) items += "<li>" + html(line) + "</li>";
    return items.empty() ? "<li>not running</li>" : items;
}

std::string failureItems(const BoxView& box) {
    std::string items;
    for (const std::string& line : box.failures) items += "<li>" + html(line) + "</li>";
    return items;
}

}  // namespace

// Passes the text through safe::text, then replaces the five characters that could end an
// element's text or a quoted attribute. Each character is read once and its replacement goes to a
// separate string, so the ampersand that starts an entity is not escaped again. Escaping text
// twice would show the entities to the reader, so callers hand over raw text.
std::string html(const std::string& text) {
    std::string safe;
    for (const char c : safe::text(text)) {
        switch (c) {
        case '&': safe += "&amp;"; break;
        case '<': safe += "&lt;"; break;
        case '>': safe += "&gt;"; break;
        case '"': safe += "&quot;"; break;
        case '\'': safe += "&#39;"; break;
        default: safe += c;
        }
    }
    return safe;
}

// Has no CSRF field, unlike the other forms, because that token belongs to a session and none
// exists before the login. An empty message leaves the notice paragraph empty.
std::string loginPage(const std::string& message) {
    return std::string(HEAD) +
           "<body class=\"login\">\n<main>\n<h1>Veltrane box</h1>\n<form method=\"post\" action=\"/login\">\n"
           "<label for=\"password\">Password</label>\n"
           "<input type=\"password\" id=\"password\" name=\"password\" autocomplete=\"current-password\" required autofocus>\n"
           "<button>Log in</button>\n</form>\n<p class=\"notice\" role=\"alert\">" +
           html(message) + "</p>\n</main>\n</body>\n</html>\n";
}

std::string boxPage(const BoxView& box, const VoltageView& voltage, const std::string& csrf, const std::string& notice) {
    double low = 0;
    double high = 0;
    // Worked out once, so that the curve and the two labels beside it use the same bounds.
    voltage.history->range(low, high);
    std::string page = std::string(HEAD) + "<body>\n<header><h1>Veltrane box</h1><p id=\"notice\" role=\"status\">" +
                       html(notice) + "</p><form method=\"post\" action=\"/logout\">" + csrfField(csrf) +
                       "<button>Log out</button></form></header>\n<main>\n<section id=\"outputs\">\n";
    for (const OutputView& output : box.outputs) page += outputBlock(output, csrf);
    // The plot is stretched to its box without keeping its proportions, and the non-scaling stroke
    // keeps the lines equally thick in both directions. The path from plotPath goes in unescaped,
    // as it consists of numbers, spaces and the letters M, L and l.
    page += "</section>\n<section id=\"voltage\">\n<h2>Input <span class=\"volts\">" + html(voltsText(voltage)) +
            "</span> <small class=\"volts-at\">" + html(voltsAt(voltage)) + "</small></h2>\n" +
            "<div class=\"plot\"><svg viewBox=\"0 0 " + std::to_string(PLOT_WIDTH) + " " + std::to_string(PLOT_HEIGHT) +
            "\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"the input voltage over the last 24 hours\">"
            "<path class=\"grid\" vector-effect=\"non-scaling-stroke\" d=\"M0 50 H288 M72 0 V100 M144 0 V100 M216 0 V100\"/>"
            "<path class=\"line\" vector-effect=\"non-scaling-stroke\" d=\"" +
            voltage.history->plotPath(voltage.now, PLOT_WIDTH, PLOT_HEIGHT, low, high) +
            "\"/></svg>\n<span class=\"high\">" + html(input::formatVolts(high)) + " V</span><span class=\"low\">" +
            html(input::formatVolts(low)) + " V</span></div>\n<p class=\"axis\"><span>24 h ago</span><span>now</span></p>\n"
            "</section>\n<section id=\"guard\">\n<h2>Battery guard</h2>\n<p class=\"guard\">" +
            html(box.guard) + "</p>\n</section>\n<section id=\"watch\">\n<h2>Port watcher</h2>\n<ul class=\"watch\">" +
            watchItems(box) + "</ul>\n</section>\n<ul id=\"failures\">" + failureItems(box) +
            "</ul>\n</main>\n</body>\n</html>\n";
    return page;
}

std::string refusalPage(int status, const std::string& reason) {
    return std::string(HEAD) + "<body class=\"login\">\n<main>\n<h1>" + std::to_string(status) +
           "</h1>\n<p class=\"notice\" role=\"alert\">" + html(reason) +
           "</p>\n<p><a href=\"/\">Back to the box</a></p>\n</main>\n</body>\n</html>\n";
}

std::string stateJson(const BoxView& box, const VoltageView& voltage) {
    std::vector<std::string> outputs;
    for (const OutputView& output : box.outputs) {
        JsonObject entry;
        entry.text("key", output.output->key)
            .text("state", output.state)
            .text("text", output.text)
            .text("holder", output.holder);
        // Only a PWM output's block has a percent field to update, so a power port's entry leaves
        // the key out.
        if (output.output->kind != box::OutputKind::PowerPort) entry.text("percent", percentValue(output));
        outputs.push_back(entry.str());
    }
    std::vector<std::string> watch;
    // Elements are encoded one by one, since jsonArray is also given the outputs' finished objects
    // and so receives ready JSON. No html() here: entities would become part of the text.
    for (const std::string& line : box.watch) watch.push_back(safe::json(line));
    if (watch.empty()) watch.push_back(safe::json("not running"));
    std::vector<std::string> failures;
    for (const std::string& line : box.failures) failures.push_back(safe::json(line));
    double low = 0;
    double high = 0;
    // Recomputed for each state, because a new sample can move the bounds; the path and both
    // labels have to change together.
    voltage.history->range(low, high);
    return JsonObject()
               .raw("outputs", jsonArray(outputs))
               .text("guard", box.guard)
               .raw("watch", jsonArray(watch))
               .raw("failures", jsonArray(failures))
               .text("volts", voltsText(voltage))
               .text("volts_at", voltsAt(voltage))
               .text("plot", voltage.history->plotPath(voltage.now, PLOT_WIDTH, PLOT_HEIGHT, low, high))
               .text("high", input::formatVolts(high) + " V")
               .text("low", input::formatVolts(low) + " V")
               .str() +
           "\n";
}
