"""The page in headless Chromium: it shows the run while it goes on and ends with the run's
own count, with the map and the spectra drawn."""

import os
import shutil
import subprocess
import time

import pytest

from conftest import SEND, NetworkRun, final_count, simulate

SCREENSHOT = os.environ.get("ORVELIS_LIVE_SCREENSHOT")  # where to keep a picture of the page


def chromium_flags(profile):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--window-size=1400,1500"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium does not start as root without it
    return flags


@pytest.fixture
def browser(tmp_path):
    """A headless Chromium driven by selenium; the test is skipped, saying why, only when no
    browser can be started here."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        pytest.skip(f"python3-selenium is not installed ({e}); tools/setup.sh installs it")
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if binary is None or driver_path is None:
        pytest.skip("chromium or chromedriver not found on PATH; tools/setup.sh installs them")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in chromium_flags(tmp_path / "profile"):
        options.add_argument(flag)
    try:
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
    except Exception as e:  # the browser itself cannot start on this machine
        pytest.skip(f"headless Chromium cannot start here: {str(e).splitlines()[0]}")
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


def page(driver, name):
    return driver.execute_script(f"return window.orvelisLive.{name};")


def wait_page(driver, predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError(f"the page never showed {what}")


def coloured_map_pixels(driver):
    """Pixels of the map canvas that are neither white nor the frame's grey."""
    return driver.execute_script("""
        const c = document.getElementById('map');
        const d = c.getContext('2d').getImageData(62, 12, c.width - 140, c.height - 56).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) {
            if (!(d[i] === d[i + 1] && d[i + 1] === d[i + 2])) n++;
        }
        return n;""")


def test_page_follows_a_slowed_network_run(viewer, browser, tmp_path):
    simulate(str(tmp_path), 1500, 5)
    browser.get(viewer.url + "/")
    wait_page(browser, lambda: page(browser, "updates") >= 1, "a first update")
    assert browser.find_element("id", "state").text == "waiting"

    run = NetworkRun(tmp_path, "-k", "10", "-t", "500", "-v", "2500", "-u", viewer.udp,
                     "-o", "net")
    # About 3 s of sending: the page must show the run growing before it ends.
    sender = subprocess.Popen([SEND, "-f", "in1.dat", "-d", "in2.dat", "--rate", "500", "--quiet",
                               f"127.0.0.1:{run.port}"], cwd=tmp_path)
    try:
        seen = []
        wait_page(browser, lambda: page(browser, "state") == "receiving", "the run receiving")
        deadline = time.monotonic() + 60
        while page(browser, "state") != "ended" and time.monotonic() < deadline:
            seen.append(page(browser, "pulsesCounted"))
            time.sleep(0.25)
        assert sender.wait(timeout=60) == 0
        assert run.wait(timeout=60)[0] == 0
    finally:
        sender.kill()
        run.kill()
    growing = sorted(set(v for v in seen if v))
    assert len(growing) >= 2, f"the page showed no growing count while the run went on: {seen}"

    expected = final_count(tmp_path / "net_statistics.txt")
    wait_page(browser, lambda: page(browser, "state") == "ended", "the end of the run")
    wait_page(browser, lambda: browser.find_element("id", "pulses-counted").text == str(expected),
              f"the final count {expected} (shows "
              f"{browser.find_element('id', 'pulses-counted').text})")
    assert browser.find_element("id", "datagrams-lost").text == "0"
    assert browser.find_element("id", "events-received").text == str(expected)
    wait_page(browser, lambda: page(browser, "mapBins") > 0 and coloured_map_pixels(browser) > 0,
              "a drawn map")
    assert page(browser, "spectrumPoints") > 10
    spectra_drawn = browser.execute_script(
        "return document.getElementById('spectra').toDataURL().length;")
    blank = browser.execute_script("""
        const c = document.createElement('canvas');
        const s = document.getElementById('spectra');
        c.width = s.width; c.height = s.height;
        return c.toDataURL().length;""")
    assert spectra_drawn > blank + 1000
    if SCREENSHOT:
        browser.save_screenshot(SCREENSHOT)


def test_updates_are_due_a_second_after_the_last_one_started(viewer, browser):
    """Each update is scheduled from its start: a fetch that takes 600 ms does not stretch the
    updates to 1.6 s apart."""
    browser.get(viewer.url + "/")
    wait_page(browser, lambda: page(browser, "updates") >= 1, "a first update")
    browser.execute_script("""
        const fetchNow = window.fetch;
        window.fetch = (...args) => new Promise((done) => setTimeout(done, 600))
            .then(() => fetchNow(...args));""")
    start = page(browser, "updates")
    wait_page(browser, lambda: page(browser, "updates") >= start + 5, "five slowed updates",
              timeout=20)
    starts = page(browser, "updateStarts")[-4:]
    gaps = sorted(b - a for a, b in zip(starts, starts[1:]))
    assert gaps[len(gaps) // 2] < 1300, f"updates started {gaps} ms apart"
