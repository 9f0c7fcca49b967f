"""A headless Chromium and Debian's chromedriver, both started here on loopback ports of their own
and ended by their pids, with Selenium attached; and the small waits the tests and the benchmark
share."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import time

CHROMIUM = next((p for p in ("/usr/lib/chromium/chromium", "/usr/bin/chromium") if os.path.exists(p)), None)
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def available():
    return CHROMIUM is not None and os.path.exists(CHROMEDRIVER)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10, process=None):
    """Until something listens on 127.0.0.1:port; a process that ends first says why."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"exited with {process.returncode}: {process.stderr.read()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {port}")


def stop(process):
    """SIGTERM to the process by its pid, SIGKILL when it is still there after 10 s."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()


@contextlib.contextmanager
def browser(folder):
    """One headless Chromium with a fresh profile in folder, and a Selenium driver on it."""
    from selenium import webdriver

    debug_port, driver_port = free_port(), free_port()
    chromium = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", f"--user-data-dir={os.path.join(folder, 'profile')}",
         f"--remote-debugging-port={debug_port}", "--window-size=1100,800", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    chromedriver = subprocess.Popen([CHROMEDRIVER, f"--port={driver_port}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(debug_port, 30)
        wait_port(driver_port)
        options = webdriver.ChromeOptions()
        options.debugger_address = f"127.0.0.1:{debug_port}"
        driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{driver_port}", options=options)
        try:
            yield driver
        finally:
            driver.quit()
    finally:
        stop(chromedriver)
        stop(chromium)
