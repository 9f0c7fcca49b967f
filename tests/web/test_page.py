"""karvex web in a real browser: headless Chromium, started by these tests on a loopback port of
their own and ended by its pid, driven through Debian's chromedriver (also started and ended here)
with Selenium. The server is the built karvex on a bench of the tests' own; the bench is changed
and read with karvex bench, as a person at the desk would.

    KARVEX_PROGRAM=build/default/apps/karvexcli/karvex /usr/bin/python3 -m pytest tests/web/test_page.py

Screenshots of the page (desktop and 360 px wide) are left in KARVEX_WEB_SHOTS, or the current
folder.
"""

import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

pytest.importorskip("selenium.webdriver")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from headless import available, free_port, stop, wait_port  # noqa: E402
import headless  # noqa: E402

PROGRAM = os.environ.get("KARVEX_PROGRAM", "karvex")
WAIT = 10

if not available():
    pytest.skip("no chromium or chromedriver", allow_module_level=True)


class Bench:
    """A bench of the tests' own, in a runtime folder of their own."""

    def __init__(self, folder):
        self.env = dict(os.environ, XDG_RUNTIME_DIR=folder, KARVEX_BENCH=f"webpage-{os.getpid()}")

    def karvex(self, *args):
        return subprocess.run([PROGRAM, *args], env=self.env, capture_output=True, text=True,
                              timeout=WAIT, check=True).stdout

    def card(self, number=1):
        """The place as karvex bench show tells it: latch as a number, directions as a mask."""
        for line in self.karvex("bench", "show", "--json").splitlines():
            place = json.loads(line)
            if place.get("card") == number:
                place["latch"] = int(place["latch"], 16)
                place["directions"] = sum(1 << i for i, d in enumerate(place["directions"]) if d == "out")
                return place
        raise KeyError(number)


class Server:
    def __init__(self, bench, token_file):
        self.bench = bench
        self.port = free_port()
        self.token_file = token_file
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [PROGRAM, "web", "--listen", f"127.0.0.1:{self.port}", "--cards", "1",
             "--token-file", self.token_file],
            env=self.bench.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wait_port(self.port, process=self.process)

    def stop(self):
        stop(self.process)
        log = self.process.stderr.read()
        assert self.process.returncode == 0, log
        return log

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"


@pytest.fixture(scope="module")
def folder():
    with tempfile.TemporaryDirectory(prefix="karvex-web-") as path:
        yield path


@pytest.fixture(scope="module")
def bench(folder):
    b = Bench(folder)
    b.karvex("bench", "reset", "--force")
    return b


@pytest.fixture(scope="module")
def token(bench, folder):
    path = os.path.join(folder, "token")
    # --new-token prints the token once; the server started with it is stopped at once.
    process = subprocess.Popen([PROGRAM, "web", "--listen", f"127.0.0.1:{free_port()}", "--cards", "1",
                                "--token-file", path, "--new-token"],
                               env=bench.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    value = process.stdout.readline().strip()
    stop(process)
    log = process.stderr.read()
    assert value and value not in log
    assert oct(os.stat(path).st_mode & 0o777) == "0o600"
    with open(path) as f:
        assert f.read().strip() == value
    return path, value


@pytest.fixture(scope="module")
def server(bench, token):
    s = Server(bench, token[0])
    s.start()
    yield s
    if s.process.poll() is None:
        log = s.stop()
        assert token[1] not in log


@pytest.fixture(scope="module")
def browser(folder):
    """One headless Chromium for every case, and the driver attached to it."""
    with headless.browser(folder) as driver:
        yield driver


def until(driver, condition, seconds=WAIT):
    return WebDriverWait(driver, seconds, poll_frequency=0.02).until(lambda d: condition())


def led(driver, line, card=1):
    return driver.find_element(By.CSS_SELECTOR, f"#card-{card} .led[data-line='{line}']")


def is_on(driver, line):
    return "on" in led(driver, line).get_attribute("class").split()


def open_page(driver, url):
    driver.get(url)
    until(driver, lambda: "live" in driver.find_element(By.ID, "link").get_attribute("class"))
    until(driver, lambda: driver.find_element(By.CSS_SELECTOR, "#card-1 .status").text == "plugged in")


def force(driver, request):
    """A write sent over the page's own WebSocket, past the page's buttons."""
    driver.execute_script("page.socket.send(JSON.stringify(arguments[0]))", request)


def test_page_shows_card_1(server, browser):
    open_page(browser, server.url)
    leds = browser.find_elements(By.CSS_SELECTOR, "#card-1 .led")
    # Line 23 first, as the panel shows them.
    assert [int(e.get_attribute("data-line")) for e in leds] == list(range(23, -1, -1))
    assert browser.find_element(By.CSS_SELECTOR, "#card-1 .lines").text == "FFFFFF"
    assert all("on" in e.get_attribute("class") for e in leds)


def test_bench_inputs_change_an_led(server, bench, browser):
    open_page(browser, server.url)
    bench.karvex("bench", "inputs", "1", "0xFFFFEF")
    until(browser, lambda: not is_on(browser, 4))
    assert is_on(browser, 3) and is_on(browser, 5)
    bench.karvex("bench", "inputs", "1", "0xFFFFFF")
    until(browser, lambda: is_on(browser, 4))


def test_a_toggle_writes_with_the_token_and_not_without(server, bench, browser, token):
    open_page(browser, server.url)
    # Without the token: nothing to click, and a write forced through the page is refused.
    assert not browser.find_element(By.ID, "unlock").get_attribute("hidden")
    direction = browser.find_element(By.CSS_SELECTOR, "#card-1 .port[data-port='0'] .dir")
    assert not direction.is_enabled()
    force(browser, {"op": "port", "card": 1, "port": 0, "output": True})
    until(browser, lambda: "token" in browser.find_element(By.ID, "message").text)
    assert bench.card(1)["directions"] == 0

    browser.find_element(By.ID, "unlock").click()
    field = browser.find_element(By.ID, "token")
    field.send_keys(token[1])
    field.submit()
    until(browser, lambda: direction.is_enabled())
    direction.click()
    until(browser, lambda: bench.card(1)["directions"] == 1)
    until(browser, lambda: led(browser, 5).is_enabled())
    led(browser, 5).click()
    until(browser, lambda: bench.card(1)["latch"] & 0x20 == 0)
    until(browser, lambda: not is_on(browser, 5))
    # Keyboard: the LED is a button like any other.
    led(browser, 5).send_keys(" ")
    until(browser, lambda: bench.card(1)["latch"] & 0x20 == 0x20)

    # A page opened afresh starts without the right to write.
    open_page(browser, server.url)
    assert not led(browser, 5).is_enabled()
    force(browser, {"op": "line", "card": 1, "line": 5, "level": 0})
    until(browser, lambda: "token" in browser.find_element(By.ID, "message").text)
    assert bench.card(1)["latch"] & 0x20 == 0x20


def test_a_pulled_card_shows_as_pulled(server, bench, browser):
    open_page(browser, server.url)
    status = browser.find_element(By.CSS_SELECTOR, "#card-1 .status")
    bench.karvex("bench", "unplug", "1")
    until(browser, lambda: status.text.startswith("pulled"))
    bench.karvex("bench", "plug", "1")
    until(browser, lambda: status.text == "plugged in")


def test_a_lost_server_shows_and_recovers(server, browser):
    open_page(browser, server.url)
    link = browser.find_element(By.ID, "link")
    server.stop()
    until(browser, lambda: "lost" in link.get_attribute("class"))
    assert "lost" in browser.find_element(By.TAG_NAME, "body").get_attribute("class")
    server.start()
    until(browser, lambda: "live" in link.get_attribute("class"))
    until(browser, lambda: browser.find_element(By.CSS_SELECTOR, "#card-1 .status").text == "plugged in")


def test_screenshots(server, bench, browser, token):
    shots = os.environ.get("KARVEX_WEB_SHOTS", os.getcwd())
    bench.karvex("bench", "inputs", "1", "0xFF5AA5")
    browser.get(server.url + "#token=" + token[1])
    until(browser, lambda: "live" in browser.find_element(By.ID, "link").get_attribute("class"))
    until(browser, lambda: browser.find_element(By.CSS_SELECTOR, "#card-1 .lines").text.endswith("5AA5")
          or browser.find_element(By.CSS_SELECTOR, "#card-1 .lines").text.startswith("FF"))
    # The token left the address as soon as the page took it.
    assert token[1] not in browser.current_url
    until(browser, lambda: browser.find_element(By.ID, "mode").text == "writes allowed")
    assert not browser.find_element(By.ID, "tokenForm").is_displayed()
    force(browser, {"op": "port", "card": 1, "port": 0, "output": True})
    force(browser, {"op": "word", "card": 1, "word": 0xFFFF3C})
    until(browser, lambda: browser.find_element(By.CSS_SELECTOR, "#card-1 .latch").text == "FFFF3C")
    for width, height, name in ((1100, 560, "web-page.png"), (360, 900, "web-page-360.png")):
        browser.set_window_size(width, height)
        time.sleep(0.2)
        # Nothing is wider than the window.
        assert browser.execute_script("return document.documentElement.scrollWidth") <= width
        browser.save_screenshot(os.path.join(shots, name))
    browser.set_window_size(1100, 800)


README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")


def readme_lines():
    """The sh block of the README's "The cards in a browser", as a reader copies it."""
    with open(README) as f:
        text = f.read()
    section = text[text.index("### The cards in a browser"):]
    block = section[section.index("```sh\n") + 6:]
    block = block[:block.index("```")]
    return [line for line in block.splitlines() if line.strip()]


def leave_card_1(server):
    """The cases below start servers of their own on card 1: the shared one lets it go, and
    nothing outside holds a line low, so that the opening check passes."""
    if server.process.poll() is None:
        server.stop()
    server.bench.karvex("bench", "inputs", "1", "0xFFFFFF")


def test_without_a_token_file_a_write_needs_the_token_of_the_run(bench, server, browser, request):
    leave_card_1(server)
    port = free_port()
    process = subprocess.Popen([PROGRAM, "web", "--listen", f"127.0.0.1:{port}", "--cards", "1"],
                               env=bench.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    request.addfinalizer(lambda: stop(process))
    address = process.stdout.readline().strip()
    url = f"http://127.0.0.1:{port}/"
    assert address.startswith(url + "#token=") and len(address) > len(url) + 40, address
    # Another program on this machine reaches the port too; it has not seen the token.
    open_page(browser, url)
    direction = browser.find_element(By.CSS_SELECTOR, "#card-1 .port[data-port='0'] .dir")
    assert not direction.is_enabled()
    force(browser, {"op": "port", "card": 1, "port": 0, "output": True})
    until(browser, lambda: "token" in browser.find_element(By.ID, "message").text)
    assert bench.card(1)["directions"] == 0
    # Whoever started the server opens the address it printed.
    open_page(browser, address)
    direction = browser.find_element(By.CSS_SELECTOR, "#card-1 .port[data-port='0'] .dir")
    until(browser, lambda: direction.is_enabled())
    direction.click()
    until(browser, lambda: bench.card(1)["directions"] == 1)
    os.kill(process.pid, signal.SIGINT)
    out, log = process.communicate(timeout=WAIT)
    assert process.returncode == 0, log
    token = address.split("#token=")[1]
    assert token not in log and out == ""
    assert bench.card(1)["directions"] == 0


def test_the_readme_lines_run_as_written(bench, folder, server, request):
    leave_card_1(server)
    lines = readme_lines()
    assert len(lines) == 4
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(bench.env, HOME=home)
    token = None
    for line in lines:
        port = free_port()
        # Port 8080 as the README has it, written or by default, is a free one here.
        command = line.split("#")[0].replace("8080", str(port))
        words = [home + w[1:] if w.startswith("~/") else w for w in shlex.split(command)]
        if "--listen" not in words:
            words += ["--listen", f"127.0.0.1:{port}"]
        assert words[0] == "karvex" and "until Ctrl+C" in line
        process = subprocess.Popen([PROGRAM, *words[1:]], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        request.addfinalizer(lambda p=process: stop(p))
        wait_port(port, process=process)
        if "--new-token" in words:
            token = process.stdout.readline().strip()
            assert len(token) >= 40
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                answer = s.recv(100)
            except ConnectionResetError:
                answer = b""
            # This machine is no peer of 192.168.1.0/24: it is let go unanswered.
            assert answer.startswith(b"HTTP/1.1 200") == ("--allow" not in words), answer
        assert process.poll() is None
        os.kill(process.pid, signal.SIGINT)
        out, log = process.communicate(timeout=WAIT)
        assert process.returncode == 0, log
        assert token not in log and token not in out
    with open(os.path.join(home, ".karvex-web-token")) as f:
        assert f.read().strip() == token


@pytest.mark.parametrize("args, says", [
    (["--listen", "0.0.0.0:0"], "--token-file"),
    (["--listen", "[::]:0"], "--token-file"),
    (["--read-only", "--token-file", "/nonexistent/token"], "--read-only"),
    (["--new-token"], "--token-file"),
    (["--tls-cert", "/etc/hostname"], "--tls-key"),
    (["--token-file", "/etc/hostname"], "token"),
    (["--origin", "file:///etc"], "origin"),
])
def test_unsafe_or_wrong_command_lines_are_refused(bench, args, says):
    result = subprocess.run([PROGRAM, "web", *args], env=bench.env, capture_output=True, text=True,
                            timeout=WAIT)
    assert result.returncode == 2, result.stderr
    assert says in result.stderr and result.stdout == ""


def test_every_stop_signal_closes_the_cards(bench, token, server):
    leave_card_1(server)
    for stop_signal in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        port = free_port()
        process = subprocess.Popen([PROGRAM, "web", "--listen", f"127.0.0.1:{port}", "--cards", "1",
                                    "--token-file", token[0]],
                                   env=bench.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wait_port(port, process=process)
        assert bench.card(1)["holder"]
        os.kill(process.pid, stop_signal)
        assert process.wait(WAIT) == 0
        assert "closing the cards" in process.stderr.read()
        assert bench.card(1)["holder"] is None
