#!/usr/bin/python3
"""veltrane_web in a real browser: headless Chromium through selenium.

Run inside veltrane_sim (the box's programs it starts see the simulated
box); the browser itself runs without umockdev's preload. Logs in over
HTTPS, switches a port, sets a PWM level, cycles a port, sees a change
made by veltrane_port appear and the voltage's plot, uses the page with
its script off, and saves the page at phone and desktop size.

Usage: browser_test.py PROGRAM_DIR SCREENSHOT_DIR
Exit status 0 when every check passed, 1 otherwise, 77 (skipped, one line)
where Chromium, its driver or selenium is missing.
"""
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "a phone's password"
PATIENCE = 20  # seconds for anything the page should show
PHONE = (360, 780)
DESKTOP = (1280, 800)

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("browser test skipped: python3-selenium is not installed")
    sys.exit(77)
CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if CHROMIUM is None or DRIVER is None:
    print("browser test skipped: chromium or chromium-driver is not installed")
    sys.exit(77)

programs, screenshots = sys.argv[1], sys.argv[2]
failures = []


def check(what, passed, detail=""):
    print(("ok   " if passed else "FAIL ") + what + ("" if passed else ": " + detail))
    if not passed:
        failures.append(what)


def run(*argv, stdin=None):
    return subprocess.run([os.path.join(programs, argv[0]), *argv[1:]], input=stdin, capture_output=True,
                          text=True, check=False)


class Server:
    """veltrane_web in the background, its lines read as they come."""

    def __init__(self, config):
        self.lines = []
        self.process = subprocess.Popen([os.path.join(programs, "veltrane_web"), "--config", config],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.started = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()
        self.started.wait(PATIENCE)
        found = re.search(r"serving (https://127\.0\.0\.1:\d+)", "".join(self.lines))
        self.url = found.group(1) if found else None

    def read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            if " serving " in line:
                self.started.set()

    def stop(self):
        self.process.terminate()
        self.process.wait(PATIENCE)


def browser(folder, size, script=True):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--ignore-certificate-errors", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--hide-scrollbars", "--force-device-scale-factor=1",
                     "--user-data-dir=" + tempfile.mkdtemp(dir=folder)):
        options.add_argument(argument)
    if not script:
        options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
    # The browser sees the machine, not the simulated box.
    environment = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    driver = webdriver.Chrome(service=Service(DRIVER, env=environment), options=options)
    show_at(driver, size)
    return driver


def show_at(driver, size):
    """The page in a viewport of exactly size, as a phone or a desktop shows it."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {"width": size[0], "height": size[1],
                                                                   "deviceScaleFactor": 1, "mobile": size == PHONE})


def wait_for(driver, condition, what):
    try:
        # A form sent without the script loads the page anew: its elements go stale meanwhile.
        WebDriverWait(driver, PATIENCE, poll_frequency=0.05,
                      ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)).until(condition)
        return True
    except Exception as error:  # selenium's timeout, or the page going away
        check(what, False, type(error).__name__)
        return False


def state_of(driver, key):
    return driver.find_element(By.CSS_SELECTOR, f'[data-output="{key}"]').get_attribute("data-state")


def percent_of(driver, key):
    block = driver.find_element(By.CSS_SELECTOR, f'[data-output="{key}"]')
    return block.find_element(By.NAME, "percent").get_property("value")


def output_form(driver, key, action):
    block = driver.find_element(By.CSS_SELECTOR, f'[data-output="{key}"]')
    return block.find_element(By.CSS_SELECTOR, f'button[value="{action}"]')


def log_in(driver, url):
    driver.get(url + "/")
    field = driver.find_element(By.NAME, "password")
    field.send_keys(PASSWORD)
    field.submit()
    return wait_for(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "[data-output]"), "the page after the login")


def switched_by(key):
    out = run("veltrane_status", "--json", "--no-voltage").stdout
    return json.loads(out)["outputs"][key]["switched_by"]


def status_row(name):
    out = run("veltrane_status", "--no-voltage").stdout
    found = re.search(rf"^{re.escape(name)}: +(.*)$", out, re.M)
    return found.group(1) if found else out


def main():
    folder = tempfile.mkdtemp(prefix="veltrane-browser-")
    config = os.path.join(folder, "web.conf")
    with open(config, "w", encoding="utf-8") as file:
        file.write(f"listen = 127.0.0.1:0\ntls_cert_file = {folder}/certificate.pem\ntls_key_file = {folder}/key.pem\n"
                   f"password_file = {folder}/password\nhistory_file = {folder}/voltage.history\n"
                   f"guard_state = {folder}/guard.state\nwatch_state = {folder}/watch.state\n")
    # A day of a battery's voltage, a sample a minute, for the plot.
    now = int(time.time())
    with open(os.path.join(folder, "voltage.history"), "w", encoding="utf-8") as file:
        for minute in range(24 * 60, 0, -1):
            hours = minute / 60
            volts = 12.4 + 0.6 * math.sin((24 - hours) / 24 * 2 * math.pi) - (0.3 if 6 < hours < 9 else 0)
            file.write(f"{now - minute * 60} {volts:.3f}\n")
    check("the box is woken", run("veltrane_init").returncode == 0)
    check("a certificate is made", run("veltrane_web", "--config", config, "--make-certificate").returncode == 0)
    check("the password is set", run("veltrane_web", "--config", config, "--set-password",
                                     stdin=PASSWORD + "\n").returncode == 0)
    server = Server(config)
    try:
        if server.url is None:
            check("veltrane_web serves", False, "".join(server.lines))
            return
        in_browsers(folder, server)
    finally:
        server.stop()
    log = "".join(server.lines)
    check("no secret in the log", PASSWORD not in log, log)
    if failures:
        print(log)
    shutil.rmtree(folder, ignore_errors=True)


def in_browsers(folder, server):
    # Another user's run (the suite runs once as one) keeps its pictures to itself.
    pictures = screenshots if os.access(screenshots, os.W_OK) else folder
    phone = browser(folder, PHONE)
    try:
        check("the login form is served over HTTPS", log_in(phone, server.url) and phone.current_url.startswith("https://"))

        output_form(phone, "port3", "on").click()
        if wait_for(phone, lambda d: state_of(d, "port3") == "on", "port 3 on from its button"):
            check("port 3 on", True)
            check("veltrane_status shows port 3 on", status_row("port 3") == "on", status_row("port 3"))

        block = phone.find_element(By.CSS_SELECTOR, '[data-output="pwm1"]')
        field = block.find_element(By.NAME, "percent")
        field.clear()
        field.send_keys("37")
        output_form(phone, "pwm1", "level").click()
        if wait_for(phone, lambda d: state_of(d, "pwm1") == "37.0", "pwm1 at 37 % from its form"):
            check("pwm1 at 37 %", True)
            check("veltrane_status shows pwm1 at 37 %", status_row("pwm1").startswith("37.0 %"), status_row("pwm1"))

        output_form(phone, "port2", "on").click()
        wait_for(phone, lambda d: state_of(d, "port2") == "on", "port 2 on before its cycle")
        block = phone.find_element(By.CSS_SELECTOR, '[data-output="port2"]')
        field = block.find_element(By.NAME, "seconds")
        field.clear()
        # Long enough for a loaded machine's browser to see the off time.
        field.send_keys("6")
        output_form(phone, "port2", "cycle").click()
        off = wait_for(phone, lambda d: state_of(d, "port2") == "off", "port 2 off in its cycle")
        held = off and "on again at" in block.find_element(By.CLASS_NAME, "holder").text
        back = off and wait_for(phone, lambda d: state_of(d, "port2") == "on", "port 2 on after its cycle")
        check("a cycle of port 2: off, held, on again", off and held and back)
        check("the cycle's notice goes once port 2 is on again",
              back and wait_for(phone, lambda d: "off for" not in d.find_element(By.ID, "notice").text,
                                "the cycle's notice gone"))

        output_form(phone, "pwm2", "on").click()
        check("pwm2 on from its button", wait_for(phone, lambda d: state_of(d, "pwm2") == "on", "pwm2 on"))
        check("pwm2's field offers 100 % once it is on",
              wait_for(phone, lambda d: percent_of(d, "pwm2") == "100", "pwm2's field at 100"), percent_of(phone, "pwm2"))
        check("veltrane_status tells the page switched port 3, pwm1 and pwm2",
              [switched_by(key) for key in ("port3", "pwm1", "pwm2")] == ["web"] * 3,
              str([switched_by(key) for key in ("port3", "pwm1", "pwm2")]))

        run("veltrane_port", "4", "on")
        check("veltrane_port's switch of port 4 shows without a reload",
              wait_for(phone, lambda d: state_of(d, "port4") == "on", "port 4 on from veltrane_port"))
        run("veltrane_port", "pwm1", "50")
        check("veltrane_port's level for pwm1 shows in its field without a reload",
              wait_for(phone, lambda d: percent_of(d, "pwm1") == "50.0", "pwm1's field at 50.0"), percent_of(phone, "pwm1"))

        path = phone.find_element(By.CSS_SELECTOR, "svg .line").get_attribute("d")
        check("the plot shows the day", path.count("L") > 1000, path[:80])
        check("the plot is drawn", phone.find_element(By.CSS_SELECTOR, "svg .line").size["width"] > 300)
        check("one screen wide at 360 px", phone.execute_script("return document.documentElement.scrollWidth") <= PHONE[0])
        check("no request went elsewhere",
              all(entry["name"].startswith(server.url) for entry in
                  phone.execute_script("return performance.getEntriesByType('resource').map(e => ({name: e.name}))")))
        phone.find_element(By.ID, "notice").click()  # the focus off the form, for the picture
        check("the page saved at phone size", phone.save_screenshot(os.path.join(pictures, "web-phone.png")))
        show_at(phone, DESKTOP)
        check("the page saved at desktop size", phone.save_screenshot(os.path.join(pictures, "web-desktop.png")))
    finally:
        phone.quit()

    plain = browser(folder, PHONE, script=False)
    try:
        if log_in(plain, server.url):
            output_form(plain, "port1", "on").click()
            check("without the script the form switches port 1 on",
                  wait_for(plain, lambda d: state_of(d, "port1") == "on", "port 1 on without the script"))
            check("... and says so on the page", "Power port 1 is on" in plain.find_element(By.ID, "notice").text)
    finally:
        plain.quit()


try:
    main()
except Exception as error:  # a page that is not as the test expects: one line, not a trace
    check("the browser test ran through", False, f"{type(error).__name__}: {str(error).splitlines()[0]}")
print(f"browser test: {len(failures)} failed")
sys.exit(1 if failures else 0)
